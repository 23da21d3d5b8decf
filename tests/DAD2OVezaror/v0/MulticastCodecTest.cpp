/*
 * Exercises the multicast discovery codec: packing a request, parsing a reply, opening its sealed
 * payload and filtering the records inside. Replies come either from seal(), which runs the
 * external script, or from blobs the tests build in-process. receive() chains the codec's steps
 * and gives nullopt at the first one that refuses, so a test must hand it the id, salt and index
 * the reply was sealed with. Both helpers take the key label from a default-constructed settings
 * object, so they agree whatever set_settings() has installed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex_text.h"
#include "hl/crypto/crypto.h"
#include "multicast_iot.pb.h"
#include "v0/multicast/multicast_codec.h"

using namespace wz_p2p::multicast;
using wz_p2p::map_info;

namespace {

// Takes two digits at a time, so an odd digit at the end is dropped: "0aff1" gives 0x0a, 0xff. A
// pair that std::stoi cannot read throws.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Runs the independent sealing script; the datagram it prints.
std::vector<uint8_t> seal(const std::string& id, const digest& salt, uint32_t index, const std::string& form,
                          const std::vector<std::string>& entries) {
  // The command passes through a shell. Single quotes keep the id, label and each entry one
  // argument, so none of them may contain a single quote.
  std::string cmd = std::string("/usr/bin/python3 ") + SEAL_SCRIPT + " '" + id + "' " + hex(salt.data(), salt.size()) +
                    " " + std::to_string(index) + " '" + settings().key_label() + "' " + form;
  for (const auto& e : entries) cmd += " '" + e + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // A pipe that cannot be opened gives an empty vector, as does a script that prints nothing;
  // callers can test for both with empty().
  if (!p) return {};
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return unhex(out);
}

subnet lan(const char* a, uint32_t prefix) {
  in_addr x{};
  inet_pton(AF_INET, a, &x);
  return subnet{ntohl(x.s_addr), prefix};
}

// The whole receive path for one request: parse, match, open, read.
std::optional<std::vector<map_info>> receive(const std::vector<uint8_t>& dgram, const std::string& id,
                                             const digest& salt, uint32_t index, const std::string& sender,
                                             const subnet& net, std::vector<std::string>* lines = nullptr) {
  auto head = parse_reply(dgram.data(), dgram.size());
  if (!head || head->index != index) return std::nullopt;
  // Each call makes a fresh salt, so the one made here is discarded; the key must come from the
  // salt the reply was sealed with.
  digest h, unused;
  if (!make_hash_and_salt(id, h, unused)) return std::nullopt;
  // The string is built with an explicit length because a raw digest may hold zero bytes.
  if (head->element1 != std::string(reinterpret_cast<const char*>(h.data()), h.size())) return std::nullopt;
  std::array<uint8_t, 32> key;
  if (!derive_key(id, salt, settings().key_label(), key)) return std::nullopt;
  auto plain = open_payload(head->payload, key);
  if (!plain) return std::nullopt;
  // From here a result is present even if every record was filtered out: an empty vector means the
  // reply opened, nullopt that it was refused.
  return read_reply(*plain, sender, net, lines);
}

}  // namespace

TEST(MulticastRequest, Is112BytesWithIndexDigestAndSalt) {
  digest h, s1, s2;
  ASSERT_TRUE(make_hash_and_salt("abc", h, s1));
  ASSERT_TRUE(make_hash_and_salt("abc", h, s2));
  EXPECT_NE(s1, s2);
  // FIPS 180-2 SHA-256("abc").
  EXPECT_EQ(hex(h.data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The 112 bytes are 2 of marker, 2 + 4 for the index, 2 + 32 for the digest, then a 2-byte
  // header over 68 bytes that hold the salt and the digest again, each as 2 + 32.
  const auto r = pack_request(0x01020304, h, s1);
  ASSERT_EQ(r.size(), kRequestSize);
  // After the marker 22 BB come two length-prefixed fields. The index is little-endian, so
  // 0x01020304 appears as 04 03 02 01.
  const uint8_t head[] = {0x22, 0xBB, 0x0A, 0x04, 0x04, 0x03, 0x02, 0x01, 0x0A, 0x20};
  EXPECT_TRUE(std::equal(head, head + sizeof head, r.begin()));
  EXPECT_EQ(hex(r.data() + 10, 32), hex(h.data(), 32));
  // 0x44 is 68, the length of the nested part: 2 + 32 for the salt and 2 + 32 for the digest.
  EXPECT_EQ(hex(r.data() + 42, 4), "12440a20");
  EXPECT_EQ(hex(r.data() + 46, 32), hex(s1.data(), 32));
  EXPECT_EQ(hex(r.data() + 78, 2), "1220");
  EXPECT_EQ(hex(r.data() + 80, 32), hex(h.data(), 32));

  const auto k = pack_request(kKeepAliveIndex, h, s1);
  ASSERT_EQ(k.size(), kRequestSize);
  EXPECT_EQ(hex(k.data() + 4, 4), "ffffffff");
}

struct FormCase {
  const char* form;
  bool opens;
};
class SealedReply : public ::testing::TestWithParam<FormCase> {};

// A reply sealed by python3-cryptography opens to the device's LAN record; a tampered tag to nothing.
TEST_P(SealedReply, IndependentSealOpensOnlyWhenIntact) {
  digest h, salt;
  ASSERT_TRUE(make_hash_and_salt("AAz0001", h, salt));
  // The padded octet 020 must be read as decimal 20, not octal 16, and media:0 must vanish because
  // its port is zero.
  const auto d = seal("AAz0001", salt, 42, GetParam().form, {"192.168.020.100=http:80,media:0,rtsp:554"});
  ASSERT_FALSE(d.empty());
  auto recs = receive(d, "AAz0001", salt, 42, "192.168.20.100", lan("192.168.20.2", 24));
  if (!GetParam().opens) {
    EXPECT_FALSE(recs);
    return;
  }
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].ip, "192.168.20.100");
  EXPECT_EQ((*recs)[0].protocols, (std::vector<std::string>{"http", "rtsp"}));
  EXPECT_EQ((*recs)[0].ports, (std::vector<uint32_t>{80, 554}));
  // The key of another salt does not open it.
  digest other;
  // The id is the same, so its digest is too: the index and digest checks still pass, and the
  // refusal has to come from the key.
  ASSERT_TRUE(make_hash_and_salt("AAz0001", h, other));
  EXPECT_FALSE(receive(d, "AAz0001", other, 42, "192.168.20.100", lan("192.168.20.2", 24)));
}

// The prefix makes this suite Forms/SealedReply, apart from the plain SealedReply tests below.
INSTANTIATE_TEST_SUITE_P(Forms, SealedReply,
                         ::testing::Values(FormCase{"b64", true}, FormCase{"raw", true}, FormCase{"b64-tamper", false},
                                           FormCase{"raw-tamper", false}),
                         [](const auto& i) {
                           std::string n = i.param.form;
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "b64-tamper" becomes "b64_tamper".
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(SealedReply, PayloadFormsAndLengthsAreChecked) {
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  // A sealed empty-ish blob of our own: 4 bytes of plaintext, nonce, tag.
  const uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t pt[4] = {0x0a, 0x00, 0x0a, 0x00};
  uint8_t ct[4], tag[16];
  ASSERT_TRUE(hl::crypto::aes256_gcm_seal(key.data(), iv, 12, nullptr, 0, pt, 4, ct, tag));
  // The layout is ciphertext, nonce, tag: 4 + 12 + 16 = 32 bytes, with the version byte put in
  // front by each check.
  std::string blob(reinterpret_cast<const char*>(ct), 4);
  blob += std::string(reinterpret_cast<const char*>(iv), 12) + std::string(reinterpret_cast<const char*>(tag), 16);
  EXPECT_TRUE(open_payload("\xB0" + blob, key));
  EXPECT_FALSE(open_payload("\x31" + blob, key));                  // version '1'
  // The zero byte needs an explicit length; a "\0" literal would convert to an empty string and
  // add nothing.
  EXPECT_FALSE(open_payload(std::string(1, '\0') + blob, key));   // version 0x80
  // Dropping the 4 ciphertext bytes leaves only nonce and tag.
  EXPECT_FALSE(open_payload("\xB0" + blob.substr(4), key));        // exactly 28 bytes
  EXPECT_FALSE(open_payload("", key));
  // base64: 32 bytes -> 44 characters; one more character fails.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < blob.size(); i += 3) {
    // The cast to uint8_t stops a char above 0x7F from being sign-extended into the other bits.
    uint32_t n = static_cast<uint8_t>(blob[i]) << 16;
    if (i + 1 < blob.size()) n |= static_cast<uint8_t>(blob[i + 1]) << 8;
    if (i + 2 < blob.size()) n |= static_cast<uint8_t>(blob[i + 2]);
    // Shifts bind tighter than &, so this is (n >> 18) & 63. The last group of the 32 bytes holds
    // two, giving one '=' at the end.
    b64 += a[n >> 18 & 63];
    b64 += a[n >> 12 & 63];
    b64 += i + 1 < blob.size() ? a[n >> 6 & 63] : '=';
    b64 += i + 2 < blob.size() ? a[n & 63] : '=';
  }
  EXPECT_TRUE(open_payload("0" + b64, key));
  EXPECT_FALSE(open_payload("0" + b64 + "A", key));
  // The length is still 44, so the refusal comes from the '=' standing before other characters.
  EXPECT_FALSE(open_payload("0" + b64.substr(0, b64.size() - 4) + "=AAA", key));
}

TEST(MulticastReply, UnusableDatagramsAreRefused) {
  digest h, s;
  ASSERT_TRUE(make_hash_and_salt("AAz0001", h, s));
  auto good = pack_request(5, h, s);  // same envelope as a reply, with two elements
  EXPECT_TRUE(parse_reply(good.data(), good.size()));
  EXPECT_EQ(parse_reply(good.data(), good.size())->index, 5u);
  EXPECT_FALSE(parse_reply(good.data(), good.size(), false));  // an IPv6 sender
  EXPECT_FALSE(parse_reply(good.data(), 1));
  EXPECT_FALSE(parse_reply(good.data(), 2));
  auto swapped = good;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(parse_reply(swapped.data(), swapped.size()));
  // One search_id element instead of two, behind a valid marker: the message itself is well formed
  // protobuf, yet must be refused.
  multicast_iot::MulticastIot one;
  one.add_search_id(std::string("\x05\0\0\0", 4));
  one.set_reply("x");
  std::string bytes = "\x22\xBB" + one.SerializeAsString();
  EXPECT_FALSE(parse_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(MulticastReply, PairsAreFilteredAndTheSupportTextListsTheKeptOnes) {
  digest h, salt;
  ASSERT_TRUE(make_hash_and_salt("AAz0002", h, salt));
  const auto d = seal("AAz0002", salt, 3, "raw",
                      {"192.168.20.101=http:80,:81,media:0,https:65535,telnet:65534", "192.168.20.102=x:0"});
  // Ports 1 to 65534 with a name are kept, so :81, media:0 and https:65535 drop out. The second
  // address has no pair left and gives no record, but still adds its "support:empty" line.
  std::vector<std::string> lines;
  auto recs = receive(d, "AAz0002", salt, 3, "192.168.20.101", lan("192.168.20.2", 24), &lines);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].protocols, (std::vector<std::string>{"http", "telnet"}));
  EXPECT_EQ((*recs)[0].ports, (std::vector<uint32_t>{80, 65534}));
  EXPECT_EQ(lines, (std::vector<std::string>{"support:http, telnet, port:80, 65534", "support:empty"}));
}

// Only IP literals inside the receiving interface's subnet are followed.
TEST(MulticastReply, AddressesAreLanLiteralsOnly) {
  struct Case {
    std::vector<std::string> entries;
    std::string sender;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"192.168.020.010=http:80"}, "192.168.20.10", {"192.168.20.10"}},
      {{"=http:80", "=http:81"}, "192.168.20.7", {"192.168.20.7"}},  // the second empty ip is skipped
      {{"=http:80"}, "10.1.2.3", {}},                                  // sender outside the subnet
      {{"203.0.113.7=http:80"}, "192.168.20.7", {}},                   // a WAN address
      {{"camera.example=http:80", "192.168.20.9=http:80"}, "192.168.20.9", {"192.168.20.9"}},
      {{"192.168.20.255x=http:80"}, "192.168.20.9", {}},
  };
  for (const auto& c : cases) {
    digest h, salt;
    ASSERT_TRUE(make_hash_and_salt("AAz0003", h, salt));
    const auto d = seal("AAz0003", salt, 9, "b64", c.entries);
    auto recs = receive(d, "AAz0003", salt, 9, c.sender, lan("192.168.20.2", 24));
    // Cases that want no address still expect a result here: the payload opened, and only the
    // addresses were turned down.
    ASSERT_TRUE(recs) << c.entries[0];
    std::vector<std::string> got;
    for (const auto& r : *recs) got.push_back(r.ip);
    EXPECT_EQ(got, c.want) << c.entries[0];
  }
  EXPECT_EQ(normalise_address("192.168.001.010"), "192.168.1.10");
  // The label is a setting: a different one derives a different key.
  digest h, salt;
  ASSERT_TRUE(make_hash_and_salt("AAz0004", h, salt));
  std::array<uint8_t, 32> k1, k2;
  ASSERT_TRUE(derive_key("AAz0004", salt, current_settings().key_label(), k1));
  settings other = current_settings();
  other.key_word = "xyz";
  set_settings(other);
  ASSERT_TRUE(derive_key("AAz0004", salt, current_settings().key_label(), k2));
  // Puts the defaults back, since the settings outlive this test and later readers of
  // current_settings() would see the altered label.
  set_settings(settings());
  EXPECT_NE(k1, k2);
  EXPECT_EQ(normalise_address("192.168.1.10"), "192.168.1.10");
}

// What the device side seals opens again in both forms, for every base64 padding length; the
// text form keeps to the standard alphabet (the strict reader refuses '-' and '_').
TEST(SealedReply, SealedPayloadOpensInBothForms) {
  std::array<uint8_t, 32> key{};
  key[5] = 9;
  // The sealed bytes number n + 28, so n = 0, 1, 2 end in two, one and no '=' and the cycle
  // repeats.
  for (size_t n = 0; n < 40; ++n) {
    const std::string plain(n, static_cast<char>('a' + n % 26));
    for (bool text : {true, false}) {
      const std::string sealed = seal_payload(plain, key, text);
      ASSERT_FALSE(sealed.empty());
      EXPECT_EQ(sealed[0], text ? '0' : '\xB0');
      if (text) {
        // The version character stands outside the base64 text, hence the - 1.
        EXPECT_EQ((sealed.size() - 1) % 4, 0u);
        EXPECT_EQ(sealed.find_first_of("-_"), std::string::npos);
      }
      const auto opened = open_payload(sealed, key);
      // Sealing empty text succeeds; it is the opening that refuses it.
      if (n == 0) {
        EXPECT_FALSE(opened);  // nothing beyond nonce and tag
      } else {
        ASSERT_TRUE(opened) << n << (text ? " text" : " raw");
        EXPECT_EQ(*opened, plain);
      }
    }
  }
}
