#pragma once
// The protocol-v1 session of one device id. API threads call its blocking operations, which post
// a step to the session's I/O thread and wait on a promise; all state lives on that thread.
// Connect waits for the router's online answer; port mapping opens the loopback listener, starts
// one relay and one punching attempt and answers once the listener is up and a path has answered.
// The path lists schedule the attempts, the task table carries the application connections.
// The application's callback runs on the session's thread in a step of its own; a blocking call
// made there that only that thread could answer (a connect, a mapping) returns -49 at once. It
// passes the session's callback gate, which a mapping opens and every stop closes on the caller's
// thread: once a stop or destroy has returned no callback of the session begins, and one under way
// on the session's thread has left (the stop waits for it, up to a bound); a stop made from the
// callback itself waits for nothing.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hl/callback_gate.h"
#include "jt_p2p_agent.h"
#include "v1/common/client_base.h"
#include "v1/common/notify_status_info.h"
#include "v1/common/task_info.h"

namespace wz_p2p_v1 {

class local_tcp_server;
class session_turn_mng;
class session_stun_mng;

// An entry of the eight path lists.
struct punch_entry {
  static constexpr uint32_t kWaitComplex = 0xFFFFFFFEu;  // held until a complex punching notice
  uint32_t after_time = 0;
  std::shared_ptr<session_turn_mng> turn;
  std::shared_ptr<session_stun_mng> stun;
};
using punch_list = std::map<uint32_t, punch_entry>;

class session_p2p : public client_base {
 public:
  // run: the library run the session belongs to (run_gate); 0 for one made outside the flat API.
  session_p2p(io_context &ctx, const std::string &did, const JT_P2P_CREATE_PARAM *param, uint64_t run = 0);
  ~session_p2p() override;

  // Replaces only the online subscription of the router link (null: the router manager again).
  using online_query = std::function<int(const std::string &did, std::weak_ptr<session_p2p> sess)>;
  static void set_online_query(online_query q);

  // The longest a port mapping waits for its listener and paths before it answers -29.
  static void set_port_map_timeout(std::chrono::milliseconds t);
  // The period of the session timer (one second; tests stretch it and tick by hand).
  static void set_tick_period(std::chrono::milliseconds t);
  // The longest a stop from another thread waits for a callback of the session under way (five
  // seconds): a callback that waits for the stopping thread cannot hold the stop for good.
  static void set_callback_wait(std::chrono::milliseconds t);

  // -33 for an id shorter than 4 characters; -23 after a stop; -37 once the session's run has
  // closed (the session is then stopped for good); else 0 (also when running).
  int start_outside();
  // Marks the session stopped and stopping; answers before the connect and mapping stops run.
  int stop_outside();
  // The library ends: a waiting connect or mapping returns code, then the session stops as
  // stop_outside stops it (its timers with it).
  int end_outside(int code);
  // end_outside on every session started and still alive, handle or not (a device check's own).
  static void end_all(int code);

  int start_connect(const char *json);
  int stop_connect(const char *json);
  int start_port_mapping(const char *json);
  int stop_port_mapping(const char *json);
  int agent_status(JT_P2P_STATUS *status);

  // The router's answer to the online query (0 online, -22 offline, or another code); from any
  // thread. The second form is an offline report of one of count regions (channel: its unique
  // id): the device is offline once every region has said so.
  void handle_id_online_status(int code);
  void handle_id_online_status(int code, uint32_t count, uint32_t channel);
  // The router manager dropped the subscription (a network change, the application in the
  // background, the library's end); from any thread. A connect still waiting subscribes again and
  // takes the answer of the manager's new connection, or the refusal of a stopped manager.
  void handle_online_subscription_dropped();
  // The IoT manager's go for a complex punching attempt: 0 when a held-back attempt was released.
  int notify_complex_stun();

  // Reports of the listener, the local clients and the path managers (on the loop thread).
  int handle_local_tcp_server_net_status(uint32_t id, uint32_t status);
  int handle_local_tcp_client_net_status(uint32_t conn_id, uint32_t status, std::shared_ptr<app_connection> net,
                                         uint64_t net_raw, bool is_conn, bool is_stream, const std::string &msg);
  int handle_port_map_status(notify_status_info info);

  // The label of the local client that reported last (it sets it before each report); loop side.
  void set_last_local_client(std::string label) { last_local_client_ = std::move(label); }
  const std::string &last_local_client() const { return last_local_client_; }

  // One tick of the session timer (the timer calls it once a second).
  void handle_timer_tick();

  bool is_stopping() const { return is_stopping_; }
  uint32_t timer_count() const { return timer_count_; }
  const std::string &protocol() const { return protocol_; }
  int local_port() const { return local_port_; }

  // Loop-side state (read on the loop).
  struct lists {
    punch_list *waiting, *punching, *successed, *black;
  };
  lists turn_lists() { return {&turn_waiting_list_, &turn_punching_list_, &turn_successed_list_, &turn_black_list_}; }
  lists stun_lists() { return {&stun_waiting_list_, &stun_punching_list_, &stun_successed_list_, &stun_black_list_}; }
  const std::map<uint32_t, task_info> &all_tasks() const { return all_tasks_; }
  bool is_easy_stun() const { return is_easy_stun_; }
  int local_ret() const { return local_ret_; }
  int turn_ret() const { return turn_ret_; }
  int stun_ret() const { return stun_ret_; }
  // The listener's bound port (0 before it listens).
  uint16_t listening_port() const;
  static std::string string_task_list(const std::vector<task_info> &list);

 private:
  using step = std::function<void(std::shared_ptr<session_p2p>, std::shared_ptr<std::promise<int>>)>;
  int blocking(step f);
  std::shared_ptr<session_p2p> self() { return std::static_pointer_cast<session_p2p>(shared_from_this()); }
  void arm_timer();
  void stop_inloop(const std::shared_ptr<std::promise<int>> &p);
  // Closes the callback gate for a stop; false when a callback on the session's thread was still
  // under way at the bound.
  bool end_callbacks();
  // A stop's step, waited for as blocking() waits, unless a callback held the session's thread
  // past the bound: then it is queued behind the callback and 0 comes at once.
  int stop_blocking(const step &f);

  // Connect and mapping.
  void start_connect_inloop();
  void stop_connect_inloop();
  void start_port_mapping_inloop();
  void stop_port_mapping_inloop();
  void answer_conn(int ret, const char *by);
  void answer_port_map(int ret, const char *by);
  bool mapping_active() const;
  void check_need_notify_promise_port_map();
  void handle_p2p_mode(uint16_t port, uint8_t is_turn, const std::string &did);
  void fill_status(bool is_turn, uint16_t support, uint16_t find);
  void fill_regions(std::string &list, std::string &current);

  // Path lists.
  void before_start_turn(const std::string &msg);
  void before_start_stun(const std::string &msg);
  void start_p2p(const std::string &msg, const std::vector<task_info> &list, bool is_turn);
  void path_not_made(bool is_turn, uint32_t key);
  void add_entry(punch_list &l, uint32_t after_time = 0);
  bool check_in_turn_task_list() const;
  bool check_in_stun_task_list() const;

  // Application connections.
  void client_status_step(uint32_t conn_id, uint32_t status, std::shared_ptr<app_connection> net, uint64_t net_raw,
                          bool is_conn, bool is_stream, const std::string &msg);
  void process_task_add(const task_info &task);
  void process_task_removed(const task_info &task);
  void stop_p2p(const std::string &msg, const task_info &task, bool stop_whole_stun);
  void start_business(const std::string &msg, const task_info &task, bool is_turn, p2p_bind_type bind);
  void stop_business(const std::string &msg, const task_info &task);
  void hold_for_complex_stun(const char *who);

  // Path reports.
  int on_turn_success(const notify_status_info &info);
  int on_stun_success(const notify_status_info &info);
  int on_turn_end(const notify_status_info &info);
  int on_stun_fail(const notify_status_info &info);
  int on_stun_channel_fail(const notify_status_info &info);
  int on_change_ack(const notify_status_info &info);
  task_info *find_task(const notify_status_info &info);

  std::atomic<bool> is_stopping_{false};
  hl::callback_gate callbacks_;
  std::atomic<uint32_t> stops_{0};  // stops asked for: a mapping asked for before one never opens
  uint32_t mapping_serial_ = 0;     // the mapping a queued callback belongs to (loop side)
  const uint64_t run_;
  std::string protocol_;
  std::string last_local_client_;
  int local_port_ = 0;
  boost::asio::steady_timer p2p_util_timer_;
  boost::asio::steady_timer port_map_timer_;
  uint32_t timer_count_ = 0;
  JT_P2P_STATUS p2p_status_{};
  uint64_t user_value_ = 0;
  jt_p2p_session_callback callback_ = nullptr;
  void *user_data_ = nullptr;
  std::shared_ptr<std::promise<int>> promise_conn_;
  std::shared_ptr<std::promise<int>> promise_port_map_;
  std::set<uint32_t> offline_ids_;
  std::shared_ptr<local_tcp_server> local_server_;
  int local_ret_ = jt_p2p_uninitialized;
  int turn_ret_ = jt_p2p_uninitialized;
  int stun_ret_ = jt_p2p_uninitialized;
  int port_map_ret_ = jt_p2p_uninitialized;  // the answer of the last mapping
  uint32_t mapping_floor_ = 0;                // path managers with a lower id belong to an ended mapping
  punch_list turn_waiting_list_, turn_punching_list_, turn_successed_list_, turn_black_list_;
  punch_list stun_waiting_list_, stun_punching_list_, stun_successed_list_, stun_black_list_;
  std::map<uint32_t, task_info> all_tasks_;
  uint32_t stun_index_ = 0;
  uint32_t turn_parallel_count_ = 65536;
  uint32_t stun_parallel_count_ = 1;
  bool is_easy_stun_ = true;
  bool complex_stun_notified_ = false;
};

}  // namespace wz_p2p_v1
