#include "RecordProtection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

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
    if (padding_off)
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len)
        return false;
    int fin = 0;
    return EVP_CipherFinal_ex(ctx.get(), out + outl, &fin) == 1 && fin == 0;
}

}  // namespace

RecordSettings& record_settings()
{
    static RecordSettings settings;
    return settings;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len)
{
    // zlib's CRC-32 inverts before and after; undoing both gives the plain table update, at
    // zlib's speed.
    while (len > 0) {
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

RecordFrameCipher::RecordFrameCipher(const KeyMaterial& km, int keySize, bool encipher)
    : m_km(km), m_keySize(keySize), m_encipher(encipher)
{
}

bool RecordFrameCipher::pass(const uint8_t* in, size_t len, uint8_t* out, uint64_t value) const
{
    if (in == nullptr || out == nullptr || len == 0 || value == 0 || len % 16 != 0 || len > 0x7FFFFFF0)
        return false;
    if (m_keySize != 16 && m_keySize != 32)
        return false;
    uint8_t iv[16];
    std::memcpy(iv, m_km.data() + 32, 8);
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = static_cast<uint8_t>(value >> (8 * i));
    const EVP_CIPHER* cipher = m_keySize == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    return run_cipher(cipher, m_km.data(), iv, m_encipher, true, in, len, out);
}

std::optional<std::array<uint8_t, 16>> encode_password_field(const std::string& password)
{
    const RecordSettings& s = record_settings();
    if (s.password_field_key.size() < 16 || s.password_field_iv.size() < 16)
        return std::nullopt;
    uint8_t plain[16] = {};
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
    size_t n = 0;
    while (n < 16 && plain[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(plain), n);
}

}  // namespace jtrec
