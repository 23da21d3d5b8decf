#include "v0/local/local_tcp_session_lan.h"

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/lan/take_readable.h"
#include "v0/local/app_first_bytes.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_calls{0};
}  // namespace

local_tcp_session_lan::local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses)
    : local_tcp_session_lan(std::move(id), std::move(addresses),
                            io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

local_tcp_session_lan::local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses,
                                             io_service& service)
    : tcp_client(service), multicast_ip_info_(std::move(addresses)) {
  id_ = std::move(id);
  type_ = "loc_lan ";
  no_read_timeout_ = true;
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_lan> create", log_prefix(this, id_, type_));
}

local_tcp_session_lan::~local_tcp_session_lan() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_lan> destroy", log_prefix(this, id_, type_));
}

std::string local_tcp_session_lan::debug_text() const {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  return debug_text_;
}

int local_tcp_session_lan::handle_connect_status(connect_status s) {
  if (s == net_accepted || s == net_connected) {
    if (lan_manager_) return 0;
    if (multicast_ip_info_.empty()) {
      P2P_LOG0(tag::v0, err, "{} multicast_ip_info empty", log_prefix(this, id_, type_));
      safe_call_stop("multicast_ip_info empty <safe_call_stop>");
      return 0;
    }
    lan_manager_ = std::make_shared<client_manager_lan>(
        id_, std::static_pointer_cast<local_tcp_session_lan>(shared_from_this()), service());
    lan_manager_->set_ip_and_port(multicast_ip_info_);
    lan_manager_->start();
    return 0;
  }
  if (s == net_unknown || s >= net_closed) {
    if (failure_handled_) return 0;
    failure_handled_ = true;
    if (lan_manager_) lan_manager_->stop(CALL_BY_LOCAL_ERROR);
  }
  return 0;
}

void local_tcp_session_lan::trigger_send_local_session_frame_data() {
  auto self = std::static_pointer_cast<local_tcp_session_lan>(shared_from_this());
  post_call(service(), self, g_calls, "trigger_send_local_session_frame_data", __LINE__, [self] {
    self->process_connect_status(net_send_ready);
    if (!self->pending_.empty() && self->lan_manager_ && self->hand_over() != 0)
      self->safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
  });
}

int local_tcp_session_lan::hand_over() {
  const int r = lan_manager_->send_from_outside(pending_);
  if (r == 0) pending_bytes_ = 0;
  return r;
}

int local_tcp_session_lan::inspect(buffer& b) {
  std::string text;
  const int rc = inspect_first_bytes(b, &text);
  if (rc == 0 && !text.empty()) {
    P2P_LOG0(tag::v0, info, "{} dbg_msg:{}", log_prefix(this, id_, type_), text);
    std::lock_guard<std::mutex> lock(debug_mutex_);
    debug_text_ = text;
  }
  return rc;
}

int local_tcp_session_lan::unpacker(buffer& b) {
  if (!first_data_seen_) {
    const int rc = inspect(b);
    if (rc == 1) return 0;
    if (rc < 0) return -1;
    first_data_seen_ = true;
    if (b.readable_bytes() == 0) return 0;
  }
  const uint64_t n = b.readable_bytes();
  if (n == 0) return 0;
  if (pending_bytes_ + n > kMaxPending) return -1;  // the path does not take what is queued
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  pending_.push(std::move(*out));
  pending_bytes_ += n;
  if (status() == net_send_ready && lan_manager_) return hand_over();
  return 0;
}

}  // namespace wz_p2p
