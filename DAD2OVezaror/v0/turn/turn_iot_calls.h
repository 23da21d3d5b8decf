// What the relay path asks of the IoT side (the IoT manager implements it): the start delay of a
// device session's relay, the request for relay servers, the hand-over of the attempt's record
// and the withdrawal of a request. The answer to a request comes back through
// turn_requester::handle_iot_response on the requester filed with it.
#pragma once

#include <iot_turn.pb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace wz_p2p {

// The side that asked for relay servers (client_manager_turn). The IoT side keeps it by weak
// pointer under its index and hands it the server's TurnInfo; callable from any thread.
class turn_requester {
 public:
  virtual ~turn_requester() = default;
  virtual void handle_iot_response(iot_turn::TurnInfo&& info) = 0;
  // The request index sent to the IoT server (the manager's seq_).
  virtual uint32_t request_index() const = 0;
};

class turn_iot_calls {
 public:
  virtual ~turn_iot_calls() = default;
  // Milliseconds a device session's relay waits after its start before it asks for servers.
  virtual unsigned int turn_after_punch_timer(const std::string& id) = 0;
  // 0: the request went out and the answer will come through handle_iot_response; -31 for an id
  // that is not valid.
  virtual int get_turn_server_addr(std::shared_ptr<turn_requester> requester, std::string id) = 0;
  virtual void report_turn_log(iot_turn::ReportLog&& log, std::string id) = 0;
  // The request filed under index gets no further answer.
  virtual void remove_session_turn(uint32_t index, std::string id) = 0;
};

}  // namespace wz_p2p
