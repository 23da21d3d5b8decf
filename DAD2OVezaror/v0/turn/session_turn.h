// One TCP connection to one relay (TURN) server for one device id: Pair, Syn, SynAck, Ack in
// one-message frames (client type 5, relay type 6), then the application's bytes both ways
// unchanged. It serves either a device session's port mapping (reports the device's protocols
// with map_notify, carries no bytes) or one local application connection (tells it to flush,
// then hands it every byte from the relay). The manager gives it its position in index_.
#pragma once

#include <google/protobuf/message_lite.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "v0/net/tcp_client.h"
#include "v0/session/map_info.h"

namespace wz_p2p {

class client_manager_turn;
class local_tcp_session_turn;
class p2p_session_base;

class session_turn : public tcp_client {
 public:
  // Relay for one application connection.
  session_turn(const std::string& id, io_service& service, const std::shared_ptr<client_manager_turn>& manager,
               const std::weak_ptr<local_tcp_session_turn>& connection, const std::string& uuid,
               const std::string& app_protocol);
  // Relay for a device session's port mapping.
  session_turn(const std::string& id, io_service& service, const std::shared_ptr<client_manager_turn>& manager,
               const std::weak_ptr<p2p_session_base>& session, const std::string& uuid,
               const std::string& app_protocol);
  ~session_turn() override;

  // I/O thread: queues the application's bytes for the relay.
  void send_queue(std::queue<buffer>&& q) { send_in_loop_queue(std::move(q)); }
  map_info convert_map_info() const;
  const std::string& find_protocol() const { return find_protocol_; }

 protected:
  int packer(buffer& b) override;
  int unpacker(buffer& b) override;
  int packer_heart_beat(buffer&) override { return 0; }
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override { data_logged_ = false; }

 private:
  // The public constructors' one body: by_session says which owner was given.
  session_turn(const std::string& id, io_service& service, const std::shared_ptr<client_manager_turn>& manager,
               std::weak_ptr<local_tcp_session_turn> connection, std::weak_ptr<p2p_session_base> session,
               bool by_session, const std::string& uuid, const std::string& app_protocol);
  int dispatch_msg(const uint8_t* frame, size_t length);
  int handle_syn_ack(const google::protobuf::RepeatedPtrField<std::string>& offered);
  int send_message(const google::protobuf::MessageLite& m);
  int hand_on(buffer& b);
  std::shared_ptr<session_turn> self();
  std::string prefix() const;

  std::weak_ptr<client_manager_turn> manager_;
  const uint32_t manager_seq_;  // carried by the report to the device session
  std::weak_ptr<local_tcp_session_turn> local_session_;
  std::weak_ptr<p2p_session_base> p2p_session_;
  bool by_session_;
  std::string app_protocol_;
  std::string find_protocol_;
  std::vector<std::string> support_protocols_;
  std::string uuid_;
  bool syn_acked_ = false;
  bool data_logged_ = false;
  outcome_latch outcome_;
};

}  // namespace wz_p2p
