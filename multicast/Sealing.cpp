/*
 * Agrees an X25519 secret with a peer, expands it into AES-256-GCM material and uses that to write
 * and read sealed blobs. Sealing derives both key and IV, while opening derives just the key and
 * takes the IV from the blob. Opener keeps derived keys by peer, so many blobs from one peer cost
 * one agreement. Failures come back as false or an empty optional.
 */
#include "Sealing.h"

#include <openssl/crypto.h>

#include <cstring>

#include "hl/crypto/crypto.h"

namespace multicast {
namespace {
constexpr char kInfoKey[] = "expand key";
constexpr char kInfoKeyIv[] = "expand keyexpand iv";
// The calls below pass these lengths as the literals 10 and 19, without the terminating zero, so a
// string edited to another length stops the build here.
static_assert(sizeof(kInfoKey) - 1 == 10 && sizeof(kInfoKeyIv) - 1 == 19, "HKDF info lengths");
}  // namespace

bool KeyPair::generate() {
  // Clearing first leaves empty() true after a failed generation, because field_ is filled only on
  // success.
  clear();
  Key32 pub{};
  if (!hl::crypto::x25519_generate(priv_.data(), pub.data())) return false;
  field_.assign(1, static_cast<char>(kKeyMarker));
  field_.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  return true;
}

void KeyPair::clear() {
  OPENSSL_cleanse(priv_.data(), priv_.size());
  field_.clear();
}

std::optional<Key32> keyFromField(const std::string& field) {
  if (field.size() != kKeyFieldSize) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), field.data() + 1, k.size());
  return k;
}

bool deriveKeys(const Key32& priv, const Key32& peer, Key32* aesKey,
                std::array<uint8_t, kIvSize>* iv) {
  Key32 secret{};
  // The chain stops at the first failure. aesKey may already be written when the IV step fails, so
  // callers must go by the returned value.
  bool ok = hl::crypto::x25519_shared(priv.data(), peer.data(), secret.data()) &&
            hl::crypto::hkdf_sha256_expand(secret.data(), secret.size(),
                                           reinterpret_cast<const uint8_t*>(kInfoKey), 10,
                                           aesKey->data(), aesKey->size()) &&
            (!iv || hl::crypto::hkdf_sha256_expand(secret.data(), secret.size(),
                                                   reinterpret_cast<const uint8_t*>(kInfoKeyIv), 19,
                                                   iv->data(), iv->size()));
  OPENSSL_cleanse(secret.data(), secret.size());
  return ok;
}

std::optional<std::string> seal(const Key32& priv, const Key32& peer, const std::string& plain) {
  Key32 key{};
  std::array<uint8_t, kIvSize> iv{};
  if (!deriveKeys(priv, peer, &key, &iv)) return std::nullopt;
  // With 5 bytes of plaintext the blob has 34: marker at 0, ciphertext at 1 to 5, IV at 6 to 17,
  // tag at 18 to 33.
  std::string blob(plain.size() + kSealOverhead, '\0');
  auto* out = reinterpret_cast<uint8_t*>(&blob[0]);
  out[0] = kKeyMarker;
  const bool ok = hl::crypto::aes256_gcm_seal(key.data(), iv.data(), iv.size(), nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(plain.data()),
                                              plain.size(), out + 1, out + 1 + plain.size() + kIvSize);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  std::memcpy(out + 1 + plain.size(), iv.data(), iv.size());
  return blob;
}

std::optional<std::string> openWithKey(const Key32& aesKey, const std::string& blob) {
  // Keeps the unsigned subtraction below from wrapping. Exactly 29 bytes gives n = 0, an empty
  // plaintext if the tag verifies.
  if (blob.size() < kSealOverhead) return std::nullopt;
  const size_t n = blob.size() - kSealOverhead;
  const auto* in = reinterpret_cast<const uint8_t*>(blob.data());
  std::string plain(n, '\0');
  if (!hl::crypto::aes256_gcm_open(aesKey.data(), in + 1 + n, kIvSize, nullptr, 0, in + 1, n,
                                   in + 1 + n + kIvSize, reinterpret_cast<uint8_t*>(&plain[0])))
    return std::nullopt;
  return plain;
}

Opener::~Opener() {
  for (auto& e : keys_)
    if (e.second) OPENSSL_cleanse(e.second->data(), e.second->size());
}

// The reference points into a std::map node, so later insertions leave it valid for the life of
// the Opener.
const std::optional<Key32>& Opener::keyFor(const Key32& peer) {
  auto it = keys_.find(peer);
  if (it != keys_.end()) return it->second;
  Key32 secret{}, key{};
  bool ok = ok_ && priv_.shared(peer.data(), secret.data()) &&
            hl::crypto::hkdf_sha256_expand(secret.data(), secret.size(),
                                           reinterpret_cast<const uint8_t*>(kInfoKey), 10,
                                           key.data(), key.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  // A failure is stored too, so a peer that failed once is not tried again.
  return keys_.emplace(peer, ok ? std::optional<Key32>(key) : std::nullopt).first->second;
}

std::optional<std::string> Opener::open(const Key32& peer, const std::string& blob) {
  const auto& key = keyFor(peer);
  if (!key) return std::nullopt;
  return openWithKey(*key, blob);
}

}  // namespace multicast
