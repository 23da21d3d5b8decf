/*
 * Drives one relay connection through its handshake, reports the outcome and then passes the
 * application's bytes on. packer fills the Pair; unpacker cuts incoming frames for dispatch_msg,
 * which answers a Pair with a Syn and leaves the SynAck to handle_syn_ack. That method settles the
 * protocol and reports net_send_ready, which handle_connect_status puts to the manager first and,
 * unless refused, to the owner. Once syn_acked_ is set, unpacker cuts no more frames and hand_on
 * delivers the bytes.
 */
#include "v0/turn/session_turn.h"

#include <client_turn.pb.h>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/lan/take_readable.h"
#include "v0/local/local_tcp_session_turn.h"
#include "v0/proto/frame_writer.h"
#include "v0/proto/message_head.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/p2p_session_v0.h"
#include "v0/turn/client_manager_turn.h"

namespace wz_p2p {

namespace {

// No receive time-out in practice: 0xFFFFFFFF ms.
constexpr unsigned kNoReadTimeout = 0xFFFFFFFFu;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

session_turn::session_turn(const std::string& id, io_service& service,
                           const std::shared_ptr<client_manager_turn>& manager,
                           const std::weak_ptr<local_tcp_session_turn>& connection, const std::string& uuid,
                           const std::string& app_protocol)
    : session_turn(id, service, manager, connection, {}, false, uuid, app_protocol) {}

session_turn::session_turn(const std::string& id, io_service& service,
                           const std::shared_ptr<client_manager_turn>& manager,
                           const std::weak_ptr<p2p_session_base>& session, const std::string& uuid,
                           const std::string& app_protocol)
    : session_turn(id, service, manager, {}, session, true, uuid, app_protocol) {}

// manager_seq_ is copied because handle_connect_status drops manager_ before it passes the number
// on in map_notify. A null manager gives 0.
session_turn::session_turn(const std::string& id, io_service& service,
                           const std::shared_ptr<client_manager_turn>& manager,
                           std::weak_ptr<local_tcp_session_turn> connection, std::weak_ptr<p2p_session_base> session,
                           bool by_session, const std::string& uuid, const std::string& app_protocol)
    : tcp_client(service),
      manager_(manager),
      manager_seq_(manager ? manager->seq_ : 0),
      local_session_(std::move(connection)),
      p2p_session_(std::move(session)),
      by_session_(by_session),
      app_protocol_(app_protocol),
      uuid_(uuid) {
  id_ = id;
  type_ = "turn_cli";
  set_timeout(0, 0, kNoReadTimeout);
  P2P_LOG0(tag::v0, info, "{} <session_turn> create", prefix());
}

session_turn::~session_turn() { P2P_LOG0(tag::v0, info, "{} <session_turn> destroy", prefix()); }

std::string session_turn::prefix() const { return log_prefix(this, id_, type_); }

std::shared_ptr<session_turn> session_turn::self() {
  return std::static_pointer_cast<session_turn>(shared_from_this());
}

int session_turn::send_message(const google::protobuf::MessageLite& m) {
  buffer b;
  const int r = packer_msg(b, kFrameTurnUp, m, nullptr, false);
  if (r != 0) {
    P2P_LOG0(tag::v0, err, "{} <packer_msg> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
    return r;
  }
  send_in_loop(b);
  return 0;
}

// Writes the Pair into the caller's buffer and sends nothing itself, unlike the Syn and the Ack,
// which go through send_message.
int session_turn::packer(buffer& b) {
  client_turn::Client2Turn m;
  auto* pair = m.mutable_pair();
  pair->set_p2pid(id_);
  pair->set_uuid(uuid_);
  const int r = packer_msg(b, kFrameTurnUp, m, nullptr, false);
  if (r != 0) P2P_LOG0(tag::v0, err, "{} <packer_msg> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
  return r;
}

int session_turn::unpacker(buffer& b) {
  // Frames are cut only until the SynAck: whatever follows it, in this read or later ones, is
  // the device's application data.
  while (!syn_acked_) {
    // A partial head or body stays in b and 0 is returned, so a later call can finish it: a head
    // with length 10 needs kSize + 10 readable bytes before it is dispatched.
    if (b.readable_bytes() < message_head::kSize) return 0;
    const message_head head = message_head::decode(b.read_begin());
    if (head.length == 0) {
      P2P_LOG0(tag::v0, err, "{} <unpacker> err", prefix());
      return jt_p2p_frame_head_size_incorrect;
    }
    const uint64_t total = message_head::kSize + head.length;
    if (b.readable_bytes() < total) return 0;
    const int r = dispatch_msg(b.read_begin(), total);
    if (r != 0) {
      P2P_LOG0(tag::v0, err, "{} <unpacker> err", prefix());
      return r;
    }
    (void)b.update_read_index(total);
    // A stop begun while dispatching (the manager refused this session) ends the reading too.
    if (is_stopped()) return 0;
  }
  // If a SynAck and 5 more bytes arrive in one read, the loop ends after the SynAck and those 5
  // bytes go to hand_on at once.
  if (b.readable_bytes() == 0) return 0;
  return hand_on(b);
}

// Needs a live local connection. A device session's relay has none from the start, so data after
// its SynAck ends in jt_p2p_fail.
int session_turn::hand_on(buffer& b) {
  if (!data_logged_) {
    data_logged_ = true;
    P2P_LOG0(tag::v0, info, "{} recv data", prefix());
  }
  auto out = take_readable(b);
  if (!out) return jt_p2p_alloc_error;
  if (auto local = local_session_.lock()) return local->send_from_outside(std::move(*out));
  return jt_p2p_fail;
}

int session_turn::dispatch_msg(const uint8_t* frame, size_t length) {
  const message_head head = message_head::decode(frame);
  client_turn::Turn2Client m;
  // Only the relay's own frame type is understood; anything else ends this connection.
  if (head.tag != kFrameTurnDown ||
      !m.ParseFromArray(frame + message_head::kSize, static_cast<int>(length - message_head::kSize)))
    return jt_p2p_proto_parse_fail;
  switch (m.body_case()) {
    case client_turn::Turn2Client::kPair: {
      P2P_LOG0(tag::v0, info, "{} recv pair", prefix());
      client_turn::Client2Turn syn;
      syn.mutable_syn();
      // The manager is told of the Pair even when the Syn could not be packed; r still carries
      // that error back to unpacker.
      const int r = send_message(syn);
      if (auto mgr = manager_.lock()) mgr->notify_pair(index_);
      return r;
    }
    case client_turn::Turn2Client::kSynAck:
      return handle_syn_ack(m.syn_ack().support_protocol());
    // A relay frame with another body is skipped without an error, so the handshake can go on.
    default:
      P2P_LOG0(tag::v0, info, "{} recv unknown_msg", prefix());
      return 0;
  }
}

int session_turn::handle_syn_ack(const google::protobuf::RepeatedPtrField<std::string>& offered) {
  std::vector<std::string> support;
  for (const auto& p : offered)
    if (!p.empty()) support.push_back(p);
  std::string chosen;
  // choose_protocol gets the full offer, while support, without the empty names, serves the log
  // and the map report. An error returns before any member is set, so syn_acked_ stays false.
  const int rc = choose_protocol(offered, app_protocol_, &chosen);
  if (support.empty())
    P2P_LOG0(tag::v0, info, "{} recv syn_ack, support:empty, find:empty, app:{}", prefix(), app_protocol_);
  else
    P2P_LOG0(tag::v0, info, "{} recv syn_ack, support:{}, find:{}, app:{}", prefix(), joined(support), chosen,
             app_protocol_);
  if (rc != 0) return rc;
  if (auto mgr = manager_.lock()) mgr->notify_syn_ack(index_);
  // These members are set before process_connect_status because the report to a device session
  // reads them through convert_map_info. The Ack comes after it, so a relay that was refused gets
  // none.
  find_protocol_ = chosen;
  support_protocols_ = std::move(support);
  syn_acked_ = true;
  if (process_connect_status(net_send_ready) != 0) return 0;  // refused: the base is stopping
  client_turn::Client2Turn ack;
  ack.mutable_ack()->set_protocol(find_protocol_);
  return send_message(ack);
}

int session_turn::handle_connect_status(connect_status s) {
  if (!outcome_.first(s)) return 0;
  const bool success = s == net_send_ready;
  if (auto mgr = manager_.lock()) {
    // The local mgr keeps the manager alive during the call, while resetting the member first
    // means it is asked only once.
    manager_.reset();
    const int r = mgr->connect_notify(success, self());
    if (r != 0) {
      // Turned down (another relay won, or the path stopped): this connection never speaks to
      // the owner, whose path is the winner's.
      p2p_session_.reset();
      local_session_.reset();
      return r;
    }
  }
  if (by_session_) {
    if (auto session = p2p_session_.lock()) {
      // A failure gets here only when the manager was gone before this session's first report:
      // it is reported as the relay's failure, never as a success.
      session->map_notify(success ? jt_p2p_success : jt_p2p_turn_error, CALL_BY_TURN, convert_map_info(),
                          manager_seq_);
      p2p_session_.reset();
      P2P_LOG0(tag::v0, info, "{} notify map_var to p2p_session", prefix());
    } else {
      P2P_LOG0(tag::v0, trace, "{} p2p_session.lock() empty", prefix());
    }
  } else if (auto local = local_session_.lock()) {
    // On success local_session_ is kept, since hand_on needs it for the bytes that follow; a
    // device session's pointer is dropped after its one report.
    if (success) {
      local->trigger_send_local_session_frame_data();
    } else {
      local->stop(CALL_BY_TURN_ERROR);
      local_session_.reset();
    }
  }
  return 0;
}

// Each name becomes a bit and the offered ones are ORed together: bits 1 and 4 give 5, and a name
// offered twice changes nothing.
map_info session_turn::convert_map_info() const {
  map_info m;
  for (const auto& p : support_protocols_) m.support_protocol |= p2p_session_v0::protocol_bit(p);
  m.find_protocol = p2p_session_v0::protocol_bit(find_protocol_);
  m.app_protocol = p2p_session_v0::protocol_bit(app_protocol_);
  return m;
}

}  // namespace wz_p2p
