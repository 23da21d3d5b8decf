// Envelopes checked against independent implementations: python3-cryptography for AES-256-GCM,
// `openssl enc -aes-128-ofb` and python's hashlib for the digest envelope.
#include <MsgCodec.h>
#include <srp6/jt_srp6_client.h>
#include <le_bytes.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace wznet;

namespace envelope_interop_test {

namespace {

// Compares the codec's envelopes with what outside tools make of the same bytes, so an error
// shared by sealing and opening cannot hide. A Session holds a codec with known keys, head and
// body build a repeatable message, and run passes the data to a command as hex or through a
// temporary file. GCM is checked in both directions; for OFB the composed envelope is deciphered
// and its digest computed again.
std::string hex(const uint8_t* p, size_t n) {
  // The buffer has one character more than the digits for the terminator, which pop_back then
  // removes: 2 bytes need 5 characters and return 4.
  std::string s(2 * n + 1, '\0');
  wz_hex_to_string(p, n, s.data(), s.size());
  s.pop_back();
  return s;
}

// Empty text gives an empty vector, so a command that printed nothing shows up as missing data in
// the tests.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v(h.size() / 2);
  if (!v.empty()) wz_string_to_hex(h.data(), h.size(), v.data(), v.size());
  return v;
}

// Returns what the command printed, without the line end that would otherwise count as part of the
// hex. If the command cannot be started the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Session {
  uint8_t key[1024], iv[1024];
  MsgCodec codec;
  explicit Session(int mode) {
    for (int i = 0; i < 1024; ++i) {
      key[i] = static_cast<uint8_t>(i * 5 + 1);
      iv[i] = static_cast<uint8_t>(i * 11 + 7);
    }
    codec.set_mode(mode);
    // One buffer serves as key for both ciphers: the tests hand its first 32 bytes to the GCM
    // script and its first 16 to openssl.
    codec.set_keys(key, key, iv);
  }
};

// The size must equal the length of the body passed with it, since the receiver takes the body
// length from this field.
MsgHeadWrap head(uint32_t size) {
  MsgHeadWrap h;
  h.main = 622;
  h.sub = 3;
  h.size = size;
  h.seq = 99;
  return h;
}

std::vector<uint8_t> body(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i ^ 0x5C);
  return v;
}

// Ends in a blank so that the callers can append the subcommand and its arguments.
const std::string kPy = std::string(JT_PYTHON3) + " " + JT_TEST_SCRIPTS + "/gcm_envelope.py ";

}  // namespace

TEST(EnvelopeInterop, GcmEnvelopeWeSealOpensWithPythonCryptography) {
  Session s(kModeGcm);
  const auto b = body(700);
  SendBuffer out;
  ASSERT_TRUE(s.codec.compose(out, head(700), b.data(), false, false, false, nullptr));
  const std::string inner = run(kPy + "open " + hex(s.key, 32) + " " + hex(out.data(), out.size()));
  // The sealed content is the 16-byte message head followed by the body, 716 bytes here, so the
  // head is compared too.
  std::vector<uint8_t> want(16);
  head(700).encode(want.data());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(unhex(inner), want) << "python3-cryptography could not open it";
}

TEST(EnvelopeInterop, GcmEnvelopeSealedByPythonCryptographyOpensHere) {
  Session s(kModeGcm);
  std::vector<uint8_t> inner(16);
  head(300).encode(inner.data());
  const auto b = body(300);
  inner.insert(inner.end(), b.begin(), b.end());
  const auto wire = unhex(run(kPy + "seal " + hex(s.key, 32) + " " + hex(inner.data(), inner.size()) + " 5"));
  // Stops here when the script gave no output, before the codec is blamed for it.
  ASSERT_FALSE(wire.empty());
  MemReader in(wire.data(), wire.size());
  auto m = std::make_unique<MsgBuf>();
  ASSERT_TRUE(s.codec.recv_msg(in, *m, nullptr));
  EXPECT_EQ(m->head.main, 622);
  EXPECT_EQ(m->head.seq, 99u);
  EXPECT_EQ(std::vector<uint8_t>(m->body(), m->body() + m->head.size), b);
}

TEST(EnvelopeInterop, OfbEnvelopeDecryptsWithOpensslEncAndCarriesTheSha1OfItsParts) {
  Session s(kModeOfb);
  const auto b = body(1234);
  SendBuffer out;
  ASSERT_TRUE(s.codec.compose(out, head(1234), b.data(), false, false, false, nullptr));
  char dir[] = "/tmp/jt_ofb_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in", plain = std::string(dir) + "/out";
  {
    // The outer 16-byte head is not enciphered and is left out. The inner scope closes the file,
    // so its data is written before openssl reads it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data() + 16), static_cast<std::streamsize>(out.size() - 16));
  }
  // OFB works as a stream, so the 1650 bytes need not be a multiple of 16 and no padding is
  // removed. AES-128 takes 16 bytes each of key and IV.
  run("openssl enc -d -aes-128-ofb -nopad -K " + hex(s.key, 16) + " -iv " + hex(s.iv, 16) +
      " -in " + in + " -out " + plain);
  std::ifstream f(plain, std::ios::binary);
  std::vector<uint8_t> dec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A 400-byte block, the inner head of 16 bytes and the body: 1650 in total, with the body
  // starting at 416.
  ASSERT_EQ(dec.size(), 400u + 16 + 1234);
  EXPECT_EQ(load_le32(dec.data()), 400u);
  // The block repeats the sequence number of the clear outer head, which ties the two together.
  EXPECT_EQ(load_le32(dec.data() + 4), MsgHeadWrap::decode(out.data()).seq);
  EXPECT_EQ(std::vector<uint8_t>(dec.begin() + 416, dec.end()), b);
  // The digest text: SHA-1 over block bytes 0..7, 144..399 and the inner message.
  {
    std::ofstream h(in, std::ios::binary | std::ios::trunc);
    // Bytes 8 to 143 are skipped because the digest text itself starts at byte 8. The hash covers
    // 8 + (1650 - 144) = 1514 bytes.
    h.write(reinterpret_cast<const char*>(dec.data()), 8);
    h.write(reinterpret_cast<const char*>(dec.data() + 144), static_cast<std::streamsize>(dec.size() - 144));
  }
  const std::string py = run(std::string(JT_PYTHON3) +
                             " -c \"import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest().upper())\" " + in);
  // The digest is stored as uppercase hex text ending in a zero byte, hence the upper() in the
  // command and the comparison as a string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dec.data() + 8)), py);
  run("rm -rf " + std::string(dir));
}
}  // namespace envelope_interop_test
