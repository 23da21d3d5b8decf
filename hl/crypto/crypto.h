// AES-256-GCM, X25519 and HKDF-SHA256 over OpenSSL's EVP interface.
// The one home of these helpers: multicast discovery and the private protocol both use them.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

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

// Seals `n` bytes of `pt` into `ct` (same length) and writes the 16-byte tag.
[[nodiscard]] inline bool aes256_gcm_seal(const uint8_t key[32], const uint8_t* iv, size_t ivLen,
                                          const uint8_t* aad, size_t aadLen, const uint8_t* pt,
                                          size_t n, uint8_t* ct, uint8_t tag[kGcmTagSize]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || ivLen == 0 || n > INT32_MAX || aadLen > INT32_MAX) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr) != 1)
    return false;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return false;
  if (aadLen && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aadLen)) != 1)
    return false;
  if (n && EVP_EncryptUpdate(ctx.get(), ct, &len, pt, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) == 1;
}

// Opens `n` bytes of `ct` into `pt`; false when the tag does not verify (pt is then garbage).
[[nodiscard]] inline bool aes256_gcm_open(const uint8_t key[32], const uint8_t* iv, size_t ivLen,
                                          const uint8_t* aad, size_t aadLen, const uint8_t* ct,
                                          size_t n, const uint8_t tag[kGcmTagSize], uint8_t* pt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || ivLen == 0 || n > INT32_MAX || aadLen > INT32_MAX) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr) != 1)
    return false;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return false;
  if (aadLen && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aadLen)) != 1)
    return false;
  if (n && EVP_DecryptUpdate(ctx.get(), pt, &len, ct, static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<uint8_t*>(tag)) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) == 1;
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

// Shared secret of our private key and the peer's public key. Fails on an all-zero result
// (a low-order peer key), which would make every derived key predictable.
[[nodiscard]] inline bool x25519_shared(const uint8_t priv[kX25519KeySize],
                                        const uint8_t peerPub[kX25519KeySize],
                                        uint8_t out[kX25519KeySize]) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub, kX25519KeySize));
  if (!mine || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  size_t n = kX25519KeySize;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &n) != 1 || n != kX25519KeySize)
    return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= out[i];
  return acc != 0;
}

// HKDF-SHA256 (extract and expand) of `ikm` into `outLen` bytes.
[[nodiscard]] inline bool hkdf_sha256(const uint8_t* salt, size_t saltLen, const uint8_t* ikm,
                                      size_t ikmLen, const uint8_t* info, size_t infoLen,
                                      uint8_t* out, size_t outLen) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, static_cast<int>(ikmLen)) != 1)
    return false;
  if (saltLen && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(saltLen)) != 1)
    return false;
  if (infoLen && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(infoLen)) != 1)
    return false;
  size_t n = outLen;
  return EVP_PKEY_derive(ctx.get(), out, &n) == 1 && n == outLen;
}

// Envelope form of AES-256-GCM: ciphertext, then the 12-byte IV, then the 16-byte tag.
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
inline bool gcm_feed_aad(EVP_CIPHER_CTX* ctx, std::initializer_list<AadPiece> aad, bool enc) {
  for (const AadPiece& a : aad) {
    if (!a.p || a.n == 0) continue;
    if (a.n > INT32_MAX) return false;
    int len = 0;
    const int r = enc ? EVP_EncryptUpdate(ctx, nullptr, &len, a.p, static_cast<int>(a.n))
                      : EVP_DecryptUpdate(ctx, nullptr, &len, a.p, static_cast<int>(a.n));
    if (r != 1) return false;
  }
  return true;
}
}  // namespace detail

// Seals `n` bytes of `pt` with a fresh random IV into `out` (ciphertext, IV, tag); `out` may be
// `pt`. Returns n + 28, or 0 on any failure (wrong key length, short output, crypto error).
[[nodiscard]] inline size_t aes256_gcm_encrypt(const uint8_t* key, size_t keyLen, const uint8_t* pt,
                                               size_t n, uint8_t* out, size_t cap,
                                               std::initializer_list<AadPiece> aad) {
  if (!key || keyLen != 32 || !out || (n && !pt) || n > INT32_MAX - kGcmOverhead ||
      cap < n + kGcmOverhead || !aes256_gcm_cipher())
    return 0;
  uint8_t* iv = out + n;
  if (!random_bytes(iv, kGcmIvSize)) return 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256_gcm_cipher(), key, iv, nullptr) != 1 ||
      !detail::gcm_feed_aad(ctx.get(), aad, true))
    return 0;
  if (n && EVP_EncryptUpdate(ctx.get(), out, &len, pt, static_cast<int>(n)) != 1) return 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1) return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out + n + kGcmIvSize) != 1)
    return 0;
  return n + kGcmOverhead;
}

// Opens `n` bytes (ciphertext, IV, tag) into `out`, which may be `data`. Returns n - 28, or 0
// when the tag does not verify or any step fails; `out` is then not to be used.
[[nodiscard]] inline size_t aes256_gcm_decrypt(const uint8_t* key, size_t keyLen, const uint8_t* data,
                                               size_t n, uint8_t* out, size_t cap,
                                               std::initializer_list<AadPiece> aad) {
  if (!key || keyLen != 32 || !data || !out || n <= kGcmOverhead || n > INT32_MAX ||
      cap < n - kGcmOverhead || !aes256_gcm_cipher())
    return 0;
  const size_t ctLen = n - kGcmOverhead;
  const uint8_t* iv = data + ctLen;
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, data + ctLen + kGcmIvSize, kGcmTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256_gcm_cipher(), key, iv, nullptr) != 1 ||
      !detail::gcm_feed_aad(ctx.get(), aad, false))
    return 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &len, data, static_cast<int>(ctLen)) != 1) return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) return 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) return 0;
  return ctLen;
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
