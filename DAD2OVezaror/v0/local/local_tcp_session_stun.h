// One application connection to a mapped loopback port, carried as one pseudo-TCP v0 channel of
// the session's punch path: on accept it opens its channel through the hole-punching manager,
// holds the application's bytes until the channel opens, then passes every read on. The first
// bytes are looked at once for a debug header (consumed) or an HTTP request line (logged).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "v0/net/tcp_client.h"
#include "v0/stun/channel_end.h"

namespace wz_p2p {

class client_manager_stun;

class local_tcp_session_stun : public tcp_client, public channel_end {
 public:
  static constexpr uint64_t kMaxPending = 4u << 20;  // bytes waiting for the channel
  static constexpr uint32_t kMaxDebugHeader = 4096;  // length field of "WZP2PMSG"

  local_tcp_session_stun(std::string id, std::shared_ptr<client_manager_stun> manager, io_service& service);
  ~local_tcp_session_stun() override;

  void trigger_send_local_session_frame_data();
  std::string debug_text() const;

  uint32_t channel_conn_id() const override { return conn_id_; }
  void channel_ready() override { trigger_send_local_session_frame_data(); }
  int channel_deliver(buffer&& b) override { return send_from_outside(std::move(b)); }
  void channel_stop(std::string&& reason) override { safe_call_stop(std::move(reason)); }

  const uint32_t conn_id_;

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

  std::shared_ptr<client_manager_stun> stun_manager_;
  bool attached_ = false;
  bool failure_handled_ = false;
  std::queue<buffer> pending_;
  uint64_t pending_bytes_ = 0;
  bool first_data_seen_ = false;
  mutable std::mutex debug_mutex_;
  std::string debug_text_;
};

}  // namespace wz_p2p
