#pragma once
// The relay path of one v1 device session: asks the IoT router for the relay settings, starts
// one relay session per server (each after its own delay), keeps the first that pairs with the
// device, stops the others, reports to the device session and forwards its business calls to
// the winner. One manager per device session; never restarted.

#include <json/json.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "v1/common/call_param.h"
#include "v1/common/iot_info.h"
#include "v1/common/path_mng.h"
#include "v1/path/router_path.h"
#include "v1/turn/session_turn.h"

namespace wz_p2p_v1 {

class session_turn_mng_impl : public router_path<session_turn_mng_impl, session_turn_mng>,
                              public turn_session_owner {
 public:
  session_turn_mng_impl(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                        uint32_t unique_id, std::string protocol,
                        std::shared_ptr<router_calls> router = std::make_shared<router_calls>());

  // session_turn_mng
  std::string get_uuid() override { return cfg_->uuid; }
  void send_end(uint32_t conv, const std::string &uuid) override;
  void start_business(const std::string &msg, const task_info &task) override;
  void send_frame(buffer_queue frames) override;
  std::string get_win(uint16_t &local, uint16_t &remote) override;

  // turn_session_owner (on the loop)
  int notify_turn_status(const notify_turn_status_param &p) override;

  const Json::Value &router_log() const { return router_log_; }
  const Json::Value &relay_log() const { return last_log_; }
  session_turn *winner() const { return winner_; }
  const std::shared_ptr<p2p_turn_config> &config() const { return cfg_; }

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;

 private:
  friend class router_path<session_turn_mng_impl, session_turn_mng>;
  void handle_reply(const std::string &head, const std::string &body, uint32_t seq);
  void start_p2p(const char *msg);
  void stop_p2p(const char *msg);
  void fail_request(const std::string &msg);
  int notify(const std::string &msg, uint32_t status, uint64_t net, uint32_t conn_id, uint16_t dev, uint16_t proto);
  void handle_log_success();
  void handle_log_fail(session_turn *s);
  void collect(session_turn *s);
  void build_log(bool ok);

  std::shared_ptr<p2p_turn_config> cfg_ = std::make_shared<p2p_turn_config>();
  std::vector<std::shared_ptr<session_turn>> sessions_;
  session_turn *winner_ = nullptr;
  std::shared_ptr<session_turn> winner_owner_;
  std::map<session_turn *, std::map<std::string, turn_pairing_entry>> collected_;
};

}  // namespace wz_p2p_v1
