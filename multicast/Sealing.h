// The protocol's one sealing scheme, used in both directions: X25519 agreement, HKDF-SHA256
// expand-only ("expand key" gives the AES key, "expand key" + "expand iv" the IV) and
// AES-256-GCM without additional data. A blob is 0xB0, ciphertext, 12-byte IV, 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "hl/crypto/crypto.h"

namespace multicast {

constexpr uint8_t kKeyMarker = 0xB0;
constexpr size_t kKeyFieldSize = 33;  // marker + 32-byte X25519 public key
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kSealOverhead = 1 + kIvSize + kTagSize;  // 29
static_assert(kSealOverhead == 29, "sealed blob overhead");

using Key32 = std::array<uint8_t, 32>;

// An X25519 pair and its key field (0xB0 and the public key). Empty until generated.
class KeyPair {
 public:
  ~KeyPair() { clear(); }
  [[nodiscard]] bool generate();
  void clear();
  bool empty() const { return field_.empty(); }
  const std::string& field() const { return field_; }
  const Key32& priv() const { return priv_; }

 private:
  Key32 priv_{};
  std::string field_;
};

// The 32-byte key of a key field; nullopt unless the field is exactly 33 bytes (the marker
// byte itself is not checked).
std::optional<Key32> keyFromField(const std::string& field);

// AES key (and, when `iv` is given, the IV) for our private key and the peer's public key.
[[nodiscard]] bool deriveKeys(const Key32& priv, const Key32& peer, Key32* aesKey,
                              std::array<uint8_t, kIvSize>* iv);

// Seals `plain` for the peer; nullopt when a cryptographic step fails.
std::optional<std::string> seal(const Key32& priv, const Key32& peer, const std::string& plain);
// Opens a blob with an already derived AES key; nullopt when shorter than 29 bytes or the tag
// does not verify.
std::optional<std::string> openWithKey(const Key32& aesKey, const std::string& blob);

// Opens many blobs under one private key, deriving each peer's AES key once.
class Opener {
 public:
  explicit Opener(const Key32& priv) { ok_ = priv_.set(priv.data()); }
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  // Derives (once) the AES key for a peer; the engine calls it as replies arrive.
  const std::optional<Key32>& keyFor(const Key32& peer);
  std::optional<std::string> open(const Key32& peer, const std::string& blob);

 private:
  hl::crypto::X25519Private priv_;
  bool ok_ = false;
  std::map<Key32, std::optional<Key32>> keys_;
};

}  // namespace multicast
