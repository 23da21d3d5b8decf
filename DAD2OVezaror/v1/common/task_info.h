#pragma once
// One application connection's task of a v1 session, and the connection as the paths see it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "v1/common/buffer.h"

namespace wz_p2p_v1 {

class session_turn_mng;
class session_stun_mng;

// What a path needs of the application connection of a port mapping (the local TCP client).
class app_connection {
 public:
  virtual ~app_connection() = default;
  // Queues bytes for the application; on the connection's own thread.
  virtual void send_in_loop(buffer b) = 0;
  // The messages the application sent before the channel existed, and its head text as it may
  // be logged (its secrets masked).
  virtual buffer_queue steal_first_cached_msg(std::string &head) = 0;

  // What the session does with the connection (the local TCP client); on its thread.
  virtual void bind_p2p(std::shared_ptr<session_turn_mng>, int /*p2p_bind_type*/) {}
  virtual void bind_p2p(std::shared_ptr<session_stun_mng>, int /*p2p_bind_type*/) {}
  virtual void turn_switch_to_stun() {}
  virtual void unbind_p2p() {}
  virtual void stop_post(const char * /*msg*/) {}
  // False while the queue toward the application is over its soft cap: the path pauses.
  virtual bool send_window_open() const { return true; }
  // The bytes the queue toward the application takes before the path pauses: one message,
  // delivered whole, may not be longer.
  virtual size_t window() const { return SIZE_MAX; }
  // The path's queue toward the device went over its soft cap (false) or drained (true): the
  // connection stops reading the application meanwhile. From the path's thread.
  virtual void set_path_window(bool /*open*/) {}
  // The application side's TCP port.
  virtual uint16_t remote_port() const { return 0; }
};

struct task_info {
  std::string did;
  std::shared_ptr<app_connection> net;
  uint64_t net_raw = 0;  // the connection's address: its identity in log lines and reports
  uint32_t conn_id = 0;
  std::shared_ptr<session_turn_mng> turn;
  std::shared_ptr<session_stun_mng> stun;
  bool is_switching = false;
  bool is_conn = false;
  bool is_stream = false;
  std::string msg;  // the connection's head text, secrets masked: it is only logged
};

}  // namespace wz_p2p_v1
