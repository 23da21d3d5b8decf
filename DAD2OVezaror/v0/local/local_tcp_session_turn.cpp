#include "v0/local/local_tcp_session_turn.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/session/call_by.h"
#include "v0/turn/client_manager_turn.h"

namespace wz_p2p {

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
  if (turn_manager_) return 0;
  turn_manager_ = std::make_shared<client_manager_turn>(
      id_, iot_manager_, remote_port_, std::static_pointer_cast<local_tcp_session_turn>(shared_from_this()),
      service());
  turn_manager_->start();
  return 0;
}

void local_tcp_session_turn::close_path() {
  if (turn_manager_) turn_manager_->stop(CALL_BY_LOCAL_ERROR);
}

int local_tcp_session_turn::send_to_path(std::queue<buffer>& q) { return turn_manager_->send_from_outside(q); }

}  // namespace wz_p2p
