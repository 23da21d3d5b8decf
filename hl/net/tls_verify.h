// How every TLS client of the system checks a named server or an address: peer verification on,
// the trust store from a PEM text (certificates and revocation lists) or else the system CA store,
// and the server's own certificate checked against the host (an IP literal against the
// certificate's IP addresses, a name against its DNS names). Nothing here turns verification off.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <string>

#include "hl/host_name.h"

namespace hl::tls {

// Trust: the certificates and revocation lists of pem (len bytes) when given, else the system CA
// store. Verification is switched on either way.
inline void load_trust(boost::asio::ssl::context& ctx, const char* pem, size_t len)
{
    boost::system::error_code ignored;
    ctx.set_verify_mode(boost::asio::ssl::verify_peer, ignored);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    if (pem == nullptr || len == 0 || len > static_cast<size_t>(INT32_MAX)) {
        ctx.set_default_verify_paths(ignored);
        return;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(len)), BIO_free);
    STACK_OF(X509_INFO)* items = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    bool crl = false;
    for (int i = 0; items && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509)
            X509_STORE_add_cert(store, item->x509);
        if (item->crl) {
            X509_STORE_add_crl(store, item->crl);
            crl = true;
        }
    }
    if (items)
        sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (crl)
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
}

// The verify decision for one certificate of the chain: issuers pass on their pre-verification,
// the server's own certificate must also name host.
inline bool check_peer_name(bool preverified, X509_STORE_CTX* sctx, const std::string& host)
{
    if (!preverified || sctx == nullptr)
        return false;
    if (X509_STORE_CTX_get_error_depth(sctx) > 0)
        return true;
    X509* cert = X509_STORE_CTX_get_current_cert(sctx);
    if (cert == nullptr)
        return false;
    return is_ip_literal(host) ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                               : X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

// Installs the name check for host as the context's verify callback (nothing for an empty host).
inline void set_host_check(boost::asio::ssl::context& ctx, const std::string& host)
{
    if (host.empty())
        return;
    boost::system::error_code ignored;
    ctx.set_verify_callback(
        [host](bool preverified, boost::asio::ssl::verify_context& vctx) {
            return check_peer_name(preverified, vctx.native_handle(), host);
        },
        ignored);
}

}  // namespace hl::tls
