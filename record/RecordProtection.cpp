/*
 * Turns a password and salt into key material, enciphers or deciphers frames with it, computes a
 * running CRC-32 and codes the 16-byte password field. Key material from derive_key_material feeds
 * a RecordFrameCipher, which sets up its key once in the constructor and then takes a new IV on
 * each pass. The password field functions work apart from that, with a key and IV from the
 * process-wide settings, which must be filled in before either is called. Failures come back as
 * false or nullopt, not as exceptions thrown here.
 */
#include "RecordProtection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

namespace jtrec {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One cipher run of exactly len bytes; false on any short or extra output.
bool run_cipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool encipher, bool padding_off,
                const uint8_t* in, size_t len, uint8_t* out)
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encipher ? 1 : 0) != 1)
        return false;
    // Both callers here use OFB, a stream mode that adds no padding, so they leave this off; a
    // block mode would need it for the equal-length check below to hold.
    if (padding_off)
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len)
        return false;
    int fin = 0;
    return EVP_CipherFinal_ex(ctx.get(), out + outl, &fin) == 1 && fin == 0;
}

}  // namespace

// Returns one shared, modifiable object, created on first call. The password field functions read
// it anew on each call, so a change takes effect at once.
RecordSettings& record_settings()
{
    static RecordSettings settings;
    return settings;
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// CRC-32 (reflected 0xEDB88320, no inversion) of a multiple of 16 bytes, at least 64, by folding
// with carry-less multiplication (Intel, "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ"): several times zlib's table speed, which otherwise bounds protected recording.
#define JT_CLMUL __attribute__((target("pclmul,sse4.1")))

JT_CLMUL inline __m128i load(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// x times the two fold constants in k, added to the next 16 bytes.
JT_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

JT_CLMUL uint32_t crc32_clmul(uint32_t crc, const uint8_t* p, size_t len)
{
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    // The running CRC enters by XOR into the first four data bytes, so a call continues from
    // earlier data.
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    // Four lanes each jump 64 bytes per round, so the multiplications can overlap in the processor
    // instead of each waiting for the last.
    for (; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    // The lanes merge oldest first, each step moving x1 on by 16 bytes; another order would give a
    // different remainder.
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; len >= 16; p += 16, len -= 16)
        x1 = fold(x1, k3k4, load(p));
    // 128 to 64 bits, then to 32, then Barrett reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#undef JT_CLMUL

// Must be asked before crc32_clmul runs: that function is built for instructions the processor may
// lack. The answer is kept after the first call.
bool have_clmul()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}

}  // namespace
#endif

// Since nothing is inverted at either end, a buffer may be fed in pieces: passing the result of
// one call as crc to the next equals a single call over both.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len)
{
#if defined(__x86_64__) || defined(__i386__)
    if (len >= 64 && have_clmul()) {
        // Rounds down to whole 16-byte blocks: for len 100, bulk is 96 and the last 4 bytes go
        // through zlib below.
        const size_t bulk = len & ~size_t{15};
        crc = crc32_clmul(crc, data, bulk);
        data += bulk;
        len -= bulk;
    }
#endif
    // zlib's CRC-32 inverts before and after; undoing both gives the plain table update.
    while (len > 0) {
        // zlib takes a 32-bit length, so larger buffers go in pieces of at most 1 GiB.
        const uInt n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        crc = ~static_cast<uint32_t>(::crc32(~crc & 0xFFFFFFFFu, data, n));
        data += n;
        len -= n;
    }
    return crc;
}

std::optional<KeyMaterial> derive_key_material(const std::string& password, const uint8_t salt[kSaltSize])
{
    KeyMaterial km{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltSize, kKdfIterations,
                          EVP_sha256(), static_cast<int>(km.size()), km.data()) != 1)
        return std::nullopt;
    return km;
}

bool random_salt(uint8_t salt[kSaltSize])
{
    return RAND_bytes(salt, kSaltSize) == 1;
}

void RecordFrameCipher::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

// A key size other than 16 or 32, or a failed setup, leaves m_ctx empty; the constructor reports
// nothing, and pass then returns false. The IV is left null because pass supplies one each time.
RecordFrameCipher::RecordFrameCipher(const KeyMaterial& km, int keySize, bool encipher) : m_km(km)
{
    if (keySize != 16 && keySize != 32)
        return;
    m_ctx.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = keySize == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    if (!m_ctx || EVP_CipherInit_ex(m_ctx.get(), cipher, nullptr, m_km.data(), nullptr, encipher ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) != 1)
        m_ctx.reset();
}

// Needs whole 16-byte blocks, as padding is off, and a nonzero value. The length limit is the
// largest multiple of 16 that fits the int OpenSSL takes. Though const, it changes the shared
// context, so two threads must not use one object at once.
bool RecordFrameCipher::pass(const uint8_t* in, size_t len, uint8_t* out, uint64_t value) const
{
    if (in == nullptr || out == nullptr || len == 0 || value == 0 || len % 16 != 0 || len > 0x7FFFFFF0 || !m_ctx)
        return false;
    uint8_t iv[16];
    // Bytes 32 to 39 of the key material lie behind even a 32-byte key, so key and IV never
    // overlap. The value follows, low byte first: 0x0102 gives iv[8] = 0x02, iv[9] = 0x01 and
    // zeros after. Deciphering needs the same value.
    std::memcpy(iv, m_km.data() + 32, 8);
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = static_cast<uint8_t>(value >> (8 * i));
    // A new IV restarts the chain; the key schedule stays.
    int outl = 0, fin = 0;
    // The -1 keeps the direction chosen in the constructor.
    return EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, iv, -1) == 1 &&
           EVP_CipherUpdate(m_ctx.get(), out, &outl, in, static_cast<int>(len)) == 1 &&
           static_cast<size_t>(outl) == len && EVP_CipherFinal_ex(m_ctx.get(), out + outl, &fin) == 1 && fin == 0;
}

std::optional<std::array<uint8_t, 16>> encode_password_field(const std::string& password)
{
    const RecordSettings& s = record_settings();
    if (s.password_field_key.size() < 16 || s.password_field_iv.size() < 16)
        return std::nullopt;
    uint8_t plain[16] = {};
    // Shorter passwords are filled up with zeros; beyond 16 bytes the rest is dropped, so a
    // 20-byte password decodes to its first 16.
    std::memcpy(plain, password.data(), std::min<size_t>(password.size(), 16));
    std::array<uint8_t, 16> field{};
    if (!run_cipher(EVP_aes_128_ofb(), reinterpret_cast<const uint8_t*>(s.password_field_key.data()),
                    reinterpret_cast<const uint8_t*>(s.password_field_iv.data()), true, false, plain, 16, field.data()))
        return std::nullopt;
    return field;
}

std::optional<std::string> decode_password_field(const uint8_t field[16])
{
    const RecordSettings& s = record_settings();
    if (s.password_field_key.size() < 16 || s.password_field_iv.size() < 16)
        return std::nullopt;
    uint8_t plain[16];
    if (!run_cipher(EVP_aes_128_ofb(), reinterpret_cast<const uint8_t*>(s.password_field_key.data()),
                    reinterpret_cast<const uint8_t*>(s.password_field_iv.data()), false, false, field, 16, plain))
        return std::nullopt;
    // A password of exactly 16 bytes has no closing zero, hence the bound. A wrong key is not
    // noticed here: it just yields other text.
    size_t n = 0;
    while (n < 16 && plain[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(plain), n);
}

}  // namespace jtrec
