// The start-code search against a plain byte-by-byte reference at every alignment, and the frame
// payload cipher against `openssl enc`.
#include <frame_payload.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace frame_payload_test {

namespace {

using Bytes = std::vector<uint8_t>;

// -1: not found.
long naive(const Bytes& b)
{
    // Written as i + 3 <= size because size - 3 would wrap round for inputs shorter than three
    // bytes.
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            return static_cast<long>(i);
    return -1;
}

// Runs the search on `b` placed at each of the four alignments.
void expect_found_at(const Bytes& b, long want, const std::string& name)
{
    // The 16-byte alignment makes each shift a true offset from a word boundary. The area is
    // static and not cleared, so bytes of earlier inputs may lie behind `end`; a search that ran
    // past it could hit them and return something other than `end`.
    alignas(16) static uint8_t area[4096 + 16];
    ASSERT_LE(b.size(), 4096u);
    for (size_t shift = 0; shift < 4; ++shift) {
        uint8_t* begin = area + shift;
        if (!b.empty())
            std::memcpy(begin, b.data(), b.size());
        const uint8_t* end = begin + b.size();
        const uint8_t* got = find_start_code(begin, end);
        // The search reports "not found" as `end`, the reference as -1; this maps one to the
        // other.
        EXPECT_EQ(want < 0 ? end : begin + want, got) << name << " shift " << shift;
    }
}

struct Case {
    const char* name;
    Bytes bytes;
    long at;
};

}  // namespace

TEST(FindStartCode, TableOfStreamShapes)
{
    // `at` is the offset of the first zero of 00 00 01. In 00 00 00 01 offset 0 fails, as its
    // third byte is 0, and offset 1 matches, so a four-byte code is found at 1.
    const std::vector<Case> cases = {
        {"empty", {}, -1},
        {"two bytes", {0, 0}, -1},
        {"three-byte code alone", {0, 0, 1}, 0},
        {"four-byte code found at its second byte", {0, 0, 0, 1}, 1},
        {"H.264 IDR behind a four-byte code", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}, 1},
        {"H.264 SPS three-byte code after data", {0x12, 0x34, 0x00, 0x00, 0x01, 0x67, 0x42}, 2},
        {"H.265 VPS four-byte code", {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}, 1},
        {"H.265 slice code in the last three bytes", {0x26, 0x01, 0xAF, 0x09, 0x40, 0x00, 0x00, 0x01}, 5},
        {"code split at the end of the buffer", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x00}, -1},
        {"zeros without a one", Bytes(64, 0), -1},
        {"00 00 02 is no code", {0xAA, 0x00, 0x00, 0x02, 0xBB, 0xCC, 0xDD, 0xEE}, -1},
        {"first of two codes", {9, 9, 9, 9, 9, 9, 0, 0, 1, 0, 0, 1}, 6},
    };
    for (const auto& c : cases)
        expect_found_at(c.bytes, c.at, c.name);
}

TEST(FindStartCode, EveryPositionAndLengthAgreesWithTheReference)
{
    // Lengths 3 to 40 with each possible position make 1 + 2 + ... + 38 = 741 inputs, each tried
    // at four alignments. The 0xFF filler cannot be part of a code, so the planted one is the only
    // match.
    for (size_t len = 0; len <= 40; ++len) {
        for (size_t pos = 0; pos + 3 <= len; ++pos) {
            Bytes b(len, 0xFF);
            b[pos] = 0;
            b[pos + 1] = 0;
            b[pos + 2] = 1;
            expect_found_at(b, static_cast<long>(pos), "len " + std::to_string(len) + " pos " + std::to_string(pos));
        }
    }
    // A fixed seed gives the same inputs in each run, so a failing round number can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes b(rng() % 200);
        // About a quarter of the bytes are 0, 1 or 2 and the rest 0x80 to 0xFE, which makes near
        // misses common and a full code turn up at about one position in 1728.
        for (auto& x : b)
            x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 3 : 0x80 + rng() % 0x7F);
        expect_found_at(b, naive(b), "random round " + std::to_string(round));
    }
}

TEST(FindStartCode, NullOrReversedRangeGivesEnd)
{
    const uint8_t b[3] = {0, 0, 1};
    // Both calls must give back the second argument, even when it lies before the first.
    EXPECT_EQ(find_start_code(nullptr, b + 3), b + 3);
    EXPECT_EQ(find_start_code(b + 3, b), b);
}

namespace {

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02x", p[i]);
        s += t;
    }
    return s;
}

// `openssl enc` encrypts in CBC without padding: the independent peer.
Bytes openssl_cbc_encrypt(int bits, const Bytes& key, const uint8_t iv[16], const Bytes& plain)
{
    // The plain text goes in through a file and the result comes back through the pipe, so the
    // binary data needs no quoting on the command line.
    char in_path[] = "/tmp/fp_inXXXXXX";
    const int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(plain.size()), write(fd, plain.data(), plain.size()));
    close(fd);
    // Without padding the plain text has to be whole 16-byte blocks, and the output is as long as
    // the input.
    const std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-cbc -nopad -K " + hex(key.data(), key.size()) +
                            " -iv " + hex(iv, 16) + " -in " + in_path;
    Bytes out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    // pclose waits for openssl to end, so the input file is removed only after it was used.
    EXPECT_EQ(0, pclose(p));
    unlink(in_path);
    return out;
}

// Owns the context for one test. The key is set once, for decryption (the last argument 0), and no
// IV is given here: it differs with each payload's value.
struct Cipher {
    wznet::frame_cipher_ctx c;
    Cipher(int bits, const Bytes& key, std::string iv_text)
    {
        c.ctx = EVP_CIPHER_CTX_new();
        EXPECT_EQ(1, EVP_CipherInit_ex(c.ctx, bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                                       key.data(), nullptr, 0));
        // With padding on, OpenSSL would hold back the last block and take its final bytes for
        // padding.
        EVP_CIPHER_CTX_set_padding(c.ctx, 0);
        c.iv_text = std::move(iv_text);
    }
    ~Cipher() { EVP_CIPHER_CTX_free(c.ctx); }
};

}  // namespace

TEST(DecryptFramePayload, OpensWhatOpensslSealedWithTheTimeStampInTheIv)
{
    struct C {
        int bits;
        std::string iv_text;
        uint64_t value;
        size_t len;
        bool in_place;
    } cases[] = {
        {128, "ABCDEFGH", 1700000000123456ull, 256, false},
        {256, "abcdefgh-ignored-tail", 42, 4096, true},
        {128, "ab", 0x0102030405060708ull, 16, true},  // a short IV text is filled with zero bytes
    };
    for (const auto& c : cases) {
        Bytes key(c.bits / 8);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(i * 13 + 5);
        Bytes plain(c.len);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t iv[16] = {};
        // The IV is up to eight characters of the text, then the value as store_le64 writes it.
        // "abcdefgh-ignored-tail" gives only abcdefgh; "ab" leaves six zero bytes before the
        // value.
        std::memcpy(iv, c.iv_text.data(), std::min<size_t>(8, c.iv_text.size()));
        wznet::store_le64(iv + 8, c.value);
        const Bytes sealed = openssl_cbc_encrypt(c.bits, key, iv, plain);
        ASSERT_EQ(sealed.size(), plain.size());
        Cipher k(c.bits, key, c.iv_text);
        // In place, input and output are the same buffer; otherwise the 0xEE filler shows output
        // bytes that were not written.
        Bytes out = c.in_place ? sealed : Bytes(sealed.size(), 0xEE);
        const uint8_t* in = c.in_place ? out.data() : sealed.data();
        ASSERT_TRUE(wznet::decrypt_frame_payload(&k.c, in, sealed.size(), out.data(), c.value));
        EXPECT_EQ(out, plain) << c.bits << " " << c.len;
        // The call leaves the context's text at 16 bytes, whether it began with 8, 21 or 2.
        EXPECT_EQ(k.c.iv_text.size(), 16u);
    }
}

TEST(DecryptFramePayload, EachCallStartsFromTheFirstEightIvCharactersAndItsOwnValue)
{
    const Bytes key(16, 0x42);
    Bytes plain(32, 0x5A);
    uint8_t iv1[16] = {'I', 'V', 't', 'e', 'x', 't', '0', '1'}, iv2[16] = {'I', 'V', 't', 'e', 'x', 't', '0', '1'};
    wznet::store_le64(iv1 + 8, 1);
    wznet::store_le64(iv2 + 8, 2);
    const Bytes s1 = openssl_cbc_encrypt(128, key, iv1, plain), s2 = openssl_cbc_encrypt(128, key, iv2, plain);
    EXPECT_NE(s1, s2);
    Cipher k(128, key, "IVtext01");
    Bytes out(32);
    ASSERT_TRUE(wznet::decrypt_frame_payload(&k.c, s1.data(), 32, out.data(), 1));
    EXPECT_EQ(out, plain);
    // Same context, next value. In CBC a wrong IV spoils only the first block, so state left over
    // from the first call would show in the first 16 bytes.
    ASSERT_TRUE(wznet::decrypt_frame_payload(&k.c, s2.data(), 32, out.data(), 2));
    EXPECT_EQ(out, plain);
}

TEST(DecryptFramePayload, RefusesBadArgumentsAndLeavesTheOutputAlone)
{
    Cipher k(128, Bytes(16, 1), "12345678");
    Bytes in(48, 3), out(48, 0xEE);
    const Bytes untouched = out;
    // Each call has a single bad argument and is otherwise valid, so a refusal can only come from
    // that one.
    EXPECT_FALSE(wznet::decrypt_frame_payload(&k.c, in.data(), 24, out.data(), 5));  // not whole blocks
    EXPECT_FALSE(wznet::decrypt_frame_payload(&k.c, in.data(), 32, out.data(), 0));  // no value
    EXPECT_FALSE(wznet::decrypt_frame_payload(&k.c, in.data(), 0, out.data(), 5));
    EXPECT_FALSE(wznet::decrypt_frame_payload(&k.c, nullptr, 32, out.data(), 5));
    EXPECT_FALSE(wznet::decrypt_frame_payload(&k.c, in.data(), 32, nullptr, 5));
    wznet::frame_cipher_ctx empty;
    EXPECT_FALSE(wznet::decrypt_frame_payload(&empty, in.data(), 32, out.data(), 5));
    EXPECT_FALSE(wznet::decrypt_frame_payload(nullptr, in.data(), 32, out.data(), 5));
    // One comparison at the end covers the refusals above, as they share this output buffer.
    EXPECT_EQ(out, untouched);
}
}  // namespace frame_payload_test
