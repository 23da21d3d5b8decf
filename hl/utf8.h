// UTF-8 text as RFC 3629 has it.
#pragma once

#include <cstddef>
#include <string_view>

namespace hl {

// Whether `s` is UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF. A decoder that
// takes an overlong form reads a character the bytes do not show.
inline bool valid_utf8(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t len = s.size();
  size_t i = 0;
  while (i < len) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the byte after the first
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;  // a continuation byte, C0, C1 or F5..FF
    }
    if (len - i <= n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// `s` without the part of a character that a cut left at its end.
inline std::string_view utf8_whole(std::string_view s) {
  size_t i = s.size(), continuations = 0;
  while (i > 0 && continuations < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuations;
  }
  if (i == 0) return s;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const size_t needs = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return continuations < needs ? s.substr(0, i - 1) : s;
}

// The longest start of the UTF-8 text `s` with at most `max_bytes` bytes that ends between
// characters.
inline std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  return s.size() <= max_bytes ? s : utf8_whole(s.substr(0, max_bytes));
}

}  // namespace hl
