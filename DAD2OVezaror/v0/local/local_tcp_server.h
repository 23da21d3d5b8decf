// The listening side of a v0 port mapping on 127.0.0.1: every accepted connection is wrapped in
// the application connection of the path the session reached its device by, and the session
// hears once whether listening succeeded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "v0/net/tcp_server.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

class turn_iot_calls;
class client_manager_stun;

class local_tcp_server : public tcp_server {
 public:
  // kind: CALL_BY_LAN, CALL_BY_TURN once set_turn_iot has named the IoT side, or CALL_BY_STUN
  // with set_stun_manager (any other kind makes no connection, and the listener then fails).
  local_tcp_server(std::string id, const std::shared_ptr<p2p_session_base>& session, unsigned kind,
                   std::vector<_ip_addr_info_> lan_addresses);
  // The same on a given I/O service (the pool's otherwise).
  local_tcp_server(std::string id, const std::shared_ptr<p2p_session_base>& session, unsigned kind,
                   std::vector<_ip_addr_info_> lan_addresses, io_service& service);
  ~local_tcp_server() override;

  // Process-wide, never reused: the listener's reports carry it.
  uint32_t seq() const { return seq_; }
  void set_remote_port(const std::string& port);
  // The IoT side every relay connection asks for its relay servers.
  void set_turn_iot(std::shared_ptr<turn_iot_calls> iot) { turn_iot_ = std::move(iot); }
  // The punch path whose channels carry this mapping's connections (kind CALL_BY_STUN).
  void set_stun_manager(std::shared_ptr<client_manager_stun> m) { stun_manager_ = std::move(m); }
  void stop(unsigned reason);
  using tcp_server::stop;

 protected:
  std::shared_ptr<tcp_client> create_client() override;
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override {}

 private:
  const uint32_t seq_;
  unsigned kind_;
  std::weak_ptr<p2p_session_base> session_;
  std::string remote_port_;
  std::vector<_ip_addr_info_> lan_addresses_;
  std::shared_ptr<turn_iot_calls> turn_iot_;
  std::shared_ptr<client_manager_stun> stun_manager_;
};

}  // namespace wz_p2p
