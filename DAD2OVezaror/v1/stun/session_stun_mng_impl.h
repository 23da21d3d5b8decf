/*
 * Joins two sides in one class: the device session adds streams, opens channels and sends frames
 * through one interface, and the STUN sessions report results and ask for batch modes through the
 * other. Both meet in win_stun_, which is null until a session has paired and afterwards receives
 * the channel calls. The settings in cfg_ are shared with the sessions, and the batch walks keep
 * their list positions there.
 */
#pragma once
// One hole-punching attempt of a v1 device session: a punching token, the router's punch
// settings, the primary STUN session and, on the STUN servers' NAT comparison, the batch modes
// (random ports from the primary socket, or many extra sockets). The first session that pairs
// wins; the others stop; the outcome and the punch log go to the device session and the router.

#include <json/json.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "v1/common/iot_info.h"
#include "v1/common/path_mng.h"
#include "v1/path/router_path.h"
#include "v1/stun/session_stun.h"

namespace wz_p2p_v1 {

class session_stun_mng_impl : public router_path<session_stun_mng_impl, session_stun_mng>,
                              public stun_session_owner {
 public:
  // Sockets of batch fd mode, whatever the router asks.
  static constexpr uint32_t kMaxFdxSockets = 1024;

  session_stun_mng_impl(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                        uint32_t unique_id, std::string protocol, uint32_t ordinal, bool easy,
                        std::shared_ptr<router_calls> router = std::make_shared<router_calls>());
  ~session_stun_mng_impl() override;

  // session_stun_mng
  bool can_add_stream() override;
  void add_stream_count(uint32_t conn_id, const char *msg) override;
  void del_stream_count(uint32_t conn_id, const char *msg) override;
  void stop_channel(const std::string &msg, uint32_t conn_id) override;
  void stop_cache_msg(uint32_t conn_id) override;
  void start_business(const std::string &msg, const task_info &task, const char *uuid) override;
  void send_frame(buffer_queue frames, uint32_t conn_id) override;
  std::string get_win(uint16_t &local, uint16_t &remote) override;

  // stun_session_owner (on the loop)
  int notify_stun_status(const notify_stun_status_param &p) override;
  void notify_start_batch_port() override;
  void notify_start_batch_fd() override;
  void notify_stop_batch() override;
  int notify_channel_status(uint32_t conn_id, uint32_t ptcp_id, uint64_t user, uint32_t status,
                            const std::string &msg) override;

  const std::shared_ptr<p2p_stun_config> &config() const { return cfg_; }
  session_stun *winner() const { return win_stun_.get(); }
  const std::shared_ptr<session_stun> &fd0() const { return fd0_; }
  size_t fdx_count() const { return fdx_.size(); }
  std::vector<std::shared_ptr<session_stun>> fdx_sessions() const {
    std::vector<std::shared_ptr<session_stun>> out;
    for (const auto &[key, e] : fdx_) out.push_back(e.session);
    return out;
  }
  bool batch_port_started() const { return had_batch_port_started_; }
  bool batch_fd_started() const { return had_batch_fd_started_; }
  const std::vector<uint16_t> &batch_ports() const { return batch_ports_; }
  const Json::Value &punch_log() const { return last_log_; }
  uint64_t get_stream_count() const { return stream_ids_.size(); }

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;

 private:
  // Owns one batch socket's session; number starts at 1 and is sent along with its batch syns.
  struct fdx_entry {
    std::shared_ptr<session_stun> session;
    uint32_t number = 0;
  };
  // Lets the base template reach private hooks such as handle_reply and fail_request, which are
  // not virtual.
  friend class router_path<session_stun_mng_impl, session_stun_mng>;
  int token_arrived();
  void start_iot(const char *msg);
  void handle_reply(const std::string &head, const std::string &body, uint32_t seq);
  void start_p2p(const char *msg);
  void stop_p2p(const char *msg);
  void fail_request(const std::string &msg);
  void start_batch_timer();
  void handle_batch_timer(const boost::system::error_code &ec);
  int notify(const std::string &msg, uint32_t status, uint32_t after, uint16_t dev, uint16_t proto);
  void return_token_once();
  void close_fdx_socket(session_stun *s);
  void handle_log_success();
  void handle_log_fail(session_stun *s);
  void move_log(session_stun *key, session_stun *from);
  void build_log(bool ok);
  void resize_recv_buffer(uint32_t id);

  uint32_t ordinal_;
  bool easy_;
  // Set together with the hand-back, so the destructor does not return the token a second time. It
  // has meaning only once token_held_ is true.
  bool token_returned_ = false;
  bool token_held_ = false;
  uint16_t fd0_port_ = 0;
  boost::asio::steady_timer batch_timer_;
  // batch_armed_ says that a wait is pending now and changes with each tick; batch_timer_started_
  // stays true after the first start.
  bool batch_armed_ = false, batch_timer_started_ = false;
  std::shared_ptr<p2p_stun_config> cfg_ = std::make_shared<p2p_stun_config>();
  std::shared_ptr<session_stun> win_stun_;
  // Keyed by the raw pointer because a session reports itself that way; the entry holds the owning
  // reference.
  std::map<session_stun *, fdx_entry> fdx_;
  std::shared_ptr<session_stun> fd0_;
  std::vector<uint16_t> batch_ports_;
  // Index into batch_ports_, which wraps at the end so that the drawn ports are used again.
  uint64_t batch_port_pos_ = 0;
  bool fdx_cursor_started_ = false;
  // Valid only while fdx_cursor_started_ is true and fdx_ still has the entry; an erase or a clear
  // must deal with it.
  std::map<session_stun *, fdx_entry>::iterator fdx_cursor_;
  bool had_batch_port_started_ = false, had_batch_fd_started_ = false, batch_fd_done_ = false;
  // Spare ports taken with the token, plus those the batch sockets bound themselves. They go back
  // to the shared pool with the token or in the destructor.
  std::set<uint16_t> port_set_;
  // The pointers serve as keys only and are not followed, so entries may outlive their sessions.
  std::map<session_stun *, std::map<std::string, pairing_entry>> collected_;
  Json::Value summary_;
  std::set<uint32_t> stream_ids_;
};

}  // namespace wz_p2p_v1
