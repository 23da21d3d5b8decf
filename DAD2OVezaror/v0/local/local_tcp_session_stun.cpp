/*
 * Carries one local connection as a channel of a client_manager_stun that is handed in and held by
 * shared pointer. Opening, sending and closing all go to that manager, which tells connections
 * apart by conn_id_. Without a manager, open and send return jt_p2p_fail and close does nothing.
 */
#include "v0/local/local_tcp_session_stun.h"

#include <fmt/format.h>

#include "jt_p2p_agent.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/session/call_by.h"
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

namespace {
// Incremented before use, so ids start at 1; being atomic, it gives sessions created on different
// threads different ids.
std::atomic<uint32_t> g_conn_ids{0};
}  // namespace

local_tcp_session_stun::local_tcp_session_stun(std::string id, std::shared_ptr<client_manager_stun> manager,
                                               io_service& service)
    : local_tcp_session_base(std::move(id), "loc_stun", service),
      conn_id_(++g_conn_ids),
      stun_manager_(std::move(manager)) {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_stun> create, conn_id:{}", log_prefix(this, id_, type_), conn_id_);
}

local_tcp_session_stun::~local_tcp_session_stun() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_session_stun> destroy, conn_id:{}", log_prefix(this, id_, type_), conn_id_);
}

std::string local_tcp_session_stun::debug_log_label() const { return fmt::format("ptcp_{}, ", conn_id_); }

int local_tcp_session_stun::open_path() {
  if (attached_) return 0;
  // Set before the attempt, so close_path also reaches the manager after a failed connect.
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

void local_tcp_session_stun::close_path() {
  // The result is dropped because the connection is going away whatever the manager answers.
  if (stun_manager_ && attached_) (void)stun_manager_->channel_close_from_outside(CALL_BY_LOCAL_ERROR, conn_id_);
}

int local_tcp_session_stun::send_to_path(std::queue<buffer>& q) {
  return stun_manager_ ? stun_manager_->channel_send_from_outside(q, conn_id_) : jt_p2p_fail;
}

}  // namespace wz_p2p
