#pragma once
// One relayed path to one device: a plain TCP connection to a relay server. It sends a verify
// request, becomes send_ready on the relay's verify answer (the relay has paired it with the
// device), and then carries the mapped connection's bytes as data messages both ways until an
// end acknowledgement, a time-out or a stop. The relay sees the bytes in clear.

#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "v1/common/client_net_tcp.h"
#include "v1/common/p2p_config.h"
#include "v1/common/session_p2p_util.h"
#include "v1/common/task_info.h"

namespace wz_p2p_v1 {

class session_turn;

struct notify_turn_status_param {
  uint32_t status = 0;  // 1 success, else the stop status (2 fail, 5 end_ack)
  session_turn *session = nullptr;
  uint64_t net = 0;
  uint32_t conn_id = 0;
  uint32_t win_type = 0;
  uint16_t dev_protocols = 0;
  uint16_t protocol = 0;
};

class turn_session_owner {
 public:
  virtual ~turn_session_owner() = default;
  virtual int notify_turn_status(const notify_turn_status_param &p) = 0;
};

struct turn_pairing_entry {
  Json::Value json{Json::objectValue};
  uint32_t win_type = 1;
  bool verify_logged = false;
  bool answer_logged = false;
};

class session_turn : public client_net_tcp {
 public:
  using clock = std::chrono::steady_clock;
  // Messages waiting for the relay are capped; beyond it the path refuses more (back-pressure).
  static constexpr size_t kSendQueueItems = 4096;
  // Above the soft mark the connection stops reading its application until the queue is below
  // the low mark again.
  static constexpr size_t kSendSoftMark = 1u << 20;
  static constexpr size_t kSendLowMark = 256u << 10;

  session_turn(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
               const std::string &app_protocol, clock::time_point start_time);

  // On the session's thread unless noted.
  int set_p2p_util(std::shared_ptr<p2p_turn_config> cfg);
  void start_business(const task_info &task);
  // Already framed type-1 messages; false when the path is not ready or the queue is refused.
  bool send_frame(buffer_queue &&q);
  void send_end(uint32_t conv, const std::string &uuid);

  bool ready() const { return ready_; }
  bool business_started() const { return business_started_; }
  uint32_t stop_status() const { return stop_status_; }
  uint32_t win_type() const { return win_type_; }
  uint16_t protocol() const { return protocol_; }
  std::map<std::string, turn_pairing_entry> &pairing_log() { return pairing_log_; }
  void set_timeouts(uint32_t connect_ms, uint32_t heartbeat_every_ms, uint32_t recv_ms);

 protected:
  int handle_net_status(uint32_t status) override;
  int packer(buffer &out) override;
  int packer_heart_beat(buffer &out) override;
  int unpacker(buffer &b, bool &activity) override;
  void on_sent() override;
  bool reading_allowed() override { return util_.app_window_open(); }

 private:
  int send_verify_code();
  int dispatch_msg(const uint8_t *msg, size_t len, bool &activity);
  void send_bytes(const std::vector<uint8_t> &bytes);
  void send_protocol_once();
  int start_private();
  int stop_private();
  uint32_t since_start() const;
  std::string key() const;

  std::shared_ptr<p2p_turn_config> cfg_;
  session_p2p_util util_;
  bool protocol_sent_ = false;
  bool business_started_ = false;
  bool ready_ = false;
  bool timers_switched_ = false;
  clock::time_point last_heartbeat_log_;
  clock::time_point start_time_;
  std::map<std::string, turn_pairing_entry> pairing_log_;
  uint32_t win_type_ = 0;
  uint32_t stop_status_ = 2;
  bool end_sent_ = false;
  bool window_closed_ = false;
  uint32_t last_msg_type_ = 0;
  uint16_t dev_protocols_ = 0;
  uint16_t protocol_ = 0;
  std::string app_protocol_;
};

}  // namespace wz_p2p_v1
