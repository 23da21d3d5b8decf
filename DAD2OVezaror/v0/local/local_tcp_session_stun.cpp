#include "v0/local/local_tcp_session_stun.h"

#include <cctype>
#include <cstring>

#include "jt_p2p_agent.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/take_readable.h"
#include "v0/session/call_by.h"
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

namespace {

std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_conn_ids{0};
constexpr char kDebugMagic[] = "WZP2PMSG";

bool may_become_word(const std::string& scanned) {
  for (const char* w : {"WZP2PMSG", "GET", "POST"})
    if (scanned.size() <= std::strlen(w) && std::strncmp(scanned.data(), w, scanned.size()) == 0) return true;
  return false;
}

}  // namespace

local_tcp_session_stun::local_tcp_session_stun(std::string id, std::shared_ptr<client_manager_stun> manager,
                                               io_service& service)
    : tcp_client(service), conn_id_(++g_conn_ids), stun_manager_(std::move(manager)) {
  id_ = std::move(id);
  type_ = "loc_stun";
  no_read_timeout_ = true;
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_stun> create, conn_id:{}", log_prefix(this, id_, type_), conn_id_);
}

local_tcp_session_stun::~local_tcp_session_stun() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_stun> destroy, conn_id:{}", log_prefix(this, id_, type_), conn_id_);
}

std::string local_tcp_session_stun::debug_text() const {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  return debug_text_;
}

int local_tcp_session_stun::handle_connect_status(connect_status s) {
  if (s == net_accepted || s == net_connected) {
    if (attached_) return 0;
    attached_ = true;
    auto self = std::dynamic_pointer_cast<local_tcp_session_stun>(shared_from_this());
    const int r = stun_manager_ ? stun_manager_->channel_connect_from_outside(self) : jt_p2p_fail;
    if (r != 0) {
      P2P_LOG0(tag::v0, err, "{} <get_turn_server_addr> call failed:{}", log_prefix(this, id_, type_),
               jt_p2p_agent_error_code_message(r));
      safe_call_stop("<get_turn_server_addr> call failed <safe_call_stop>");
      return r;
    }
    return 0;
  }
  if (s == net_unknown || s >= net_closed) {
    if (failure_handled_) return 0;
    failure_handled_ = true;
    if (stun_manager_ && attached_) (void)stun_manager_->channel_close_from_outside(CALL_BY_LOCAL_ERROR, conn_id_);
  }
  return 0;
}

void local_tcp_session_stun::trigger_send_local_session_frame_data() {
  auto self = std::dynamic_pointer_cast<local_tcp_session_stun>(shared_from_this());
  post_call(service(), self, g_calls, "trigger_send_local_session_frame_data", __LINE__, [self] {
    self->process_connect_status(net_send_ready);
    if (!self->pending_.empty() && self->hand_over() != 0)
      self->safe_call_stop("<trigger_send_local_session_frame_data> send_from_outside failed <safe_call_stop>");
  });
}

int local_tcp_session_stun::hand_over() {
  const int r = stun_manager_ ? stun_manager_->channel_send_from_outside(pending_, conn_id_) : jt_p2p_fail;
  if (r == 0) pending_bytes_ = 0;
  return r;
}

int local_tcp_session_stun::inspect(buffer& b) {
  const uint64_t r = b.readable_bytes();
  const auto* p = b.read_begin();
  std::string text;
  if (r < 12) {
    std::string scanned;
    for (uint64_t i = 0; i < std::min<uint64_t>(r, 8); ++i) {
      if (!std::isalnum(p[i])) break;
      scanned.push_back(static_cast<char>(std::toupper(p[i])));
    }
    return !scanned.empty() && may_become_word(scanned) ? 1 : 0;
  }
  if (std::memcmp(p, kDebugMagic, 8) == 0) {
    const uint32_t len = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                         static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
    if (len > kMaxDebugHeader) return -1;
    if (r - 12 < len) return 1;
    if (len > 0) text.assign(reinterpret_cast<const char*>(p + 12), len - 1);
    (void)b.update_read_index(12 + len);
  } else {
    std::string scanned;
    for (uint64_t i = 0; i < std::min<uint64_t>(r, 255); ++i) {
      if (p[i] < 0x20 || p[i] > 0x7E) break;
      scanned.push_back(static_cast<char>(std::toupper(p[i])));
    }
    if (scanned.rfind("GET", 0) == 0 || scanned.rfind("POST", 0) == 0) text = std::move(scanned);
  }
  if (!text.empty()) {
    P2P_LOG0(tag::v0, info, "{} ptcp_{}, dbg_msg:{}", log_prefix(this, id_, type_), conn_id_, text);
    std::lock_guard<std::mutex> lock(debug_mutex_);
    debug_text_ = text;
  }
  return 0;
}

int local_tcp_session_stun::unpacker(buffer& b) {
  if (!first_data_seen_) {
    const int rc = inspect(b);
    if (rc == 1) return 0;
    if (rc < 0) return -1;
    first_data_seen_ = true;
    if (b.readable_bytes() == 0) return 0;
  }
  const uint64_t n = b.readable_bytes();
  if (n == 0) return 0;
  if (pending_bytes_ + n > kMaxPending) return -1;  // the channel does not take what is queued
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  pending_.push(std::move(*out));
  pending_bytes_ += n;
  if (status() == net_send_ready) return hand_over();
  return 0;
}

}  // namespace wz_p2p
