/*
 * Punches a direct UDP path to a peer, then carries channels over it through a ptcp multiplexer.
 * Until a path is won, two timers resend syns to candidates and verify codes to the STUN servers,
 * while incoming datagrams can add candidates. A synack for an address this socket has punched
 * selects the peer and creates the multiplexer, whose state callbacks then drive each channel's
 * send queue, receive buffer and switch-over cache. Channels live in device_infos_ by connection
 * id, with ptcp_conn_ids_ leading back from the ptcp id; a status 2 report erases both entries.
 */
#include "v1/stun/session_stun.h"

#include <sys/socket.h>

#include <atomic>
#include <cassert>
#include <cstring>

#include "jt_p2p_error_code.h"
#include "shared/log.h"
#include "v1/common/protocol.h"
#include "v1/ptcp/ptcp_io.h"

namespace wz_p2p_v1 {

namespace {
// An owner that has expired, or that does not implement batch_listener, gives an empty pointer.
std::weak_ptr<batch_listener> listener_of(const std::weak_ptr<client_base> &owner) {
  return std::dynamic_pointer_cast<batch_listener>(owner.lock());
}
}  // namespace

session_stun::session_stun(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                           const std::string &app_protocol, clock::time_point start_time, bool fd0,
                           bool is_easy_stun)
    : client_net_udp(ctx, did, "session_stun", owner, 0, fd0),
      cand_(fd0, listener_of(owner)),
      syn_timer_(ctx.ctx),
      verify_timer_(ctx.ctx),
      read_poll_(ctx.ctx),
      last_heartbeat_log_(clock::now()),
      start_time_(start_time),
      app_protocol_(app_protocol),
      is_easy_stun_(is_easy_stun) {
  recv_low_mark_ = 1536;
  recv_growth_ = 1536;
}

session_stun::~session_stun() = default;

std::shared_ptr<session_stun> session_stun::self() {
  return std::static_pointer_cast<session_stun>(shared_from_this());
}

// Milliseconds since the start time given to the constructor, not since construction. The 32-bit
// result wraps after about 49.7 days.
uint32_t session_stun::elapsed() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_time_).count());
}

// The descriptor number also identifies this socket on the wire: it goes out in the syns, and
// handle_synack selects a path only when the same number comes back. A closed socket gives 0.
uint32_t session_stun::fd() const {
  auto &s = const_cast<session_stun *>(this)->socket();
  return s.is_open() ? static_cast<uint32_t>(s.native_handle()) : 0;
}

// Zero leaves a timeout unchanged and anything up to 1000 becomes 1000: 0 keeps the old value, 300
// is stored as 1000, 5000 as 5000.
void session_stun::set_timeouts(uint32_t connect_ms, uint32_t heartbeat_ms, uint32_t recv_ms) {
  auto apply = [](uint32_t &field, uint32_t v) {
    if (v != 0 && v != field)
      field = v <= 1000 ? 1000 : v;
  };
  apply(connect_timeout_, connect_ms);
  apply(heartbeat_interval_, heartbeat_ms);
  apply(recv_timeout_, recv_ms);
}

// A null config still replaces the old one, here and in cand_, but leaves the retransmit schedule
// and the timeouts as they were.
int session_stun::set_p2p_util(std::shared_ptr<p2p_stun_config> cfg) {
  cfg_ = std::move(cfg);
  cand_.set_config(cfg_);
  if (cfg_) {
    retransmit_ = std::make_unique<retransmit_schedule>(cfg_->retransmit);
    set_timeouts(cfg_->create_time, cfg_->heartbeat_time, cfg_->client_heartbeat_timeout);
  }
  return 0;
}

void session_stun::set_recv_buffer_size(uint32_t bytes) {
  if (bytes == 0 || !socket().is_open())
    return;
  // SO_RCVBUF takes an int, so larger values are clamped: 3000000000 becomes 2147483647. The
  // result is ignored, so a refused size does not fail the session.
  const int v = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
  (void)::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

// A failed append drops the datagram without a report, which to the callers looks the same as loss
// on the network.
void session_stun::send_datagram(std::vector<uint8_t> &&bytes, const udp::endpoint &to) {
  buffer b;
  if (b.append(bytes.data(), bytes.size()) != 0)
    return;
  b.endpoint = to;
  send_in_loop(std::move(b));
}

// Sends one syn to each candidate that cand_ picks for the current time. Entries whose text is not
// an IPv4 address are skipped, so 0 means the pass ran, not that something was sent.
int session_stun::send_syn() {
  if (!is_running())
    return -1;
  const std::string uuid = cfg_ ? cfg_->uuid : std::string();
  const uint32_t me = fd();
  for (const candidate_record *r : cand_.syn_pass(elapsed())) {
    const auto a = stun_msg::parse_ipv4(r->ip);
    if (!a)
      continue;
    // The parsed address is in network byte order while address_v4 takes host order; without ntohl
    // the bytes would be reversed on a little-endian machine.
    udp::endpoint to(boost::asio::ip::address_v4(ntohl(*a)), r->port);
    send_datagram(stun_msg::syn(me, {*a, r->port}, uuid), to);
  }
  return 0;
}

int session_stun::send_verify_code() {
  if (!is_running() || !cfg_ || cfg_->server_list.empty())
    return -1;
  // The message carries the first retransmit interval, with 50 standing in when the config lists
  // none.
  const uint32_t first = cfg_->retransmit.empty() ? 50 : cfg_->retransmit.front();
  for (const auto &ep : cand_.verify_pass(elapsed())) {
    udp::endpoint to(boost::asio::ip::address_v4(ntohl(ep.addr)), ep.port);
    send_datagram(stun_msg::verify_code(first, cfg_->pair_timeout, cfg_->random), to);
  }
  return 0;
}

// Each call arms a single wait; handle_timer arms the next one. The started flag stays set, so the
// first pass is begun only once, while the pending flag follows each wait and tells stop_private
// whether there is one to cancel.
void session_stun::start_timer(timer_type type, uint32_t ms) {
  if (!is_running() || type == other_timer)
    return;
  auto &t = type == verify_timer ? verify_timer_ : syn_timer_;
  (type == verify_timer ? verify_timer_started_ : syn_timer_started_) = true;
  (type == verify_timer ? verify_pending_ : syn_pending_) = true;
  t.expires_after(std::chrono::milliseconds(ms));
  // The handler owns a reference, so the session stays alive until the wait expires or is
  // cancelled.
  auto s = self();
  t.async_wait([s, type](const boost::system::error_code &ec) { s->handle_timer(type, ec); });
}

// Resends and re-arms until the path is won, the session stops or the wait is cancelled. Syns go
// out at a fixed interval; verify codes follow the retransmit schedule, or 500 ms when there is
// none.
void session_stun::handle_timer(timer_type type, const boost::system::error_code &ec) {
  (type == verify_timer ? verify_pending_ : syn_pending_) = false;
  if (!is_running() || ec || is_p2p_success_)
    return;
  if (type == verify_timer) {
    // Once all servers have answered, the verify timer is not armed again, and its started flag
    // keeps packer from beginning anew.
    if (cfg_ && cfg_->is_all_recv_ok)
      return;
    (void)send_verify_code();
    start_timer(verify_timer, retransmit_ ? retransmit_->next() : 500);
  } else {
    (void)send_syn();
    start_timer(syn_timer, kSynIntervalMs);
  }
}

// Begins the verify and syn passes for the fd0 session and writes nothing to the buffer. A failed
// first send returns before its timer starts, so the started flag stays false and a later call
// tries again.
int session_stun::packer(buffer &) {
  if (!fd0())
    return 0;
  if (!verify_timer_started_ && cfg_ && !cfg_->server_list.empty()) {
    const int r = send_verify_code();
    if (r != 0)
      return r;
    start_timer(verify_timer, retransmit_ ? retransmit_->next() : 500);
  }
  if (!syn_timer_started_ && !cand_.candidates().empty()) {
    if (send_syn() != 0)
      return -1;
    start_timer(syn_timer, kSynIntervalMs);
  }
  return 0;
}

int session_stun::add_candidate(const std::string &ip, uint16_t port, uint32_t type) {
  (void)cand_.set_candidate(ip, port, type);
  return start_syn_passes();
}

// Starts the syn passes on the first candidate learnt.
int session_stun::start_syn_passes() {
  // Candidates learnt later need no start of their own, because the running timer asks cand_ for a
  // fresh pass each time.
  if (!syn_timer_started_ && !cand_.candidates().empty()) {
    const int r = send_syn();
    if (r != 0)
      return r;
    start_timer(syn_timer, kSynIntervalMs);
  }
  return 0;
}

// The value returned is that of the first syn pass, or 0 when none was due. The outcome of reading
// the JSON shows only in whether cand_ now has candidates.
int session_stun::set_local_candidate(const Json::Value &value) {
  (void)cand_.set_local_candidate(value);
  int r = 0;
  if (!cand_.candidates().empty() && !syn_timer_started_) {
    r = send_syn();
    if (r == 0)
      start_timer(syn_timer, kSynIntervalMs);
  }
  P2P_LOG(tag::p2p, info, "[{}] <set_local_candidate>, ret:{}", identity_, r);
  return r;
}

// Punches a single address outside the timed passes. A zero address or port is skipped with 0, so
// one empty entry does not count as a failure.
int session_stun::send_batch_syn(const batch_domain_port &addr, uint32_t type, uint32_t number) {
  if (!is_running() || (status() != success && status() != send_ready))
    return -1;
  if (addr.port == 0 || addr.ip == 0)
    return 0;
  // Recorded before sending, so that from_punch and handle_synack can find the address through
  // in_batch when the answer arrives.
  cand_.record_batch_syn(addr, type, number, elapsed());
  udp::endpoint to(boost::asio::ip::address_v4(ntohl(addr.ip)), addr.port);
  send_datagram(stun_msg::syn(fd(), {addr.ip, addr.port}, cfg_ ? cfg_->uuid : std::string()), to);
  return 0;
}

// The buffer holds one datagram and is consumed whole on success; after an error it is left
// unread.
int session_stun::unpacker(buffer &b, bool &activity, const udp::endpoint &source) {
  const int r = unpacker_udp_msg(b.peek(), b.readable_bytes(), activity, source);
  if (r == 0)
    (void)b.update_read_index(b.readable_bytes());
  return r;
}

// Batch records: 8 bytes, u32 address size, the socket address (28 bytes), u32 n, n bytes.
int session_stun::unpacker_buffers(buffer &b, bool &activity) {
  const size_t head = record_head_size_;
  size_t off = 0;
  const uint8_t *p = b.peek();
  const size_t n = b.readable_bytes();
  // The subtraction cannot underflow, since off only moves past records already checked to fit.
  // With a 44-byte head, records of 100 and 20 bytes move off from 0 to 144 and then to 208.
  while (n - off >= head) {
    uint32_t len = 0;
    // By the layout above the address starts at 8 + 4 = 12 and the length at 12 + 28 = 40. It is
    // copied out because a record may start at an unaligned offset.
    std::memcpy(&len, p + off + 40, 4);
    if (len > n - off - head)
      break;  // a record cut short is not read
    udp::endpoint src;
    // Copying the raw socket address also sets the family, which is what later tells is_v4 how to
    // read src.
    std::memcpy(src.data(), p + off + 12, std::min<size_t>(sizeof(sockaddr_in6), 28));
    const int r = unpacker_udp_msg(p + off + head, len, activity, src);
    if (r != 0)
      return r;
    off += head + len;
  }
  (void)b.update_read_index(b.readable_bytes());
  return 0;
}

// Sorts one datagram by type; a non-zero result is passed up as a failure of the session's input.
// Of the types handled here only heartbeat, synack and data can set activity, so server reports
// and unknown messages do not count as a sign of life.
int session_stun::unpacker_udp_msg(const uint8_t *p, size_t len, bool &activity, const udp::endpoint &source) {
  if (!is_running())
    return -23;
  // Only the selected peer can end the path by a fault; anything else is a stray and dropped.
  const bool from_peer = is_p2p_success_ && source == peer_;
  stun_msg::head h;
  switch (stun_msg::inspect(p, len, h)) {
    case stun_msg::check::too_short:
      return from_peer ? -1 : 0;
    case stun_msg::check::too_big:
      return from_peer ? -39 : 0;
    // Dropped even when the peer sent it, unlike the two faults above.
    case stun_msg::check::truncated:
      return 0;
    case stun_msg::check::ok:
      break;
  }
  switch (h.type) {
    case stun_type::heartbeat:
      // Before a path is chosen there is no peer to compare with, so a heartbeat from any source
      // counts.
      if (is_p2p_success_ && !from_peer)
        return 0;
      activity = true;
      // Heartbeats keep coming for as long as the path lives, so they are logged at most once in
      // 15 seconds.
      if (clock::now() - last_heartbeat_log_ >= std::chrono::seconds(15)) {
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_heartbeat", identity_);
        last_heartbeat_log_ = clock::now();
      }
      return 0;
    case stun_type::null_msg: {
      if (is_p2p_success_ || !source.address().is_v4())
        return 0;
      const std::string ip = source.address().to_string();
      // A sender not yet listed becomes a candidate if it was batch punched or carries the uuid,
      // so syns go back to the address its packets really come from.
      if (!cand_.in_candidates(ip, source.port()) && from_punch(p, len, source)) {
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_null", identity_);
        (void)add_candidate(ip, source.port(), fd0() ? fd0_null_addr : fdx_null_addr);
      }
      return 0;
    }
    case stun_type::synack: {
      if (is_p2p_success_) {
        // With the path chosen, a repeated synack only shows that the peer is alive; it cannot
        // move the path elsewhere.
        if (from_peer)
          activity = true;
        return 0;
      }
      if (!from_punch(p, len, source))
        return 0;
      activity = true;
      const int r = handle_synack(p, len, source);
      if (r != 0)
        P2P_LOG(tag::p2p, err, "[{}] <dispatch_msg> handle_synack failed, ret:{}", identity_, r);
      else
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_synack", identity_);
      return 0;  // a stray synack never ends the punching
    }
    case stun_type::data:
      if (!is_p2p_success_ || !ptcp_ || !from_peer) {
        P2P_LOG(tag::p2p, err, "[{}] <unpacker> ptcp is null or !is_p2p_success_:{}", identity_, is_p2p_success_);
        return 0;
      }
      activity = true;
      {
        std::vector<std::pair<const uint8_t *, size_t>> segs;
        // A message that is only a head still reaches notify_packet, with no segments. The
        // pointers lead into the receive buffer, so they hold only while this call runs.
        if (len > stun_msg::kHeadSize)
          segs.emplace_back(p + stun_msg::kHeadSize, len - stun_msg::kHeadSize);
        ptcp_->notify_packet(segs);
      }
      return 0;
    case stun_type::ok: {
      // Only the STUN servers report: from anyone else it is a stray (never answered).
      if (is_p2p_success_ || !cand_.is_server(source.address().to_string(), source.port()))
        return 0;
      bool log = false;
      const int r = cand_.handle_ok(source.address().to_string(), source.port(), elapsed(), log);
      if (r != 0)
        P2P_LOG(tag::p2p, err, "[{}] <dispatch_msg> handle_ok failed, ret:{}", identity_, r);
      else if (log)
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_ok", identity_);
      return r;
    }
    case stun_type::candidate: {
      if (is_p2p_success_ || !cand_.is_server(source.address().to_string(), source.port()))
        return 0;
      const auto c = stun_msg::read_candidate(p, len);
      if (!c)
        return 0;
      bool log = false;
      const int r = cand_.handle_candidate(source.address().to_string(), source.port(), *c, elapsed(), log);
      if (r != 0) {
        P2P_LOG(tag::p2p, err, "[{}] <dispatch_msg> handle_candidate failed, ret:{}", identity_, r);
        return r;
      }
      if (log)
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_candidate", identity_);
      // The acknowledgement goes out only after the candidate was handled without error.
      send_datagram(stun_msg::candidate_ack(cfg_ ? cfg_->random : 0), source);
      // The comparison may have added a candidate to punch.
      return start_syn_passes();
    }
    default:
      P2P_LOG(tag::p2p, err, "[{}] <unpacker_udp_msg>, recv_unknown_type:{}", identity_, h.type);
      return 0;
  }
}

// A sender the punch never addressed must carry the punch's uuid: anyone else who sends to the
// socket would otherwise be punched, and could win the path.
bool session_stun::from_punch(const uint8_t *p, size_t len, const udp::endpoint &source) const {
  if (!source.address().is_v4())
    return false;
  const std::string ip = source.address().to_string();
  // The lookups come first, so the uuid is searched for only in messages from addresses this
  // session has not punched.
  return cand_.in_candidates(ip, source.port()) || cand_.in_batch(ip, source.port()) ||
         stun_msg::carries_uuid(p, len, cfg_ ? cfg_->uuid : std::string());
}

// Decides whether a synack wins the path, adds a candidate or changes nothing. It fails only when
// the message cannot be read or no protocol can be agreed.
int session_stun::handle_synack(const uint8_t *p, size_t len, const udp::endpoint &source) {
  const auto s = stun_msg::read_synack(p, len);
  if (!s)
    return -1;
  uint16_t chosen = 0;
  if (handle_protocol(s->device_protocols, app_protocol_, chosen) != 0) {
    P2P_LOG(tag::p2p, err, "[{}] <handle_synack>, but_protocol_is_0", identity_);
    return -1;
  }
  // Stored before the path is selected, because start_private passes both values to the owner
  // during that call.
  dev_protocols_ = s->device_protocols;
  protocol_ = chosen;
  // The synack echoes the address the syn was sent to, which may differ from where the answer
  // comes from. If a syn to port 4000 is answered from port 4100, 4000 is looked up here and 4100
  // becomes the peer's port.
  const std::string echoed_ip = stun_msg::ipv4_text(s->echoed.addr);
  const bool in_cand = cand_.in_candidates(echoed_ip, s->echoed.port);
  const bool known = in_cand || cand_.in_batch(echoed_ip, s->echoed.port);
  const bool v4 = source.address().is_v4();
  // Both the descriptor and the echoed address must match a punch of this socket. When the address
  // is unknown, the source becomes a candidate instead and can win by answering its own syn; a
  // known address with another descriptor is ignored.
  if (s->fd == fd() && known) {
    const char *why = fd0() ? (in_cand ? "fd0_candidate_recv_syn_ack" : "fd0_batch_port_recv_syn_ack")
                            : (in_cand ? "fdx_candidate_recv_syn_ack" : "fdx_batch_fd_recv_syn_ack");
    (void)select_this_stun(source, why, in_cand);
  } else if (!known && v4) {
    (void)add_candidate(source.address().to_string(), source.port(), fd0() ? fd0_synack_addr : fdx_synack_addr);
  }
  return 0;
}

// Fixes the peer, fills the summary, builds the multiplexer and then announces send_ready. The
// order matters: the status step tells the owner and sends to peer_, so everything it relies on is
// set first.
int session_stun::select_this_stun(const udp::endpoint &peer, const char *msg, bool from_candidates) {
  const std::string ip = peer.address().to_string();
  const std::string host = stun_msg::host_text(ip, peer.port());
  peer_port_ = peer.port();
  if (from_candidates) {
    auto it = cand_.pairing_log().find(host);
    if (it != cand_.pairing_log().end())
      it->second.json["state"] = "pair ok";
  }
  // The lookup uses the source address, while the match was made on the echoed one, so there may
  // be no record. The summary then says unknown, and win_type_ and win_number_ keep their values.
  const candidate_record *r = cand_.find(ip, peer.port(), from_candidates);
  const uint32_t now = elapsed();
  summary_["choose_candidate"] = host;
  summary_["ok_time"] = now;
  summary_["type"] = r ? candidate_type_name(r->type) : "unknown";
  summary_["number"] = r ? r->number : 0u;
  summary_["random_times"] = r ? r->syn_count : 0u;
  summary_["send_syn"] = r ? r->first_syn_time : 0u;
  summary_["recv_synack"] = now;
  summary_["send_keepalive"] = now;
  if (r) {
    win_type_ = r->type;
    win_number_ = r->number;
  }
  log_enabled_ = true;

  const uint16_t mtu = cfg_ ? static_cast<uint16_t>(cfg_->mtu_size & 0xFFFF) : 1400;
  // The multiplexer belongs to the session and holds both callbacks, so a strong pointer in them
  // would form a cycle and neither object would be freed.
  std::weak_ptr<session_stun> weak = self();
  ptcp_ = std::make_shared<wz_ptcp::ptcp_io>(
      ctx(), mtu, [weak](uint32_t conv, wz_ptcp::ptcp_state st) {
        if (auto s = weak.lock())
          s->on_ptcp_state(conv, st);
      },
      nullptr, false, 0, false);
  // Puts a data head before each segment and sends it to the peer. The completion gets false when
  // the session is gone or stopped or the segment is empty; true means handed over for sending,
  // not delivered.
  ptcp_->_send_cb = [weak](const hl::shared_buffer &d, wz_ptcp::send_complete_type done) {
    auto s = weak.lock();
    const bool ok = s && s->is_running() && !d.empty();
    if (ok) {
      std::vector<uint8_t> msg = stun_msg::data_head();
      msg.insert(msg.end(), d.data(), d.data() + d.size());
      s->send_datagram(std::move(msg), s->peer_);
    }
    if (done)
      done(ok);
  };

  // Needed before the status change below, because handle_net_status sends the first heartbeat to
  // peer_.
  peer_ = peer;
  remote_endpoint_ = peer;
  log_ip = stun_msg::mask_host(ip, peer.port());
  batch_receive_ = true;
  set_recv_buffer_size(cfg_ ? cfg_->recv_buf_per_stream : 0);
  const int ret = process_net_status(send_ready);
  P2P_LOG(tag::p2p, info, "[{}] ptcp:{}, <select_this_stun>, msg:{}, ret:{}", identity_,
          static_cast<const void *>(ptcp_.get()), msg, ret);
  return ret;
}

int session_stun::handle_net_status(uint32_t s) {
  if (s == send_ready) {
    // The path counts as won only after the owner has accepted it. Until then is_p2p_success_ is
    // false, so a start_channel made from inside this notification returns -1.
    const int r = start_private();
    if (r != 0)
      return r;
    is_p2p_success_ = true;
    send_datagram(stun_msg::heartbeat(), peer_);
    return 0;
  }
  if (s == close) {
    // Cleared before the teardown, so calls the owner makes while being notified can no longer
    // open a channel or send frames.
    is_p2p_success_ = false;
    return stop_private();
  }
  return 0;
}

int session_stun::start_private() {
  auto o = lock_owner<stun_session_owner>();
  if (!o)
    return -1;
  return o->notify_stun_status({1, this, win_type_, dev_protocols_, protocol_});
}

int session_stun::stop_private() {
  {
    // The channels end with the multiplexer's forced stop below; their owners hear it here.
    auto infos = std::move(device_infos_);
    // A moved-from map need not be empty, so it is cleared explicitly. Both maps are empty before
    // the owner is told, and a call back into the session finds no channel.
    device_infos_.clear();
    ptcp_conn_ids_.clear();
    if (auto o = lock_owner<stun_session_owner>())
      for (auto &[id, d] : infos) (void)o->notify_channel_status(id, d.ptcp_id, d.user, 2, "call <stop_private>");
  }
  if (read_poll_armed_)
    read_poll_.cancel();
  if (syn_pending_)
    syn_timer_.cancel();
  if (verify_pending_)
    verify_timer_.cancel();
  if (ptcp_) {
    ptcp_->stop(true);
    ptcp_.reset();
  }
  // The owner hears of the path's end after the end of its channels, and owner_ is dropped only
  // then, since lock_owner needs it.
  if (auto o = lock_owner<stun_session_owner>())
    (void)o->notify_stun_status({2, this, 0, 0, 0});
  owner_.reset();
  return 0;
}

// Before the path is won nothing is appended, and that is not an error.
int session_stun::packer_heart_beat(buffer &b) {
  if (!is_p2p_success_)
    return 0;
  const auto hb = stun_msg::heartbeat();
  return b.append(hb.data(), hb.size());
}

namespace {
// Shared by all sessions in the process, so two sessions do not hand out the same id until the
// counter wraps.
std::atomic<uint32_t> g_ptcp_seq{1};

// A channel state as the session's lines print it.
const char *state_text(wz_ptcp::ptcp_state s) {
  static const char *const names[] = {"INIT",    "CONNECTING", "OPENED",  "UNKNOWN", "WRITEABLE",
                                      "READABLE", "UNKNOWN",    "READWRITE", "CLOSING", "CLOSED"};
  // The state's number is the index, so 4 prints WRITEABLE and 9 prints CLOSED; the table has to
  // keep the numbering of ptcp_state.
  const auto i = static_cast<unsigned>(s);
  return i < 10 ? names[i] : "UNKNOWN";
}
}  // namespace

// The pointer leads into device_infos_ and dies with the entry, so it must not be used after a
// status 2 report or stop_channel.
session_stun::device_info *session_stun::by_ptcp(uint32_t ptcp_id) {
  auto c = ptcp_conn_ids_.find(ptcp_id);
  if (c == ptcp_conn_ids_.end())
    return nullptr;
  auto d = device_infos_.find(c->second);
  return d == device_infos_.end() ? nullptr : &d->second;
}

// Needs a won path and a non-zero connection id not already in use. Zero means only that the
// multiplexer took the new id; the owner learns that the channel is open later, through
// on_ptcp_state.
int session_stun::start_channel(const std::string &msg, const task_info &task, const char *uuid) {
  if (!is_running())
    return is_p2p_success_ ? -23 : -1;
  if (!is_p2p_success_ || !ptcp_ || task.conn_id == 0 || device_infos_.count(task.conn_id) != 0)
    return -1;
  uint32_t ptcp_id = g_ptcp_seq.fetch_add(1);
  // Zero is not used as an id: after 4294967295 the counter gives 0, and the second fetch takes 1.
  if (ptcp_id == 0)
    ptcp_id = g_ptcp_seq.fetch_add(1);
  device_info d;
  (void)d.util.init_util(task, identity_, uuid);
  d.conn_id = task.conn_id;
  d.ptcp_id = ptcp_id;
  d.user = task.net_raw;
  // A uuid marks a connection moving over from the relay. Its opening sends a change request, and
  // what arrives is cached until stop_cache_msg ends the switch.
  d.is_switching = uuid != nullptr && *uuid != '\0';
  device_infos_.emplace(task.conn_id, std::move(d));
  if (ptcp_->new_ptcp(ptcp_id) != static_cast<int64_t>(ptcp_id)) {
    P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} <ptcp_io::connect> failed, {}, msg:{}", identity_, task.conn_id,
            ptcp_id, task.msg, msg);
    device_infos_.erase(task.conn_id);
    return -1;
  }
  ptcp_conn_ids_[ptcp_id] = task.conn_id;
  P2P_LOG(tag::p2p, info, "[{}] conn_id:{}, ptcp_{} <ptcp_io::connect> success, {}, msg:{}", identity_, task.conn_id,
          ptcp_id, task.msg, msg);
  return 0;
}

// Tells the owner about a channel: 1 when opened, 2 when ended, 4 on a change ack. Status 2 also
// erases the entry, so callers must not touch d afterwards. With the session stopped or the owner
// gone, it returns before the erase.
int session_stun::channel_report(device_info &d, uint32_t status, const std::string &msg) {
  // Copied now because the erase below destroys d while these values are still needed for the
  // owner's notification.
  const uint32_t conn_id = d.conn_id, ptcp_id = d.ptcp_id;
  const uint64_t user = d.user;
  if (!is_running())
    return -23;
  auto o = lock_owner<stun_session_owner>();
  if (!o)
    return -1;
  if (status == 2) {
    // A message the channel is still taking lives in d: the channel must not outlive it.
    if (d.in_flight && ptcp_)
      (void)ptcp_->close_ptcp(ptcp_id, true);
    device_infos_.erase(conn_id);  // d is gone from here on
    ptcp_conn_ids_.erase(ptcp_id);
    // When the last channel ends, the receive timeout goes back from the working value to the idle
    // one.
    if (device_infos_.empty() && is_business_timer_ && cfg_) {
      is_business_timer_ = false;
      set_timeouts(cfg_->create_time, cfg_->heartbeat_time, cfg_->client_heartbeat_timeout);
      P2P_LOG(tag::p2p, info, "[{}] <change_timer> to_free:{} {} {}", identity_, cfg_->create_time,
              cfg_->heartbeat_time, cfg_->client_heartbeat_timeout);
    }
  }
  return o->notify_channel_status(conn_id, ptcp_id, user, status, msg);
}

void session_stun::on_ptcp_state(uint32_t conv, wz_ptcp::ptcp_state state) {
  device_info *d = by_ptcp(conv);
  if (d == nullptr) {
    const auto c = ptcp_conn_ids_.find(conv);
    P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} {}, status:{}, <notify_cb_type_fun> map_not_find", identity_,
            c == ptcp_conn_ids_.end() ? 0u : c->second, conv, "", state_text(state));
    return;
  }
  if (!ptcp_) {
    P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} {}, ptcp is null", identity_, d->conn_id, conv, "");
    return;
  }
  using st = wz_ptcp::ptcp_state;
  switch (state) {
    case st::OPENED: {
      // The owner may refuse the channel by returning non-zero, and the channel is then ended at
      // once.
      if (channel_report(*d, 1, "call because recv ptcp_state::OPENED") != 0) {
        (void)channel_report(*d, 2, "because notify ptcp_state::OPENED return failed");
        return;
      }
      // Queue order is wire order: the protocol message first, then either the change request of a
      // switching channel or the messages taken from util.
      d->send_queue.push_back(session_p2p_util::build_protocol(protocol_, false));
      d->queued += d->send_queue.back().readable_bytes();
      if (d->is_switching) {
        d->send_queue.push_back(d->util.build_stun_change_req());
        d->queued += d->send_queue.back().readable_bytes();
      } else {
        std::string head;
        for (auto &b : d->util.steal_first_cached_msg(head)) {
          d->queued += b.readable_bytes();
          d->send_queue.push_back(std::move(b));
        }
        if (!head.empty())
          d->head_text = head;
      }
      // A failed flush has already reported the channel closed, so d is gone and must not be used.
      if (flush(*d) != 0)
        return;
      if (!is_business_timer_ && cfg_) {
        is_business_timer_ = true;
        set_timeouts(cfg_->create_time, cfg_->heartbeat_time, cfg_->work_heartbeat_timeout);
        P2P_LOG(tag::p2p, info, "[{}] <change_timer> to_business:{} {} {}", identity_, cfg_->create_time,
                cfg_->heartbeat_time, cfg_->work_heartbeat_timeout);
      }
      // From here send_frame accepts frames, which therefore always queue behind the opening
      // messages.
      d->first_sent = true;
      return;
    }
    case st::WRITEABLE:
      // A send that took its message whole posts WRITEABLE too; arriving after a later send
      // that was taken only in part, it must not release that message, which the channel
      // still reads from until it leaves its writing state.
      if (d->in_flight && ptcp_->writing(d->ptcp_id))
        return;
      // The front message was kept only because the channel was still reading from it; now it can
      // be freed and its bytes taken off the count.
      if (d->in_flight && !d->send_queue.empty()) {
        d->queued -= d->send_queue.front().readable_bytes();
        d->send_queue.pop_front();
      }
      d->in_flight = false;
      (void)flush(*d);
      return;
    case st::READABLE:
      (void)read_channel(*d);
      return;
    case st::CLOSING:
    case st::CLOSED:
      // The multiplexer reports CLOSED only; CLOSING is a failure of this side.
      close_channel(*d, state, state == st::CLOSING);
      return;
    default:
      return;
  }
}

void session_stun::close_channel(device_info &d, wz_ptcp::ptcp_state state, bool by_self) {
  const bool closed = state == wz_ptcp::ptcp_state::CLOSED;
  const char *text = closed ? "call because recv ptcp_state::CLOSED" : "call because recv ptcp_state::CLOSING";
  const uint32_t conn_id = d.conn_id, ptcp_id = d.ptcp_id;
  const std::string head = d.head_text;
  P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} {}, status:{}, call_by_self:{}", identity_, conn_id, ptcp_id, head,
          closed ? "CLOSED" : "CLOSING", by_self);
  // During a switch the relay still delivers: the close is reported after the cached messages.
  if (d.is_switching && !by_self) {
    handle_recv_close_but_not_turn_end_ack(d, text);
    return;
  }
  (void)channel_report(d, 2, text);  // d may be gone from here on
  // A close that the multiplexer reported needs no call back to it; only a failure on this side
  // has to force the channel shut.
  if (!by_self || !ptcp_)
    return;
  if (ptcp_->close_ptcp(ptcp_id, true) == 0)
    P2P_LOG(tag::p2p, info, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> call_by_self success", identity_,
            conn_id, ptcp_id, head);
  else
    P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> call_by_self failed", identity_,
            conn_id, ptcp_id, head);
}

void session_stun::handle_recv_close_but_not_turn_end_ack(device_info &d, const std::string &msg) {
  // A non-empty text doubles as the mark of a waiting close. The first reason is kept, and
  // stop_cache_msg reports it.
  if (!d.cache_ptcp_close.empty()) {
    P2P_LOG(tag::p2p, info,
            "[{}] conn_id:{}, ptcp_{} {}, <handle_recv_close_but_not_turn_end_ack>, but_cache_ptcp_close_is_not_empty",
            identity_, d.conn_id, d.ptcp_id, msg);
    return;
  }
  P2P_LOG(tag::p2p, info, "[{}] conn_id:{}, ptcp_{} {}, <handle_recv_close_but_not_turn_end_ack>", identity_,
          d.conn_id, d.ptcp_id, msg);
  d.cache_ptcp_close = msg;
}

// Hands queued messages to the channel one at a time. The channel keeps a pointer to a message
// it could not take whole (result 0) and finishes it itself; WRITEABLE then says it is done.
int session_stun::flush(device_info &d) {
  // The window closes above kChannelSoftMark and reopens only below kChannelLowMark, which keeps
  // it from flapping. It is checked here too, because WRITEABLE may have lowered the count and the
  // loop can return early on a message taken in part.
  if (d.window_closed && d.queued < kChannelLowMark) {
    d.window_closed = false;
    d.util.set_path_window(true);
  }
  while (!d.send_queue.empty() && !d.in_flight) {
    buffer &b = d.send_queue.front();
    const int r = ptcp_->send(d.ptcp_id, b.peek(), static_cast<int32_t>(b.readable_bytes()));
    // The report erases d, so a caller that gets -1 must not use it again.
    if (r < 0) {
      (void)channel_report(d, 2, "<ptcp_send_app_data> failed");
      return -1;
    }
    if (r == 0) {
      // The message stays at the front and in the byte count, and nothing more is sent on this
      // channel until WRITEABLE releases it.
      d.in_flight = true;
      return 0;
    }
    d.queued -= b.readable_bytes();
    d.send_queue.pop_front();
  }
  if (d.window_closed && d.queued < kChannelLowMark) {
    d.window_closed = false;
    d.util.set_path_window(true);
  }
  return 0;
}

int session_stun::send_frame(buffer_queue &&frames, uint32_t conn_id) {
  auto it = device_infos_.find(conn_id);
  if (it == device_infos_.end() || !is_p2p_success_ || !it->second.first_sent || !ptcp_)
    return -1;
  device_info &d = it->second;
  size_t add = 0;
  for (const auto &b : frames) add += b.readable_bytes();
  // Tested before any frame is moved, so a batch is queued whole or not at all. The count includes
  // the message still in flight.
  if (d.queued + add > kChannelQueueCap) {
    // The application went on past the closed window: fail, never drop bytes silently.
    (void)channel_report(d, 2, "<send_frame> queue_is_full");
    return -1;
  }
  for (auto &b : frames) {
    d.queued += b.readable_bytes();
    d.send_queue.push_back(std::move(b));
  }
  if (d.queued > kChannelSoftMark && !d.window_closed) {
    d.window_closed = true;
    d.util.set_path_window(false);
  }
  // If the channel takes enough at once, this same call reopens the window just closed.
  return flush(d);
}

// One 2 ms timer serves every paused channel of the session, so arming it again while it waits
// does nothing.
void session_stun::arm_read_poll() {
  if (read_poll_armed_)
    return;
  read_poll_armed_ = true;
  read_poll_.expires_after(std::chrono::milliseconds(2));
  read_poll_.async_wait([s = self()](const boost::system::error_code &ec) {
    s->read_poll_armed_ = false;
    if (ec || !s->is_running() || !s->ptcp_)
      return;
    // The ids are gathered first, because read_channel can erase entries and would break an
    // iteration over the map.
    std::vector<uint32_t> paused;
    for (auto &[id, d] : s->device_infos_)
      if (d.read_paused)
        paused.push_back(id);
    for (uint32_t id : paused) {
      auto it = s->device_infos_.find(id);  // an earlier one may have ended this one
      if (it == s->device_infos_.end())
        continue;
      // Cleared before the read; if the application's window is still closed, read_channel sets it
      // again and arms a new wait.
      it->second.read_paused = false;
      (void)s->read_channel(it->second);
    }
  });
}

int session_stun::read_channel(device_info &d) {
  uint8_t buf[16384];
  const uint32_t conn_id = d.conn_id;
  // With the application's window closed, the bytes stay in the multiplexer and the poll tries
  // again later. A switching channel reads on regardless, since its messages go to the cache.
  if (!d.is_switching && !d.util.app_window_open()) {
    d.read_paused = true;
    arm_read_poll();
    return 0;
  }
  for (;;) {
    const int n = ptcp_->get_data(d.ptcp_id, buf, sizeof buf);
    if (n <= 0)
      break;
    d.rx.insert(d.rx.end(), buf, buf + n);
  }
  // The id is passed rather than d, since handling a message can end the channel; the entry is
  // looked up again before it is used.
  const int r = notify_ptcp_data(conn_id);
  if (r == 0)
    return 0;
  auto it = device_infos_.find(conn_id);
  if (it != device_infos_.end()) {
    P2P_LOG(tag::p2p, err, "[{}] conn_id:{}, ptcp_{} {}, <notify_data> failed:{}", identity_, conn_id,
            it->second.ptcp_id, it->second.head_text, r);
    close_channel(it->second, wz_ptcp::ptcp_state::CLOSING, true);
  }
  return r;
}

// Cuts the received bytes into messages and handles the whole ones in order. With one full message
// and half of the next in rx, the first is handled and removed, and the half waits for the next
// read.
int session_stun::notify_ptcp_data(uint32_t conn_id) {
  size_t off = 0;
  int r = 0;
  bool switching = false;
  for (;;) {
    auto it = device_infos_.find(conn_id);
    if (it == device_infos_.end())
      return 0;  // a report ended the channel, and its bytes with it
    device_info &d = it->second;
    switching = d.is_switching;
    if (d.rx.size() - off < net_info::kHeadSize)
      break;
    const net_info h = net_info::decode(d.rx.data() + off);
    // Refused at its head: one message waiting to be whole stays within the application's window.
    if (!d.util.payload_fits(h.length)) {
      r = -39;
      break;
    }
    const size_t n = size_t{h.length} + net_info::kHeadSize;
    if (d.rx.size() - off < n)
      break;
    const uint8_t *m = d.rx.data() + off;
    // During a switch everything but the change ack is cached. The flag is read again for each
    // message, so if the switch ends while one is handled, the next is delivered directly.
    r = d.is_switching && h.type != net_type::stun_change_ack ? cache_msg(m, n, d) : dispatch_msg(m, n, d);
    if (r != 0)
      break;
    off += n;
  }
  auto it = device_infos_.find(conn_id);
  // Handled bytes are removed once at the end, which avoids moving the tail after each message.
  if (it != device_infos_.end())
    it->second.rx.erase(it->second.rx.begin(), it->second.rx.begin() + static_cast<long>(off));
  if (r != 0)
    P2P_LOG(tag::p2p, err, "[{}] <unpacker> err, ret:{}, is_switching:{}", identity_, r, switching);
  return r;
}

int session_stun::dispatch_msg(const uint8_t *msg, size_t len, device_info &d) {
  assert(msg != nullptr && len >= net_info::kHeadSize && "msg_head");
  const net_info h = net_info::decode(msg);
  switch (h.type) {
    case net_type::stun_change_ack: {
      // A repeated ack is ignored without error, so the owner is told of the switch only once.
      if (d.recv_change_ack) {
        P2P_LOG(tag::p2p, warn, "[{}] <dispatch_msg> recv_change_ack_again, ptcp_{} {}", identity_, d.ptcp_id,
                d.head_text);
        return 0;
      }
      d.recv_change_ack = true;
      P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_change_ack, ptcp_{} {}", identity_, d.ptcp_id, d.head_text);
      // The owner may end the channel during this call, so d is not read afterwards. A refusal is
      // returned and makes read_channel close the channel.
      const int r = channel_report(d, 4, "recv_change_ack");
      if (r != 0)
        P2P_LOG(tag::p2p, warn, "[{}] <dispatch_msg> recv_change_ack, but_notify_ptcp_status_failed, ret:{}",
                identity_, r);
      return r;
    }
    case net_type::data:
      return d.util.input_frame(msg, len);
    default:
      P2P_LOG(tag::p2p, err, "[{}] <dispatch_msg>, recv_unknown_type:{}", identity_, h.type);
      return jt_p2p_unknown_type;
  }
}

// Bounded: a relay that never ends must not let the device fill memory here.
int session_stun::cache_msg(const uint8_t *msg, size_t len, device_info &d) {
  assert(msg != nullptr && "msg_head");
  // The error travels back through notify_ptcp_data, so reaching the cap closes the channel rather
  // than losing a message.
  if (d.cached + len > kChannelQueueCap)
    return jt_p2p_alloc_error;
  // The bytes are copied because msg points into rx, which is trimmed once the read has been
  // handled.
  buffer b;
  const int r = b.append(msg, len);
  if (r != 0)
    return r;
  d.cached += len;
  d.cache.push_back(std::move(b));
  return 0;
}

// Ends a switch: delivers the cached messages in the order they came, then reports a close that
// arrived in the meantime. If the channel is gone or has not sent its opening messages, only the
// log lines are written.
void session_stun::stop_cache_msg(uint32_t conn_id) {
  P2P_LOG(tag::p2p, info, "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> begin", identity_, conn_id);
  uint32_t frame = 0, other = 0, size = 0;
  bool had_err = false;
  auto it = device_infos_.find(conn_id);
  if (it != device_infos_.end() && is_p2p_success_ && it->second.first_sent) {
    device_info &d = it->second;
    // Cleared first, so a close that comes from now on is reported directly instead of being put
    // off again.
    d.is_switching = false;
    buffer_queue cache = std::move(d.cache);
    d.cache.clear();
    d.cached = 0;
    for (auto &b : cache) {
      // The first byte is the message type; the two counts serve only the closing log line.
      const uint8_t type = b.peek()[0];
      (type >= 7 && type <= 9 ? frame : other) += 1;
      size += static_cast<uint32_t>(b.readable_bytes());
      // A failed message is counted and ends the delivery; the channel stays open.
      if (dispatch_msg(b.peek(), b.readable_bytes(), d) != 0) {
        had_err = true;
        break;
      }
    }
    if (!d.cache_ptcp_close.empty()) {
      P2P_LOG(tag::p2p, info,
              "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> <handle_recv_close_but_not_turn_end_ack>",
              identity_, conn_id);
      // Moved out because channel_report erases d, which owns the text, and still passes it to the
      // owner afterwards.
      const std::string why = std::move(d.cache_ptcp_close);
      d.cache_ptcp_close.clear();
      (void)channel_report(d, 2, why);
    }
  }
  P2P_LOG(tag::p2p, info,
          "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> end, had_err:{}, frame:{}, other:{}, size:{}",
          identity_, conn_id, had_err, frame, other, size);
}

// Ends a channel at the caller's request, so the owner gets no status report from here. An unknown
// id is ignored.
void session_stun::stop_channel(const std::string &msg, uint32_t conn_id) {
  auto it = device_infos_.find(conn_id);
  if (it == device_infos_.end())
    return;
  const uint32_t ptcp_id = it->second.ptcp_id;
  const bool in_flight = it->second.in_flight;
  P2P_LOG(tag::p2p, info, "[{}] conn_id:{}, ptcp_{} <stop_channel>, msg:{}", identity_, conn_id, ptcp_id, msg);
  // Closed before its queue goes: a graceful close only when the channel holds none of it.
  if (ptcp_)
    (void)ptcp_->close_ptcp(ptcp_id, in_flight);
  device_infos_.erase(it);
  ptcp_conn_ids_.erase(ptcp_id);
}

}  // namespace wz_p2p_v1
