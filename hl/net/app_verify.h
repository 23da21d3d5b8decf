// TLS peer check for devices: the SHA-256 of the certificate's public key is pinned per device.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <string>

namespace hl {

struct app_verify_arg {
  std::string key_hash;  // expected SHA-256 (32 raw bytes); empty: first use, learn it
  std::function<void(const std::string &)> on_key_hash;
  std::function<void(unsigned int)> on_verify;
};

// Hash the public key the way the pin is stored: SHA-256 over OpenSSL's text dump of it.
inline bool public_key_hash(X509 *cert, std::string &out) {
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || EVP_PKEY_print_public(mem.get(), key.get(), 0, nullptr) <= 0) return false;
  char *text = nullptr;
  long len = BIO_get_mem_data(mem.get(), &text);
  if (len <= 0 || !text) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (!EVP_Digest(text, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr)) return false;
  out.assign(reinterpret_cast<char *>(md), mdlen);
  return true;
}

// Verify callback for SSL_CTX_set_cert_verify_callback. A pinned key that differs fails the
// handshake; an empty pin accepts the key on first use and hands it to the owner to store.
// Validity-period problems of a pinned key are reported but do not fail (device clocks drift).
inline int app_verify_callback(X509_STORE_CTX *ctx, void *argp) {
  auto *arg = static_cast<app_verify_arg *>(argp);
  if (!ctx || !arg) return 0;
  X509 *cert = X509_STORE_CTX_get0_cert(ctx);
  std::string seen;
  if (!public_key_hash(cert, seen)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto verify = [&](unsigned int code) {
    if (arg->on_verify) arg->on_verify(code);
  };
  if (!arg->key_hash.empty()) {
    if (arg->key_hash != seen) {
      verify(X509_V_ERR_APPLICATION_VERIFICATION);
      if (arg->on_key_hash) arg->on_key_hash(seen);
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    const ASN1_TIME *nb = X509_get0_notBefore(cert);
    const ASN1_TIME *na = X509_get0_notAfter(cert);
    int c = X509_cmp_current_time(nb);
    if (c == 0) verify(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD);
    else if (c > 0) verify(X509_V_ERR_CERT_NOT_YET_VALID);
    c = X509_cmp_current_time(na);
    if (c == 0) verify(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD);
    else if (c < 0) verify(X509_V_ERR_CERT_HAS_EXPIRED);
    return 1;
  }
  int ok = X509_verify_cert(ctx);
  verify(ok > 0 ? 0u : static_cast<unsigned int>(X509_STORE_CTX_get_error(ctx)));
  if (arg->on_key_hash) arg->on_key_hash(seen);
  // Trust on first use: the owner stores the reported key as the pin.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace hl
