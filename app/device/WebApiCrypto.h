// The web API's key exchange reply and its two protections, built once for the device record's
// operations and the configuration dialog's pages:
// - the secondary authentication: PBKDF2-HMAC-SHA256 of the login password under the device's
//   salt and iteration count, as base64 ("base_secondary_authentication"."cipher");
// - the protected field: X25519 with the device's key, HKDF-SHA256 expand-only (AES key with the
//   info "expand key", IV with "expand key" followed by "expand iv"), AES-256-GCM; the field is
//   base64 of ciphertext, IV, tag ("base_enc_password").
// Every size is checked and refused rather than cut: a salt of more than 32 bytes, an iteration
// count of 0 or above kMaxIterations, a device key that is not 32 bytes, a plaintext over 127
// bytes. A refusal ends the operation; nothing is sent with an empty proof.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace webapi {

constexpr size_t kMaxSaltBytes = 32;
constexpr size_t kMaxDeviceKeyText = 127;
constexpr size_t kMaxFieldPlaintext = 127;
// One derivation at the cap takes well under 2 s on a loaded machine (about 0.6 s idle).
constexpr long long kMaxIterations = 2000000;

enum class KeyRefusal {
    None,
    NotJson,            // the key reply is not a JSON object
    MissingMembers,     // "Key_lists" lacks the salt, count, sequence or (when asked) the key
    SaltInvalid,        // the salt is empty or not base64
    SaltTooLong,        // the salt decodes to more than 32 bytes
    IterationsOutOfRange,
    DeviceKeyInvalid,   // the device key is not base64 of exactly 32 bytes (or its text is too long)
    PlaintextTooLong,
    CryptoFailed,       // a cryptographic step failed
    GuiThread,          // key derivation asked for on the GUI thread
};
const char* keyRefusalText(KeyRefusal why);

// The members of "data"."Key_lists" the operations use.
struct KeyReply {
    std::string salt;       // [0]."key": base64 of the salt
    long long iterations;   // [0]."iter"
    int saltSeq;            // [0]."seq"
    bool hasPublicKey = false;
    std::string deviceKey;  // [1]."key": one marker character, then base64 of the device key
    int keySeq = 0;         // [1]."seq"
};

// The request bodies of "/API/Maintenance/TransKey/Get".
constexpr char kTransKeyPath[] = "/API/Maintenance/TransKey/Get";
constexpr char kSaltOnlyBody[] = R"({"data":{"type":["base_salt"]}})";
constexpr char kSaltAndKeyBody[] = R"({"data":{"type":["base_salt","base_x_public"]}})";

// Reads a key reply; with `wantPublicKey` element 1 must be there too. Types are checked.
std::optional<KeyReply> parseKeyReply(const std::string& body, bool wantPublicKey, KeyRefusal* why = nullptr);

// base64 of PBKDF2-HMAC-SHA256(password, salt, iterations), as long as the salt. Refused on the
// GUI thread: a derivation at the cap would freeze the window.
std::optional<std::string> pbkdf2Proof(const std::string& password, const std::string& saltBase64,
                                       long long iterations, KeyRefusal* why = nullptr);

struct SealedField {
    std::string ownKey;  // base64 of our 32-byte X25519 public key
    std::string cipher;  // base64 of ciphertext, 12-byte IV, 16-byte tag
};

// Seals `plaintext` for the device whose key text is given without its marker character. A
// fresh key pair per call.
std::optional<SealedField> sealField(const std::string& deviceKeyBase64, const std::string& plaintext,
                                     KeyRefusal* why = nullptr);
// The same with our private key given (known-answer tests).
std::optional<SealedField> sealFieldWith(const std::array<uint8_t, 32>& ownPrivate,
                                         const std::string& deviceKeyBase64, const std::string& plaintext,
                                         KeyRefusal* why = nullptr);
// The device's side: opens a field sealed for `devicePrivate`; nullopt when it does not verify.
std::optional<std::string> openField(const std::array<uint8_t, 32>& devicePrivate, const std::string& peerKeyBase64,
                                     const std::string& cipherBase64);

}  // namespace webapi
