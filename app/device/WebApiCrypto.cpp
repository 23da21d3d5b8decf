/*
 * Reads a device's key reply and computes the values that depend on it. parseKeyReply extracts the
 * salt, iteration count and optional public key; pbkdf2Proof turns a password, salt and count into
 * a proof, and sealField encrypts a short text for the holder of the device key. openField is the
 * reverse of sealing, done with the device's private key. Failures give an empty optional, and the
 * functions that take a `why` pointer also report the reason through it.
 */
#include "WebApiCrypto.h"

#include "Base64.h"
#include "Sealing.h"
#include "WebApiSession.h"
#include "hl/crypto/crypto.h"

#include <openssl/crypto.h>

#include <json/json.h>

#include <cstring>
#include <memory>

namespace webapi {
namespace {

void refuse(KeyRefusal* why, KeyRefusal what)
{
    // Callers may pass null when they don't need the reason. Success reports None through here
    // too, so an earlier reason does not linger.
    if (why)
        *why = what;
}

// A 32-bit integer member; a text or a fraction is not one.
bool intMember(const Json::Value& v, const char* name, long long& out)
{
    const Json::Value& m = v[name];
    if (!m.isIntegral())
        return false;
    // The range is left to the users of the value: parseKeyReply bounds the sequence numbers to 32
    // bits, and pbkdf2Proof bounds the iteration count.
    out = m.asInt64();
    return true;
}

std::optional<multicast::Key32> deviceKeyOf(const std::string& text)
{
    if (text.empty() || text.size() > kMaxDeviceKeyText)
        return std::nullopt;
    // The limit of 64 leaves room beyond a key's 32 bytes, so a longer key fails the length test
    // instead of passing as a shortened one.
    const auto bytes = multicast::base64Decode(text, 64);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    multicast::Key32 key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

}  // namespace

const char* keyRefusalText(KeyRefusal why)
{
    // Without a default case, compilers can warn when a new enumerator has no text. The return
    // after the switch serves values outside the enumeration.
    switch (why) {
    case KeyRefusal::None: return "ok";
    case KeyRefusal::NotJson: return "key reply is not JSON";
    case KeyRefusal::MissingMembers: return "key reply lacks members";
    case KeyRefusal::SaltInvalid: return "salt is not base64";
    case KeyRefusal::SaltTooLong: return "salt longer than 32 bytes";
    case KeyRefusal::IterationsOutOfRange: return "iteration count out of range";
    case KeyRefusal::DeviceKeyInvalid: return "device key is not 32 bytes";
    case KeyRefusal::PlaintextTooLong: return "field longer than 127 bytes";
    case KeyRefusal::CryptoFailed: return "cryptographic step failed";
    case KeyRefusal::GuiThread: return "key derivation on the GUI thread";
    }
    return "unknown";
}

std::optional<KeyReply> parseKeyReply(const std::string& body, bool wantPublicKey, KeyRefusal* why)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject()) {
        refuse(why, KeyRefusal::NotJson);
        return std::nullopt;
    }
    const Json::Value& data = root["data"];
    // Looking up a name in a JSON value that is not an object is an error in JsonCpp, so the null
    // value stands in and fails the array test below.
    const Json::Value& lists = data.isObject() ? data["Key_lists"] : Json::Value::nullSingleton();
    if (!lists.isArray() || lists.size() < (wantPublicKey ? 2u : 1u) || !lists[0].isObject()) {
        refuse(why, KeyRefusal::MissingMembers);
        return std::nullopt;
    }
    KeyReply out{};
    long long seq = 0;
    const Json::Value& first = lists[0];
    if (!first["key"].isString() || !intMember(first, "iter", out.iterations) || !intMember(first, "seq", seq) ||
        seq < INT32_MIN || seq > INT32_MAX) {
        refuse(why, KeyRefusal::MissingMembers);
        return std::nullopt;
    }
    out.salt = first["key"].asString();
    out.saltSeq = static_cast<int>(seq);
    // A malformed second entry is skipped, not refused. Only the wantPublicKey test below turns
    // its absence into a failure.
    if (lists.size() >= 2 && lists[1].isObject()) {
        const Json::Value& second = lists[1];
        long long keySeq = 0;
        if (second["key"].isString() && intMember(second, "seq", keySeq) && keySeq >= INT32_MIN &&
            keySeq <= INT32_MAX) {
            out.hasPublicKey = true;
            out.deviceKey = second["key"].asString();
            out.keySeq = static_cast<int>(keySeq);
        }
    }
    if (wantPublicKey && !out.hasPublicKey) {
        refuse(why, KeyRefusal::MissingMembers);
        return std::nullopt;
    }
    refuse(why, KeyRefusal::None);
    return out;
}

std::optional<std::string> pbkdf2Proof(const std::string& password, const std::string& saltBase64,
                                       long long iterations, KeyRefusal* why)
{
    // PBKDF2 is slow by design and would freeze the window, so the call is refused before any work
    // is done.
    if (onGuiThread()) {
        refuse(why, KeyRefusal::GuiThread);
        return std::nullopt;
    }
    // This must precede the cast to unsigned below, which would turn a negative count into a huge
    // one. It also bounds the time a device's reply can cost.
    if (iterations < 1 || iterations > kMaxIterations) {
        refuse(why, KeyRefusal::IterationsOutOfRange);
        return std::nullopt;
    }
    // Decoded with room to spare, so a longer salt is seen and refused as too long, not cut.
    const auto salt = multicast::base64Decode(saltBase64, 1024);
    if (!salt || salt->empty()) {
        refuse(why, KeyRefusal::SaltInvalid);
        return std::nullopt;
    }
    // The proof is made as long as the salt, so this limit also keeps the derivation inside the
    // `key` buffer.
    if (salt->size() > kMaxSaltBytes) {
        refuse(why, KeyRefusal::SaltTooLong);
        return std::nullopt;
    }
    const std::string pw(password.c_str());  // up to the first zero byte
    std::array<uint8_t, kMaxSaltBytes> key{};
    // The salt's size is passed twice, as input length and as output length: a 16-byte salt gives
    // a 16-byte proof before encoding.
    const bool ok = hl::crypto::pbkdf2_hmac_sha256(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                                                   reinterpret_cast<const uint8_t*>(salt->data()), salt->size(),
                                                   static_cast<unsigned>(iterations), key.data(), salt->size());
    if (!ok) {
        refuse(why, KeyRefusal::CryptoFailed);
        return std::nullopt;
    }
    std::string proof = multicast::base64Encode(std::string(reinterpret_cast<const char*>(key.data()), salt->size()));
    OPENSSL_cleanse(key.data(), key.size());
    refuse(why, KeyRefusal::None);
    return proof;
}

// The AES key and IV both come from the two X25519 keys, so the same pair always gives the same
// key and IV. GCM must not reuse those for different texts; sealField meets this by generating a
// new private key for each call.
std::optional<SealedField> sealFieldWith(const std::array<uint8_t, 32>& ownPrivate, const std::string& deviceKeyBase64,
                                         const std::string& plaintext, KeyRefusal* why)
{
    const std::string plain(plaintext.c_str());  // up to the first zero byte
    if (plain.size() > kMaxFieldPlaintext) {
        refuse(why, KeyRefusal::PlaintextTooLong);
        return std::nullopt;
    }
    const auto peer = deviceKeyOf(deviceKeyBase64);
    if (!peer) {
        refuse(why, KeyRefusal::DeviceKeyInvalid);
        return std::nullopt;
    }
    multicast::Key32 priv{};
    std::memcpy(priv.data(), ownPrivate.data(), priv.size());
    multicast::Key32 pub{}, aesKey{};
    std::array<uint8_t, multicast::kIvSize> iv{};
    // The layout is ciphertext, IV, tag. For a 10-byte text the ciphertext fills bytes 0 to 9, the
    // IV starts at byte 10 and the tag follows it. openField relies on the same order.
    std::string blob(plain.size() + hl::crypto::kGcmOverhead, '\0');
    auto* out = reinterpret_cast<uint8_t*>(&blob[0]);
    // The steps stop at the first failure. The public half is computed because the receiver needs
    // it to derive the same secret.
    const bool ok = hl::crypto::x25519_public(priv.data(), pub.data()) &&
                    multicast::deriveKeys(priv, *peer, &aesKey, &iv) &&
                    hl::crypto::aes256_gcm_seal(aesKey.data(), iv.data(), iv.size(), nullptr, 0,
                                                reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out,
                                                out + plain.size() + iv.size());
    // Wiping comes before the result is tested, so the failure path clears the keys too.
    OPENSSL_cleanse(priv.data(), priv.size());
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    if (!ok) {
        refuse(why, KeyRefusal::CryptoFailed);
        return std::nullopt;
    }
    // Sealing left this gap between ciphertext and tag for the IV.
    std::memcpy(out + plain.size(), iv.data(), iv.size());
    SealedField field;
    field.ownKey = multicast::base64Encode(std::string(reinterpret_cast<const char*>(pub.data()), pub.size()));
    field.cipher = multicast::base64Encode(blob);
    refuse(why, KeyRefusal::None);
    return field;
}

std::optional<SealedField> sealField(const std::string& deviceKeyBase64, const std::string& plaintext, KeyRefusal* why)
{
    std::array<uint8_t, 32> priv{}, pub{};
    if (!hl::crypto::x25519_generate(priv.data(), pub.data())) {
        refuse(why, KeyRefusal::CryptoFailed);
        return std::nullopt;
    }
    // Only the private key is passed on; sealFieldWith computes the public half again and returns
    // it as ownKey.
    auto field = sealFieldWith(priv, deviceKeyBase64, plaintext, why);
    OPENSSL_cleanse(priv.data(), priv.size());
    return field;
}

std::optional<std::string> openField(const std::array<uint8_t, 32>& devicePrivate, const std::string& peerKeyBase64,
                                     const std::string& cipherBase64)
{
    const auto peer = deviceKeyOf(peerKeyBase64);
    // The decoding limit is the largest blob sealFieldWith can produce.
    const auto blob = multicast::base64Decode(cipherBase64, kMaxFieldPlaintext + hl::crypto::kGcmOverhead);
    // The minimum size keeps the subtraction for `n` from wrapping. A blob of exactly the overhead
    // is valid and holds an empty text.
    if (!peer || !blob || blob->size() < hl::crypto::kGcmOverhead)
        return std::nullopt;
    multicast::Key32 priv{}, aesKey{};
    std::memcpy(priv.data(), devicePrivate.data(), priv.size());
    std::array<uint8_t, multicast::kIvSize> iv{};
    const bool derived = multicast::deriveKeys(priv, *peer, &aesKey, &iv);
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!derived)
        return std::nullopt;
    const size_t n = blob->size() - hl::crypto::kGcmOverhead;
    const auto* in = reinterpret_cast<const uint8_t*>(blob->data());
    // The IV travels with the field; it must be the one the shared secret gives.
    if (std::memcmp(in + n, iv.data(), iv.size()) != 0) {
        OPENSSL_cleanse(aesKey.data(), aesKey.size());
        return std::nullopt;
    }
    std::string plain(n, '\0');
    const bool ok = hl::crypto::aes256_gcm_open(aesKey.data(), in + n, iv.size(), nullptr, 0, in, n,
                                                in + n + iv.size(), reinterpret_cast<uint8_t*>(&plain[0]));
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    // GCM opening fails when the tag does not match, so the text is handed out only after it has
    // been authenticated.
    if (!ok)
        return std::nullopt;
    return plain;
}

}  // namespace webapi
