/*
 * Prepares TLS contexts so that a handshake needs both trust data and a host name to check. One
 * shared object keeps the CA file path under a mutex, and the static setup reads that file afresh
 * for each context, so a new path affects only contexts set up later. If the file cannot be read
 * or the host is empty, the context is left refusing every peer.
 */
#include "v0/net/ssl_context_manager.h"

#include <fstream>
#include <sstream>

#include "hl/net/tls_verify.h"

namespace wz_p2p {

namespace ssl = boost::asio::ssl;

ssl_context_manager& ssl_context_manager::instance() {
  static ssl_context_manager m;
  return m;
}

ssl_context_manager::ssl_context_manager() : context_(ssl::context::tls_client) {
  boost::system::error_code ignored;
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1,
                       ignored);
  hl::tls::load_trust(context_, nullptr, 0);
}

void ssl_context_manager::set_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ca_file_ = path;
}

std::string ssl_context_manager::ca_pem(bool* ok) const {
  std::string file;
  {
    // Only the path is copied under the lock; slow disk access then does not hold up set_ca_file.
    std::lock_guard<std::mutex> lock(mutex_);
    file = ca_file_;
  }
  if (ok) *ok = true;
  if (file.empty()) return {};
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // A missing file and an empty one both give no text, so both count as unreadable.
  if (ok) *ok = !s.str().empty();
  return s.str();
}

bool ssl_context_manager::init_ssl_context(ssl::context& ctx, const std::string& host) {
  boost::system::error_code ignored;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1,
                  ignored);
  bool readable = true;
  const std::string pem = instance().ca_pem(&readable);
  if (!readable || host.empty()) {
    // Nothing to check against: refuse every peer rather than accept any chain.
    ctx.set_verify_mode(ssl::verify_peer, ignored);
    ctx.set_verify_callback([](bool, ssl::verify_context&) { return false; }, ignored);
    return false;
  }
  hl::tls::load_trust(ctx, pem.empty() ? nullptr : pem.data(), pem.size());
  hl::tls::set_host_check(ctx, host);
  return true;
}

}  // namespace wz_p2p
