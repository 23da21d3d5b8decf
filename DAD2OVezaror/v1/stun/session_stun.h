#pragma once
// One UDP socket of a hole-punching attempt towards one device. The primary (fd0) session talks
// to the STUN servers; every session sends syns to the device's candidate addresses every 50 ms
// and wins on a synack that echoes its socket and a punched address. The winner keeps the path
// alive with heartbeats and carries pseudo-TCP segments in data datagrams.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "v1/common/p2p_config.h"
#include "v1/common/session_p2p_util.h"
#include "v1/common/task_info.h"
#include "v1/net/client_net_udp.h"
#include "v1/stun/stun_candidates.h"

#include "shared/ptcp/ptcp_state.h"

namespace wz_ptcp {
class ptcp_io;
}

namespace wz_p2p_v1 {

class session_stun;

struct notify_stun_status_param {
  uint32_t status = 0;  // 1 success, 2 fail
  session_stun *session = nullptr;
  uint32_t win_type = 0;
  uint16_t dev_protocols = 0;
  uint16_t protocol = 0;
};

// What a session asks of its punching manager; the manager is the session's owner.
class stun_session_owner : public batch_listener {
 public:
  virtual int notify_stun_status(const notify_stun_status_param &p) = 0;
  // A channel's status (1 success, 2 fail, 4 change_ack) for the device session.
  virtual int notify_channel_status(uint32_t conn_id, uint32_t ptcp_id, uint64_t user, uint32_t status,
                                    const std::string &msg) = 0;
};

class session_stun : public client_net_udp {
 public:
  using clock = std::chrono::steady_clock;
  enum timer_type : uint32_t { syn_timer = 0, verify_timer = 1, other_timer = 2 };
  static constexpr uint32_t kSynIntervalMs = 50;

  session_stun(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
               const std::string &app_protocol, clock::time_point start_time, bool fd0, bool is_easy_stun);
  ~session_stun() override;

  // All of these run on the session's I/O thread.
  int set_p2p_util(std::shared_ptr<p2p_stun_config> cfg);
  int set_local_candidate(const Json::Value &value);
  int send_batch_syn(const batch_domain_port &addr, uint32_t type, uint32_t number);
  void set_recv_buffer_size(uint32_t bytes);

  bool is_p2p_success() const { return is_p2p_success_; }
  bool fd0() const { return cand_.fd0(); }
  uint32_t win_type() const { return win_type_; }
  uint32_t win_number() const { return win_number_; }
  uint16_t protocol() const { return protocol_; }
  uint16_t dev_protocols() const { return dev_protocols_; }
  const Json::Value &summary() const { return summary_; }
  stun_candidates &candidates() { return cand_; }
  const std::shared_ptr<wz_ptcp::ptcp_io> &ptcp() const { return ptcp_; }
  // Channels of the application connections over the punched path (the winner only).
  int start_channel(const std::string &msg, const task_info &task, const char *uuid);
  // Type-1 messages of conn_id; -1 when refused (no channel, not open, or the queue is full).
  int send_frame(buffer_queue &&frames, uint32_t conn_id);
  void stop_channel(const std::string &msg, uint32_t conn_id);
  // The relay has ended for a connection moved to this path: what the device sent here
  // meanwhile reaches the application now, after everything that came over the relay.
  void stop_cache_msg(uint32_t conn_id);
  size_t channel_count() const { return device_infos_.size(); }
  // Bytes one channel may hold waiting for the pseudo-TCP window before it refuses more (and
  // fails: nothing is dropped silently). Above the soft mark the connection stops reading its
  // application until the queue is below the low mark again.
  static constexpr size_t kChannelQueueCap = 4u << 20;
  static constexpr size_t kChannelSoftMark = 1u << 20;
  static constexpr size_t kChannelLowMark = 256u << 10;
  // The time-out setter: 0 keeps a value; a changed value is raised to at least 1,000 ms.
  void set_timeouts(uint32_t connect_ms, uint32_t heartbeat_ms, uint32_t recv_ms);

 protected:
  int handle_net_status(uint32_t status) override;
  int packer(buffer &b) override;
  int packer_heart_beat(buffer &b) override;
  int unpacker(buffer &b, bool &activity, const udp::endpoint &source) override;
  int unpacker_buffers(buffer &b, bool &activity) override;

 private:
  std::shared_ptr<session_stun> self();
  uint32_t elapsed() const;
  int unpacker_udp_msg(const uint8_t *p, size_t len, bool &activity, const udp::endpoint &source);
  bool from_punch(const uint8_t *p, size_t len, const udp::endpoint &source) const;
  int handle_synack(const uint8_t *p, size_t len, const udp::endpoint &source);
  int select_this_stun(const udp::endpoint &peer, const char *msg, bool from_candidates);
  int add_candidate(const std::string &ip, uint16_t port, uint32_t type);
  int start_syn_passes();
  int send_syn();
  int send_verify_code();
  void start_timer(timer_type type, uint32_t ms);
  void handle_timer(timer_type type, const boost::system::error_code &ec);
  void send_datagram(std::vector<uint8_t> &&bytes, const udp::endpoint &to);
  int start_private();
  int stop_private();
  uint32_t fd() const;

  struct device_info {
    session_p2p_util util;
    uint32_t conn_id = 0;
    uint32_t ptcp_id = 0;
    uint64_t user = 0;
    bool is_switching = false;
    bool recv_change_ack = false;
    bool first_sent = false;
    bool in_flight = false;  // the front message is being taken by the channel
    bool window_closed = false;  // the application was told to stop reading
    bool read_paused = false;    // the application's queue is full: the channel waits unread
    std::string head_text;
    buffer_queue send_queue;
    size_t queued = 0;
    std::vector<uint8_t> rx;
    buffer_queue cache;  // messages held while the relay still delivers
    size_t cached = 0;
    std::string cache_ptcp_close;  // a close during the switch, reported when it ends
  };
  void on_ptcp_state(uint32_t conv, wz_ptcp::ptcp_state state);
  // A close the multiplexer reported (by_self false) waits for the end of a switch; one of this
  // side (by_self true) reports at once and closes the multiplexer's channel.
  void close_channel(device_info &d, wz_ptcp::ptcp_state state, bool by_self);
  void handle_recv_close_but_not_turn_end_ack(device_info &d, const std::string &msg);
  int flush(device_info &d);
  int read_channel(device_info &d);
  // Delivers or caches the whole messages read so far; stops when a report ends the channel.
  int notify_ptcp_data(uint32_t conn_id);
  // One whole message (head and body): a change acknowledgement or application bytes; any other
  // type is refused with -40.
  int dispatch_msg(const uint8_t *msg, size_t len, device_info &d);
  int cache_msg(const uint8_t *msg, size_t len, device_info &d);
  // Channels whose application does not read are left unread (the pseudo-TCP window closes
  // toward the device) and looked at again after a short wait.
  void arm_read_poll();
  int channel_report(device_info &d, uint32_t status, const std::string &msg);
  device_info *by_ptcp(uint32_t ptcp_id);
  std::map<uint32_t, uint32_t> ptcp_conn_ids_;
  std::map<uint32_t, device_info> device_infos_;
  bool is_business_timer_ = false;

  stun_candidates cand_;
  std::shared_ptr<p2p_stun_config> cfg_;
  bool is_p2p_success_ = false;
  std::shared_ptr<wz_ptcp::ptcp_io> ptcp_;
  boost::asio::steady_timer syn_timer_;
  boost::asio::steady_timer verify_timer_;
  boost::asio::steady_timer read_poll_;
  bool read_poll_armed_ = false;
  bool syn_timer_started_ = false;
  bool verify_timer_started_ = false;
  bool syn_pending_ = false;
  bool verify_pending_ = false;
  std::unique_ptr<retransmit_schedule> retransmit_;
  clock::time_point last_heartbeat_log_;
  clock::time_point start_time_;
  Json::Value summary_{Json::objectValue};
  uint32_t win_type_ = 0;
  uint32_t win_number_ = 0;
  uint16_t dev_protocols_ = 0;
  uint16_t protocol_ = 0;
  udp::endpoint peer_;
  std::string app_protocol_;
  bool is_easy_stun_;
};

}  // namespace wz_p2p_v1
