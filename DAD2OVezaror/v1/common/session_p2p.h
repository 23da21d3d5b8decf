#pragma once
// The protocol-v1 session of one device id. API threads call its blocking operations, which post
// a step to the session's I/O thread and wait on a promise; all state lives on that thread.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "jt_p2p_agent.h"
#include "v1/common/client_base.h"

namespace wz_p2p_v1 {

class session_p2p : public client_base {
 public:
  // Asks the IoT router whether did is online and later calls handle_id_online_status on the
  // session; installed by the router manager. Without one, a connect fails with -48.
  using online_query = std::function<int(const std::string &did, std::weak_ptr<session_p2p> sess)>;
  static void set_online_query(online_query q);

  session_p2p(io_context &ctx, const std::string &did, const JT_P2P_CREATE_PARAM *param);
  ~session_p2p() override;

  // -33 for an id shorter than 4 characters; -23 after a stop; else 0 (also when running).
  int start_outside();
  // Marks the session stopped and stopping; answers before the connect and mapping stops run.
  int stop_outside();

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
  // The IoT manager's go for a complex punching attempt: 0 when taken.
  int notify_complex_stun();

  bool is_stopping() const { return is_stopping_; }
  uint32_t timer_count() const { return timer_count_; }
  const std::string &protocol() const { return protocol_; }
  int local_port() const { return local_port_; }

 private:
  // Runs f on the session's thread and waits for the int it sets on the promise it is given.
  int blocking(std::function<void(std::shared_ptr<session_p2p>, std::shared_ptr<std::promise<int>>)> f);
  void handle_timer(const boost::system::error_code &ec);
  void stop_connect_inloop();
  void stop_port_mapping_inloop();
  std::shared_ptr<session_p2p> self() { return std::static_pointer_cast<session_p2p>(shared_from_this()); }

  std::atomic<bool> is_stopping_{false};
  std::string protocol_;
  int local_port_ = 0;
  boost::asio::steady_timer p2p_util_timer_;
  uint32_t timer_count_ = 0;
  JT_P2P_STATUS p2p_status_{};
  uint64_t user_value_ = 0;
  jt_p2p_session_callback callback_ = nullptr;
  void *user_data_ = nullptr;
  std::shared_ptr<std::promise<int>> promise_conn_;
  std::shared_ptr<std::promise<int>> promise_port_map_;
  std::set<uint32_t> offline_ids_;
  bool complex_stun_notified_ = false;
};

}  // namespace wz_p2p_v1
