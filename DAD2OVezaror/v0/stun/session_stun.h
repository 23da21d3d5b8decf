// The UDP session of the hole-punching path of one v0 device session. Given the IoT server's
// PunchRep (and later CandReps) it resolves the device's candidates and the STUN servers one at a
// time, sends Syns to every device candidate and candidate requests to every STUN server on
// repeat timers, learns further device candidates from STUN replies and device Nulls, and takes
// the first SynAck carrying its punch uuid as the path: the sender becomes the peer, a protocol
// is chosen, an Ack goes back, success is reported, and the socket switches to batch receive.
// Afterwards it carries application connections as pseudo-TCP v0 channels on that path.
//
// Datagrams that cannot be read, or that do not belong to this punch, are dropped one by one:
// a stray or forged datagram never ends the punch or empties its candidate tables. Only the
// device's own answer that it offers no usable protocol ends it (reported as a failure).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <iot_punch.pb.h>
#include <json/value.h>

#include <chrono>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "v0/net/udp_client.h"
#include "v0/proto/message_head.h"
#include "v0/session/map_info.h"
#include "v0/stun/candidate_state.h"
#include "v0/stun/channel_end.h"
#include "v0/stun/ptcp_mux.h"
#include "v0/iot/iot_requests.h"

namespace wz_p2p {

class client_manager_stun;
class p2p_session_base;

class session_stun : public udp_client {
 public:
  struct _candidate_info_ {
    udp::endpoint endpoint;
    uint8_t state = wait_pair;
    uint32_t start_time = 0;
    uint32_t end_time = 0;
  };
  struct _device_info_ {
    std::weak_ptr<channel_end> local_session_;
    bool need_protocol_ = true;
    bool readable_ = false;
    bool writeable_ = false;
    std::queue<buffer> send_queue_;
    buffer sending_;
  };
  using candidate_table = std::map<int32_t, _candidate_info_>;
  // Remote candidates come from peers (device Nulls, STUN candidate lists) and each gets a Syn
  // on every repeat: more than this are not taken.
  static constexpr size_t kMaxRemoteCandidates = 64;

  session_stun(std::string id, io_service& service, const std::shared_ptr<client_manager_stun>& manager,
               std::shared_ptr<iot_stun_service> iot_manager, std::weak_ptr<p2p_session_base> p2p_session,
               std::string app_protocol);
  ~session_stun() override;

  // The multiplexer maker used when sending begins (the pseudo-TCP v0 engine's by default).
  void set_ptcp_factory(ptcp_mux_factory f) { ptcp_factory_ = std::move(f); }

  // I/O thread only.
  void set_response(iot_punch::PunchRep&& rep);
  void add_response(iot_punch::CandRep&& rep);
  void stop(unsigned reason);
  using udp_client::stop;
  int channel_connect_in_loop(std::shared_ptr<channel_end> connection);
  int channel_send_in_loop(std::queue<buffer>&& buffers, uint32_t conv);
  int channel_close_in_loop(uint32_t conv);
  // The multiplexer's segment outlet for several segments at once (the multiplexer itself uses
  // the single form): each non-empty segment framed as the single form frames it, all queued on
  // the socket as one batch, then one posted completion (when not empty) with true.
  void send_cb_type_fun_many(const std::vector<ptcp_mux::segment>& segments, std::function<void(bool)> done,
                             bool with_syn);

  // Read-outs for tests and the manager (I/O thread).
  const candidate_table& lan_candidates() const { return lan_candidates_; }
  const candidate_table& remote_candidates() const { return remote_candidates_; }
  const candidate_table& stun_candidates() const { return stun_candidates_; }
  bool connected() const { return had_recv_syn_ack_; }
  const std::string& find_protocol() const { return find_protocol_; }
  udp::endpoint peer() const { return remote_endpoint_; }
  int syn_interval() const { return syn_interval_; }
  uint32_t mtu() const { return mtu_; }
  size_t channel_count() const { return channels_.size(); }
  bool has_ptcp() const { return static_cast<bool>(ptcp_); }

 protected:
  int packer(buffer& b) override;
  int unpacker(buffer& b, udp::endpoint& sender) override;
  int unpacker_buffers(buffer& b) override;
  int packer_heart_beat(buffer& b) override;
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override {}

 private:
  using host_queue = std::queue<std::pair<std::string, uint32_t>>;

  int start_resolve_lan_and_stun();
  void start_resolve_lan();
  void start_resolve_stun();
  void resolve_next(host_queue& q, bool lan);
  void handle_resolve(const boost::system::error_code& ec, const udp::resolver::results_type& results, bool lan);
  void start_send_msg_to_stun_and_lan_device();
  int packer_all_syn();
  int packer_all_stun();
  void arm_repeat(boost::asio::steady_timer& timer, bool& pending, int ms, bool syn);

  int packer_msg(unsigned type, const google::protobuf::MessageLite& first,
                 const google::protobuf::MessageLite& second, buffer& b, bool heart_beat);
  int packer_syn(buffer& b, const udp::endpoint& to);
  int packer_stun(buffer& b, const udp::endpoint& to);
  int packer_stun_ack(buffer& b, const udp::endpoint& to);
  int packer_device_ack(buffer& b, bool fill_up);
  void fill_up(buffer& b);

  int dispatch_msg(const datagram_view& d, const udp::endpoint& sender);
  int dispatch_stun(const datagram_view& d, const udp::endpoint& sender);
  int dispatch_device(const datagram_view& d, const udp::endpoint& sender);
  int handle_first_syn_ack(const client_device::Device2Client::SynAck& syn_ack, const udp::endpoint& sender,
                           const std::string& reply_uuid);
  int feed_ptcp(const std::vector<ptcp_mux::segment>& segments);
  bool add_new_syn(uint32_t key, const udp::endpoint& ep, uint32_t elapsed);
  bool in_tables(const udp::endpoint& ep) const;

  uint32_t elapsed_ms() const;
  void append_step(const std::string& state);
  void serialize_log(Json::Value& array) const;
  void report_log(Json::Value& array);
  map_info convert_map_info() const;
  void stop_ptcp_in_loop();

  // Channels (session_stun_channels.cpp).
  void start_ptcp_in_loop();
  void send_cb_type_fun(const uint8_t* data, size_t n, std::function<void(bool)> done, bool with_syn);
  // One segment as a type-14 datagram (with the PtcpSyn when with_syn); 0 or the framing error.
  int frame_segment(buffer& b, const uint8_t* data, size_t n, bool with_syn);
  void notify_cb_type_fun(uint32_t conv, int state, bool call_by_self);
  int send_app_data_in_loop(uint32_t conv, _device_info_& entry, bool reset);
  int get_app_data_in_loop(uint32_t conv, _device_info_& entry);

  bool closing_ = false;
  bool send_started_ = false;
  bool had_recv_stun_ = false;
  bool had_recv_syn_ack_ = false;
  bool syn_timer_pending_ = false;
  boost::asio::steady_timer syn_timer_;
  bool stun_timer_pending_ = false;
  boost::asio::steady_timer stun_timer_;
  std::weak_ptr<client_manager_stun> manager_;
  const uint32_t manager_seq_;  // carried by the report to the device session
  std::shared_ptr<iot_stun_service> iot_manager_;
  std::weak_ptr<p2p_session_base> p2p_session_;
  std::string app_protocol_;
  std::string find_protocol_;
  std::vector<std::string> support_protocols_;
  std::shared_ptr<ptcp_mux> ptcp_;
  std::map<uint32_t, _device_info_> channels_;
  outcome_latch outcome_;
  int32_t candidate_seq_ = 1;
  int resolving_ = 0;
  udp::resolver resolver_;
  iot_punch::PunchRep punch_rep_;
  host_queue lan_queue_;
  host_queue stun_queue_;
  candidate_table lan_candidates_;
  candidate_table remote_candidates_;
  candidate_table stun_candidates_;
  std::string uuid_;
  int32_t heart_beat_time_ = 15;
  int32_t syn_interval_ = 200;
  bool report_log_ = false;
  uint32_t mtu_ = 1400;
  std::string stun_token_;
  uint64_t retransmit_index_ = 0;
  std::vector<uint32_t> retransmit_intervals_;
  std::chrono::steady_clock::time_point start_time_;
  bool log_reported_ = false;
  Json::Value log_{Json::arrayValue};
  ptcp_mux_factory ptcp_factory_;
};

}  // namespace wz_p2p
