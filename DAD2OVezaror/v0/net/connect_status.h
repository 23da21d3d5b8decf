// The states and failure causes of every v0 socket object, and the interfaces of v0 clients and
// servers.
#pragma once

#include <cstdint>
#include <string>

namespace wz_p2p {

enum connect_status : int {
  net_uninitialized = 0,
  net_unknown = 1,
  net_resolveing = 2,
  net_connecting = 3,
  net_handshaking = 4,
  net_accepted = 5,
  net_connected = 6,
  net_send_ready = 7,
  net_closed = 8,
  net_resolve_err = 9,
  net_set_option_err = 10,
  net_bind_err = 11,
  net_listen_err = 12,
  net_accept_err = 13,
  net_handshake_err = 14,
  net_connect_err = 15,
  net_send_err = 16,
  net_recv_err = 17,
  net_async_timer_timeout_err = 18,
  net_send_timeout_err = 19,
  net_recv_timeout_err = 20,
  net_heart_beat_timeout_err = 21,
  net_packer_err = 22,
  net_unpacker_err = 23,
  net_create_tcp_session_err = 24,
  net_buf_append_err = 25,
  net_resize_recv_buf_err = 26,
  net_sid_err = 27,
};

// The name of 0..27, "net_unknown" for any other value.
const char* connect_status_name(int s);

// The two ends a path session reports once each: ready (net_send_ready), and failed
// (net_unknown, the close or any failure cause).
class outcome_latch {
 public:
  // True the first time s ends the session one of the two ways; false for any other status.
  bool first(connect_status s) {
    bool* seen = s == net_send_ready ? &ready_ : (s == net_unknown || s > net_send_ready) ? &failed_ : nullptr;
    if (seen == nullptr || *seen) return false;
    *seen = true;
    return true;
  }

 private:
  bool ready_ = false;
  bool failed_ = false;
};

class base_client {
 public:
  virtual ~base_client() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void stop_sync() = 0;

  std::string id_ = "empty             ";
  std::string type_ = "empty   ";
  uint32_t index_ = 0;
};

class base_server {
 public:
  virtual ~base_server() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void stop_sync() = 0;

  std::string id_ = "empty ";
  std::string type_ = "empty ";
};

}  // namespace wz_p2p
