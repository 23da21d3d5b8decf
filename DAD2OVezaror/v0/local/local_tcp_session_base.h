// What the application connections of every path share: the first bytes are looked at once for a
// debug header (consumed) or an HTTP request line (logged); the application's bytes wait, capped,
// until the path is ready, then every read is passed straight on; the connection's failure ends
// the path once. Each path says how it opens, takes bytes and ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "v0/local/app_path.h"
#include "v0/net/tcp_client.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

class local_tcp_session_base : public tcp_client {
 public:
  static constexpr uint64_t kMaxPending = 4u << 20;  // bytes waiting for the path

  // The path is ready: report net_send_ready and flush what waits. Any thread.
  void trigger_send_local_session_frame_data();
  // The debug text of the first bytes, once seen.
  std::string debug_text() const;

 protected:
  // type: the log name of the path's connections.
  local_tcp_session_base(std::string id, std::string type, io_service& service);

  // On the I/O thread. Accepted or connected: open the path (once; later calls do nothing).
  virtual int open_path() = 0;
  // The connection failed or closed: end the path (called once). By default the manager's.
  virtual void close_path() {
    if (path_) path_->stop(CALL_BY_LOCAL_ERROR);
  }
  // Whether there is a path to hand the waiting bytes to yet.
  virtual bool has_path() const { return path_ != nullptr; }
  // Moves the waiting bytes to the path; 0 on success.
  virtual int send_to_path(std::queue<buffer>& q) { return path_->send_from_outside(q); }
  // Put before "dbg_msg:" in the debug header's log line.
  virtual std::string debug_log_label() const { return {}; }

  int packer(buffer&) override { return 0; }
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer&) override { return 0; }
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override { failure_handled_ = false; }

  // The manager that carries this connection, once opened (LAN and relay connections).
  std::shared_ptr<app_path> path_;

 private:
  // 1: wait for more bytes, 0: decided, -1: refuse the connection.
  int inspect(buffer& b);
  int hand_over();

  bool failure_handled_ = false;
  std::queue<buffer> pending_;
  uint64_t pending_bytes_ = 0;
  bool first_data_seen_ = false;
  mutable std::mutex debug_mutex_;
  std::string debug_text_;
};

}  // namespace wz_p2p
