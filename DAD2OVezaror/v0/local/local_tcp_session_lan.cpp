/*
 * Carries one local connection over the LAN path. Opening the path builds a client_manager_lan
 * bound to this session, hands it the address list taken at construction and starts it, all on the
 * session's own io_service. With an empty list no manager is made and the session asks itself to
 * stop.
 */
#include "v0/local/local_tcp_session_lan.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

local_tcp_session_lan::local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses)
    : local_tcp_session_lan(std::move(id), std::move(addresses),
                            io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

local_tcp_session_lan::local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses,
                                             io_service& service)
    : local_tcp_session_base(std::move(id), "loc_lan ", service), multicast_ip_info_(std::move(addresses)) {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_lan> create", log_prefix(this, id_, type_));
}

local_tcp_session_lan::~local_tcp_session_lan() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_lan> destroy", log_prefix(this, id_, type_));
}

int local_tcp_session_lan::open_path() {
  // A repeated call while path_ is set leaves the running manager alone.
  if (path_) return 0;
  if (multicast_ip_info_.empty()) {
    P2P_LOG0(tag::v0, err, "{} multicast_ip_info empty", log_prefix(this, id_, type_));
    safe_call_stop("multicast_ip_info empty <safe_call_stop>");
    // The stop is already requested, so the caller sees 0 and not an error code.
    return 0;
  }
  auto manager = std::make_shared<client_manager_lan>(
      id_, std::static_pointer_cast<local_tcp_session_lan>(shared_from_this()), service());
  // Set before start(), so whatever start() sets off already finds the path in place.
  path_ = manager;
  manager->set_ip_and_port(multicast_ip_info_);
  manager->start();
  return 0;
}

}  // namespace wz_p2p
