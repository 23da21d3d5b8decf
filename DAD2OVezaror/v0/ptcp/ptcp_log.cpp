#include "ptcp_log.h"

#include "v0/common/net_log.h"
#include "shared/ptcp/ptcp_log.h"

namespace wz_ptcp_v0 {

// The v1 engine's routing of lines, bound to the v0 logger.
wz_ptcp::log_route& ptcp_route() {
  static wz_ptcp::log_route r([] { return wz_p2p::net_log::instance().exists(); },
                              [](const std::string& line) { P2P_LOG0(wz_p2p::tag::ptcp0, info, "{}", line); });
  return r;
}

void set_log_sink(log_sink sink) { ptcp_route().set_sink(std::move(sink)); }
bool log_enabled() { return ptcp_route().enabled(); }
void log_write(const std::string& line) { ptcp_route().write(line); }

// The same "[M/D h:m:s]<PTCP>[op:line]" form as the v1 engine's lines.
std::string log_prefix(const char* op, int line) { return wz_ptcp::log_prefix(op, line); }

}  // namespace wz_ptcp_v0
