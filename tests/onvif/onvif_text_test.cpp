// Text rules of the ONVIF client: endpoints, probe answers, masks, channel assignment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvc_api.h"

namespace {

// Builds a handle in memory without opening a device, so that the endpoint, token and namespace
// tests can pass it straight to the client's functions. Whatever is not set here keeps the value
// that value-initialisation gives it, so a test sets further fields, such as allow_http, on the
// returned copy.
NVC_Dev_s handle(const char *ip, int http_port, bool https = false, int https_port = 443, const char *path = "") {
  NVC_Dev_s d{};
  snprintf(d.ip, sizeof d.ip, "%s", ip);
  d.http_port = static_cast<uint16_t>(http_port);
  d.https = https ? 1 : 0;
  d.https_port = https_port;
  snprintf(d.service_path, sizeof d.service_path, "%s", path);
  // Each handle gets a verify_arg of its own. The HTTPS test installs callbacks through this
  // pointer without a null check, and they cannot reach the handle of another test.
  d.verify_arg = std::make_shared<hl::app_verify_arg>();
  return d;
}

// One row: ip, port and https build the handle, advertised is what the device claims, and expected
// is the text left in the output buffer. The port is the plain HTTP one; an HTTPS row falls back
// on the default 443 of handle().
struct EndpointCase {
  const char *ip;
  int port;
  bool https;
  const char *advertised;
  const char *expected;
};

TEST(OnvifEndpoint, AdvertisedHostAndPortAreReplacedByTheHandles) {
  // The first row lists two addresses: only the first is used, its host and port give way to the
  // handle's, and its path stays. An IPv6 handle address gains brackets, and an HTTPS handle
  // changes the scheme and takes its HTTPS port. The last three rows come back unchanged, because
  // they have no path beyond a bare slash or no scheme.
  const EndpointCase cases[] = {
      {"192.168.1.10", 80, false, "http://10.0.0.5:8080/onvif/device_service http://[fe80::5]/onvif/device_service",
       "http://192.168.1.10:80/onvif/device_service"},
      {"fe80::1", 80, false, "http://x/onvif/media", "http://[fe80::1]:80/onvif/media"},
      {"192.168.1.10", 80, true, "http://10.0.0.5/onvif/device_service", "https://192.168.1.10:443/onvif/device_service"},
      {"192.168.1.10", 80, false, "http://10.0.0.5", "http://10.0.0.5"},
      {"192.168.1.10", 80, false, "http://10.0.0.5/", "http://10.0.0.5/"},
      {"192.168.1.10", 80, false, "10.0.0.5/onvif", "10.0.0.5/onvif"},
  };
  for (const auto &c : cases) {
    NVC_Dev_s d = handle(c.ip, c.port, c.https);
    // The HTTPS row advertises a plain http address. Allowing clear text keeps the refusal, which
    // has its own test below, out of this one, so that true is expected for each row.
    d.allow_http = 1;
    char out[256];
    EXPECT_TRUE(GetEndPointStr(c.advertised, out, &d, 0)) << c.advertised;
    EXPECT_STREQ(out, c.expected) << c.advertised;
  }
}

TEST(OnvifEndpoint, DirectUrlUsesServicePathOrTheDefault) {
  char out[256];
  NVC_Dev_s d = handle("192.168.1.10", 8000, false, 443, "");
  nvc_direct_url(&d, out);
  EXPECT_STREQ(out, "http://192.168.1.10:8000/onvif/device_service");
  // A path of one character counts as none, so this gives the same default as the empty path
  // above. A longer one such as "abc/x" is used and gets its leading slash added.
  d = handle("192.168.1.10", 8000, false, 443, "a");
  nvc_direct_url(&d, out);
  EXPECT_STREQ(out, "http://192.168.1.10:8000/onvif/device_service");
  d = handle("192.168.1.10", 8000, false, 443, "abc/x");
  nvc_direct_url(&d, out);
  EXPECT_STREQ(out, "http://192.168.1.10:8000/abc/x");
  // Both ports are set to different values, so the result shows that an HTTPS handle takes 8443
  // and not 80.
  d = handle("fe80::1", 80, true, 8443, "");
  nvc_direct_url(&d, out);
  EXPECT_STREQ(out, "https://[fe80::1]:8443/onvif/device_service");
}

// A refusal still writes the address to the output buffer, so callers must go by the return value
// and not by the text. It is also reported through the callbacks: code 666 once, and the key hash
// the handle already holds.
TEST(OnvifEndpoint, HttpsHandleRefusesClearTextAndReportsIt) {
  NVC_Dev_s d = handle("192.168.1.10", 80, true);
  std::vector<unsigned> codes;
  std::string reported;
  // Not empty on purpose: reported starts empty, so the comparison below can only hold if
  // on_key_hash really ran.
  d.verify_arg->key_hash = std::string(32, 'k');
  d.verify_arg->on_verify = [&](unsigned c) { codes.push_back(c); };
  d.verify_arg->on_key_hash = [&](const std::string &h) { reported = h; };
  char out[256];
  EXPECT_FALSE(GetEndPointStr("http://10.0.0.5", out, &d, 0));
  EXPECT_STREQ(out, "http://10.0.0.5");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], 666u);
  EXPECT_EQ(reported, d.verify_arg->key_hash);

  // Same handle and same address, with only the flag changed. The codes are cleared first, so an
  // empty list proves that the second call reported nothing.
  d.allow_http = 1;
  codes.clear();
  EXPECT_TRUE(GetEndPointStr("http://10.0.0.5", out, &d, 0));
  EXPECT_TRUE(codes.empty());
}

// The key matches without regard to case: "date: " finds "Date: ". A missing key, a value without
// its terminator and a null text all give -1, so a header line cut off before its line end is not
// taken as a value.
TEST(OnvifText, FindNumStrTakesTextBetweenKeyAndTerminator) {
  std::string out;
  EXPECT_EQ(onvifFindNumStr("HTTP/1.1 401\r\nDate: x\r\n", "date: ", "\r\n", out), 0);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(onvifFindNumStr("abc Date: ", "Date: ", "\r\n", out), -1);
  EXPECT_EQ(onvifFindNumStr("Date: x", "Date: ", "\r\n", out), -1);
  EXPECT_EQ(onvifFindNumStr("nothing", "Date: ", "\r\n", out), -1);
  EXPECT_EQ(onvifFindNumStr(nullptr, "Date: ", "\r\n", out), -1);
}

TEST(OnvifNetmask, PrefixAndMaskConversions) {
  // Prefix 20 fills two bytes and the upper four bits of the third: 11110000 is 240, giving
  // 255.255.240.0. The rows include both ends of the range, 0 and 32.
  const struct {
    int prefix;
    uint8_t mask[4];
  } cases[] = {{24, {255, 255, 255, 0}}, {20, {255, 255, 240, 0}}, {32, {255, 255, 255, 255}},
               {8, {255, 0, 0, 0}},      {1, {128, 0, 0, 0}},       {0, {0, 0, 0, 0}}};
  for (const auto &c : cases) {
    uint8_t m[4] = {0, 0, 0, 0};
    ASSERT_EQ(PrefixLengthToNetMask(m, c.prefix), 0) << c.prefix;
    EXPECT_EQ(memcmp(m, c.mask, 4), 0) << c.prefix;
  }
  // Starts with non-zero bytes so that a write by a rejected call would show: after 33 and -1 the
  // first byte must still be 1.
  uint8_t m[4] = {1, 2, 3, 4};
  EXPECT_EQ(PrefixLengthToNetMask(m, 33), -1);
  EXPECT_EQ(PrefixLengthToNetMask(m, -1), -1);
  EXPECT_EQ(m[0], 1);

  const struct {
    uint8_t mask[4];
    int bits;
  } back[] = {{{255, 0, 255, 0}, 8}, {{255, 255, 254, 255}, 31}, {{255, 255, 255, 0}, 24}, {{0, 255, 255, 255}, 0}};
  for (const auto &b : back) {
    int n = 0;
    ASSERT_EQ(NetMaskToPrefixLength(b.mask, &n), 0);
    EXPECT_EQ(n, b.bits);
  }
  // The 24 bits of the mask are added to the 5 already there, giving 29. That is why the loop
  // above starts each row with n at 0; a caller has to do the same.
  int n = 5;
  NetMaskToPrefixLength(back[2].mask, &n);
  EXPECT_EQ(n, 29) << "the counter is added to, not reset";
}

// Assigns tokens in order as a first fill does, appending to the chosen channel.
std::vector<int> assign(int channels, const std::vector<const char *> &tokens) {
  // At least one list exists even for zero channels, so the matcher is still handed a pointer to a
  // real element.
  std::vector<NVC_ChnProfiles_s> lists(static_cast<size_t>(channels > 0 ? channels : 1));
  // Owns the records, while lists only points into it. The outer vector never changes size after
  // this, so each channel's inner vector stays in place.
  std::vector<std::vector<NVC_ChnProfile_s>> storage(lists.size());
  std::vector<int> out;
  for (const char *t : tokens) {
    int ch = nvc_match_channel(t, channels, lists.data());
    out.push_back(ch);
    // A token without a channel is reported but not stored, so it cannot influence where later
    // tokens go.
    if (ch >= 0) {
      NVC_ChnProfile_s rec{};
      snprintf(rec.token, sizeof rec.token, "%s", t);
      storage[static_cast<size_t>(ch)].push_back(rec);
      // Pointer and count are set again after each append, because push_back may move the records
      // and leave the old pointer dangling.
      lists[static_cast<size_t>(ch)].records = storage[static_cast<size_t>(ch)].data();
      lists[static_cast<size_t>(ch)].count = static_cast<int>(storage[static_cast<size_t>(ch)].size());
      lists[static_cast<size_t>(ch)].used = 1;
    }
  }
  return out;
}

TEST(OnvifChannels, TokensGoToTheChannelsTheRulesName) {
  // Tokens of a row are assigned in order, and each sees the lists filled by those before it. With
  // four channels, Profile_401 goes to channel 3, the hundreds digit less one, while
  // MediaProfile100 goes to channel 1, the hundreds digit itself. In the "token:" rows the fifth
  // number less one decides, and protoken_2 names channel 2 directly. A single channel takes any
  // of the tokens tried, zero channels take none, and a number out of range gives -1.
  const struct {
    int channels;
    std::vector<const char *> tokens;
    std::vector<int> expected;
  } cases[] = {
      {2, {"Profile_1", "Profile_2"}, {0, 1}},
      {2, {"Profile_101", "Profile_201"}, {0, 1}},
      {4, {"Profile_101", "Profile_102", "Profile_401", "Profile_402"}, {0, 0, 3, 3}},
      {2, {"MediaProfile000", "MediaProfile001", "MediaProfile100", "MediaProfile101"}, {0, 0, 1, 1}},
      {2, {"ProfileToken1", "ProfileToken3", "ProfileToken2", "ProfileToken4"}, {0, 0, -1, -1}},
      {3, {"main_stream1", "nodigits"}, {1, -1}},
      {2, {"token:1/2/3/4/2/x", "token:1/2/3/4/1/x", "token:1/2/3/4/9/x"}, {1, 0, -1}},
      {3, {"protoken_2_main", "protoken_0_sub", "protoken_-1_x"}, {2, 0, -1}},
      {1, {"anything", "Profile_999", "x"}, {0, 0, 0}},
      {0, {"Profile_1"}, {-1}},
      {2, {"Profile_-5"}, {-1}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(assign(c.channels, c.tokens), c.expected) << c.channels << " channels, first " << c.tokens[0];
  }
}

// One row: the advertised list and the single item expected from it. The fields after accepted are
// compared only when the list is accepted, so refused rows just fill them with blanks.
struct ProbeCase {
  const char *xaddrs;
  bool accepted;
  const char *ip;
  int port;
  int https;
  const char *ipv6;
  const char *path;
};

TEST(OnvifProbeMatch, AddressesAreTakenFromTheAdvertisedList) {
  // A list is merged into one item, with IPv4 and IPv6 in separate fields. In the second row the
  // https address wins and brings 443. In the third the later http address names no port, so 8899
  // stays. In the fourth the later explicit port 81 replaces 8080, yet the path remains that of
  // the first address. Host names, an octet of 300, malformed IPv6, an oversized port and other
  // schemes are refused.
  const ProbeCase cases[] = {
      {"http://192.168.1.64/onvif/device_service", true, "192.168.1.64", 80, 0, "", "onvif/device_service"},
      {"http://192.168.1.64:8000/onvif/device_service https://192.168.1.64/onvif/device_service", true,
       "192.168.1.64", 443, 1, "", "onvif/device_service"},
      {"http://[fe80::1234]:8899/onvif/device_service http://10.1.1.2/onvif/device_service", true, "10.1.1.2", 8899,
       0, "fe80::1234", "onvif/device_service"},
      {"http://192.168.1.64:8080/onvif/device_service http://[fe80::1]:81/x", true, "192.168.1.64", 81, 0, "fe80::1",
       "onvif/device_service"},
      {"http://camera.local/onvif/device_service", false, "", 0, 0, "", ""},
      {"http://192.168.1.300/onvif/device_service", false, "", 0, 0, "", ""},
      {"http://[zz::1]/onvif", false, "", 0, 0, "", ""},
      {"http://[fe80::1/onvif", false, "", 0, 0, "", ""},
      {"http://192.168.1.64:9999999/onvif", false, "", 0, 0, "", ""},
      {"ftp://192.168.1.64/", false, "", 0, 0, "", ""},
      {"http://", false, "", 0, 0, "", ""},
  };
  for (const auto &c : cases) {
    MVC_Probe_s scratch{};
    nvc_probe_item_s item{};
    ASSERT_EQ(nvc_parse_probe_match(c.xaddrs, "", "", &scratch, &item), c.accepted) << c.xaddrs;
    if (!c.accepted) continue;
    EXPECT_STREQ(item.ip, c.ip) << c.xaddrs;
    EXPECT_EQ(item.port, c.port) << c.xaddrs;
    EXPECT_EQ(item.https, c.https) << c.xaddrs;
    EXPECT_STREQ(item.ipv6, c.ipv6) << c.xaddrs;
    EXPECT_STREQ(item.path, c.path) << c.xaddrs;
  }
}

// A long service path must not cut the address list behind it: the second address still counts whole.
TEST(OnvifProbeMatch, LongFirstAddressLeavesTheSecondWhole) {
  for (size_t path_len : {200u, 219u, 230u, 400u}) {
    // The first address has no port and no IPv6 part. The values fe80::1 and 8080 checked below
    // can therefore only come from the second address, behind the long path.
    const std::string xaddrs = "http://10.1.1.2/" + std::string(path_len, 'p') + " http://[fe80::1]:8080/x";
    MVC_Probe_s scratch{};
    nvc_probe_item_s item{};
    ASSERT_TRUE(nvc_parse_probe_match(xaddrs.c_str(), "", "", &scratch, &item)) << path_len;
    EXPECT_STREQ(item.ip, "10.1.1.2");
    EXPECT_STREQ(item.ipv6, "fe80::1") << path_len;
    EXPECT_EQ(item.port, 8080) << path_len;
  }
}

TEST(OnvifProbeMatch, ScopesAndMacAreReadBounded) {
  MVC_Probe_s scratch{};
  nvc_probe_item_s item{};
  const std::string long_value(40, 'v');
  // The overlong value stands last and has 40 characters; the check below expects its first 35 to
  // be kept.
  const std::string scopes = "onvif://www.onvif.org/name/IPC onvif://www.onvif.org/hardware/X100 "
                             "onvif://www.onvif.org/manufacturer/Acme onvif://www.onvif.org/vender/" + long_value;
  ASSERT_TRUE(nvc_parse_probe_match("http://10.0.0.9/onvif/device_service", scopes.c_str(),
                                    "urn:uuid:4d454930-0000-1000-8000-0012ab34cd56", &scratch, &item));
  EXPECT_STREQ(item.name, "IPC");
  EXPECT_STREQ(item.hardware, "X100");
  EXPECT_STREQ(item.manufacture, "Acme");
  EXPECT_EQ(std::string(item.vender), long_value.substr(0, 35));
  // The twelve hex digits after the last dash of the endpoint, 0012ab34cd56, are split into pairs.
  EXPECT_STREQ(item.mac, "00-12-ab-34-cd-56");

  // name first occurs inside another word: the value is taken from there.
  ASSERT_TRUE(nvc_parse_probe_match("http://10.0.0.9/x", "onvif://www.onvif.org/hostname/abc", "urn:uuid:nodash",
                                    &scratch, &item));
  EXPECT_STREQ(item.name, "abc");
  // The item is reused from the call above, which filled mac. An empty string here shows that the
  // parser clears the field when the endpoint holds no address, instead of leaving the old one.
  EXPECT_STREQ(item.mac, "");
  // A key at the very end or a short endpoint gives empty fields, never a read past the text.
  ASSERT_TRUE(nvc_parse_probe_match("http://10.0.0.9/x", "name", "urn:uuid:a-12ab", &scratch, &item));
  EXPECT_STREQ(item.name, "");
  EXPECT_STREQ(item.mac, "");
}

// Bounded randomized mutation of probe answers (run under the sanitizer build as well):
// every field stays terminated inside its width whatever the input.
TEST(OnvifProbeMatch, MutatedAnswersStayInsideTheirFields) {
  // The fixed seed lets the same build repeat the same inputs, so a failing round can be
  // reproduced.
  std::mt19937 rng(20261214);
  const std::vector<std::string> seeds = {
      "http://192.168.1.64:8000/onvif/device_service https://192.168.1.64/onvif/device_service",
      "http://[fe80::1234]:8899/onvif/device_service http://10.1.1.2/onvif/device_service",
      "onvif://www.onvif.org/name/IPC onvif://www.onvif.org/hardware/X100 onvif://www.onvif.org/manufacturer/M",
      "urn:uuid:4d454930-0000-1000-8000-0012ab34cd56"};
  const char alphabet[] = "0123456789.:/[]- abcdefhnpstwxyzHTPS\x01\xff";
  // Applies one to eight random edits to a copy of a seed. A position may equal the length, which
  // suits the two inserting cases as an append; erasing and replacing need a character there and
  // so check for it.
  auto mutate = [&](std::string s) {
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1: if (!s.empty() && pos < s.size()) s.erase(pos, 1); break;
        case 2: if (!s.empty() && pos < s.size()) s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // Up to 299 copies of one character in a single edit, to push values well past the fixed
        // field widths.
        case 3: s.insert(pos, std::string(rng() % 300, alphabet[rng() % (sizeof alphabet - 1)])); break;
      }
    }
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string x = mutate(seeds[rng() % seeds.size()]);
    std::string sc = mutate(seeds[2]);
    std::string ep = mutate(seeds[3]);
    MVC_Probe_s scratch{};
    nvc_probe_item_s item;
    // Fills the item with non-zero bytes, so that a terminator the parser forgot is not hidden by
    // memory that happened to be zero.
    memset(&item, 0x5a, sizeof item);
    if (!nvc_parse_probe_match(x.c_str(), sc.c_str(), ep.c_str(), &scratch, &item)) continue;
    // strnlen returns the full width when it finds no terminator, so a smaller result proves that
    // the field ends inside its array.
    EXPECT_LT(strnlen(item.ip, sizeof item.ip), sizeof item.ip);
    EXPECT_LT(strnlen(item.ipv6, sizeof item.ipv6), sizeof item.ipv6);
    EXPECT_LT(strnlen(item.path, sizeof item.path), sizeof item.path);
    EXPECT_LT(strnlen(item.mac, sizeof item.mac), sizeof item.mac);
    EXPECT_LT(strnlen(item.name, sizeof item.name), sizeof item.name);
    EXPECT_LT(strnlen(item.hardware, sizeof item.hardware), sizeof item.hardware);
    EXPECT_LT(strnlen(item.manufacture, sizeof item.manufacture), sizeof item.manufacture);
    EXPECT_LT(strnlen(item.vender, sizeof item.vender), sizeof item.vender);
    EXPECT_GE(item.port, 0);
    EXPECT_LE(item.port, 65535);
  }
}

}  // namespace

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "soapH.h"

namespace {

// Decodes Base64 to raw bytes and returns an empty string for malformed text. The buffer is as
// long as the text, which is more than the three bytes per four characters that decoding yields.
std::string unbase64(const char *text) {
  std::string out(strlen(text), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]), reinterpret_cast<const unsigned char *>(text),
                          static_cast<int>(strlen(text)));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as data, so each trailing '=' takes one byte off. A 20-byte
  // value is 28 characters with one '=': 21 bytes are reported and 20 kept.
  for (const char *p = text + strlen(text); p > text && p[-1] == '='; --p) --len;
  out.resize(len);
  return out;
}

// Returns the 20 raw digest bytes, not hex, to be compared with a decoded password digest. The
// explicit length keeps zero bytes in the result.
std::string sha1(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char *>(md), len);
}

TEST(OnvifToken, CreatedComesFromTheRefusalsDateAndTheDigestVerifies) {
  NVC_Dev_s d = handle("127.0.0.1", 1);
  struct soap *s = creat_soap(&d, 0);
  ASSERT_NE(s, nullptr);
  const char reply[] = "HTTP/1.1 401 Unauthorized\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\nContent-Length: 0\r\n\r\n";
  // Puts the refusal straight into the gSOAP receive buffer, as if it had just been read, so no
  // connection is needed. The length leaves out the literal's terminating zero.
  memcpy(s->buf, reply, sizeof reply - 1);
  s->buflen = sizeof reply - 1;
  ASSERT_EQ(soap_wsse_add_UsernameTokenDigest(s, "id", "admin", "secret", &d, true), 0);
  const _wsse__UsernameToken *tok = s->header->wsse__Security->UsernameToken;
  EXPECT_STREQ(tok->wsu__Created, "2024-03-05T07:08:09Z");
  EXPECT_STREQ(s->header->wsse__Security->wsu__Timestamp->Created, "2024-03-05T07:08:09Z");
  EXPECT_STREQ(tok->wsu__Id, "Username");
  EXPECT_STREQ(tok->Username, "admin");
  // The digest is computed over the decoded nonce, not its Base64 text. The copy also keeps the
  // first nonce for the comparison with the second token.
  const std::string nonce = unbase64(tok->Nonce->__item);
  ASSERT_EQ(nonce.size(), 20u);
  // PasswordDigest = Base64(SHA-1(nonce + created + password)), recomputed here with OpenSSL.
  EXPECT_EQ(unbase64(tok->Password->__item), sha1(nonce + "2024-03-05T07:08:09Z" + "secret"));
  EXPECT_NE(strstr(tok->Password->Type, "#PasswordDigest"), nullptr);
  EXPECT_NE(strstr(tok->Nonce->EncodingType, "#Base64Binary"), nullptr);

  // Without a Date header and without asking the device, the local clock (UTC) is used.
  s->buflen = 0;
  ASSERT_EQ(soap_wsse_add_UsernameTokenDigest(s, "id", "admin", "secret", &d, true), 0);
  const _wsse__UsernameToken *tok2 = s->header->wsse__Security->UsernameToken;
  struct tm tm {};
  ASSERT_NE(strptime(tok2->wsu__Created, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  // timegm reads the parsed fields as UTC, so a token stamped in local time would fail wherever
  // the zone has an offset. Five seconds leave room for a slow run.
  EXPECT_LE(std::labs(static_cast<long>(timegm(&tm) - time(nullptr))), 5L);
  EXPECT_NE(unbase64(tok2->Nonce->__item), nonce) << "a fresh random nonce per token";
  destroy_soap(s);
}

// A random source that fails, installed through OpenSSL's (deprecated) method hook.
int failing_bytes(unsigned char *, int) { return 0; }

TEST(OnvifToken, NoTokenWithoutARandomNonce) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Both the bytes and the pseudo-random slot fail, so neither route yields a nonce. It is static
  // because OpenSSL keeps the pointer and does not copy the table.
  static RAND_METHOD failing{nullptr, failing_bytes, nullptr, nullptr, failing_bytes, nullptr};
  const RAND_METHOD *saved = RAND_get_rand_method();
  NVC_Dev_s d = handle("127.0.0.1", 1);
  struct soap *s = creat_soap(&d, 0);
  ASSERT_NE(s, nullptr);
  s->buflen = 0;
  // Installed only once the context exists, so that the token call alone meets the failing
  // generator.
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  const int r = soap_wsse_add_UsernameTokenDigest(s, "id", "admin", "secret", &d, true);
  // The method is process-wide, so it is put back before the result is checked; a failed check
  // then cannot leave other tests without random numbers.
  RAND_set_rand_method(saved);
#pragma GCC diagnostic pop
  EXPECT_EQ(r, -1) << "the token is refused when the random generator fails";
  EXPECT_TRUE(!s->header || !s->header->wsse__Security);
  destroy_soap(s);
}

TEST(OnvifToken, RefusalRecognisedByFaultSubcodeOrString) {
  NVC_Dev_s d = handle("127.0.0.1", 1);
  // Subcode or text alone is enough, and case does not matter: the second row has only the text,
  // and the third only a lower-case subcode beside "denied".
  const struct {
    const char *subcode;
    const char *text;
    bool refusal;
  } cases[] = {{"ter:NotAuthorized", "Sender not Authorized", true},
               {nullptr, "the user is not AUTHORIZED here", true},
               {"ter:notauthorized", "denied", true},
               {nullptr, "bad request", false},
               {"ter:InvalidArgVal", "bad value", false}};
  for (const auto &c : cases) {
    // A new context for each row, so the fault of one row cannot decide the next.
    struct soap *s = creat_soap(&d, 0);
    ASSERT_NE(s, nullptr);
    if (c.subcode)
      soap_sender_fault_subcode(s, c.subcode, c.text, nullptr);
    else
      soap_sender_fault(s, c.text, nullptr);
    EXPECT_EQ(IsNeedWsse(s), c.refusal) << c.text;
    destroy_soap(s);
  }
}

}  // namespace

#include <sstream>

namespace {

// Devices may add WS-Addressing headers marked mustUnderstand to their replies.
TEST(OnvifNamespaces, ClientReadsMustUnderstandAddressingHeaders) {
  NVC_Dev_s d = handle("127.0.0.1", 1);
  // The same reply is read under both the 2005/08 and the 2004/08 addressing namespace, and both
  // must end up in the same wsa__Action field.
  for (const char *ns : {"http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing"}) {
    struct soap *s = creat_soap(&d, 0);
    ASSERT_NE(s, nullptr);
    std::istringstream in(std::string("<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                                      "xmlns:a=\"") + ns + "\"><e:Header><a:Action e:mustUnderstand=\"true\">"
                                      "http://www.onvif.org/ver10/device/wsdl/GetDeviceInformationResponse</a:Action>"
                                      "</e:Header><e:Body></e:Body></e:Envelope>");
    // With an input stream set, gSOAP reads from it instead of a socket. The three calls below
    // must follow the order of the message: start, envelope, header.
    s->is = &in;
    EXPECT_EQ(soap_begin_recv(s), SOAP_OK);
    EXPECT_EQ(soap_envelope_begin_in(s), SOAP_OK);
    // A mustUnderstand header that the client's namespace table does not match would make this
    // step return an error instead of SOAP_OK.
    EXPECT_EQ(soap_recv_header(s), SOAP_OK) << ns;
    ASSERT_NE(s->header, nullptr);
    EXPECT_STREQ(s->header->wsa__Action, "http://www.onvif.org/ver10/device/wsdl/GetDeviceInformationResponse");
    // Detaches the local stream before the context is destroyed, so the teardown holds no pointer
    // to it.
    s->is = nullptr;
    destroy_soap(s);
  }
}

}  // namespace
