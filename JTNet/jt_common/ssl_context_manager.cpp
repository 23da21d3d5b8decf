/*
 * Sets up TLS client contexts and decides whether a device's certificate key is acceptable. For a
 * device the decision has two steps that share one tls_peer_check: verify_device_peer records the
 * key during the handshake and turns down one that differs from its pin, then commit, called after
 * the handshake, pins a key not seen before. The flags these steps set are what refusal turns into
 * a reason text.
 */
#include "ssl_context_manager.h"

#include "tls_pin_store.h"

#include "hl/net/tls_verify.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace wznet {

bool is_ip_literal(const std::string& host)
{
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

ssl_context_manager& ssl_context_manager::instance()
{
    static ssl_context_manager manager;
    return manager;
}

ssl_context_manager::ssl_context_manager() : context_(boost::asio::ssl::context::tls_client)
{
    init_ssl_context(context_, {}, nullptr, 0);
}

void ssl_context_manager::init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host, const char* pem,
                                           int len)
{
    namespace ssl = boost::asio::ssl;
    boost::system::error_code ignored;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1,
                    ignored);
    hl::tls::load_trust(ctx, pem, len > 0 ? static_cast<size_t>(len) : 0);
    hl::tls::set_host_check(ctx, host);
}

bool tls_peer_check::commit()
{
    if (!device)
        return true;
    // Without a key recorded by verify_device_peer there is nothing to compare or pin.
    if (peer_spki.empty())
        return false;
    auto& store = tls_pin_store::instance();
    switch (store.check(pin_key, peer_spki)) {
    case tls_pin_store::verdict::match:
        return true;
    case tls_pin_store::verdict::mismatch:
        pin_mismatch = true;
        return false;
    case tls_pin_store::verdict::unknown:
        break;
    }
    if (store.pin(pin_key, peer_spki))
        return true;
    // The pin can fail because the file cannot be written or because another connection pinned a
    // different key since the check above; asking again tells the two apart.
    pin_mismatch = store.check(pin_key, peer_spki) == tls_pin_store::verdict::mismatch;
    pin_not_stored = !pin_mismatch;
    return false;
}

const char* tls_peer_check::refusal() const
{
    if (pin_mismatch)
        return kPeerKeyChanged;
    return pin_not_stored ? kPinNotStored : nullptr;
}

bool verify_device_peer(tls_peer_check& check, bool, boost::asio::ssl::verify_context& ctx)
{
    X509_STORE_CTX* sctx = ctx.native_handle();
    // OpenSSL calls back for the certificates of the chain; depth 0 is the peer's own, and it
    // alone decides.
    if (X509_STORE_CTX_get_error_depth(sctx) > 0)
        return true;
    const std::string spki = spki_sha256_hex(X509_STORE_CTX_get_current_cert(sctx));
    if (spki.empty())
        return false;
    check.peer_spki = spki;
    // An unknown key passes here and is left to commit, since only a finished handshake proves
    // that the peer holds the private key.
    if (tls_pin_store::instance().check(check.pin_key, spki) == tls_pin_store::verdict::mismatch) {
        check.pin_mismatch = true;
        return false;
    }
    return true;
}

}  // namespace wznet

namespace wz {

boost::asio::ssl::context& ssl_context_g()
{
    // Built once, on the first call, and shared by later ones.
    static boost::asio::ssl::context ctx = [] {
        namespace ssl = boost::asio::ssl;
        ssl::context c(ssl::context::tlsv12_client);
        boost::system::error_code ignored;
        c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ignored);
        c.set_verify_mode(ssl::verify_peer, ignored);
        c.set_default_verify_paths(ignored);
        return c;
    }();
    return ctx;
}

}  // namespace wz
