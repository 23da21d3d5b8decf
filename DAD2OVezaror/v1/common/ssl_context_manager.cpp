#include "v1/common/ssl_context_manager.h"

#include <fstream>
#include <sstream>

#include "hl/net/tls_verify.h"
#include "v1/common/global_config.h"

namespace wz_p2p_v1 {

void ssl_context_manager::init_ssl_context(boost::asio::ssl::context &ctx, const std::string &host) {
  namespace ssl = boost::asio::ssl;
  boost::system::error_code ignored;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1,
                  ignored);
  std::string pem;
  if (const std::string file = global_config::instance().ca_file(); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    pem = s.str();
  }
  // A CA file that cannot be read leaves an empty trust store: every server then fails its check.
  if (!global_config::instance().ca_file().empty() && pem.empty())
    ctx.set_verify_mode(ssl::verify_peer, ignored);
  else
    hl::tls::load_trust(ctx, pem.empty() ? nullptr : pem.data(), pem.size());
  hl::tls::set_host_check(ctx, host);
}

}  // namespace wz_p2p_v1
