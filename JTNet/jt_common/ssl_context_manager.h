// The SDK's TLS client contexts and how a TLS stream checks its peer. Nothing here ever turns
// verification off: device addresses (IP literals) are checked against the pin store (trust on
// first use), named servers against the system CA store and their host name.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <memory>
#include <string>

namespace wznet {

// An IPv4 or IPv6 address text (without brackets).
bool is_ip_literal(const std::string& host);

class ssl_context_manager {
public:
    static ssl_context_manager& instance();
    boost::asio::ssl::context& context() { return context_; }

    // Configures ctx: TLS 1.1 and newer, peer verification on. With a PEM text its certificates
    // and revocation lists are the trust store; without one the system CA store is. With a
    // host the server's own certificate must name it (an IP literal is matched as an address).
    static void init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host, const char* pem,
                                 int len);

    ssl_context_manager(const ssl_context_manager&) = delete;
    ssl_context_manager& operator=(const ssl_context_manager&) = delete;

private:
    ssl_context_manager();
    boost::asio::ssl::context context_;
};

// How one TLS connection checks its peer; shared between the stream's verify callback and the
// connection that reads the outcome after the handshake.
struct tls_peer_check {
    std::string host;
    std::string pin_key;        // the device's key in the pin store (see tls_pin_key)
    bool device = false;        // host is an IP literal: pin, not CA
    std::string peer_spki;      // key seen in the handshake (device only)
    bool pin_mismatch = false;  // the device presented a key other than its pin
    bool pin_not_stored = false;  // first use: the pin file could not keep the key

    // After a successful handshake: pins a device seen for the first time. False when the pin
    // could not be stored or another key was pinned meanwhile.
    [[nodiscard]] bool commit();
    // Why the check refused the device: kPeerKeyChanged, kPinNotStored, or null.
    const char* refusal() const;
};

// Verify callback for a device: accepts the chain (devices carry self-signed certificates) and
// decides on the server certificate by its pin.
bool verify_device_peer(tls_peer_check& check, bool preverified, boost::asio::ssl::verify_context& ctx);

// Sets a TLS stream up for host before its handshake and returns the check to read afterwards.
// Named servers get SNI and the host-name check; verification is on in every case. A device's
// pin is kept under pin_key (tls_pin_key); without one under its address alone.
template <typename SslStream>
std::shared_ptr<tls_peer_check> prepare_tls_peer(SslStream& stream, const std::string& host,
                                                 const std::string& pin_key = {})
{
    auto check = std::make_shared<tls_peer_check>();
    check->host = host;
    check->pin_key = pin_key.empty() ? host : pin_key;
    check->device = is_ip_literal(host);
    stream.set_verify_mode(boost::asio::ssl::verify_peer);
    if (check->device) {
        stream.set_verify_callback([check](bool preverified, boost::asio::ssl::verify_context& ctx) {
            return verify_device_peer(*check, preverified, ctx);
        });
    } else {
        SSL* ssl = stream.native_handle();
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    return check;
}

}  // namespace wznet

namespace wz {
// The HTTP(S) client's context: TLS 1.2, peer verification on (see prepare_tls_peer).
boost::asio::ssl::context& ssl_context_g();
}  // namespace wz
