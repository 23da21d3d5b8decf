// The sealing scheme against python3-cryptography, both ways, and its length rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Sealing.h"

namespace {

using multicast::Key32;

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : b) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}
std::string hex(const Key32& k) { return hex(std::string(k.begin(), k.end())); }
std::string unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) o += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return o;
}

// Runs the python reference; returns its stdout (trimmed) and whether it succeeded.
bool python(const std::string& args, std::string* out) {
  const std::string cmd = "/usr/bin/python3 " SEAL_REF " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  out->clear();
  while (fgets(buf, sizeof buf, p)) *out += buf;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return pclose(p) == 0;
}

struct Pair {
  multicast::KeyPair kp;
  Key32 pub{};
  Pair() {
    EXPECT_TRUE(kp.generate());
    auto k = multicast::keyFromField(kp.field());
    EXPECT_TRUE(k.has_value());
    pub = *k;
  }
};

TEST(Sealing, PythonOpensWhatWeSealAndWeOpenWhatPythonSeals) {
  std::string probe;
  if (!python("pub " + std::string(64, '1'), &probe)) GTEST_SKIP() << "python3-cryptography missing";
  Pair engine, device;
  for (const std::string& plain : {std::string(), std::string(300, '\x07')}) {
    // Engine to device.
    auto blob = multicast::seal(engine.kp.priv(), device.pub, plain);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), plain.size() + 29);
    EXPECT_EQ(static_cast<uint8_t>((*blob)[0]), 0xB0);
    std::string out;
    ASSERT_TRUE(python("open " + hex(device.kp.priv()) + " " + hex(engine.pub) + " " + hex(*blob), &out));
    EXPECT_EQ(out, hex(plain));
    // The IV is derived, so python's sealing of the same plaintext gives the same bytes.
    ASSERT_TRUE(python("seal " + hex(engine.kp.priv()) + " " + hex(device.pub) + " " + hex(plain), &out));
    EXPECT_EQ(out, hex(*blob));

    // Device (python) to engine.
    ASSERT_TRUE(python("seal " + hex(device.kp.priv()) + " " + hex(engine.pub) + " " + hex(plain), &out));
    multicast::Opener opener(engine.kp.priv());
    auto opened = opener.open(device.pub, unhex(out));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Sealing, RefusesTamperedShortAndForeignBlobs) {
  Pair engine, device, stranger;
  const std::string plain = "hello device";
  auto blob = multicast::seal(device.kp.priv(), engine.pub, plain);
  ASSERT_TRUE(blob);
  multicast::Opener opener(engine.kp.priv());
  ASSERT_TRUE(opener.open(device.pub, *blob));

  for (size_t i = 1; i < blob->size(); i += 7) {  // any byte but the unchecked marker
    std::string bad = *blob;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_FALSE(opener.open(device.pub, bad)) << "byte " << i;
  }
  for (size_t n : {0u, 1u, 28u}) EXPECT_FALSE(opener.open(device.pub, blob->substr(0, n))) << n;
  // Sealed for another key (another engine's request): does not open.
  auto foreign = multicast::seal(device.kp.priv(), stranger.pub, plain);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(opener.open(device.pub, *foreign));
  // Exactly 29 bytes: an empty plaintext.
  auto empty = multicast::seal(device.kp.priv(), engine.pub, "");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 29u);
  auto e = opener.open(device.pub, *empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(Sealing, KeyFieldMustBeExactly33Bytes) {
  EXPECT_FALSE(multicast::keyFromField(""));
  EXPECT_FALSE(multicast::keyFromField(std::string(32, 'k')));
  EXPECT_FALSE(multicast::keyFromField(std::string(34, 'k')));
  auto k = multicast::keyFromField("\xb0" + std::string(32, 'k'));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 'k');
  // The marker byte is not checked.
  EXPECT_TRUE(multicast::keyFromField(std::string(1, '\0') + std::string(32, 'k')));
  // A low-order (all-zero) peer key derives nothing.
  Pair engine;
  EXPECT_FALSE(multicast::seal(engine.kp.priv(), Key32{}, "x"));
}

}  // namespace
