// AES-256-GCM, X25519, HKDF-SHA256 and PBKDF2-HMAC-SHA256 over OpenSSL's EVP interface.
// The one home of these helpers: multicast discovery and the private protocol both use them.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace hl::crypto {

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr size_t kGcmTagSize = 16;
constexpr size_t kX25519KeySize = 32;

[[nodiscard]] inline bool random_bytes(uint8_t* out, size_t n) {
  return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Fresh X25519 key pair.
[[nodiscard]] inline bool x25519_generate(uint8_t priv[kX25519KeySize], uint8_t pub[kX25519KeySize]) {
  PkeyCtx pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1 || EVP_PKEY_keygen(pctx.get(), &raw) != 1)
    return false;
  Pkey key(raw);
  size_t a = kX25519KeySize, b = kX25519KeySize;
  return EVP_PKEY_get_raw_private_key(key.get(), priv, &a) == 1 &&
         EVP_PKEY_get_raw_public_key(key.get(), pub, &b) == 1 && a == kX25519KeySize &&
         b == kX25519KeySize;
}

// Public key of a raw private key.
[[nodiscard]] inline bool x25519_public(const uint8_t priv[kX25519KeySize], uint8_t pub[kX25519KeySize]) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
  size_t n = kX25519KeySize;
  return key && EVP_PKEY_get_raw_public_key(key.get(), pub, &n) == 1 && n == kX25519KeySize;
}

// A private X25519 key loaded once, for many agreements (loading a raw private key costs a
// scalar multiplication of its own).
class X25519Private {
 public:
  [[nodiscard]] bool set(const uint8_t priv[kX25519KeySize]) {
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
    return key_ != nullptr;
  }
  // Fails on an all-zero result (a low-order peer key).
  [[nodiscard]] bool shared(const uint8_t peerPub[kX25519KeySize], uint8_t out[kX25519KeySize]) const {
    if (!key_) return false;
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub, kX25519KeySize));
    if (!peer) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t n = kX25519KeySize;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out, &n) != 1 || n != kX25519KeySize)
      return false;
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= out[i];
    return acc != 0;
  }

 private:
  Pkey key_;
};

// Shared secret of our private key and the peer's public key. Fails on an all-zero result
// (a low-order peer key), which would make every derived key predictable.
[[nodiscard]] inline bool x25519_shared(const uint8_t priv[kX25519KeySize],
                                        const uint8_t peerPub[kX25519KeySize],
                                        uint8_t out[kX25519KeySize]) {
  X25519Private mine;
  return mine.set(priv) && mine.shared(peerPub, out);
}

namespace detail {
inline bool hkdf_run(int mode, const uint8_t* salt, size_t saltLen, const uint8_t* key,
                     size_t keyLen, const uint8_t* info, size_t infoLen, uint8_t* out,
                     size_t outLen) {
  if (!key || keyLen == 0 || keyLen > INT32_MAX || saltLen > INT32_MAX || infoLen > INT32_MAX)
    return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key, static_cast<int>(keyLen)) != 1)
    return false;
  if (saltLen && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(saltLen)) != 1)
    return false;
  if (infoLen && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(infoLen)) != 1)
    return false;
  size_t n = outLen;
  return EVP_PKEY_derive(ctx.get(), out, &n) == 1 && n == outLen;
}
}  // namespace detail

// HKDF-SHA256 (extract and expand) of `ikm` into `outLen` bytes.
[[nodiscard]] inline bool hkdf_sha256(const uint8_t* salt, size_t saltLen, const uint8_t* ikm,
                                      size_t ikmLen, const uint8_t* info, size_t infoLen,
                                      uint8_t* out, size_t outLen) {
  return detail::hkdf_run(EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND, salt, saltLen, ikm, ikmLen, info,
                          infoLen, out, outLen);
}

// HKDF-SHA256 extract step only (RFC 5869 HKDF-Extract): the 32-byte pseudorandom key of `ikm`
// under `salt` (an empty salt stands for 32 zero bytes, as the RFC says).
[[nodiscard]] inline bool hkdf_sha256_extract(const uint8_t* salt, size_t saltLen, const uint8_t* ikm,
                                              size_t ikmLen, uint8_t prk[32]) {
  return detail::hkdf_run(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, salt, saltLen, ikm, ikmLen, nullptr, 0, prk,
                          32);
}

// HKDF-SHA256 expand step only (RFC 5869 HKDF-Expand): `prk` is used directly as the
// pseudorandom key, no extract, no salt.
[[nodiscard]] inline bool hkdf_sha256_expand(const uint8_t* prk, size_t prkLen, const uint8_t* info,
                                             size_t infoLen, uint8_t* out, size_t outLen) {
  return detail::hkdf_run(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, nullptr, 0, prk, prkLen, info, infoLen,
                          out, outLen);
}

// PBKDF2-HMAC-SHA256 (PKCS #5 v2.0 / RFC 8018) of `password` and `salt` into `outLen` bytes.
// A zero iteration count is refused (OpenSSL would treat it as one).
[[nodiscard]] inline bool pbkdf2_hmac_sha256(const uint8_t* password, size_t passwordLen,
                                             const uint8_t* salt, size_t saltLen,
                                             unsigned iterations, uint8_t* out, size_t outLen) {
  if (iterations == 0 || iterations > INT32_MAX || passwordLen > INT32_MAX ||
      saltLen > INT32_MAX || outLen == 0 || outLen > INT32_MAX || !out)
    return false;
  static const char kEmpty = 0;
  return PKCS5_PBKDF2_HMAC(passwordLen ? reinterpret_cast<const char*>(password) : &kEmpty,
                           static_cast<int>(passwordLen),
                           saltLen ? salt : reinterpret_cast<const uint8_t*>(&kEmpty),
                           static_cast<int>(saltLen), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

// AES-256-GCM with a 12-byte IV. The envelope form (`aes256_gcm_encrypt`/`decrypt`) lays out
// ciphertext, then the IV, then the 16-byte tag.
constexpr size_t kGcmIvSize = 12;
constexpr size_t kGcmOverhead = kGcmIvSize + kGcmTagSize;

struct AadPiece {
  const uint8_t* p;
  size_t n;
};

// The cipher is fetched once: a per-call implicit fetch costs more than sealing a small frame.
inline const EVP_CIPHER* aes256_gcm_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

namespace detail {
// One AES-256-GCM pass with a 12-byte IV on a context that already holds its key: `in` (n bytes)
// into `out` (which may be `in`). Sealing writes `tag`; opening checks it and fails when it does
// not verify. Only the IV is set here, so a kept context skips the key schedule.
inline bool gcm_pass(EVP_CIPHER_CTX* ctx, bool seal, const uint8_t* iv,
                     std::initializer_list<AadPiece> aad, const uint8_t* in, size_t n, uint8_t* out,
                     uint8_t tag[kGcmTagSize]) {
  if (!ctx || !iv || n > INT32_MAX || (n && (!in || !out))) return false;
  const auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (init(ctx, nullptr, nullptr, iv, nullptr) != 1) return false;
  int len = 0;
  for (const AadPiece& a : aad) {
    if (!a.p || a.n == 0) continue;
    if (a.n > INT32_MAX || update(ctx, nullptr, &len, a.p, static_cast<int>(a.n)) != 1)
      return false;
  }
  if (n && update(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  // The tag through the parameter interface directly: the legacy control call translates to it
  // on every message.
  OSSL_PARAM tagParam[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize),
      OSSL_PARAM_construct_end()};
  if (seal)
    return EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_get_params(ctx, tagParam) == 1;
  return EVP_CIPHER_CTX_set_params(ctx, tagParam) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
}

// A context keyed for one direction; null when it cannot be had.
inline CipherCtx gcm_keyed(bool seal, const uint8_t* key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !key || !aes256_gcm_cipher()) return nullptr;
  const auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (init(ctx.get(), aes256_gcm_cipher(), key, nullptr, nullptr) != 1) return nullptr;
  return ctx;
}

inline bool gcm_run(bool seal, const uint8_t* key, const uint8_t* iv,
                    std::initializer_list<AadPiece> aad, const uint8_t* in, size_t n, uint8_t* out,
                    uint8_t tag[kGcmTagSize]) {
  const CipherCtx ctx = gcm_keyed(seal, key);
  return ctx && gcm_pass(ctx.get(), seal, iv, aad, in, n, out, tag);
}
}  // namespace detail

// Seals `n` bytes of `pt` into `ct` (same length) and writes the 16-byte tag. The IV must be
// 12 bytes (`kGcmIvSize`), the only length the protocols use.
[[nodiscard]] inline bool aes256_gcm_seal(const uint8_t key[32], const uint8_t* iv, size_t ivLen,
                                          const uint8_t* aad, size_t aadLen, const uint8_t* pt,
                                          size_t n, uint8_t* ct, uint8_t tag[kGcmTagSize]) {
  return ivLen == kGcmIvSize && detail::gcm_run(true, key, iv, {{aad, aadLen}}, pt, n, ct, tag);
}

// Opens `n` bytes of `ct` into `pt` (12-byte IV); false when the tag does not verify (pt is then
// garbage).
[[nodiscard]] inline bool aes256_gcm_open(const uint8_t key[32], const uint8_t* iv, size_t ivLen,
                                          const uint8_t* aad, size_t aadLen, const uint8_t* ct,
                                          size_t n, const uint8_t tag[kGcmTagSize], uint8_t* pt) {
  if (ivLen != kGcmIvSize) return false;
  uint8_t expected[kGcmTagSize];
  std::memcpy(expected, tag, kGcmTagSize);
  return detail::gcm_run(false, key, iv, {{aad, aadLen}}, ct, n, pt, expected);
}

namespace detail {
// Bumped in the child of every fork: IVs drawn before a fork must not serve both processes.
inline std::atomic<unsigned>& fork_generation() {
  static std::atomic<unsigned> generation{0};
  static const bool registered = [] {
    return pthread_atfork(nullptr, nullptr,
                          [] { fork_generation().fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  (void)registered;
  return generation;
}
}  // namespace detail

// AES-256-GCM in the envelope form (ciphertext, 12-byte IV, 16-byte tag) under one key, with
// its two cipher contexts kept: keying a context costs more than sealing a small message. Fresh
// IVs come from the random generator in batches. One thread at a time.
class Aes256Gcm {
 public:
  // Keys both directions; false (and unkeyed) when the contexts cannot be had.
  [[nodiscard]] bool set_key(const uint8_t key[32]) {
    seal_ = detail::gcm_keyed(true, key);
    open_ = detail::gcm_keyed(false, key);
    if (!seal_ || !open_) clear();
    return keyed();
  }
  // Forgets the key (the contexts cleanse it when freed).
  void clear() {
    seal_.reset();
    open_.reset();
    OPENSSL_cleanse(ivs_, sizeof ivs_);
    ivLeft_ = 0;
  }
  bool keyed() const { return seal_ && open_; }

  // Seals `n` bytes of `pt` with a fresh random IV into `out` (ciphertext, IV, tag); `out` may
  // be `pt`. Returns n + 28, or 0 on any failure (no key, short output, crypto error).
  [[nodiscard]] size_t encrypt(const uint8_t* pt, size_t n, uint8_t* out, size_t cap,
                               std::initializer_list<AadPiece> aad) {
    if (!keyed() || !out || n > INT32_MAX - kGcmOverhead || cap < n + kGcmOverhead) return 0;
    uint8_t* iv = out + n;
    if (!next_iv(iv)) return 0;
    return detail::gcm_pass(seal_.get(), true, iv, aad, pt, n, out, out + n + kGcmIvSize)
               ? n + kGcmOverhead
               : 0;
  }

  // Opens `n` bytes (ciphertext, IV, tag) into `out`, which may be `data`. Returns n - 28, or 0
  // when the tag does not verify or any step fails; `out` is then not to be used.
  [[nodiscard]] size_t decrypt(const uint8_t* data, size_t n, uint8_t* out, size_t cap,
                               std::initializer_list<AadPiece> aad) {
    if (!keyed() || !data || !out || n <= kGcmOverhead || n > INT32_MAX ||
        cap < n - kGcmOverhead)
      return 0;
    const size_t ctLen = n - kGcmOverhead;
    uint8_t iv[kGcmIvSize], tag[kGcmTagSize];
    std::memcpy(iv, data + ctLen, kGcmIvSize);  // `out` may overwrite them
    std::memcpy(tag, data + ctLen + kGcmIvSize, kGcmTagSize);
    return detail::gcm_pass(open_.get(), false, iv, aad, data, ctLen, out, tag) ? ctLen : 0;
  }

 private:
  // The generator costs microseconds per call whatever the size: one call serves 85 IVs.
  static constexpr size_t kIvBatch = 85;

  bool next_iv(uint8_t* iv) {
    const unsigned generation = detail::fork_generation().load(std::memory_order_relaxed);
    if (generation != ivGeneration_) {
      ivLeft_ = 0;
      ivGeneration_ = generation;
    }
    if (ivLeft_ == 0) {
      if (!random_bytes(ivs_, sizeof ivs_)) return false;
      ivLeft_ = kIvBatch;
    }
    --ivLeft_;
    uint8_t* from = ivs_ + ivLeft_ * kGcmIvSize;
    std::memcpy(iv, from, kGcmIvSize);
    OPENSSL_cleanse(from, kGcmIvSize);  // an IV is handed out once
    return true;
  }

  CipherCtx seal_;
  CipherCtx open_;
  uint8_t ivs_[kIvBatch * kGcmIvSize] = {};
  size_t ivLeft_ = 0;
  unsigned ivGeneration_ = 0;
};

// One-off forms of Aes256Gcm::encrypt and decrypt with a 32-byte key (`keyLen` must be 32).
[[nodiscard]] inline size_t aes256_gcm_encrypt(const uint8_t* key, size_t keyLen, const uint8_t* pt,
                                               size_t n, uint8_t* out, size_t cap,
                                               std::initializer_list<AadPiece> aad) {
  if (!key || keyLen != 32 || !out || n > INT32_MAX - kGcmOverhead || cap < n + kGcmOverhead)
    return 0;
  uint8_t* iv = out + n;
  if (!random_bytes(iv, kGcmIvSize)) return 0;
  return detail::gcm_run(true, key, iv, aad, pt, n, out, out + n + kGcmIvSize)
             ? n + kGcmOverhead
             : 0;
}

[[nodiscard]] inline size_t aes256_gcm_decrypt(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                               size_t n, uint8_t* out, size_t cap,
                                               std::initializer_list<AadPiece> aad) {
  if (!key || keyLen != 32 || !data || !out || n <= kGcmOverhead || n > INT32_MAX ||
      cap < n - kGcmOverhead)
    return 0;
  const size_t ctLen = n - kGcmOverhead;
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, data + ctLen + kGcmIvSize, kGcmTagSize);
  return detail::gcm_run(false, key, data + ctLen, aad, data, ctLen, out, tag) ? ctLen : 0;
}

// AES-128-OFB over `n` bytes in place (encryption and decryption are the same operation).
[[nodiscard]] inline bool aes128_ofb_crypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* p,
                                           size_t n) {
  if (n > INT32_MAX) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ofb(), nullptr, key, iv) != 1) return false;
  if (n && EVP_EncryptUpdate(ctx.get(), p, &len, p, static_cast<int>(n)) != 1) return false;
  return EVP_EncryptFinal_ex(ctx.get(), p + len, &len) == 1;
}

}  // namespace hl::crypto
