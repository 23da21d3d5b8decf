// Password protection of private record files: key derivation, the frame cipher, the checksum
// and the enciphered password field of a "PLURFile" head.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace jtrec {

constexpr size_t kSaltSize = 16;
constexpr size_t kKeyMaterialSize = 40;
constexpr int kKdfIterations = 10015;
using KeyMaterial = std::array<uint8_t, kKeyMaterialSize>;

// Built-in values of the password field's AES-128-OFB, kept as settings with the same defaults.
struct RecordSettings {
    std::string password_field_key = "7C1E5A09B34F82D6E0A9135C7B2F48E6D91A0C3F5E87B26D4A09E1C3F5B7D280";
    std::string password_field_iv = "5F08C2E71B94A36D0E5C8B17F2A49D36";
};
RecordSettings& record_settings();

// CRC-32 update (reflected 0xEDB88320) without initial or final inversion.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

// PBKDF2-HMAC-SHA256(password, salt, 10015, 40): bytes 0..31 the AES-256 key, 32..39 the IV prefix.
std::optional<KeyMaterial> derive_key_material(const std::string& password, const uint8_t salt[kSaltSize]);

[[nodiscard]] bool random_salt(uint8_t salt[kSaltSize]);

// AES-CBC without padding; IV = the 8-byte prefix of the key material and a little-endian value.
// The key is set up once: a file passes every frame through one object.
class RecordFrameCipher {
public:
    RecordFrameCipher(const KeyMaterial& km, int keySize, bool encipher);
    // Refuses a null pointer, length 0, value 0 or a length that is not a multiple of 16.
    [[nodiscard]] bool pass(const uint8_t* in, size_t len, uint8_t* out, uint64_t value) const;

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    KeyMaterial m_km;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;  // null when the key size or setup failed
};

// The 16-byte password field: AES-128-OFB of the first 16 password bytes, zero-padded.
std::optional<std::array<uint8_t, 16>> encode_password_field(const std::string& password);
// The field decoded to text (up to its first zero byte).
std::optional<std::string> decode_password_field(const uint8_t field[16]);

}  // namespace jtrec
