// One application connection to a mapped loopback port, carried over the relay: on accept it makes
// its own relay manager (its own pairing with the device), holds the application's bytes until the
// relay is ready, then passes every read straight on. The first bytes are looked at once for a
// debug header (consumed) or an HTTP request line (logged). What waits for the relay is capped.
#pragma once

#include <memory>
#include <string>

#include "v0/local/local_tcp_session_base.h"

namespace wz_p2p {

class turn_iot_calls;

class local_tcp_session_turn : public local_tcp_session_base {
 public:
  local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot, std::string remote_port);
  local_tcp_session_turn(std::string id, std::shared_ptr<turn_iot_calls> iot, std::string remote_port,
                         io_service& service);
  ~local_tcp_session_turn() override;

  // Closes the connection for the given call_by reason once the device's bytes queued so far are
  // written. Any thread.
  void stop(unsigned reason);
  using tcp_client::stop;

 protected:
  int open_path() override;

 private:
  std::string remote_port_;
  std::shared_ptr<turn_iot_calls> iot_manager_;
};

}  // namespace wz_p2p
