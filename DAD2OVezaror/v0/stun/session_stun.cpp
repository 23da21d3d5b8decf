/*
 * Opens a direct UDP path to a device by punching and then passes pseudo-TCP segments arriving on
 * it to ptcp_. set_response() queues the hosts, resolving them one after another fills the
 * candidate tables, and then two timers repeat Syns to the device candidates and requests to the
 * STUN servers. STUN replies and the device's own datagrams add remote candidates; the first
 * accepted SynAck fixes remote_endpoint_ and, if a protocol is agreed, reports the path ready. No
 * lock is taken, so the methods count on running on the I/O thread. closing_ ends the resolving
 * and both timers.
 */
#include "v0/stun/session_stun.h"

#include <json/writer.h>

#include <cstring>

#include "jt_p2p_agent.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/proto/frame_writer.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/p2p_session_v0.h"
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

namespace {

// One id counter for the two repeat timers of every session.
std::atomic<uint32_t> g_repeat_calls{0};

// Bounds for the packet_size of the PunchRep; 0 or a value outside them gives 1400.
constexpr uint32_t kMinMtu = 128;
constexpr uint32_t kMaxMtu = 65507;  // the largest UDP payload over IPv4
// As unpacker_buffers() reads it: the address length at offset 8, 28 address bytes from 12, the
// payload length at 40, and the payload from 44.
constexpr size_t kRecordSize = 44;  // the receive record head of the UDP base

bool same_endpoint(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  return a.address() == b.address() && a.port() == b.port();
}

std::string hex_this(const void* p) { return fmt::format("{}", p); }

}  // namespace

// The manager's number is copied, so map_notify() can carry it later without reaching for the
// manager.
session_stun::session_stun(std::string id, io_service& service, const std::shared_ptr<client_manager_stun>& manager,
                           std::shared_ptr<iot_stun_service> iot_manager, std::weak_ptr<p2p_session_base> p2p_session,
                           std::string app_protocol)
    : udp_client(service),
      syn_timer_(service.context()),
      stun_timer_(service.context()),
      manager_(manager),
      manager_seq_(manager ? manager->seq_ : 0),
      iot_manager_(std::move(iot_manager)),
      p2p_session_(std::move(p2p_session)),
      app_protocol_(std::move(app_protocol)),
      resolver_(service.context()),
      start_time_(std::chrono::steady_clock::now()) {
  id_ = std::move(id);
  type_ = "stun_cli";
  heart_beat_enabled_ = true;
  // Holds until the PunchRep's own interval replaces it when sending starts.
  heart_beat_interval_ = 15;
  P2P_LOG0(tag::v0, info, "{} <session_stun> create", prefix());
}

session_stun::~session_stun() { P2P_LOG0(tag::v0, info, "{} <session_stun> destroy", prefix()); }

// Counts from start_time_ and is the clock of every candidate's start and end time. The 32 bits
// wrap after about 49.7 days.
uint32_t session_stun::elapsed_ms() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_).count());
}

void session_stun::append_step(const std::string& state) {
  Json::Value e(Json::objectValue);
  e["start_time"] = elapsed_ms();
  e["state"] = state;
  e["this"] = hex_this(this);
  log_.append(e);
}

// ---- punching data ---------------------------------------------------------------------------

void session_stun::set_response(iot_punch::PunchRep&& rep) {
  // Swap takes the message over without copying it; the caller is left with the old, unused
  // content.
  punch_rep_.Swap(&rep);
  report_log_ = punch_rep_.report_log();
  uuid_ = punch_rep_.uuid();
  // The clock restarts here, so times in the punch record count from the PunchRep and not from
  // construction.
  start_time_ = std::chrono::steady_clock::now();
  for (const auto& e : punch_rep_.cand().endpoint()) lan_queue_.emplace(e.ip(), e.port());
  for (const auto& h : punch_rep_.stun().host()) stun_queue_.emplace(h.ip(), h.port());
  P2P_LOG0(tag::v0, info, "{} <set_response>", prefix());
  append_step("recv <PunchRep>");
}

void session_stun::add_response(iot_punch::CandRep&& rep) {
  for (const auto& e : rep.cand().endpoint()) lan_queue_.emplace(e.ip(), e.port());
  // Before sending starts, new hosts just wait in the queue: the running chain takes them, or
  // start_send_msg_to_stun_and_lan_device() does if the chain is already at the STUN hosts.
  // Afterwards no chain may be running, so one is started here.
  if (send_started_) start_resolve_lan();
  P2P_LOG0(tag::v0, info, "{} <add_response>", prefix());
  append_step("recv <CandRep>");
}

// Leaves the buffer as it is. The call only starts the resolving, and the datagrams go out later
// through the send queue.
int session_stun::packer(buffer&) { return start_resolve_lan_and_stun(); }

// Hosts of either kind are enough to go on; only when both queues are empty is it an error.
int session_stun::start_resolve_lan_and_stun() {
  if (!lan_queue_.empty()) {
    start_resolve_lan();
    return 0;
  }
  if (!stun_queue_.empty()) {
    start_resolve_stun();
    return 0;
  }
  P2P_LOG0(tag::v0, err, "{} stun_server_info empty", prefix());
  return jt_p2p_stun_server_or_host_empty;
}

// Takes one host per call, and handle_resolve() calls back for the next. With two LAN hosts and
// one STUN host the order is LAN, LAN, STUN, then sending. Once send_started_ is set, an empty
// queue simply ends the chain.
void session_stun::start_resolve_lan() {
  if (closing_) return;
  if (!lan_queue_.empty()) return resolve_next(lan_queue_, true);
  if (!send_started_) start_resolve_stun();
}

void session_stun::start_resolve_stun() {
  if (closing_) return;
  if (!stun_queue_.empty()) return resolve_next(stun_queue_, false);
  if (!send_started_) start_send_msg_to_stun_and_lan_device();
}

void session_stun::resolve_next(host_queue& q, bool lan) {
  // The pair is copied out, because pop() destroys the element at the front.
  auto [host, port] = q.front();
  q.pop();
  // Counted so that a stop can cancel what is outstanding.
  ++resolving_;
  // Keeps the session alive until the resolver calls back, which it also does after a cancel.
  auto self = std::static_pointer_cast<session_stun>(shared_from_this());
  resolver_.async_resolve(host, std::to_string(port), udp::resolver::flags(),
                          [self, lan](const boost::system::error_code& ec, udp::resolver::results_type results) {
                            self->handle_resolve(ec, results, lan);
                          });
}

void session_stun::handle_resolve(const boost::system::error_code& ec, const udp::resolver::results_type& results,
                                  bool lan) {
  if (resolving_ > 0) --resolving_;
  auto& table = lan ? lan_candidates_ : stun_candidates_;
  // A failed lookup adds no candidate but still moves the chain on below; otherwise one bad host
  // name would stall the punch.
  if (!ec) {
    for (const auto& r : results) {
      const udp::endpoint ep = r.endpoint();
      if (!ep.address().is_v4()) continue;
      bool known = false;
      // Two host names can lead to one address, which should get one datagram per round and not
      // two.
      for (const auto& [k, c] : table) known = known || same_endpoint(c.endpoint, ep);
      if (known) continue;
      _candidate_info_ c;
      c.endpoint = ep;
      c.state = lan ? wait_syn_ack : wait_candidate_or_ack;
      c.start_time = elapsed_ms();
      // The same counter numbers the entries made in add_new_syn(), so a key is used in one table
      // only.
      table.emplace(++candidate_seq_, c);
    }
  }
  if (lan)
    start_resolve_lan();
  else
    start_resolve_stun();
}

void session_stun::start_send_msg_to_stun_and_lan_device() {
  // Must be set before the next call. With an empty queue, start_resolve_lan() would otherwise go
  // on to start_resolve_stun() and from there back into this method without end. As it is, the
  // call only picks up LAN hosts that came in late.
  send_started_ = true;
  start_resolve_lan();
  for (uint32_t v : punch_rep_.stun().resend_interval()) retransmit_intervals_.push_back(v);
  retransmit_index_ = 0;
  // An interval of 0 in the PunchRep counts as not given and becomes 15.
  heart_beat_time_ = punch_rep_.heartbeat_interval() != 0 ? static_cast<int32_t>(punch_rep_.heartbeat_interval()) : 15;
  // With fast_syn the session keeps the interval it already has; without it, Syns repeat every 500
  // ms.
  syn_interval_ = punch_rep_.fast_syn() != 0 ? syn_interval_ : 500;
  // 1200 is kept, while 0, 100 and 70000 all end up as 1400.
  mtu_ = punch_rep_.packet_size() != 0 ? punch_rep_.packet_size() : 1400;
  // A size no datagram can have, or too small to carry a segment head, keeps the default.
  if (mtu_ < kMinMtu || mtu_ > kMaxMtu) {
    P2P_LOG0(tag::v0, warn, "{} packet_size {} out of range, using 1400", prefix(), mtu_);
    mtu_ = 1400;
  }
  stun_token_ = punch_rep_.stun_data();
  heart_beat_interval_ = heart_beat_time_;
  P2P_LOG0(tag::v0, info, "{} <start_send_msg_to_stun_and_lan_device>", prefix());
  append_step("start packer all");
  // Comes after mtu_ is settled and before the first Syn: the answer to a Syn can open the path,
  // and feed_ptcp() refuses segments while ptcp_ is null.
  start_ptcp_in_loop();
  (void)packer_all_syn();
  (void)packer_all_stun();
}

// Arms a single wait. The handler calls the packer, which arms the timer again, so the repetition
// ends when the packer returns early. pending tells stop_ptcp_in_loop() whether there is a wait to
// cancel, and the packer clears it on entry. The captured pointer keeps the session alive during
// the wait.
void session_stun::arm_repeat(boost::asio::steady_timer& timer, bool& pending, int ms, bool syn) {
  pending = true;
  timer.expires_after(std::chrono::milliseconds(ms));
  auto self = std::static_pointer_cast<session_stun>(shared_from_this());
  timer.async_wait([self, syn](const boost::system::error_code&) {
    const char* name = syn ? "session_stun::packer_all_syn" : "session_stun::packer_all_stun";
    const uint32_t id = ++g_repeat_calls;
    timeout_log::instance().add(id, name, __LINE__, self.get());
    // Run whatever the wait's result: a cancelled wait finds closing_ set.
    if (syn)
      (void)self->packer_all_syn();
    else
      (void)self->packer_all_stun();
    timeout_log::instance().remove(id, name, __LINE__);
  });
}

int session_stun::packer_all_syn() {
  syn_timer_pending_ = false;
  if (closing_ || stopped()) return -1;
  // The path stands; returning without arming the timer is what ends the Syns.
  if (had_recv_syn_ack_) return 0;
  std::queue<buffer> q;
  for (const auto* table : {&lan_candidates_, &remote_candidates_}) {
    for (const auto& [k, c] : *table) {
      if (c.endpoint.port() == 0) continue;
      buffer b;
      if (packer_syn(b, c.endpoint) == 0) q.push(std::move(b));
    }
  }
  if (!q.empty()) send_in_loop_queue(std::move(q));
  // Armed even when this round had nothing to send, since a STUN reply, a CandRep or the device
  // itself can still add candidates.
  arm_repeat(syn_timer_, syn_timer_pending_, syn_interval_, true);
  return 0;
}

int session_stun::packer_all_stun() {
  stun_timer_pending_ = false;
  if (closing_ || stopped()) return -1;
  // One reply from any of the servers ends the requests to all of them.
  if (had_recv_stun_) return 0;
  std::queue<buffer> q;
  for (const auto& [k, c] : stun_candidates_) {
    if (c.endpoint.port() == 0) continue;
    buffer b;
    if (packer_stun(b, c.endpoint) == 0) q.push(std::move(b));
  }
  // Not armed again here, unlike the Syn round: the STUN table is filled before sending starts and
  // gains no entries afterwards.
  if (q.empty()) return 0;
  send_in_loop_queue(std::move(q));
  // The intervals are used in order and the last one repeats: 100, 200, 400 gives waits of 100,
  // 200, 400, 400 ms and so on. Without a list the wait is 500 ms.
  uint32_t next = 500;
  if (retransmit_index_ < retransmit_intervals_.size())
    next = retransmit_intervals_[retransmit_index_++];
  else if (!retransmit_intervals_.empty())
    next = retransmit_intervals_.back();
  arm_repeat(stun_timer_, stun_timer_pending_, static_cast<int>(next), false);
  return 0;
}

// ---- builders ------------------------------------------------------------------------------

int session_stun::packer_msg(unsigned type, const google::protobuf::MessageLite& first,
                             const google::protobuf::MessageLite& second, buffer& b, bool heart_beat) {
  // The wz_p2p:: qualifier is needed, because inside the class the bare name finds this method and
  // hides the free function.
  const int r = wz_p2p::packer_msg(b, static_cast<uint8_t>(type), first, &second, heart_beat);
  if (r != 0) P2P_LOG0(tag::v0, err, "{} <packer_msg> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
  return r;
}

// Pads with zeros up to mtu_: with 60 bytes written and an mtu_ of 1400, 1340 are added. The early
// return also keeps the unsigned subtraction from wrapping. If no room can be had, the datagram
// goes out unpadded.
void session_stun::fill_up(buffer& b) {
  if (b.readable_bytes() >= mtu_) return;
  const uint64_t n = mtu_ - b.readable_bytes();
  if (b.ensure_writable(n) != 0) return;
  std::memset(b.write_begin(), 0, n);
  (void)b.update_write_index(n);
}

int session_stun::packer_syn(buffer& b, const udp::endpoint& to) {
  b.destination_ = to;
  client_device::Client2Device body;
  body.mutable_syn()->set_ip(to.address().to_string());
  client_device::Header h;
  h.set_uuid(uuid_);
  // Measured once the body is complete, since a field set later would make it too short. It also
  // marks where the body ends and the zeros of fill_up() begin.
  h.set_body_length(static_cast<uint32_t>(body.ByteSizeLong()));
  const int r = packer_msg(kFrameDeviceUp, h, body, b, false);
  if (r == 0) fill_up(b);
  return r;
}

int session_stun::packer_stun(buffer& b, const udp::endpoint& to) {
  b.destination_ = to;
  client_stun::Client2Stun body;
  body.mutable_candidate()->set_uuid(uuid_);
  // The token from the PunchRep goes back to the server unchanged.
  body.mutable_candidate()->set_stun_data(stun_token_);
  client_stun::Header h;
  h.set_body_length(static_cast<uint32_t>(body.ByteSizeLong()));
  return packer_msg(kFrameStunUp, h, body, b, false);
}

int session_stun::packer_stun_ack(buffer& b, const udp::endpoint& to) {
  b.destination_ = to;
  client_stun::Stun2Client body;
  body.mutable_ack()->set_uuid(uuid_);
  body.mutable_ack()->set_ok(true);
  client_stun::Header h;
  h.set_body_length(static_cast<uint32_t>(body.ByteSizeLong()));
  return packer_msg(kFrameStunUp, h, body, b, false);
}

// The first SynAck is answered with a bare ack and a repeated one with an ack padded to mtu_.
// Unlike the Syn and STUN builders, this one sets no destination_.
int session_stun::packer_device_ack(buffer& b, bool fill) {
  client_device::Client2Device body;
  // Touching the field is enough: it makes the empty message present in the body.
  body.mutable_ack();
  client_device::Header h;
  h.set_uuid(uuid_);
  h.set_body_length(static_cast<uint32_t>(body.ByteSizeLong()));
  const int r = packer_msg(kFrameDeviceUp, h, body, b, false);
  if (r == 0 && fill) fill_up(b);
  return r;
}

int session_stun::packer_heart_beat(buffer& b) {
  // Without a peer there is nothing to keep alive. The buffer stays empty and the result is still
  // 0, not an error.
  if (!had_recv_syn_ack_) return 0;
  client_device::Client2Device body;
  body.mutable_heartbeat();
  client_device::Header h;
  h.set_uuid(uuid_);
  h.set_body_length(static_cast<uint32_t>(body.ByteSizeLong()));
  return packer_msg(kFrameDeviceUp, h, body, b, true);
}

// ---- receiving -----------------------------------------------------------------------------

int session_stun::unpacker(buffer& b, udp::endpoint& sender) {
  datagram_view d;
  int r = b.has_storage() ? check_messageh_head(b.read_begin(), b.readable_bytes(), &d) : jt_p2p_udp_recv_error;
  if (r == 0) r = dispatch_msg(d, sender);
  // The view d refers to bytes inside b, so the buffer is reset only after the dispatch.
  b.reset();
  if (r == 0) return 0;
  P2P_LOG0(tag::v0, err, "{} <unpacker> err:{}", prefix(), jt_p2p_agent_error_code_message(r));
  // Only the device's own refusal ends the punch; anything else drops just this datagram.
  return r == jt_p2p_protocol_empty || r == jt_p2p_protocol_not_find ? r : 0;
}

// Takes a batch of datagrams, each behind its record head. Control messages are collected and
// dispatched in order, then all segments go to the multiplexer in one call. Senders of segments
// are checked during the scan, so against the peer known before this batch's control messages are
// handled.
int session_stun::unpacker_buffers(buffer& b) {
  struct item {
    datagram_view d;
    udp::endpoint from;
  };
  std::vector<item> control;
  std::vector<ptcp_mux::segment> data;
  int result = 0;
  while (b.readable_bytes() >= kRecordSize) {
    const uint8_t* p = b.read_begin();
    // Copied with memcpy, since the fields may lie unaligned in the buffer.
    uint32_t alen = 0, n = 0;
    std::memcpy(&alen, p + 8, 4);
    std::memcpy(&n, p + 40, 4);
    // The loop condition guarantees kRecordSize bytes, so the subtraction cannot wrap, and a huge
    // n cannot overflow a sum. A mismatch ends the scan: the records before it are still handled
    // and the rest is dropped.
    if (alen != 28 || b.readable_bytes() - kRecordSize < n) break;  // not a record of the base
    udp::endpoint from;
    std::memcpy(from.data(), p + 12, std::min<size_t>(alen, sizeof(sockaddr_in6)));
    item it{{}, from};
    const int rc = check_messageh_head(p + kRecordSize, n, &it.d);
    (void)b.update_read_index(kRecordSize + n);
    // The read index is already past this record, so continue goes on to the next one.
    if (rc != 0) {
      P2P_LOG0(tag::v0, err, "{} <unpacker> err:{}", prefix(), jt_p2p_agent_error_code_message(rc));
      continue;  // this datagram only
    }
    if (it.d.tag == kFramePtcpDown) {
      if (same_endpoint(from, remote_endpoint_)) data.emplace_back(it.d.rest, it.d.rest_len);
      continue;
    }
    control.push_back(it);
  }
  for (const auto& c : control) {
    const int rc = dispatch_msg(c.d, c.from);
    if (rc == 0) continue;
    P2P_LOG0(tag::v0, err, "{} <unpacker> err:{}", prefix(), jt_p2p_agent_error_code_message(rc));
    // A refusal skips the remaining control messages, but the segments already collected are still
    // fed below.
    if (rc == jt_p2p_protocol_empty || rc == jt_p2p_protocol_not_find) {
      result = rc;
      break;
    }
  }
  // Has to come before the reset, because the segments point into b.
  if (!data.empty()) (void)feed_ptcp(data);
  b.reset();
  return result;
}

int session_stun::dispatch_msg(const datagram_view& d, const udp::endpoint& sender) {
  switch (d.tag) {
    case kFrameStunDown:
      return dispatch_stun(d, sender);
    case kFrameDeviceDown:
      return dispatch_device(d, sender);
    case kFramePtcpDown:
      // Data is taken only from the peer once the path stands.
      if (!had_recv_syn_ack_ || !ptcp_ || !same_endpoint(sender, remote_endpoint_)) {
        P2P_LOG0(tag::v0, err, "{} <unpacker> ptcp_ is null or !had_recv_syn_ack_:{}", prefix(), had_recv_syn_ack_);
        return jt_p2p_fail;
      }
      return feed_ptcp({{d.rest, d.rest_len}});
    default:
      P2P_LOG0(tag::v0, info, "{} recv unknown_tag:{}", prefix(), d.tag);
      return 0;
  }
}

int session_stun::feed_ptcp(const std::vector<ptcp_mux::segment>& segments) {
  // Checked here as well as in dispatch_msg(), because unpacker_buffers() hands its segments over
  // directly.
  if (!ptcp_ || !had_recv_syn_ack_) {
    P2P_LOG0(tag::v0, err, "{} <unpacker> ptcp_ is null or !had_recv_syn_ack_:{}", prefix(), had_recv_syn_ack_);
    return jt_p2p_fail;
  }
  size_t total = 0;
  for (const auto& s : segments) total += s.second;
  P2P_LOG0(tag::v0, debug, "{} send <udp::recvfrom> data to ptcp, size:{}", prefix(), total);
  ptcp_->notify_packet(segments);
  return 0;
}

int session_stun::dispatch_stun(const datagram_view& d, const udp::endpoint& sender) {
  stun_reply reply;
  const int r = read_stun_reply(d, &reply);
  if (r != 0) {
    if (r == jt_p2p_frame_head_size_incorrect)
      P2P_LOG0(tag::v0, err, "{} client_stun header size error", prefix());
    else
      P2P_LOG0(tag::v0, err, "{} client_stun no header", prefix());
    return r;
  }
  const auto& body = reply.body;
  if (body.has_candidate() || body.has_ack()) {
    const std::string& u = body.has_candidate() ? body.candidate().uuid() : body.ack().uuid();
    // A reply for another punch is ignored without counting as an error.
    if (u != uuid_) return 0;
  } else {
    P2P_LOG0(tag::v0, info, "{} recv STUN-unknown_msg:{}", prefix(), static_cast<int>(body.body_case()));
    return 0;
  }
  // Replies are taken only from the STUN servers this punch asked.
  auto server = stun_candidates_.end();
  for (auto it = stun_candidates_.begin(); it != stun_candidates_.end(); ++it)
    if (same_endpoint(it->second.endpoint, sender)) {
      server = it;
      break;
    }
  if (server == stun_candidates_.end()) {
    P2P_LOG0(tag::v0, warn, "{} recv STUN-MSG from {}:{}, not a STUN server of this punch", prefix(),
             sender.address().to_string(), sender.port());
    return 0;
  }
  if (had_recv_syn_ack_) P2P_LOG0(tag::v0, info, "{} recv STUN-MSG again", prefix());
  {
    // Acknowledged before the path state is looked at, so a server that repeats its reply gets an
    // ack even when the path already stands.
    buffer ack;
    if (packer_stun_ack(ack, sender) == 0) send_in_loop(ack);
  }
  if (had_recv_syn_ack_) return 0;
  const uint32_t elapsed = elapsed_ms();
  if (body.has_ack()) {
    P2P_LOG0(tag::v0, info, "{} recv STUN-kAck", prefix());
    // Makes the next packer_all_stun() return without arming its timer.
    had_recv_stun_ = true;
    server->second.state = recv_ack;
    server->second.end_time = elapsed;
    return 0;
  }
  P2P_LOG0(tag::v0, info, "{} recv STUN-kCandidate", prefix());
  had_recv_stun_ = true;
  server->second.state = recv_candidate;
  server->second.end_time = elapsed;
  std::queue<buffer> q;
  for (const auto& e : body.candidate().endpoint()) {
    std::string ip;
    uint16_t port = 0;
    if (!decode_stun_endpoint(e, &ip, &port)) {
      P2P_LOG0(tag::v0, err, "{} recv STUN-kCandidate, but_candidate_is_empty", prefix());
      continue;
    }
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address_v4(ip, ec);
    if (ec) continue;
    const udp::endpoint ep(addr, port);
    // A new or moved address gets its Syn at once instead of waiting for the next round of
    // packer_all_syn().
    if (add_new_syn(reply.route_id, ep, elapsed)) {
      buffer b;
      if (packer_syn(b, ep) == 0) q.push(std::move(b));
    }
  }
  if (!q.empty()) send_in_loop_queue(std::move(q));
  return 0;
}

// Covers only addresses where the device may be; the STUN servers do not count as known senders.
bool session_stun::in_tables(const udp::endpoint& ep) const {
  for (const auto* t : {&lan_candidates_, &remote_candidates_})
    for (const auto& [k, c] : *t)
      if (same_endpoint(c.endpoint, ep)) return true;
  return false;
}

int session_stun::dispatch_device(const datagram_view& d, const udp::endpoint& sender) {
  device_reply reply;
  const int r = read_device_reply(d, &reply);
  if (r != 0) {
    if (r == jt_p2p_frame_head_size_incorrect)
      P2P_LOG0(tag::v0, err, "{} client_device header size error", prefix());
    else
      P2P_LOG0(tag::v0, err, "{} client_device no header", prefix());
    return r;
  }
  if (reply.uuid != uuid_) {
    P2P_LOG0(tag::v0, warn, "{} <dispatch_msg> DEV-uuid not equal", prefix());
    return 0;
  }
  const auto& body = reply.body;
  // With the path standing, a repeated SynAck from the chosen peer is acknowledged again, since
  // the earlier ack may have been lost. From another sender it is only logged, so the first to
  // answer keeps the path. A kNull no longer adds a candidate.
  if ((body.has_null() || body.has_syn_ack()) && had_recv_syn_ack_) {
    int rc = 0;
    bool sent = false;
    if (body.has_syn_ack() && same_endpoint(sender, remote_endpoint_)) {
      buffer ack;
      rc = packer_device_ack(ack, true);
      if (rc == 0) {
        send_in_loop(ack);
        sent = true;
      }
    }
    P2P_LOG0(tag::v0, info, "{} recv DEV-type:{} again, send_ack_again:{}", prefix(),
             body.has_syn_ack() ? "kSynAck" : "kNull", sent);
    return rc;
  }
  if (body.has_heartbeat()) {
    P2P_LOG0(tag::v0, info, "{} recv DEV-kHeartbeat", prefix());
    return 0;
  }
  if (body.has_syn_ack()) return handle_first_syn_ack(body.syn_ack(), sender, reply.uuid);
  if (body.has_null()) {
    const uint32_t elapsed = elapsed_ms();
    // The address the datagram came from is itself a candidate; if it is new or has moved, it gets
    // a Syn at once.
    const bool add = add_new_syn(reply.route_id, sender, elapsed);
    int rc = 0;
    bool sent = false;
    if (add) {
      buffer b;
      rc = packer_syn(b, sender);
      if (rc == 0) {
        send_in_loop(b);
        sent = true;
      }
    }
    P2P_LOG0(tag::v0, info, "{} recv DEV-kNull, add:{}, send_success:{}", prefix(), add, sent);
    return rc;
  }
  P2P_LOG0(tag::v0, info, "{} recv DEV-unknown_msg:{}", prefix(), static_cast<int>(body.body_case()));
  return 0;
}

int session_stun::handle_first_syn_ack(const client_device::Device2Client::SynAck& syn_ack,
                                       const udp::endpoint& sender, const std::string& reply_uuid) {
  // A sender this punch never addressed must prove it belongs to the punch by its uuid.
  if (!in_tables(sender) && (reply_uuid.empty() || reply_uuid != uuid_)) {
    P2P_LOG0(tag::v0, warn, "{} recv DEV-kSynAck from an unknown sender without the punch uuid, ignore", prefix());
    return 0;
  }
  const uint32_t elapsed = elapsed_ms();
  bool marked = false;
  // Marks at most one entry, for the punch record. A sender in neither table marks none and is
  // still accepted.
  for (auto* t : {&lan_candidates_, &remote_candidates_}) {
    if (marked) break;
    for (auto& [k, c] : *t)
      if (same_endpoint(c.endpoint, sender)) {
        c.state = recv_syn_ack;
        c.end_time = elapsed;
        marked = true;
        break;
      }
  }
  remote_endpoint_ = sender;
  // From here on further SynAcks count as repeats, packer_all_syn() stops, heartbeats are built,
  // and report_log() states success.
  had_recv_syn_ack_ = true;
  batch_receive_ = true;
  std::vector<std::string> offered;
  for (const auto& p : syn_ack.support_protocol())
    if (!p.empty()) offered.push_back(p);
  std::string chosen;
  // The choice is made on the list as received; offered, without its empty names, serves the log
  // and convert_map_info().
  int result = choose_protocol(syn_ack.support_protocol(), app_protocol_, &chosen);
  if (offered.empty()) {
    P2P_LOG0(tag::v0, info, "{} recv DEV-kSynAck, support:empty, find:empty, app:{}", prefix(), app_protocol_);
  } else {
    std::string joined;
    for (const auto& p : offered) joined += (joined.empty() ? "" : ", ") + p;
    P2P_LOG0(tag::v0, info, "{} recv DEV-kSynAck, support:{}, find:{}, app:{}", prefix(), joined, chosen,
             app_protocol_);
  }
  if (result == 0) {
    find_protocol_ = chosen;
    support_protocols_ = offered;
    buffer ack;
    result = packer_device_ack(ack, false);
    if (result == 0) send_in_loop(ack);
    // Reported only after the ack was built and handed to the sender. If no protocol was agreed,
    // the result goes back to the caller instead.
    if (result == 0) process_connect_status(net_send_ready);
  }
  // One punch record is sent per session: here when a SynAck arrives, or in stop() if none did.
  if (!log_reported_) {
    log_reported_ = true;
    Json::Value e(Json::objectValue);
    e["start_time"] = elapsed;
    e["state"] = fmt::format("recv <DEV-kSynAck>, result:{}", jt_p2p_agent_error_code_message(result));
    e["this"] = hex_this(this);
    log_.append(e);
    report_log(log_);
  }
  return result;
}

// Returns true when ep should get a Syn: it is a new candidate, or it replaces the address of the
// entry found under key. The LAN table is searched before the remote one. An address that is
// already known gives false, and so does a full remote table.
bool session_stun::add_new_syn(uint32_t key, const udp::endpoint& ep, uint32_t elapsed) {
  _candidate_info_* e = nullptr;
  const int32_t k = static_cast<int32_t>(key);
  if (auto it = lan_candidates_.find(k); it != lan_candidates_.end()) {
    e = &it->second;
  } else {
    for (const auto& [kk, c] : lan_candidates_)
      if (same_endpoint(c.endpoint, ep)) return false;
    if (auto it2 = remote_candidates_.find(k); it2 != remote_candidates_.end()) {
      e = &it2->second;
    } else {
      for (const auto& [kk, c] : remote_candidates_)
        if (same_endpoint(c.endpoint, ep)) return false;
      // Every entry gets a padded Syn each round, so the limit bounds the traffic that incoming
      // replies can cause as well as the table.
      if (remote_candidates_.size() >= kMaxRemoteCandidates) {
        P2P_LOG0(tag::v0, warn, "{} remote candidates full ({}), {}:{} not taken", prefix(), kMaxRemoteCandidates,
                 ep.address().to_string(), ep.port());
        return false;
      }
      _candidate_info_ c;
      c.endpoint = ep;
      c.state = wait_syn_ack;
      c.start_time = elapsed;
      remote_candidates_.emplace(++candidate_seq_, c);
      return true;
    }
  }
  if (same_endpoint(e->endpoint, ep)) return false;
  // Only the address changes; the entry keeps its state and start time.
  e->endpoint = ep;  // the candidate moved
  return true;
}

// ---- reports and stop ------------------------------------------------------------------------

map_info session_stun::convert_map_info() const {
  map_info m;
  // Each name becomes a bit, so several offered protocols fit in one value. The list stays empty
  // until a SynAck has led to an agreed protocol.
  for (const auto& p : support_protocols_) m.support_protocol |= p2p_session_v0::protocol_bit(p);
  m.find_protocol = p2p_session_v0::protocol_bit(find_protocol_);
  m.app_protocol = p2p_session_v0::protocol_bit(app_protocol_);
  return m;
}

int session_stun::handle_connect_status(connect_status s) {
  if (!outcome_.first(s)) return 0;
  // Whatever is not net_send_ready reaches the device session as a failure of this path.
  const int code = s == net_send_ready ? 0 : jt_p2p_fail;
  if (p2p_session_.expired()) return 0;
  auto session = p2p_session_.lock();
  if (!session) {
    P2P_LOG0(tag::v0, trace, "{} p2p_session.lock() empty", prefix());
    return 0;
  }
  session->map_notify(static_cast<jt_p2p_error_code>(code), CALL_BY_STUN, convert_map_info(), manager_seq_);
  P2P_LOG0(tag::v0, info, "{} notify map_var to p2p_session", prefix());
  // After a failure the pointer is let go, so a later status finds it expired and notifies nobody.
  if (code != 0) p2p_session_.reset();
  return 0;
}

void session_stun::serialize_log(Json::Value& array) const {
  const std::pair<const candidate_table*, const char*> tables[] = {
      {&lan_candidates_, "lan_ip"}, {&remote_candidates_, "remote_ip"}, {&stun_candidates_, "stun_ip"}};
  for (const auto& [t, name] : tables) {
    for (const auto& [k, c] : *t) {
      Json::Value e(Json::objectValue);
      // A time still at 0 is left out, so a candidate that never answered shows no end_time.
      if (c.start_time != 0) e["start_time"] = c.start_time;
      if (c.end_time != 0) e["end_time"] = c.end_time;
      e[name] = c.endpoint.address().to_string();
      e["state"] = candidate_state_name(c.state);
      array.append(e);
    }
  }
}

void session_stun::report_log(Json::Value& array) {
  // Appends to the caller's own array, so the steps come first in the record and the candidates
  // after them.
  serialize_log(array);
  Json::StreamWriterBuilder builder;
  iot_punch::PunchState st;
  st.set_uuid(uuid_);
  st.set_success(had_recv_syn_ack_);
  st.set_log(Json::writeString(builder, array));
  st.set_product_type("sdk_type");
  st.set_iotid(id_);
  // Sent only if the PunchRep asked for it and there is an IoT manager; otherwise the record is
  // dropped.
  if (report_log_ && iot_manager_) iot_manager_->report_stun_log(std::move(st), id_);
}

void session_stun::stop_ptcp_in_loop() {
  // Set before the cancels, because cancelled waits and lookups still run their handlers, and this
  // flag makes those return without sending or resolving further.
  closing_ = true;
  if (resolving_ > 0) resolver_.cancel();
  boost::system::error_code ignored;
  if (syn_timer_pending_) syn_timer_.cancel();
  if (stun_timer_pending_) stun_timer_.cancel();
  if (ptcp_) {
    ptcp_->stop(true);
    ptcp_.reset();
  }
}

void session_stun::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <session_stun> stop {}", prefix(), call_by_name(reason));
  // Timers, lookups and the multiplexer are ended before the UDP base underneath them.
  stop_ptcp_in_loop();
  udp_client::stop();
  if (log_reported_) return;
  log_reported_ = true;
  // A fresh record with a single entry spanning from 0 to the stop; report_log() adds the
  // candidates to it.
  Json::Value record(Json::arrayValue);
  Json::Value e(Json::objectValue);
  e["start_time"] = 0;
  e["end_time"] = elapsed_ms();
  e["state"] = std::string("call <stop>:") + call_by_name(reason);
  e["this"] = hex_this(this);
  record.append(e);
  report_log(record);
}

}  // namespace wz_p2p
