// The TLS setup of every v0 connection: protocol options, peer verification against the
// configured CA file or else the system CA store, and the host check, always. There is no
// built-in bundle and no way to switch verification off: a context set up without a host to
// check fails every handshake.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <mutex>
#include <string>

namespace wz_p2p {

class ssl_context_manager {
 public:
  static ssl_context_manager& instance();

  // The trust anchors: a PEM file (a test CA, or a site's own), or the system store when empty.
  void set_ca_file(const std::string& path);
  // The PEM text of the configured file; empty for the system store. `ok` is false when a file
  // is configured but cannot be read (every handshake then fails).
  std::string ca_pem(bool* ok = nullptr) const;

  // Options (workarounds, no SSL 3.0, no TLS 1.0), verify-peer with the trust store, and the check
  // that the peer's own certificate names host (an IP literal against its IP addresses). False when
  // host is empty or the CA file cannot be read; the context then refuses every peer.
  [[nodiscard]] static bool init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host);

  // The manager's own client context, set up with the trust store (no host of its own).
  boost::asio::ssl::context& context() { return context_; }

 private:
  ssl_context_manager();
  mutable std::mutex mutex_;
  std::string ca_file_;
  boost::asio::ssl::context context_;
};

}  // namespace wz_p2p
