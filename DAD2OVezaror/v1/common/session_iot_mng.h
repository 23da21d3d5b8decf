#pragma once
// The process-wide link of the v1 side to the IoT routers: one channel per channel key, the
// online-state subscriptions of device sessions, the numbered calls of the path managers, the two
// token pools that admit punching attempts, and the pacing of complex punching attempts.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "v1/common/call_param.h"
#include "v1/common/iot_info.h"
#include "v1/common/session_iot.h"
#include "v1/common/zero_id_area_list.h"

namespace wz_p2p_v1 {

class client_base;
class session_p2p;
class session_https;

struct token_callback_info {
  std::function<int(token_callback_info &)> cb;  // 0: the token is taken
  std::weak_ptr<client_base> owner;
  uint32_t id = 0;
};

class session_iot_mng : public iot_session_owner, public std::enable_shared_from_this<session_iot_mng> {
 public:
  static session_iot_mng &instance();
  ~session_iot_mng() override;

  int start(const char *msg, const std::string &router_domain);
  // -49 before any start; from another thread waits until the loop has dropped every channel. With
  // restart the manager goes on running, and each device session that had subscribed hears that
  // its subscription is gone (a connect still waiting subscribes again); without it the manager
  // stops and those sessions' connects are answered -23.
  int stop(const char *msg, bool restart);
  bool running() const { return running_; }

  int subscribe_did(const std::string &did, uint32_t subscriber, std::weak_ptr<client_base> owner);
  int unsubscribe_did(const std::string &did, uint32_t subscriber);
  uint32_t call(call_param c);
  int cancel(const std::string &did, uint32_t seq);
  int borrow_token(token_callback_info req, bool easy);
  void return_token(uint32_t id, bool easy);
  void update_stun_parallel_count(uint32_t count, uint32_t interval);
  void add_complex_stun(uint32_t id, std::shared_ptr<session_p2p> sess);

  int handle_session_iot_net_status(const std::string &key, uint32_t connection, uint32_t status) override;
  int handle_session_iot_msg(const std::string &key, uint32_t connection, const uint8_t *frame, size_t len) override;

  std::string get_sub_three(const std::string &did) { return zero_ids_.get_sub_three(did); }
  void set_sub_three(const std::string &did, const std::string &key) { zero_ids_.set_sub_three(did, key); }
  void get_regions_list_and_current_region(const std::string &did, std::string &list, std::string &current);

  // Loop-side state for tests (call on the loop).
  size_t channel_count() const { return iot_.size(); }
  iot_info *channel(const std::string &key);
  uint32_t easy_free() const { return easy_.free; }
  uint32_t complex_free() const { return complex_.free; }
  size_t complex_waiting() const { return complex_queue_.size(); }
  // The clock of the complex pacing (tests give a virtual one) and one pacing pass.
  void set_clock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  void pace_complex_stun();

 private:
  struct request {
    std::string did;
    uint32_t subscriber = 0;
    std::weak_ptr<client_base> owner;
  };
  struct token_pool {
    uint32_t free;
    std::set<uint32_t> ids;
    std::deque<token_callback_info> waiting;
  };

  session_iot_mng();
  // Drops every channel and waiting region fetch; what had subscribed, to be told afterwards.
  std::vector<std::weak_ptr<client_base>> stop_in_loop();
  static void tell_dropped(const std::vector<std::weak_ptr<client_base>> &owners);
  // The channel of key when its current connection is the one that reports; else null.
  iot_info *channel_of(const std::string &key, uint32_t connection);
  void serve(token_pool &pool);
  void handle_timer(const boost::system::error_code &ec);
  void start_check_online(const request &r, const std::vector<std::string> &keys);
  void start_get_area_list(const request &r);
  void on_regions(session_https *s, int code, const std::string &body);
  void answer(const std::weak_ptr<client_base> &owner, int code);
  void rebuild_prefix();

  std::atomic<io_context *> ctx_{nullptr};
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::atomic<bool> running_{false};
  std::string log_prefix_;  // fixed at construction: loop jobs read it while API threads call stop
  std::string router_domain_;
  std::map<std::string, iot_info> iot_;
  token_pool easy_{32, {}, {}};
  token_pool complex_{1, {}, {}};
  uint32_t complex_interval_ = 60;
  std::deque<std::pair<uint32_t, std::weak_ptr<session_p2p>>> complex_queue_;
  std::set<uint32_t> complex_queued_;
  zero_id_regions zero_ids_;
  std::shared_ptr<session_https> area_fetch_;
  std::map<uint32_t, request> area_waiting_;
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace wz_p2p_v1
