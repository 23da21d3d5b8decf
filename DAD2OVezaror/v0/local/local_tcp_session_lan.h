// One application connection to a mapped loopback port, carried over the LAN path: on accept it
// makes its own LAN manager, holds the application's bytes until the path is ready, then passes
// every read straight on. The first bytes are looked at once for a debug header (consumed) or an
// HTTP request line (logged). What waits for the path is capped; so is the debug header.
#pragma once

#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "v0/net/tcp_client.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

class client_manager_lan;

class local_tcp_session_lan : public tcp_client {
 public:
  static constexpr uint64_t kMaxPending = 4u << 20;     // bytes waiting for the path

  local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses);
  local_tcp_session_lan(std::string id, std::vector<_ip_addr_info_> addresses, io_service& service);
  ~local_tcp_session_lan() override;

  // The path is ready: report net_send_ready and flush what waits.
  void trigger_send_local_session_frame_data();
  // The debug text of the first bytes, once seen (tests).
  std::string debug_text() const;

 protected:
  int packer(buffer&) override { return 0; }
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer&) override { return 0; }
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override { failure_handled_ = false; }

 private:
  // 1: wait for more bytes, 0: decided, -1: refuse the connection.
  int inspect(buffer& b);
  int hand_over();

  std::shared_ptr<client_manager_lan> lan_manager_;
  std::vector<_ip_addr_info_> multicast_ip_info_;
  bool failure_handled_ = false;
  std::queue<buffer> pending_;
  uint64_t pending_bytes_ = 0;
  bool first_data_seen_ = false;
  mutable std::mutex debug_mutex_;
  std::string debug_text_;
};

}  // namespace wz_p2p
