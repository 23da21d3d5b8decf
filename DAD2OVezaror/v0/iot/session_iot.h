// The client side of one TLS connection to one v0 IoT server: Hello and CONFIG at connect, the
// heart beat, online questions with change subscriptions, relay and punch requests, and the
// punch and relay reports. Answers find their requester by the request index the server echoes.
// Everything runs on the v0 I/O thread; the owner (the region object) calls the request
// operations only once the session is ready (net_send_ready).
#pragma once

#include <iot_punch.pb.h>
#include <iot_turn.pb.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "v0/iot/iot_requests.h"
#include "v0/net/tcp_client.h"
#include "v0/proto/message_head.h"
#include "shared/capped_map.h"

namespace wz_p2p {

class session_iot;

// Told once when a session becomes ready, and once when it fails or is refused. sid is the list
// id the server asked for in its Hello (0 when it did not). A non-zero result stops the session.
class iot_session_owner {
 public:
  virtual ~iot_session_owner() = default;
  virtual int connect_notify(unsigned sid, bool success, std::shared_ptr<session_iot>&& s) = 0;
};

class session_iot : public tcp_client {
 public:
  session_iot(io_service& service, const std::shared_ptr<iot_session_owner>& owner, std::string&& id);
  ~session_iot() override;

  using tcp_client::stop;
  // Logs the reason's call_by name, then the base stop.
  void stop(unsigned reason);

  // I/O thread only. Each returns 0, or the packing error (nothing filed, nothing sent).
  int get_id_online(_info_base_&& info);
  int get_turn_server_addr(_info_turn_&& info);
  int get_stun_server_addr(_info_stun_&& info);
  void remove_session_base(uint32_t index);
  void remove_session_turn(uint32_t index);
  void remove_session_stun(uint32_t index);
  void report_stun_log(iot_punch::PunchState&& state);
  void report_turn_log(iot_turn::ReportLog&& log);

  unsigned turn_after_punch_time() const { return turn_after_punch_time_; }
  uint32_t expect_sid() const { return expect_sid_; }
  size_t pending_online() const { return online_index_map_.size(); }
  size_t pending_turn() const { return session_turn_map_.size(); }
  size_t pending_stun() const { return session_stun_map_.size(); }

  // Set by the owner before start.
  std::string server_addr_;
  std::string oem_;
  uint32_t sid_ = 0;

 protected:
  int packer(buffer& b) override;
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer& b) override;
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override {}

 private:
  int dispatch_msg(const wz_iot_header& h, const uint8_t* body, size_t size);
  void handle_online_list(const uint8_t* body, size_t size, int* rc);
  // Packs header {index when given, to, type, body length} and body; logs a failure.
  int pack(buffer& b, const char* to, uint32_t type, const google::protobuf::MessageLite* body, const uint32_t* index,
           bool heart_beat);
  std::string prefix() const;

  std::unordered_map<uint32_t, std::weak_ptr<p2p_session_base>> session_base_map_;
  std::unordered_map<uint32_t, std::weak_ptr<turn_requester>> session_turn_map_;
  std::unordered_map<uint32_t, std::weak_ptr<iot_stun_requester>> session_stun_map_;
  std::weak_ptr<iot_session_owner> region_;
  iot_unpacker reader_;
  outcome_latch outcome_;
  unsigned turn_after_punch_time_ = 2;
  uint32_t expect_sid_ = 0;
  wz_p2p_v1::capped_map<std::string, bool> online_map_{wz_p2p_v1::kDeviceIdTableCap};  // the server's lists
  std::map<uint32_t, std::string> online_index_map_;
};

}  // namespace wz_p2p
