#pragma once
// The channel helper of a punched or relayed path: ties a channel to its application connection
// and builds the channel control messages (5-byte head: type, u32 little-endian length).

#include <cstdint>
#include <memory>
#include <string>

#include "v1/common/buffer.h"
#include "v1/common/task_info.h"

namespace wz_p2p_v1 {

namespace net_type {
inline constexpr uint8_t data = 1;
inline constexpr uint8_t turn_end_req = 11;
inline constexpr uint8_t stun_change_req = 12;
inline constexpr uint8_t stun_change_ack = 14;
inline constexpr uint8_t turn_protocol = 103;
inline constexpr uint8_t stun_protocol = 155;
}  // namespace net_type

// The 5-byte head of every v1 channel message.
struct net_info {
  static constexpr size_t kHeadSize = 5;
  uint8_t type = 0;
  uint32_t length = 0;
  // Reads a head from at least kHeadSize bytes.
  static net_info decode(const uint8_t *p);
  static void encode(uint8_t *p, uint8_t type, uint32_t length);
};

class session_p2p_util {
 public:
  int init_util(const task_info &task, const std::string &name, const char *uuid);
  int build_frame(buffer_queue &) { return 0; }
  // msg/len: a whole received message (head and payload). 0 when the payload went to the
  // application, -1 without a connection, with an empty payload or a message shorter than its head.
  int input_frame(const uint8_t *msg, size_t len);
  void clear() { local_client_.reset(); }
  // The application reads what the path delivers (its queue is under the soft cap).
  bool app_window_open() const { return !local_client_ || local_client_->send_window_open(); }
  // Whether a message declaring this payload length may be held until it is whole: within the
  // application's window once a connection is bound, else below the 16 MiB framing limit.
  bool payload_fits(uint32_t length) const;
  void set_path_window(bool open) {
    if (local_client_)
      local_client_->set_path_window(open);
  }
  buffer_queue steal_first_cached_msg(std::string &head);

  static buffer build_protocol(uint16_t protocol, bool turn);
  static buffer build_turn_end_req(uint32_t conv, const std::string &uuid);
  buffer build_stun_change_req() const;

  const std::string &uuid() const { return uuid_; }
  uint32_t conn_id() const { return conn_id_; }
  uint64_t net() const { return net_; }
  bool has_client() const { return static_cast<bool>(local_client_); }

 private:
  static buffer message(uint8_t type, const std::string &payload);

  std::string name_;
  std::shared_ptr<app_connection> local_client_;
  uint64_t net_ = 0;
  uint32_t conn_id_ = 0;
  std::string uuid_;
};

}  // namespace wz_p2p_v1
