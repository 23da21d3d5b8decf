// SRP-6a client: RFC 5054 known answers, python3-srp as the server, key derivation, helpers.
#include <srp6/jt_srp6_client.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace wznet;

namespace {

// Runs the client side of an SRP-6a login against fixed numbers and against a Python server, then
// checks the helpers that turn its results into keys and text. A login goes in a fixed order:
// init_user_password, get_A, get_M1 with the server's B and salt, authenticated with the server's
// proof, and then get_key. Values travel as hex text, which from_hex turns into bytes for
// comparison.
std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> v(h.size() / 2);
  wz_string_to_hex(h.data(), h.size(), v.data(), v.size());
  return v;
}

// Replaces the random source so that the client's secret, and with it A, is known in advance. It
// refuses a request for another number of bytes than it holds, so a client asking for a different
// secret size fails instead of using part of one.
wz_srp6_client::RandomFn fixed(const std::string& hex) {
  return [v = from_hex(hex)](uint8_t* out, size_t n) {
    if (n != v.size()) return false;
    memcpy(out, v.data(), n);
    return true;
  };
}

// RFC 5054, Appendix B.
const char kA_secret[] = "609B1D240636B8B6D926FB433B3547D03FEBAABB03100F7C39CE2C8A727D8D1E";
const char kSalt[] = "BEB25379D1A8581EB5A727673A2441EE";
// x and u are 40 hex digits, the 20 bytes of a SHA-1 digest.
const char kX[] = "94B7555AABE9127CC58CCF4993DB6CF84D16C124";
const char kU[] = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
const char kA[] =
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358"
    "A2CF1B6E0BFCF99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF0"
    "6530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B";
const char kB[] =
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652"
    "236F99D9B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F"
    "9C6059F388838E7A00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
const char kPremaster[] =
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A"
    "6F67809F0876E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200"
    "210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A";

// Returns no lines when the command cannot be started, and ignores its exit status, so callers
// must check the count.
std::vector<std::string> run_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return lines;
  char buf[1024];
  // A line of more than 1023 characters would arrive as several entries. The 1024-bit numbers
  // printed here take at most 256 digits.
  while (fgets(buf, sizeof buf, f)) {
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  pclose(f);
  return lines;
}

}  // namespace

TEST(Srp6Client, MatchesTheRfc5054KnownAnswers) {
  wz_srp6_client c(fixed(kA_secret));
  const std::string pw = "password123";
  // The name goes in as plain text, not through srp6_identity, because the known x was computed
  // from "alice" itself.
  ASSERT_TRUE(c.init_user_password("alice", &pw, "1024"));
  std::string A, M1;
  ASSERT_TRUE(c.get_A(A));
  EXPECT_EQ(A, kA);
  ASSERT_EQ(c.get_M1(kB, kSalt, M1), wz_srp6_client::M1Result::ok);
  EXPECT_EQ(wz_bn_to_hex(c.x()), kX);
  EXPECT_EQ(wz_bn_to_hex(c.u()), kU);
  EXPECT_EQ(wz_bn_to_hex(c.S()), kPremaster);
  EXPECT_FALSE(M1.empty());
}

TEST(Srp6Client, LogsInAgainstPythonSrpAsTheServer) {
  // The passwords include an empty one and one with a space, a colon and a non-ASCII letter. None
  // may contain a single quote, which would end the quoting in the command line below.
  for (const std::string pw : {"123456", "", "pä ss:word"}) {
    wz_srp6_client c;
    const std::string I = srp6_identity("admin");
    ASSERT_TRUE(c.init_user_password(I, &pw, "1024"));
    std::string A, M1;
    ASSERT_TRUE(c.get_A(A));
    // The server's secret is fixed, while the client draws its own at random, so A and the
    // premaster secret vary from run to run.
    const std::string b = "E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20";
    const auto out = run_lines(std::string(JT_PYTHON3) + " " + JT_TEST_SCRIPTS +
                               "/srp_server.py '" + I + "' '" + pw + "' " + A + " " + b);
    // Stops before the indexing below if the script printed less than salt, B, premaster secret,
    // client proof and server proof.
    ASSERT_EQ(out.size(), 5u) << "python3-srp did not answer";
    const std::string& salt = out[0];
    const std::string& B = out[1];
    ASSERT_EQ(c.get_M1(B, salt, M1), wz_srp6_client::M1Result::ok);
    EXPECT_EQ(wz_bn_to_hex(c.S()), out[2]) << "premaster secret";
    EXPECT_EQ(M1, out[3]);
    std::string lower = out[4];
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    // A proof without letters has no lower-case form to refuse. The wrong attempt comes first,
    // which also shows that it does not spoil the right one.
    if (lower != out[4]) {
      EXPECT_FALSE(c.authenticated(lower));
    }
    EXPECT_TRUE(c.authenticated(out[4]));
    size_t len = 0;
    c.set_mode(4);
    const uint8_t* key = c.get_key(len);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(len, 32u);
    const auto S = from_hex(out[2]);
    ASSERT_GE(S.size(), 32u);
    // In this mode the key is the first 32 bytes of the premaster secret, not a hash of it.
    EXPECT_EQ(std::vector<uint8_t>(key, key + 32), std::vector<uint8_t>(S.begin(), S.begin() + 32));
  }
}

TEST(Srp6Client, RefusesBadInputsAndValuesNotBelowN) {
  wz_srp6_client c;
  const std::string pw = "x";
  std::string A, M1;
  EXPECT_FALSE(c.init_user_password("", &pw, "1024"));
  EXPECT_FALSE(c.init_user_password("id", nullptr, "1024"));
  EXPECT_FALSE(c.init_user_password("id", &pw, "2048"));
  // No user has been accepted yet, so there is nothing to compute A from.
  EXPECT_FALSE(c.get_A(A));
  ASSERT_TRUE(c.init_user_password("id", &pw, "1024"));
  const std::string N =
      "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D6"
      "92C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529"
      "F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";
  // The pairs are B and salt: each one empty, B not hex, B zero, B equal to N, and salt equal to
  // N. N is zero modulo N, so it must be refused just like "0".
  for (const auto& [B, s] : std::vector<std::pair<std::string, std::string>>{
           {"", "AB"}, {"AB", ""}, {"XY", "AB"}, {"0", "AB"}, {N, "AB"}, {"AB", N}})
    EXPECT_EQ(c.get_M1(B, s, M1), wz_srp6_client::M1Result::failed) << B.substr(0, 8);
  EXPECT_FALSE(c.authenticated(""));
  size_t len = 0;
  // After nothing but failed exchanges there is no key to hand out.
  EXPECT_EQ(c.get_key(len), nullptr);
}

TEST(Srp6Keys, OddSecretTextGivesNoKeysAndEvenTextSplitsForwardAndReversed) {
  uint8_t key[kSrpKeyArea], iv[kSrpKeyArea];
  memset(key, 0xFF, sizeof key);
  EXPECT_FALSE(srp6_derive_keys("ABC", key, iv));
  EXPECT_FALSE(srp6_derive_keys("", key, iv));
  // The area was filled with 0xFF, so a zero shows that refused text still clears it.
  EXPECT_EQ(key[0], 0);
  ASSERT_TRUE(srp6_derive_keys("0A1B2C", key, iv));
  EXPECT_EQ(key[0], 0x0A);
  EXPECT_EQ(key[2], 0x2C);
  EXPECT_EQ(key[3], 0);
  // The text is reversed digit by digit, not byte by byte, so 2C at the end becomes C2 at the
  // front.
  EXPECT_EQ(iv[0], 0xC2);  // "C2B1A0"
  EXPECT_EQ(iv[2], 0xA0);
}

TEST(Srp6Identity, IsTheUpperCaseSha256TextOfTheUserName) {
  EXPECT_EQ(srp6_identity(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(srp6_identity("admin").size(), 64u);
}

TEST(HexHelpers, ConvertOnlyWhatFits) {
  const uint8_t b[3] = {0x01, 0xAB, 0xFF};
  char t[7];
  memset(t, 'x', sizeof t);
  wz_hex_to_string(b, 3, t, 6);  // 2n < cap fails: untouched
  EXPECT_EQ(t[0], 'x');
  // Six digits and the terminator need exactly 7 bytes.
  wz_hex_to_string(b, 3, t, 7);
  EXPECT_STREQ(t, "01ABFF");
  uint8_t out[4] = {9, 9, 9, 9};
  wz_string_to_hex("01abF", 5, out, 4);  // odd: untouched
  EXPECT_EQ(out[0], 9);
  wz_string_to_hex("01abFF", 6, out, 2);  // short output: untouched
  EXPECT_EQ(out[0], 9);
  // Lower-case digits are accepted. Three bytes are converted and the fourth, which held 9, is
  // cleared.
  wz_string_to_hex("01abFF", 6, out, 4);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[3], 0);
}

TEST(HexHelpers, BigNumberTextIsEvenExceptForZero) {
  BnPtr v(BN_new());
  BN_set_word(v.get(), 0xABC);
  EXPECT_EQ(wz_bn_to_hex(v.get()), "0ABC");
  BN_zero(v.get());
  // Zero is written with an odd number of digits, so srp6_derive_keys, which refuses odd text,
  // would give no keys for it.
  EXPECT_EQ(wz_bn_to_hex(v.get()).size() % 2, 1u);
}
