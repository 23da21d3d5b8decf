// The relay path to one device id: asks the IoT side for relay servers, resolves them one by one,
// starts one relay session per address at the intervals the server list gives (all of them race),
// keeps the first that pairs (the winner) and sends the application's bytes through it. Writes a
// JSON record of the attempt and, for a device session's manager when the IoT server asks for it,
// hands it to the IoT server once.
//
// When no relay address is left that could still succeed (the list is empty, no address resolves,
// every session failed, or the request is refused), the owner is told: a device session gets
// map_notify(jt_p2p_turn_error, CALL_BY_TURN), an application connection is stopped with
// CALL_BY_TURN_ERROR; the manager then stops itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/local/app_path.h"
#include "v0/session/session_paths.h"
#include "v0/stun/candidate_state.h"
#include "v0/turn/turn_iot_calls.h"

namespace wz_p2p {

class local_tcp_session_turn;
class p2p_session_base;
class session_turn;


class client_manager_turn : public mapping_path,
                            public app_path,
                            public turn_requester,
                            public std::enable_shared_from_this<client_manager_turn> {
 public:
  struct server_info {
    std::string ip;
    uint32_t port = 0;
    uint32_t interval = 0;  // seconds before the next address is tried
  };
  struct candidate_info {
    boost::asio::ip::tcp::endpoint endpoint;
    candidate_state state = wait_pair;
    uint32_t start_time = 0;  // ms since start_time_
    uint32_t end_time = 0;
    uint32_t interval = 0;
  };

  // Owner: one application connection (asks at once, never reports its record).
  client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                      const std::string& app_protocol, const std::shared_ptr<local_tcp_session_turn>& connection);
  // Owner: a device session's port mapping (waits the IoT side's delay first).
  client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                      const std::string& app_protocol, const std::shared_ptr<p2p_session_base>& session);
  // The same on a given I/O service (the pool's otherwise).
  client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                      const std::string& app_protocol, const std::shared_ptr<local_tcp_session_turn>& connection,
                      io_service& service);
  client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                      const std::string& app_protocol, const std::shared_ptr<p2p_session_base>& session,
                      io_service& service);
  ~client_manager_turn() override;

  // Length of one second of the server list's intervals (tests shorten it).
  void set_interval_unit(std::chrono::milliseconds unit) { interval_unit_ = unit; }

  void start() override;
  void stop(unsigned reason) override;
  uint32_t seq() const override { return seq_; }
  // -1 when not running (the queue keeps its buffers); else moves the queue out and returns 0.
  [[nodiscard]] int send_from_outside(std::queue<buffer>& data) override;
  void handle_iot_response(iot_turn::TurnInfo&& info) override;
  uint32_t request_index() const override { return seq_; }

  // From the relay sessions, on the I/O thread.
  int connect_notify(bool success, std::shared_ptr<session_turn>&& session);
  void notify_pair(unsigned index);
  void notify_syn_ack(unsigned index);
  void serialize_log(Json::Value& array) const;

  // Observers for tests; I/O thread only.
  const std::vector<candidate_info>& candidates() const { return candidates_; }
  const Json::Value& log_record() const { return log_; }
  std::shared_ptr<session_turn> winner() const { return winner_; }
  size_t sessions_started() const { return started_; }

  const uint32_t seq_;

 private:
  // The public constructors' one body: by_session says which owner was given.
  client_manager_turn(const std::string& id, const std::shared_ptr<turn_iot_calls>& iot,
                      const std::string& app_protocol, std::weak_ptr<local_tcp_session_turn> connection,
                      std::weak_ptr<p2p_session_base> session, bool by_session, io_service& service);
  void start_in_loop();
  void start_get_turn_server_addr();
  void handle_iot_response_in_loop(iot_turn::TurnInfo& info);
  void start_resolve();
  void start_one_by_one();
  void stop_in_loop(unsigned reason);
  void report_failure();
  void add_step(const char* state, uint32_t at);
  void hand_on_record(bool success);
  uint32_t elapsed_ms() const;
  std::string prefix() const;

  std::weak_ptr<local_tcp_session_turn> local_session_;
  std::weak_ptr<p2p_session_base> p2p_session_;
  std::shared_ptr<turn_iot_calls> iot_manager_;
  bool by_session_;
  io_service& io_service_;
  std::atomic<bool> is_running_{false};
  bool resolving_ = false;
  boost::asio::ip::tcp::resolver resolver_;
  bool timer_pending_ = false;
  boost::asio::steady_timer timer_;
  bool timer_waiting_ = false;
  std::string type_ = "mng_turn";
  std::string id_;
  std::vector<server_info> servers_;
  std::string uuid_;
  std::string app_protocol_;
  uint32_t cursor_ = 0;
  std::vector<candidate_info> candidates_;
  std::vector<std::shared_ptr<session_turn>> sessions_;
  std::shared_ptr<session_turn> winner_;
  bool report_log_ = false;
  std::chrono::steady_clock::time_point start_time_;
  bool log_reported_ = false;
  Json::Value log_{Json::arrayValue};
  std::chrono::milliseconds interval_unit_{1000};
  size_t failed_ = 0;
  size_t started_ = 0;
  bool failure_reported_ = false;
  bool stopping_ = false;
};

}  // namespace wz_p2p
