#pragma once
// The TLS setup of every v1 connection to a server: protocol options, peer verification against
// the configured CA file or the system CA store, and the server's name. No built-in bundle and no
// way to switch verification off.

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace wz_p2p_v1 {

class ssl_context_manager {
 public:
  // Options (workarounds, no SSL 3.0, no TLS 1.0), verify-peer with the trust store, and the
  // check that the server's certificate names host (an IP literal against its IP addresses).
  static void init_ssl_context(boost::asio::ssl::context &ctx, const std::string &host);
};

}  // namespace wz_p2p_v1
