// UTF-8 as RFC 3629 has it: which byte strings are UTF-8, and cuts that fall between characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl/utf8.h"

namespace utf8_test {
namespace {

TEST(Utf8, OnlyShortestFormsOfScalarValuesAreUtf8) {
  struct Case {
    const char *name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ASCII", "Gate 1", true},
      {"two bytes", "B\xC3\xBCro", true},
      {"three bytes", "\xE6\x91\x84\xE5\x83\x8F", true},
      {"four bytes", "\xF0\x9F\x93\xB7", true},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"overlong 2-byte", "\xC1\xB2", false},
      {"overlong 2-byte NUL", "\xC0\x80", false},
      {"overlong 3-byte", "\xE0\x81\xB2", false},
      {"overlong 4-byte", "\xF0\x80\x81\xB2", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5", "\xF5\x80\x80\x80", false},
      {"a lone continuation byte", "a\x80", false},
      {"a cut sequence", "\xE2\x82", false},
      {"a cut sequence before ASCII", "\xE2\x82" "a", false},
      {"Latin-1", "B\xFCro", false},
  };
  for (const auto &c : cases) EXPECT_EQ(hl::valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8, CutsFallBetweenCharacters) {
  const std::string text = "a\xC3\xBC\xE6\x91\x84\xF0\x9F\x93\xB7z";  // 1, 2, 3, 4, 1 bytes
  const std::vector<size_t> kept = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (size_t max = 0; max < kept.size(); ++max) {
    const std::string_view cut = hl::utf8_prefix(text, max);
    EXPECT_EQ(cut.size(), kept[max]) << max;
    EXPECT_TRUE(hl::valid_utf8(cut)) << max;
  }
  EXPECT_EQ(hl::utf8_whole("ab\xE6\x91"), "ab");
  EXPECT_EQ(hl::utf8_whole("ab\xE6\x91\x84"), "ab\xE6\x91\x84");
  EXPECT_EQ(hl::utf8_whole("\x80\x80"), "\x80\x80") << "no character to cut off";
}

}  // namespace
}  // namespace utf8_test
