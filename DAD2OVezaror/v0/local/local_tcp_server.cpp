/*
 * Listens for the application and gives each connection the session type that fits the path kind
 * chosen at construction. create_client passes the path object on to the new session, so that
 * object has to be set before the first connection is created. handle_connect_status turns the
 * listener's status into a single report to the p2p session, marked with seq_ so the receiver can
 * tell listeners apart.
 */
#include "v0/local/local_tcp_server.h"

#include <atomic>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/local/local_tcp_session_lan.h"
#include "v0/local/local_tcp_session_turn.h"
#include "v0/local/local_tcp_session_stun.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

namespace {

uint32_t next_listener_seq() {
  // The pre-increment makes the first number 1, and the atomic keeps numbers distinct when
  // listeners are constructed on different threads.
  static std::atomic<uint32_t> counter{0};
  return ++counter;
}

}  // namespace

local_tcp_server::local_tcp_server(std::string id, const std::shared_ptr<p2p_session_base>& session, unsigned kind,
                                   std::vector<_ip_addr_info_> lan_addresses)
    : seq_(next_listener_seq()), kind_(kind), session_(session), lan_addresses_(std::move(lan_addresses)) {
  id_ = std::move(id);
  type_ = "server  ";
  P2P_LOG0(tag::v0, info, "{} <local_tcp_server> create", log_prefix(this, id_, type_));
}

local_tcp_server::local_tcp_server(std::string id, const std::shared_ptr<p2p_session_base>& session, unsigned kind,
                                   std::vector<_ip_addr_info_> lan_addresses, io_service& service)
    : tcp_server(service),
      seq_(next_listener_seq()),
      kind_(kind),
      session_(session),
      lan_addresses_(std::move(lan_addresses)) {
  id_ = std::move(id);
  type_ = "server  ";
  P2P_LOG0(tag::v0, info, "{} <local_tcp_server> create", log_prefix(this, id_, type_));
}

local_tcp_server::~local_tcp_server() {
  P2P_LOG0(tag::v0, info, "{} <local_tcp_server> destroy", log_prefix(this, id_, type_));
}

void local_tcp_server::set_remote_port(const std::string& port) {
  remote_port_ = port;
  P2P_LOG0(tag::v0, info, "{} <set_remote_port> {}", log_prefix(this, id_, type_), remote_port_);
}

void local_tcp_server::stop(unsigned reason) {
  // The reason goes only to the log; the base class stop takes no argument.
  P2P_LOG0(tag::v0, info, "{} <local_tcp_server> stop {}", log_prefix(this, id_, type_), call_by_name(reason));
  tcp_server::stop();
}

// Only the LAN kind works without a setter call; a relay or punch kind whose path object is still
// null falls through to nullptr.
std::shared_ptr<tcp_client> local_tcp_server::create_client() {
  if (kind_ == CALL_BY_LAN) return std::make_shared<local_tcp_session_lan>(id_, lan_addresses_, service());
  if (kind_ == CALL_BY_TURN && turn_iot_)
    return std::make_shared<local_tcp_session_turn>(id_, turn_iot_, remote_port_, service());
  if (kind_ == CALL_BY_STUN && stun_manager_)
    return std::make_shared<local_tcp_session_stun>(id_, stun_manager_, service());
  return nullptr;
}

int local_tcp_server::handle_connect_status(connect_status s) {
  switch (s) {
    // Progress states do not yet tell whether listening works, so session_ is kept for the status
    // that does.
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
    case net_send_ready:
      return 0;
    default:
      break;
  }
  auto session = session_.lock();
  if (!session) {
    P2P_LOG0(tag::v0, trace, "{} p2p_session.lock() empty", log_prefix(this, id_, type_));
    return 0;
  }
  // Dropped before the call, so a status raised from inside the notification finds no session and
  // cannot report twice.
  session_.reset();
  session->local_server_notify(
      s == net_accepted || s == net_connected ? jt_p2p_success : jt_p2p_local_server_start_failed, CALL_BY_SERVER,
      seq_);
  P2P_LOG0(tag::v0, info, "{} notify local_server_var to p2p_session", log_prefix(this, id_, type_));
  return 0;
}

}  // namespace wz_p2p
