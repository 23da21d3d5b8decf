/*
 * Turns the region's requests into frames for one IoT server and brings the answers back to
 * whoever asked. A request is packed, filed under its index in a map and sent; dispatch_msg later
 * parses the reply and looks up the requester. The maps hold weak pointers, so a requester that
 * has gone away costs just log lines. The connection's outcome takes another path: CONFIG means
 * ready, Hello means refused, and handle_connect_status passes this on to the owner.
 */
#include "v0/iot/session_iot.h"

#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <iot.pb.h>

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/proto/frame_writer.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "shared/version_tables.h"

namespace wz_p2p {

namespace {

std::atomic<uint32_t> g_session_iot_calls{0};

constexpr const char* kToIot = "iot";
constexpr const char* kToPunch = "punch";
constexpr const char* kToTurn = "turn";

// ParseFromArray takes an int, so a size above INT32_MAX is refused instead of turning negative in
// the cast.
template <class M>
bool parse(M& m, const uint8_t* body, size_t size) {
  return size <= static_cast<size_t>(INT32_MAX) && m.ParseFromArray(body, static_cast<int>(size));
}

// Answer delivery: the requester filed under index, or the two warnings and nothing.
template <class Map, class F>
void deliver(const std::string& pre, Map& map, uint32_t index, bool erase, F&& call) {
  auto it = map.find(index);
  if (it == map.end()) P2P_LOG0(tag::v0, warn, "{} <dispatch_msg> not found index{}", pre, index);
  auto requester = it == map.end() ? nullptr : it->second.lock();
  // The requester is locked first and the entry erased before the call, so a callback that removes
  // or refiles the same index meets no stale iterator here.
  if (erase && it != map.end()) map.erase(it);
  if (!requester) {
    P2P_LOG0(tag::v0, warn, "{} <dispatch_msg> index:{} convert to shared_ptr empty", pre, index);
    return;
  }
  call(*requester);
}

}  // namespace

session_iot::session_iot(io_service& service, const std::shared_ptr<iot_session_owner>& owner, std::string&& id)
    : tcp_client(service), region_(owner) {
  type_ = "iot     ";
  id_ = std::move(id);
  heart_beat_enabled_ = true;
  heart_beat_interval_ = 10;
  P2P_LOG0(tag::v0, info, "{} <session_iot> create", prefix());
}

session_iot::~session_iot() { P2P_LOG0(tag::v0, info, "{} <session_iot> destroy", prefix()); }

std::string session_iot::prefix() const { return log_prefix(this, id_, type_); }

void session_iot::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <session_iot> stop {}", prefix(), call_by_name(reason));
  tcp_client::stop();
}

// A null index leaves out the via entry, as for messages that file no requester; a null body
// leaves the length unset. An oversized body becomes an error before packer_msg runs. Failures are
// logged here, so callers just pass the code on or drop the frame.
int session_iot::pack(buffer& b, const char* to, uint32_t type, const google::protobuf::MessageLite* body,
                      const uint32_t* index, bool heart_beat) {
  iot::header h;
  if (index) h.add_via(request_index_entry(*index));
  h.set_to(to);
  h.set_type(type);
  int r = 0;
  if (body) {
    const size_t n = body->ByteSizeLong();
    if (n > kMaxIotBodyLength) r = jt_p2p_proto_serialize_fail;
    h.set_body_length(static_cast<uint32_t>(n));
  }
  if (r == 0) r = packer_msg(b, kFrameIot, h, body, heart_beat);
  if (r != 0) P2P_LOG0(tag::v0, err, "{} <packer_msg> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
  return r;
}

// Both messages go into one buffer, Hello first with the list id in sid_. If Hello cannot be
// packed, CONFIG is not added.
int session_iot::packer(buffer& b) {
  client_iot::Client2Iot::Hello hello;
  hello.set_sid(sid_);
  int r = pack(b, kToIot, client_iot::HELLO, &hello, nullptr, false);
  if (r == 0) r = pack(b, kToIot, client_iot::CONFIG, nullptr, nullptr, false);
  return r;
}

int session_iot::packer_heart_beat(buffer& b) { return pack(b, kToIot, client_iot::HEARTBEAT, nullptr, nullptr, true); }

// The lambda uses jt_p2p_app_stopped as a signal to end the reading. It is turned back into 0, so
// a stop ordered by the owner is not logged as a bad frame. Otherwise the consumed bytes are
// dropped even on an error, and the remainder stays in the buffer.
int session_iot::unpacker(buffer& b) {
  size_t consumed = 0;
  const int r = reader_.unpack(b.read_begin(), b.readable_bytes(), &consumed,
                               [this](const wz_iot_header& h, const uint8_t* body, size_t size) {
                                 const int rc = dispatch_msg(h, body, size);
                                 // A status change in the dispatch (Hello) may have stopped the
                                 // connection: read no further frames of it.
                                 return rc == 0 && (is_stopped() || closed()) ? jt_p2p_app_stopped : rc;
                               });
  // Stopped inside the dispatch: the base has dropped the received bytes already.
  if (r == jt_p2p_app_stopped && (is_stopped() || closed())) return 0;
  (void)b.update_read_index(consumed);
  if (r != 0) P2P_LOG0(tag::v0, err, "{} <unpacker> err:{}", prefix(), jt_p2p_agent_error_code_message(r));
  return r;
}

// Non-zero comes back just for a body that does not parse. An unknown address or type is logged
// and answered with 0, so it does not count as an error.
int session_iot::dispatch_msg(const wz_iot_header& h, const uint8_t* body, size_t size) {
  int rc = 0;
  if (h.to == kToIot) {
    switch (h.type) {
      case client_iot::HEARTBEAT:
        P2P_LOG0(tag::v0, info, "{} recv HEARTBEAT", prefix());
        return 0;
      case client_iot::DEV_ONLINE_LIST:
        handle_online_list(body, size, &rc);
        return rc;
      case client_iot::CONFIG: {
        client_iot::Iot2Client::Config c;
        if (!parse(c, body, size)) return jt_p2p_proto_parse_fail;
        P2P_LOG0(tag::v0, info, "{} recv CONFIG", prefix());
        // A time of 0 is replaced by 2, the value the field starts with. It is stored before the
        // status change because the region reads it once the session is ready.
        turn_after_punch_time_ = c.turn_after_punch_time() != 0 ? c.turn_after_punch_time() : 2;
        (void)process_connect_status(net_send_ready);
        return 0;
      }
      case client_iot::HELLO: {
        client_iot::Iot2Client::Hello hello;
        if (!parse(hello, body, size)) return jt_p2p_proto_parse_fail;
        // Stored before the status change, since handle_connect_status hands expect_sid_ to the
        // owner, who compares it with its own list id.
        expect_sid_ = hello.sid();
        P2P_LOG0(tag::v0, info, "{} recv Hello, expect:{}-current:{}", prefix(), expect_sid_, sid_);
        (void)process_connect_status(net_sid_err);
        return 0;
      }
      default:
        break;
    }
  } else if (h.to == kToTurn) {
    if (h.type == iot_turn::Iot2Client::TURN_INFO) {
      iot_turn::TurnInfo info;
      if (!parse(info, body, size)) return jt_p2p_proto_parse_fail;
      P2P_LOG0(tag::v0, info, "{} recv TURN_INFO:index:{}", prefix(), h.request_index);
      // The entry is erased with the first answer. The punch replies below pass false instead:
      // PUNCH_REP and CAND_REP share one entry, which stays until remove_session_stun.
      deliver(prefix(), session_turn_map_, h.request_index, true,
              [&](turn_requester& m) { m.handle_iot_response(std::move(info)); });
      return 0;
    }
  } else if (h.to == kToPunch) {
    if (h.type == iot_punch::Iot2Client::PUNCH_REP) {
      iot_punch::PunchRep rep;
      if (!parse(rep, body, size)) return jt_p2p_proto_parse_fail;
      P2P_LOG0(tag::v0, info, "{} recv PUNCH_REP:index:{}", prefix(), h.request_index);
      deliver(prefix(), session_stun_map_, h.request_index, false,
              [&](iot_stun_requester& m) { m.handle_iot_response(std::move(rep)); });
      return 0;
    }
    if (h.type == iot_punch::Iot2Client::CAND_REP) {
      iot_punch::CandRep rep;
      if (!parse(rep, body, size)) return jt_p2p_proto_parse_fail;
      P2P_LOG0(tag::v0, info, "{} recv CAND_REP:index:{}", prefix(), h.request_index);
      deliver(prefix(), session_stun_map_, h.request_index, false,
              [&](iot_stun_requester& m) { m.handle_iot_response(std::move(rep)); });
      return 0;
    }
  } else {
    P2P_LOG0(tag::v0, info, "{} recv unknown_msg:[to:{},type:{}]", prefix(), h.to, h.type);
    return 0;
  }
  P2P_LOG0(tag::v0, info, "{} recv unknown_type:[to:{},type:{}]", prefix(), h.to, h.type);
  return 0;
}

// The request index in the header is not used here. The states are stored first, then the waiting
// questions are matched by device id: if indexes 5 and 8 both ask about one id, a single list
// settles both. rc is written just on a parse failure, so the caller must start it at 0.
void session_iot::handle_online_list(const uint8_t* body, size_t size, int* rc) {
  client_iot::Iot2Client::DevOnlineList list;
  if (!parse(list, body, size)) {
    *rc = jt_p2p_proto_parse_fail;
    return;
  }
  auto& config = wz_p2p_v1::version_tables::instance();
  std::string all_ids;
  for (const auto& id : list.online()) {
    (void)online_map_.set(id, true);
    all_ids += id + ":1, ";
    config.set_learned_version_0(id);
  }
  for (const auto& id : list.offline()) {
    (void)online_map_.set(id, false);
    all_ids += id + ":0, ";
    if (id.compare(0, 2, wz_p2p_v1::version_tables::kLegacyPrefix) == 0) config.move_learned_to_alternation(id);
  }
  P2P_LOG0(tag::v0, info, "{} recv DEV_ONLINE_LIST, all_ids:{}", prefix(), all_ids);
  for (auto it = online_index_map_.begin(); it != online_index_map_.end();) {
    // Null means no state is held for the id; the question stays filed for a later list.
    const bool *state = online_map_.find(it->second);
    if (state == nullptr) {
      P2P_LOG0(tag::v0, info, "{} recv DEV_ONLINE_LIST:index:{} not find in online or offline", prefix(), it->first);
      ++it;
      continue;
    }
    const bool online = *state;
    deliver(prefix(), session_base_map_, it->first, true, [&](p2p_session_base& s) {
      s.connect_notify(online ? jt_p2p_success : jt_p2p_id_offline, CALL_BY_IOT, map_info{});
      P2P_LOG0(tag::v0, info, "{} notify conn_var to p2p_session, online:{}", prefix(), online);
    });
    it = online_index_map_.erase(it);
  }
}

// A state known from an earlier list is answered without asking the server. That answer is posted
// rather than given at once, so the caller is not called back from within its own request.
int session_iot::get_id_online(_info_base_&& info) {
  if (const bool *known = online_map_.find(info.id)) {
    const bool online = *known;
    auto self = std::static_pointer_cast<session_iot>(shared_from_this());
    post_call(service(), self, g_session_iot_calls, "get_id_online", __LINE__, [self, online, info = std::move(info)] {
      if (auto s = info.session.lock()) {
        s->connect_notify(online ? jt_p2p_success : jt_p2p_id_offline, CALL_BY_IOT, map_info{});
        P2P_LOG0(tag::v0, info, "{} notify conn_var to p2p_session, online:{} without_sendto_iot", self->prefix(),
                 online);
      } else {
        P2P_LOG0(tag::v0, warn, "{} <dispatch_msg> index:{} convert to shared_ptr empty without_sendto_iot",
                 self->prefix(), info.index);
      }
    });
    return 0;
  }
  client_iot::Client2Iot::DevOnlineList body;
  body.add_iotid(info.id);
  // Also subscribes to changes of this id, which keeps the state in online_map_ current for later
  // questions.
  body.add_notify_iotid(info.id);
  buffer b;
  if (int r = pack(b, kToIot, client_iot::DEV_ONLINE_LIST, &body, &info.index, false); r != 0) return r;
  // Both maps need the entry: this one gives the id to match against a list, the other the session
  // to notify. emplace keeps an existing entry, so an index must not be reused while it is
  // pending.
  online_index_map_.emplace(info.index, info.id);
  session_base_map_.emplace(info.index, std::move(info.session));
  send_in_loop(b);
  return 0;
}

int session_iot::get_turn_server_addr(_info_turn_&& info) {
  iot_turn::Client2Iot::TurnReq body;
  body.set_iotid(info.id);
  buffer b;
  if (int r = pack(b, kToTurn, iot_turn::Client2Iot::TURN_REQ, &body, &info.index, false); r != 0) return r;
  session_turn_map_.emplace(info.index, std::move(info.manager));
  send_in_loop(b);
  return 0;
}

int session_iot::get_stun_server_addr(_info_stun_&& info) {
  iot_punch::Client2Iot::PunchReq body;
  body.set_iotid(info.id);
  // mutable_cand sets the field even when no local address is known; it then goes out without an
  // endpoint.
  auto* cand = body.mutable_cand();
  if (!local_ip().empty()) {
    auto* e = cand->add_endpoint();
    e->set_ip(local_ip());
    e->set_port(info.port);
    e->set_extra(0);
  }
  body.set_client_id(net_log::instance().process_id());
  buffer b;
  if (int r = pack(b, kToPunch, iot_punch::Client2Iot::PUNCH_REQ, &body, &info.index, false); r != 0) return r;
  session_stun_map_.emplace(info.index, std::move(info.manager));
  send_in_loop(b);
  return 0;
}

// An index left in online_index_map_ alone would make a later list look for a requester that is no
// longer filed.
void session_iot::remove_session_base(uint32_t index) {
  session_base_map_.erase(index);
  online_index_map_.erase(index);
}

void session_iot::remove_session_turn(uint32_t index) { session_turn_map_.erase(index); }

void session_iot::remove_session_stun(uint32_t index) { session_stun_map_.erase(index); }

// Reports carry no request index and file nothing; one that fails to pack is logged by pack and
// dropped.
void session_iot::report_stun_log(iot_punch::PunchState&& state) {
  buffer b;
  if (pack(b, kToPunch, iot_punch::Client2Iot::PUNCH_STATE, &state, nullptr, false) == 0) send_in_loop(b);
}

void session_iot::report_turn_log(iot_turn::ReportLog&& log) {
  buffer b;
  if (pack(b, kToTurn, iot_turn::Client2Iot::TURN_LOG, &log, nullptr, false) == 0) send_in_loop(b);
}

// After a failure region_ is cleared, so nothing more reaches the owner. After net_send_ready it
// is kept, because a ready session can still fail later and the owner must then forget it.
int session_iot::handle_connect_status(connect_status s) {
  if (!outcome_.first(s)) return 0;
  auto owner = region_.lock();
  if (!owner) return 0;
  const int r = owner->connect_notify(expect_sid_, s == net_send_ready,
                                      std::static_pointer_cast<session_iot>(shared_from_this()));
  if (s != net_send_ready) region_.reset();
  return r;
}

}  // namespace wz_p2p
