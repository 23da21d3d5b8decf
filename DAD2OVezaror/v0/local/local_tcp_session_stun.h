// One application connection to a mapped loopback port, carried as one pseudo-TCP v0 channel of
// the session's punch path: on accept it opens its channel through the hole-punching manager,
// holds the application's bytes until the channel opens, then passes every read on. The first
// bytes are looked at once for a debug header (consumed) or an HTTP request line (logged).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "v0/local/local_tcp_session_base.h"
#include "v0/stun/channel_end.h"

namespace wz_p2p {

class client_manager_stun;

class local_tcp_session_stun : public local_tcp_session_base, public channel_end {
 public:
  local_tcp_session_stun(std::string id, std::shared_ptr<client_manager_stun> manager, io_service& service);
  ~local_tcp_session_stun() override;

  uint32_t channel_conn_id() const override { return conn_id_; }
  void channel_ready() override { trigger_send_local_session_frame_data(); }
  int channel_deliver(buffer&& b) override { return send_from_outside(std::move(b)); }
  void channel_stop(std::string&& reason) override { safe_call_stop(std::move(reason)); }

  const uint32_t conn_id_;

 protected:
  int open_path() override;
  void close_path() override;
  // Always tried: without a manager the send itself fails.
  bool has_path() const override { return true; }
  int send_to_path(std::queue<buffer>& q) override;
  std::string debug_log_label() const override;

 private:
  std::shared_ptr<client_manager_stun> stun_manager_;
  bool attached_ = false;
};

}  // namespace wz_p2p
