/*
 * Carries one local connection over a relay through a client_manager_turn of its own. Opening the
 * path gives that manager the id, the iot calls, the remote port and a pointer back to this
 * session, then starts it. The stop that takes a reason only logs the reason and then closes
 * through stop_after_send, so queued output is not cut off.
 */
#include "v0/local/local_tcp_session_turn.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/session/call_by.h"
#include "v0/turn/client_manager_turn.h"

namespace wz_p2p {

// Takes an io_service from the process-wide pool and delegates, which leaves the member setup in
// one constructor.
local_tcp_session_turn::local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot,
                                               std::string remote_port)
    : local_tcp_session_turn(std::move(id), std::move(iot), std::move(remote_port),
                             io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

local_tcp_session_turn::local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot,
                                               std::string remote_port, io_service& service)
    : local_tcp_session_base(std::move(id), "loc_turn", service),
      remote_port_(std::move(remote_port)),
      iot_manager_(std::move(iot)) {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> create", log_prefix(this, id_, type_));
}

local_tcp_session_turn::~local_tcp_session_turn() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> destroy", log_prefix(this, id_, type_));
}

void local_tcp_session_turn::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> stop {}", log_prefix(this, id_, type_), call_by_name(reason));
  // What the device sent before the relay ended still reaches the application.
  stop_after_send();
}

int local_tcp_session_turn::open_path() {
  // One manager at a time: a further call while path_ is set neither pairs again nor replaces it.
  if (path_) return 0;
  auto manager = std::make_shared<client_manager_turn>(
      id_, iot_manager_, remote_port_, std::static_pointer_cast<local_tcp_session_turn>(shared_from_this()),
      service());
  // Stored before start(), so the path is already visible to anything start() triggers.
  path_ = manager;
  manager->start();
  return 0;
}

}  // namespace wz_p2p
