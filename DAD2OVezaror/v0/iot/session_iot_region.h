// One v0 region: fetches the region's IoT server list over HTTPS from its route server, keeps one
// entry per device id prefix, starts the IoT server session of a prefix when a request needs it,
// queues online, relay and punch requests until that session is ready and then hands them over in
// index order, refetches when a server asks for a newer list id, and stops everything on request.
// Everything runs on the v0 I/O thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "v0/common/io_service.h"
#include "v0/iot/iot_config.h"
#include "v0/iot/iot_requests.h"
#include "v0/iot/route_list.h"
#include "v0/iot/session_https.h"
#include "v0/iot/session_iot.h"

namespace wz_p2p {

// Punch-to-relay delay (ms) reported when no region session can say.
constexpr unsigned kNoTurnAfterPunch = 2000;

class session_iot_region : public iot_session_owner,
                           public https_result_sink,
                           public std::enable_shared_from_this<session_iot_region> {
 public:
  struct _server_list_info_ {
    std::string addr;
    uint32_t sid = 0;
    std::shared_ptr<session_iot> session;
  };

  session_iot_region(io_service& service, char region, iot_config config = {});
  ~session_iot_region() override;

  void set_init_server_list(const std::string& text);
  void start();
  void stop(unsigned reason);

  int get_id_online(std::shared_ptr<p2p_session_base>&& p, std::string&& id, int timeout_ms);
  int get_turn_server_addr(std::shared_ptr<turn_requester>&& m, std::string&& id);
  int get_stun_server_addr(std::shared_ptr<iot_stun_requester>&& m, std::string&& id, uint16_t port);
  void remove_session_base(uint32_t index, std::string&& id);
  void remove_session_turn(uint32_t index, std::string&& id);
  void remove_session_stun(uint32_t index, std::string&& id);
  void report_stun_log(iot_punch::PunchState&& state, std::string&& id);
  void report_turn_log(iot_turn::ReportLog&& log, std::string&& id);
  unsigned turn_after_punch_timer(const std::string& id);

  int connect_notify(unsigned sid, bool success, std::shared_ptr<session_iot>&& s) override;
  void handle_region_server_response(session_https* https, const boost::system::error_code& ec, int http_code,
                                     std::string_view body) override;

  std::shared_ptr<session_iot> find_iot_by_id(const std::string& id) const;
  static std::string get_oem(const std::string& id) { return id.substr(0, 2); }

  // Observers (I/O thread).
  uint32_t current_sid() const { return current_sid_; }
  const std::map<std::string, _server_list_info_>& server_list() const { return server_list_; }
  size_t queued() const { return todo_base_.size() + todo_turn_.size() + todo_stun_.size(); }
  bool fetching() const { return static_cast<bool>(https_); }
  unsigned fetches_started() const { return fetches_started_; }

 private:
  void start_iot(const std::string& prefix, _server_list_info_& entry);
  void send_other(const std::shared_ptr<session_iot>& s);
  void check_for_todo_list();
  void start_get_iot_server_list(bool check_interval);
  void stop_get_iot_server_list();
  void arm_timer();
  void handle_timer();
  // Which queue a request goes to, and what the ready session does with it.
  template <class Record, class Queue, class Send>
  int route(Record&& r, Queue& queue, Send&& send);
  bool install_list(const std::string& text, route_list list, bool from_fetch);
  std::string prefix() const;

  io_service& io_service_;
  std::string type_ = "sess_reg";
  std::string id_;
  std::atomic<bool> running_{false};
  char region_char_;
  iot_config config_;
  bool timer_armed_ = false;
  boost::asio::steady_timer timer_;
  bool https_timer_started_ = false;
  uint32_t https_timer_count_ = 0;
  uint32_t current_sid_ = 0;
  std::string server_list_body_;
  std::map<std::string, _server_list_info_> server_list_;
  std::shared_ptr<session_https> https_;
  std::chrono::steady_clock::time_point https_start_time_{};
  std::map<uint32_t, _info_base_> todo_base_;
  std::map<uint32_t, _info_turn_> todo_turn_;
  std::map<uint32_t, _info_stun_> todo_stun_;
  unsigned fetches_started_ = 0;
};

}  // namespace wz_p2p
