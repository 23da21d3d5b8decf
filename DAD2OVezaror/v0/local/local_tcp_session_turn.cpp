#include "v0/local/local_tcp_session_turn.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/take_readable.h"
#include "v0/local/app_first_bytes.h"
#include "v0/session/call_by.h"
#include "v0/turn/client_manager_turn.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_calls{0};
}  // namespace

local_tcp_session_turn::local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot,
                                               std::string remote_port)
    : local_tcp_session_turn(std::move(id), std::move(iot), std::move(remote_port),
                             io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

local_tcp_session_turn::local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot,
                                               std::string remote_port, io_service& service)
    : tcp_client(service), remote_port_(std::move(remote_port)), iot_manager_(std::move(iot)) {
  id_ = std::move(id);
  type_ = "loc_turn";
  no_read_timeout_ = true;
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> create", log_prefix(this, id_, type_));
}

local_tcp_session_turn::~local_tcp_session_turn() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> destroy", log_prefix(this, id_, type_));
}

std::string local_tcp_session_turn::debug_text() const {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  return debug_text_;
}

void local_tcp_session_turn::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_turn> stop {}", log_prefix(this, id_, type_), call_by_name(reason));
  // What the device sent before the relay ended still reaches the application.
  stop_after_send();
}

int local_tcp_session_turn::handle_connect_status(connect_status s) {
  if (s == net_accepted || s == net_connected) {
    if (turn_manager_) return 0;
    turn_manager_ = std::make_shared<client_manager_turn>(
        id_, iot_manager_, remote_port_, std::static_pointer_cast<local_tcp_session_turn>(shared_from_this()),
        service());
    turn_manager_->start();
    return 0;
  }
  if (s == net_unknown || s >= net_closed) {
    if (failure_handled_) return 0;
    failure_handled_ = true;
    if (turn_manager_) turn_manager_->stop(CALL_BY_LOCAL_ERROR);
  }
  return 0;
}

void local_tcp_session_turn::trigger_send_local_session_frame_data() {
  auto self = std::static_pointer_cast<local_tcp_session_turn>(shared_from_this());
  post_call(service(), self, g_calls, "trigger_send_local_session_frame_data", __LINE__, [self] {
    self->process_connect_status(net_send_ready);
    if (!self->pending_.empty() && self->turn_manager_ && self->hand_over() != 0)
      self->safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
  });
}

int local_tcp_session_turn::hand_over() {
  const int r = turn_manager_->send_from_outside(pending_);
  if (r == 0) pending_bytes_ = 0;
  return r;
}

int local_tcp_session_turn::unpacker(buffer& b) {
  if (!first_data_seen_) {
    std::string text;
    const int rc = inspect_first_bytes(b, &text);
    if (rc == 1) return 0;
    if (rc < 0) return -1;
    if (!text.empty()) {
      P2P_LOG0(tag::v0, info, "{} dbg_msg:{}", log_prefix(this, id_, type_), text);
      std::lock_guard<std::mutex> lock(debug_mutex_);
      debug_text_ = text;
    }
    first_data_seen_ = true;
  }
  const uint64_t n = b.readable_bytes();
  if (n == 0) return 0;
  if (pending_bytes_ + n > kMaxPending) return -1;  // the relay does not take what is queued
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  pending_.push(std::move(*out));
  pending_bytes_ += n;
  if (status() == net_send_ready && turn_manager_) return hand_over();
  return 0;
}

}  // namespace wz_p2p
