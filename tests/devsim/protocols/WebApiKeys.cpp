/*
 * Hands out salt and key material as JSON, then checks that later requests were built from it.
 * answer() stores the sequence numbers it issues, and check() compares a request's numbers with
 * the stored ones, so answer() has to run before a client can build a matching request. check()
 * searches the request for a password proof and an encrypted field, recomputes the proof, and
 * passes the field to open_field(), which derives an AES key and IV from the X25519 shared secret.
 * Binary values travel as base64 text.
 */
#include "WebApiKeys.h"

#include "hl/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace devsim {
namespace {

constexpr char kInfoKey[] = "expand key";
// The HKDF calls pass the lengths 10 and 19 by hand, leaving out the terminating zero; a changed
// label needs its length changed there too.
constexpr char kInfoIv[] = "expand keyexpand iv";

bool parse(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    return r->parse(text.data(), text.data() + text.size(), &out, &errs);
}

// The protected field may sit anywhere under "data" (its place belongs to each operation).
const Json::Value* find_member(const Json::Value& v, const char* name, int depth = 0)
{
    // Arrays end the search as well, since only objects are descended into. The depth limit bounds
    // the recursion on deeply nested input.
    if (!v.isObject() || depth > 8)
        return nullptr;
    if (v.isMember(name))
        return &v[name];
    for (const auto& key : v.getMemberNames())
        if (const Json::Value* found = find_member(v[key], name, depth + 1))
            return found;
    return nullptr;
}

}  // namespace

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// If the random salt or the key pair can't be made, the salt is left empty, and check() then
// refuses every proof until a salt is set.
WebApiKeys::WebApiKeys()
{
    salt_.resize(16);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt_[0]), 16) != 1 ||
        !hl::crypto::x25519_generate(priv_.data(), pub_.data()))
        salt_.clear();
}

std::string WebApiKeys::base64(const std::string& bytes)
{
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 32 bytes need 44
    // characters plus 1, and the resize then drops the spare.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<std::string> WebApiKeys::unbase64(const std::string& text)
{
    if (text.size() % 4 != 0 || text.size() > 4096)
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // A 32-byte key arrives as 44 characters ending in one '='; the decoder reports 33 bytes and
    // the loop trims that to 32.
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    return out;
}

std::string WebApiKeys::answer(const std::string& request_body)
{
    Json::Value req;
    bool want_key = false;
    if (parse(request_body, req) && req.isObject() && req["data"]["type"].isArray())
        for (const auto& t : req["data"]["type"])
            want_key = want_key || (t.isString() && t.asString() == "base_x_public");
    Json::Value v(Json::objectValue);
    v["result"] = "success";
    Json::Value& list = v["data"]["Key_lists"];
    list = Json::Value(Json::arrayValue);
    // The newest salt number replaces the previous one, so a proof quoting an older exchange
    // fails. A first call that asks for the key gives 100 to the salt and 101 to the key; a call
    // that doesn't ask leaves key_seq_ as it was.
    salt_seq_ = next_seq_++;
    Json::Value salt;
    salt["key"] = base64(salt_);
    salt["iter"] = iterations_;
    salt["seq"] = salt_seq_;
    list.append(salt);
    if (want_key) {
        key_seq_ = next_seq_++;
        Json::Value key;
        // The leading "0" is not part of the base64; open_field() expects the same prefix on the
        // peer's values and strips it before decoding.
        key["key"] = "0" + base64(std::string(reinterpret_cast<const char*>(pub_.data()), pub_.size()));
        key["seq"] = key_seq_;
        list.append(key);
    }
    return compact(v);
}

std::optional<std::string> WebApiKeys::open_field(const Json::Value& field) const
{
    if (!field.isObject() || !field["cipher"].isString() || !field["peer_key"].isString())
        return std::nullopt;
    const std::string cipher_text = field["cipher"].asString();
    const std::string peer_text = field["peer_key"].asString();
    if (cipher_text.size() < 2 || peer_text.size() < 2 || cipher_text[0] != '0' || peer_text[0] != '0')
        return std::nullopt;
    const auto blob = unbase64(cipher_text.substr(1));
    const auto peer = unbase64(peer_text.substr(1));
    if (!blob || !peer || peer->size() != 32 || blob->size() < 28)
        return std::nullopt;
    uint8_t secret[32], key[32], iv[12];
    bool ok = hl::crypto::x25519_shared(priv_.data(), reinterpret_cast<const uint8_t*>(peer->data()), secret) &&
              hl::crypto::hkdf_sha256_expand(secret, 32, reinterpret_cast<const uint8_t*>(kInfoKey), 10, key, 32) &&
              hl::crypto::hkdf_sha256_expand(secret, 32, reinterpret_cast<const uint8_t*>(kInfoIv), 19, iv, 12);
    // The blob is ciphertext, then a 12-byte IV, then a 16-byte tag, which makes the 28 bytes of
    // overhead. A 36-byte blob holds 8 bytes of text, with the IV at offset 8 and the tag at 20.
    const size_t n = blob->size() - 28;
    const auto* in = reinterpret_cast<const uint8_t*>(blob->data());
    // The IV sent must equal the one derived from the shared secret, otherwise decryption isn't
    // tried.
    ok = ok && std::memcmp(in + n, iv, 12) == 0;
    std::string plain(n, '\0');
    ok = ok && hl::crypto::aes256_gcm_open(key, in + n, 12, nullptr, 0, in, n, in + n + 12,
                                           reinterpret_cast<uint8_t*>(&plain[0]));
    if (!ok)
        return std::nullopt;
    return plain;
}

WebApiKeys::Verdict WebApiKeys::check(const Json::Value& data, const std::string& password, std::string* secret) const
{
    const Json::Value* proof = find_member(data, "base_secondary_authentication");
    const Json::Value* field = find_member(data, "base_enc_password");
    if (!proof && !field)
        return Verdict::none;
    // The proof is judged before the field, so a failed proof returns with `secret` untouched.
    if (proof) {
        if (!proof->isObject() || !(*proof)["seq"].isInt() || (*proof)["seq"].asInt() != salt_seq_)
            return Verdict::bad_seq;
        // The derived key is as long as the salt, so this buffer caps the salt at 64 bytes; a
        // 16-byte salt gives a 16-byte proof, 24 characters in base64.
        uint8_t derived[64];
        if (!(*proof)["cipher"].isString() || salt_.empty() || salt_.size() > sizeof derived ||
            PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt_.data()), static_cast<int>(salt_.size()),
                              iterations_, EVP_sha256(), static_cast<int>(salt_.size()), derived) != 1 ||
            (*proof)["cipher"].asString() != base64(std::string(reinterpret_cast<char*>(derived), salt_.size())))
            return Verdict::bad_proof;
    }
    if (field) {
        if (!(*field)["seq"].isInt() || (*field)["seq"].asInt() != key_seq_)
            return Verdict::bad_seq;
        const auto plain = open_field(*field);
        if (!plain)
            return Verdict::bad_field;
        if (secret)
            *secret = *plain;
    }
    return Verdict::ok;
}

}  // namespace devsim
