// One application connection to a mapped loopback port, carried over the relay: on accept it makes
// its own relay manager (its own pairing with the device), holds the application's bytes until the
// relay is ready, then passes every read straight on. The first bytes are looked at once for a
// debug header (consumed) or an HTTP request line (logged). What waits for the relay is capped.
#pragma once

#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "v0/net/tcp_client.h"

namespace wz_p2p {

class client_manager_turn;
class turn_iot_calls;

class local_tcp_session_turn : public tcp_client {
 public:
  static constexpr uint64_t kMaxPending = 4u << 20;  // bytes waiting for the relay

  local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot, std::string remote_port);
  local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot, std::string remote_port,
                         io_service& service);
  ~local_tcp_session_turn() override;

  // The relay is ready: report net_send_ready and flush what waits. Any thread.
  void trigger_send_local_session_frame_data();
  // Closes the connection for the given call_by reason once the device's bytes queued so far are
  // written. Any thread.
  void stop(unsigned reason);
  using tcp_client::stop;
  std::string debug_text() const;

 protected:
  int packer(buffer&) override { return 0; }
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer&) override { return 0; }
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override { failure_handled_ = false; }

 private:
  int hand_over();

  std::string remote_port_;
  std::shared_ptr<client_manager_turn> turn_manager_;
  std::shared_ptr<turn_iot_calls> iot_manager_;
  bool failure_handled_ = false;
  std::queue<buffer> pending_;
  uint64_t pending_bytes_ = 0;
  bool first_data_seen_ = false;
  mutable std::mutex debug_mutex_;
  std::string debug_text_;
};

}  // namespace wz_p2p
