// The web API's key-exchange protections: known answers for each primitive, an independent
// opening of our protected field with python3-cryptography, and the refusals.
#include "AccountRules.h"
#include "Base64.h"
#include "DevicePassword.h"
#include "WebApiCrypto.h"
#include "hl/crypto/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#ifndef JT_OPEN_FIELD_SCRIPT
#error "JT_OPEN_FIELD_SCRIPT must name tests/app/scripts/open_web_field.py"
#endif

namespace {

// Reads two digits at a time, so "f0f1" becomes the bytes 0xf0 and 0xf1. The bound i + 1 < size
// leaves out a last single digit, and a pair such as "zz" makes std::stoi throw, which fails the
// calling test.
std::vector<uint8_t> hex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high four bits first and uses lowercase letters, so 0xAB becomes "ab". Expected
// values compared with the result must be lowercase too.
std::string toHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string b64(const std::string& bytes) { return multicast::base64Encode(bytes); }

// Returns what the command writes to its standard output. A command that cannot start gives an
// empty string and the exit status is not looked at, so callers notice a failed command by
// comparing the text.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    // fgets takes at most 255 characters at a time; a longer line arrives in several pieces that
    // are joined here.
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // The line end printed after the result has to go, or an exact comparison with toHex's text
    // would fail.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct Pbkdf2Vector {
    const char* password;
    const char* salt;
    unsigned iterations;
    // Lowercase hex of the 64 derived bytes, 128 digits, as toHex writes them.
    const char* dk;
};

TEST(WebApiCrypto, Pbkdf2MatchesRfc7914Vectors)
{
    const Pbkdf2Vector vectors[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509"
         "112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0784"
         "78f62b397f33c8d"},
    };
    for (const auto& v : vectors) {
        // 64 bytes are two SHA-256 blocks, so the vectors also check the second output block,
        // which a 32-byte key would never reach.
        uint8_t out[64];
        ASSERT_TRUE(hl::crypto::pbkdf2_hmac_sha256(reinterpret_cast<const uint8_t*>(v.password), strlen(v.password),
                                                   reinterpret_cast<const uint8_t*>(v.salt), strlen(v.salt),
                                                   v.iterations, out, sizeof out));
        EXPECT_EQ(toHex(out, sizeof out), v.dk) << v.password;
    }
}

TEST(WebApiCrypto, ProofIsPbkdf2OfTheSaltLength)
{
    // The first 32 bytes of the RFC answer for a 4-byte salt would be a different length: the
    // proof is as long as the salt, so build it from a 16- and a 32-byte salt and check the
    // length and the bytes against the primitive.
    for (size_t n : {16u, 32u}) {
        const std::string salt(n, 's');
        const auto proof = webapi::pbkdf2Proof("passwd", b64(salt), 1000);
        ASSERT_TRUE(proof);
        // Base64 turns every started group of 3 bytes into 4 characters: 16 bytes make 6 groups
        // and 24 characters, 32 bytes make 11 groups and 44.
        EXPECT_EQ(proof->size(), n == 16 ? 24u : 44u);
        uint8_t dk[32];
        // The primitive gets the raw salt while pbkdf2Proof got its base64 text. Equal results
        // show that the proof decodes the salt before deriving and does not hash the text itself.
        ASSERT_TRUE(hl::crypto::pbkdf2_hmac_sha256(reinterpret_cast<const uint8_t*>("passwd"), 6,
                                                   reinterpret_cast<const uint8_t*>(salt.data()), n, 1000, dk, n));
        EXPECT_EQ(*proof, b64(std::string(reinterpret_cast<char*>(dk), n)));
    }
}

// The pseudorandom key is handed in directly, so the extract step of HKDF is not involved. The 42
// output bytes are one full 32-byte block and 10 bytes of a second, which covers both the chaining
// of blocks and the cut at the end.
TEST(WebApiCrypto, HkdfExpandOnlyMatchesRfc5869Case1)
{
    const auto prk = hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    const auto info = hex("f0f1f2f3f4f5f6f7f8f9");
    uint8_t okm[42];
    ASSERT_TRUE(hl::crypto::hkdf_sha256_expand(prk.data(), prk.size(), info.data(), info.size(), okm, sizeof okm));
    EXPECT_EQ(toHex(okm, sizeof okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Checks both halves of the exchange: the public key made from Alice's private key, then the
// secret she shares with Bob. The IV test below relies on the same key pair and the same shared
// secret.
TEST(WebApiCrypto, X25519MatchesRfc7748Section61)
{
    const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    uint8_t pub[32], shared[32];
    ASSERT_TRUE(hl::crypto::x25519_public(alice.data(), pub));
    EXPECT_EQ(toHex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    ASSERT_TRUE(hl::crypto::x25519_shared(alice.data(), bobPub.data(), shared));
    EXPECT_EQ(toHex(shared, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// The plaintext is 60 bytes, three full AES blocks and 12 bytes more, and the additional data is
// 20 bytes, so partial blocks are covered in both. The ciphertext has the plaintext's length; the
// tag comes back in its own buffer.
TEST(WebApiCrypto, AesGcmMatchesNistTestCase16)
{
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto iv = hex("cafebabefacedbaddecaf888");
    const auto pt = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
                        "6aedf5aa0de657ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    std::vector<uint8_t> ct(pt.size());
    uint8_t tag[16];
    ASSERT_TRUE(hl::crypto::aes256_gcm_seal(key.data(), iv.data(), iv.size(), aad.data(), aad.size(), pt.data(),
                                            pt.size(), ct.data(), tag));
    EXPECT_EQ(toHex(ct.data(), ct.size()),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
              "93ba7a0abcc9f662");
    EXPECT_EQ(toHex(tag, 16), "76fc6ece0f4e1768cddf8853bb2d551b");
}

// Bob of RFC 7748 plays the device; our side uses Alice's key, so the field is reproducible.
const char* kDevicePriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
// Must stay the public half of kDevicePriv: fields are sealed to this key and opened with the
// private one, so changing one alone breaks the opening test.
const char* kDevicePub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Gives the key as the base64 text sealField takes: the 32 raw bytes are encoded, not their hex
// digits, which makes 44 characters.
std::string deviceKeyText()
{
    const auto pub = hex(kDevicePub);
    return b64(std::string(pub.begin(), pub.end()));
}

// Fixing our private key makes the shared secret a known value, so the IV inside the sealed field
// can be computed here independently. sealField draws a new key pair for each field and could not
// be checked this way.
TEST(WebApiCrypto, IvComesFromTheConcatenatedInfo)
{
    std::array<uint8_t, 32> own{};
    const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    std::copy(alice.begin(), alice.end(), own.begin());
    const auto field = webapi::sealFieldWith(own, deviceKeyText(), "abcdefgh");
    ASSERT_TRUE(field);
    const auto blob = multicast::base64Decode(field->cipher);
    ASSERT_TRUE(blob);
    // The blob is ciphertext, IV and tag in that order. Eight characters of plaintext give 8 + 12
    // + 16 = 36 bytes, and the IV starts at offset 8.
    ASSERT_EQ(blob->size(), 8u + 12u + 16u);
    const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    uint8_t ivJoined[12], ivAlone[12];
    // The info is "expand key" (10 bytes) followed directly by "expand iv" (9 bytes), 19 in all,
    // without the terminating zero. The length is passed by hand and must follow any change of the
    // text.
    ASSERT_TRUE(hl::crypto::hkdf_sha256_expand(shared.data(), 32, reinterpret_cast<const uint8_t*>("expand keyexpand iv"),
                                               19, ivJoined, 12));
    ASSERT_TRUE(hl::crypto::hkdf_sha256_expand(shared.data(), 32, reinterpret_cast<const uint8_t*>("expand iv"), 9,
                                               ivAlone, 12));
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(blob->data()) + 8, 12), toHex(ivJoined, 12));
    // Shows that the two infos really give different IVs; otherwise the check above could not tell
    // which one the field used.
    EXPECT_NE(toHex(ivJoined, 12), toHex(ivAlone, 12));
}

TEST(WebApiCrypto, PythonCryptographyOpensOurField)
{
    const std::string secret = "N3w-Passw0rd!";
    const auto field = webapi::sealField(deviceKeyText(), secret);
    ASSERT_TRUE(field);
    // The arguments go through a shell without quotes. Hex digits and the base64 characters,
    // including +, / and =, have no special meaning there, but a script path with a space would be
    // split.
    const std::string out = run(std::string("/usr/bin/python3 ") + JT_OPEN_FIELD_SCRIPT + " " + kDevicePriv + " " +
                                field->ownKey + " " + field->cipher);
    EXPECT_EQ(out, toHex(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    std::array<uint8_t, 32> priv{};
    const auto p = hex(kDevicePriv);
    std::copy(p.begin(), p.end(), priv.begin());
    // value_or turns a refused opening into an empty string, so it shows as a mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(webapi::openField(priv, field->ownKey, field->cipher).value_or(""), secret);
}

// Sealing the same text to the same device key twice must give different public keys. The IV is
// derived from the shared secret, so a reused pair would repeat the IV, which AES-GCM does not
// tolerate.
TEST(WebApiCrypto, EachFieldHasItsOwnKeyPair)
{
    const auto a = webapi::sealField(deviceKeyText(), "same");
    const auto b = webapi::sealField(deviceKeyText(), "same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ownKey, b->ownKey);
    EXPECT_EQ(a->ownKey.size(), 44u);
}

struct Refusal {
    const char* name;
    std::string salt;
    // Signed, so that the table can hold a negative count.
    long long iterations;
    webapi::KeyRefusal why;
};

// The salt limit is tested from both sides: 33 bytes are refused, and the last line accepts 32.
// The salt with a marker is "0" before 20 base64 characters; 21 characters are not whole groups of
// four, and the marker is not stripped from a salt.
TEST(WebApiCrypto, ProofRefusals)
{
    const Refusal cases[] = {
        {"salt of 33 bytes", b64(std::string(33, 'x')), 1000, webapi::KeyRefusal::SaltTooLong},
        {"salt of 48 bytes", b64(std::string(48, 'x')), 1000, webapi::KeyRefusal::SaltTooLong},
        {"empty salt", "", 1000, webapi::KeyRefusal::SaltInvalid},
        {"salt not base64", "!!!!", 1000, webapi::KeyRefusal::SaltInvalid},
        {"salt with a marker", "0" + b64(std::string(15, 'x')), 1000, webapi::KeyRefusal::SaltInvalid},
        {"no iterations", b64(std::string(16, 'x')), 0, webapi::KeyRefusal::IterationsOutOfRange},
        {"negative iterations", b64(std::string(16, 'x')), -5, webapi::KeyRefusal::IterationsOutOfRange},
        {"iterations over the cap", b64(std::string(16, 'x')), webapi::kMaxIterations + 1,
         webapi::KeyRefusal::IterationsOutOfRange},
    };
    for (const auto& c : cases) {
        // Starting from None catches a refusal that returns nothing but forgets to report its
        // reason.
        webapi::KeyRefusal why = webapi::KeyRefusal::None;
        EXPECT_FALSE(webapi::pbkdf2Proof("pw", c.salt, c.iterations, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // Both values sit on their limits: the longest salt allowed and the smallest count. The
    // largest count is accepted in the timing test further down.
    EXPECT_TRUE(webapi::pbkdf2Proof("pw", b64(std::string(32, 'x')), 1));
}

TEST(WebApiCrypto, FieldRefusals)
{
    struct Case {
        const char* name;
        std::string key;
        std::string plain;
        webapi::KeyRefusal why;
    };
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the text length cannot tell them
    // apart and the decoded size has to be checked. The 128 letters "A" are well-formed base64,
    // but decode to 96 bytes.
    const Case cases[] = {
        {"key of 31 bytes", b64(std::string(31, 'k')), "pw", webapi::KeyRefusal::DeviceKeyInvalid},
        {"key of 33 bytes", b64(std::string(33, 'k')), "pw", webapi::KeyRefusal::DeviceKeyInvalid},
        {"key not base64", std::string(44, '*'), "pw", webapi::KeyRefusal::DeviceKeyInvalid},
        {"key text of 128 characters", std::string(128, 'A'), "pw", webapi::KeyRefusal::DeviceKeyInvalid},
        {"empty key", "", "pw", webapi::KeyRefusal::DeviceKeyInvalid},
        {"plaintext of 128 bytes", deviceKeyText(), std::string(128, 'p'), webapi::KeyRefusal::PlaintextTooLong},
    };
    for (const auto& c : cases) {
        webapi::KeyRefusal why = webapi::KeyRefusal::None;
        EXPECT_FALSE(webapi::sealField(c.key, c.plain, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // 127 bytes is the longest plaintext accepted, one less than the refused row above.
    EXPECT_TRUE(webapi::sealField(deviceKeyText(), std::string(127, 'p')));
}

TEST(WebApiCrypto, KeyReplyWithoutItsMembersIsRefused)
{
    struct Case {
        const char* body;
        // When true, the reply must also carry a second entry with the device key. The last two
        // rows have a complete salt entry and fail for want of that key alone.
        bool wantKey;
        webapi::KeyRefusal why;
    };
    // "[1,2]" is valid JSON but still answers NotJson, because the top level has to be an object.
    // An iteration count given as the string "1000" counts as missing.
    const Case cases[] = {
        {"<html>", false, webapi::KeyRefusal::NotJson},
        {"[1,2]", false, webapi::KeyRefusal::NotJson},
        {R"({"data":{}})", false, webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[]}})", false, webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"iter":1000,"seq":1}]}})", false, webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"key":"c2FsdA==","seq":1}]}})", false, webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"key":"c2FsdA==","iter":"1000","seq":1}]}})", false,
         webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"key":"c2FsdA==","iter":1000}]}})", false, webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"key":"c2FsdA==","iter":1000,"seq":1}]}})", true,
         webapi::KeyRefusal::MissingMembers},
        {R"({"data":{"Key_lists":[{"key":"c2FsdA==","iter":1000,"seq":1},{"seq":2}]}})", true,
         webapi::KeyRefusal::MissingMembers},
    };
    for (const auto& c : cases) {
        webapi::KeyRefusal why = webapi::KeyRefusal::None;
        EXPECT_FALSE(webapi::parseKeyReply(c.body, c.wantKey, &why)) << c.body;
        EXPECT_EQ(why, c.why) << c.body;
    }
    // The different numbers 7 and 8 would reveal swapped entries. The device key keeps its leading
    // "0": the parser passes the text on unchanged.
    const auto ok = webapi::parseKeyReply(
        R"({"data":{"Key_lists":[{"key":"c2FsdA==","iter":1000,"seq":7},{"key":"0abc","seq":8}]}})", true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->saltSeq, 7);
    EXPECT_EQ(ok->keySeq, 8);
    EXPECT_EQ(ok->deviceKey, "0abc");
}

// The calling thread's processor time: a loaded machine stretches the wall clock, not this.
static std::chrono::nanoseconds threadCpuTime()
{
    timespec ts{};
    // Counts this thread's work alone, so a derivation moved to another thread would hardly show
    // up in the measured time.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A sanitizer checks each of the many small copies OpenSSL makes per iteration.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 8;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// Measures the most expensive input accepted, the longest salt with the highest count. It also
// proves that the cap itself is allowed, while ProofRefusals shows that one more is not.
TEST(WebApiCrypto, DerivationAtTheCapStaysUnderTwoSeconds)
{
    const auto start = threadCpuTime();
    ASSERT_TRUE(webapi::pbkdf2Proof("password", b64(std::string(32, 's')), webapi::kMaxIterations));
    const auto took = threadCpuTime() - start;
    EXPECT_LT(took, std::chrono::seconds(2) * kSanitizerSlowdown);
}

// Every road sends a password as the logins do (UTF-8); a new one with a character devices
// cannot keep is refused, never turned into "?".
TEST(DevicePassword, BytesAreTheLoginsAndUnkeepableCharactersAreRefused)
{
    EXPECT_EQ(DevicePassword::loginBytes(QStringLiteral("abc")), "abc");
    EXPECT_EQ(DevicePassword::loginBytes(QString::fromUtf8("p\xc3\xa4ss")), "p\xc3\xa4ss");
    // The explicit length 5 keeps the zero character inside the QString. Login bytes end there and
    // give "ab", whereas newBytes refuses the same password in the table below.
    EXPECT_EQ(DevicePassword::loginBytes(QString::fromLatin1("ab\0cd", 5)), "ab");
    const struct {
        QString password;
        // nullopt means refused, which differs from an empty array: the empty password is not
        // refused here. U+00FF, the last Latin-1 character, passes as two UTF-8 bytes, while the
        // euro sign and Cyrillic letters, beyond Latin-1, are refused.
        std::optional<QByteArray> bytes;
    } cases[] = {
        {QStringLiteral("Abc123"), QByteArray("Abc123")},
        {QString::fromUtf8("Passw\xc3\xb6rt1"), QByteArray("Passw\xc3\xb6rt1")},
        {QString::fromLatin1("\xff\xe9"), QByteArray("\xc3\xbf\xc3\xa9")},
        {QString(), QByteArray()},
        {QString::fromUtf8("ab\xe2\x82\xac"), std::nullopt},
        {QString::fromUtf8("\xd0\x9f\xd0\xb0\xd1\x80"), std::nullopt},
        {QString::fromLatin1("ab\0cd", 5), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicePassword::newBytes(c.password), c.bytes) << c.password.toStdString();
}

// Account rules of the device, checked without a device.
struct RulesCase {
    const char* rules;
    const char* password;
    const char* user;
    // The code check() returns: 79 when the password is accepted, another number for each kind of
    // refusal.
    int result;
};

TEST(AccountRulesCheck, PartCases)
{
    // "abcdefgh" has one kind of character where two are needed (258), and "abcdEfgh1" has a
    // capital that is not among the kinds (254). The 17-character password with a capital answers
    // 252, so length is judged before kinds.
    const char* alphaDigit = R"({"data":{"password":{"min_length":8,"max_length":16,"character_combinations_num":2,)"
                             R"("character_combinations":["alpha","digit"]}}})";
    const char* withSpecial = R"({"data":{"password":{"min_length":4,"max_length":16,"character_combinations_num":1,)"
                              R"("character_combinations":["alpha","special"],"special":"!#$"}}})";
    // Allows special characters but lists none, so even "!" is refused with 257, as "%" is when
    // the list is "!#$".
    const char* specialNoSet = R"({"data":{"password":{"min_length":4,"character_combinations_num":1,)"
                               R"("character_combinations":["alpha","special"]}}})";
    // The minimum of 20 would refuse both passwords for length. "admin" still answers 250, so the
    // user name is compared first, and "Admin" answers 251, so that comparison respects case.
    const char* sameUser = R"({"data":{"password":{"not_same_username":true,"min_length":20,)"
                           R"("character_combinations":["alpha","ALPHA"]}}})";
    // A minimum length of 0 does not let the empty password through: it has no kind of character
    // at all and answers 258.
    const char* emptyOk = R"({"data":{"password":{"min_length":0,"character_combinations":["alpha"]}}})";
    const RulesCase cases[] = {
        {alphaDigit, "abcdefgh", "admin", 258},
        {alphaDigit, "abcdefgh1", "admin", 79},
        {alphaDigit, "abcdEfgh1", "admin", 254},
        {alphaDigit, "abcdefghijklmnopq", "admin", 252},
        {alphaDigit, "Abcdefghijklmnopq", "admin", 252},
        {alphaDigit, "abc1", "admin", 251},
        {withSpecial, "abcd!", "admin", 79},
        {withSpecial, "abcd%", "admin", 257},
        {specialNoSet, "abcd!", "admin", 257},
        {sameUser, "admin", "admin", 250},
        {sameUser, "Admin", "admin", 251},
        {emptyOk, "", "admin", 258},
        {R"({"data":{}})", "abcdefgh", "admin", 253},
        {R"({"data":{"password":null}})", "12345678", "admin", 255},
        {R"({"data":{"password":{"character_combinations":["alpha"]}}})", "abcd efg", "admin", 256},
        // Numbers past any integer's range count as the largest one.
        {R"({"data":{"password":{"max_length":1e300,"character_combinations":["alpha","digit"]}}})",
         "abcdefgh1", "admin", 79},
        {R"({"data":{"password":{"min_length":1e300,"character_combinations":["alpha","digit"]}}})",
         "abcdefgh1", "admin", 251},
        {R"({"data":{"password":{"character_combinations_num":1e300,"character_combinations":["alpha","digit"]}}})",
         "abcdefgh1", "admin", 258},
    };
    for (const auto& c : cases) {
        AccountRules rules;
        // Parsing succeeds even without usable password rules; check() then decides. A missing
        // "password" member answers 253, while a null one acts as rules that allow no kind, so the
        // digits answer 255.
        ASSERT_TRUE(rules.parse(c.rules)) << c.rules;
        EXPECT_EQ(rules.check(QString::fromUtf8(c.password), QString::fromUtf8(c.user)), c.result)
            << c.rules << " / " << c.password;
    }
    AccountRules rules;
    EXPECT_FALSE(rules.parse("not json"));
}

}  // namespace
