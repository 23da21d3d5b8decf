#pragma once
// One channel to an IoT router (key: id family + region letter): its TLS connection, the
// subscribed device states with their subscribers, and the calls waiting for replies. Runs on
// the manager's loop only; no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "v1/common/call_param.h"
#include "shared/capped_map.h"
#include "v1/common/io_context.h"

namespace wz_p2p_v1 {

class client_base;
class session_iot;
class iot_session_owner;

// What a reply callback receives; the texts point into the receive buffer during the call.
struct sess_callback_info {
  const char *head = nullptr;
  uint32_t head_len = 0;
  const char *body = nullptr;
  uint32_t body_len = 0;
  const char *error = nullptr;
  std::weak_ptr<client_base> owner;
  uint32_t seq = 0;
};

class iot_info {
 public:
  iot_info(const std::string &key, const std::string &address, std::weak_ptr<iot_session_owner> manager);

  int subscribe_did(const std::string &did, uint32_t subscriber, std::weak_ptr<client_base> owner, io_context &ctx,
                    uint32_t regions);
  int unsubscribe_did(const std::string &did, uint32_t subscriber);
  int call(uint32_t seq, call_param c, io_context &ctx);
  int cancel(uint32_t seq);
  int handle_session_iot_net_status(uint32_t status);
  int handle_session_iot_msg(const uint8_t *frame, size_t len);
  // Stops the connection and forgets everything; what had subscribed.
  std::vector<std::weak_ptr<client_base>> clear();

  uint32_t unique_id() const { return unique_id_; }
  const std::string &address() const { return address_; }
  const std::shared_ptr<session_iot> &session() const { return session_; }
  int did_status(const std::string &did) const;
  size_t waiting_calls() const { return calls_.size(); }

  // Test hook: how the next connection is made before its start (plain TCP in tests).
  static void set_plain_connections_for_tests(bool on);

 private:
  int open(io_context &ctx, const char *msg, uint32_t delay_ms, const char *alloc_err);
  bool ready() const;
  void send(buffer b);
  void send_subscription();
  void handle_state_push(const std::string &ret, const char *body, uint32_t body_len);
  void track(const std::string &did, int state);

  uint32_t unique_id_;
  std::string key_;
  std::string log_prefix_;
  std::string address_;
  std::weak_ptr<iot_session_owner> manager_;
  std::shared_ptr<session_iot> session_;
  // Only ids subscribed here: the router's pushes update them and add none.
  capped_map<std::string, int> did_status_{kDeviceIdTableCap};
  std::map<uint32_t, std::weak_ptr<client_base>> subscribers_;
  std::map<std::string, std::set<uint32_t>> did_subscribers_;
  std::map<uint32_t, uint32_t> region_counts_;
  std::map<uint32_t, call_param> calls_;
  std::map<uint32_t, call_param> punch_calls_;
};

}  // namespace wz_p2p_v1
