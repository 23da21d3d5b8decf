#include "v1/stun/session_stun.h"

#include <sys/socket.h>

#include <cstring>

#include "v1/common/log.h"
#include "v1/common/protocol.h"
#include "v1/ptcp/ptcp_io.h"

namespace wz_p2p_v1 {

namespace {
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

uint32_t session_stun::elapsed() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_time_).count());
}

uint32_t session_stun::fd() const {
  auto &s = const_cast<session_stun *>(this)->socket();
  return s.is_open() ? static_cast<uint32_t>(s.native_handle()) : 0;
}

void session_stun::set_timeouts(uint32_t connect_ms, uint32_t heartbeat_ms, uint32_t recv_ms) {
  auto apply = [](uint32_t &field, uint32_t v) {
    if (v != 0 && v != field)
      field = v <= 1000 ? 1000 : v;
  };
  apply(connect_timeout_, connect_ms);
  apply(heartbeat_interval_, heartbeat_ms);
  apply(recv_timeout_, recv_ms);
}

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
  const int v = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
  (void)::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

void session_stun::send_datagram(std::vector<uint8_t> &&bytes, const udp::endpoint &to) {
  buffer b;
  if (b.append(bytes.data(), bytes.size()) != 0)
    return;
  b.endpoint = to;
  send_in_loop(std::move(b));
}

int session_stun::send_syn() {
  if (!is_running())
    return -1;
  const std::string uuid = cfg_ ? cfg_->uuid : std::string();
  const uint32_t me = fd();
  for (const candidate_record *r : cand_.syn_pass(elapsed())) {
    const auto a = stun_msg::parse_ipv4(r->ip);
    if (!a)
      continue;
    udp::endpoint to(boost::asio::ip::address_v4(ntohl(*a)), r->port);
    send_datagram(stun_msg::syn(me, {*a, r->port}, uuid), to);
  }
  return 0;
}

int session_stun::send_verify_code() {
  if (!is_running() || !cfg_ || cfg_->server_list.empty())
    return -1;
  const uint32_t first = cfg_->retransmit.empty() ? 50 : cfg_->retransmit.front();
  for (const auto &ep : cand_.verify_pass(elapsed())) {
    udp::endpoint to(boost::asio::ip::address_v4(ntohl(ep.addr)), ep.port);
    send_datagram(stun_msg::verify_code(first, cfg_->pair_timeout, cfg_->random), to);
  }
  return 0;
}

void session_stun::start_timer(timer_type type, uint32_t ms) {
  if (!is_running() || type == other_timer)
    return;
  auto &t = type == verify_timer ? verify_timer_ : syn_timer_;
  (type == verify_timer ? verify_timer_started_ : syn_timer_started_) = true;
  (type == verify_timer ? verify_pending_ : syn_pending_) = true;
  t.expires_after(std::chrono::milliseconds(ms));
  auto s = self();
  t.async_wait([s, type](const boost::system::error_code &ec) { s->handle_timer(type, ec); });
}

void session_stun::handle_timer(timer_type type, const boost::system::error_code &ec) {
  (type == verify_timer ? verify_pending_ : syn_pending_) = false;
  if (!is_running() || ec || is_p2p_success_)
    return;
  if (type == verify_timer) {
    if (cfg_ && cfg_->is_all_recv_ok)
      return;
    (void)send_verify_code();
    start_timer(verify_timer, retransmit_ ? retransmit_->next() : 500);
  } else {
    (void)send_syn();
    start_timer(syn_timer, kSynIntervalMs);
  }
}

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
  if (!syn_timer_started_ && !cand_.candidates().empty()) {
    const int r = send_syn();
    if (r != 0)
      return r;
    start_timer(syn_timer, kSynIntervalMs);
  }
  return 0;
}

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

int session_stun::send_batch_syn(const batch_domain_port &addr, uint32_t type, uint32_t number) {
  if (!is_running() || (status() != success && status() != send_ready))
    return -1;
  if (addr.port == 0 || addr.ip == 0)
    return 0;
  cand_.record_batch_syn(addr, type, number, elapsed());
  udp::endpoint to(boost::asio::ip::address_v4(ntohl(addr.ip)), addr.port);
  send_datagram(stun_msg::syn(fd(), {addr.ip, addr.port}, cfg_ ? cfg_->uuid : std::string()), to);
  return 0;
}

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
  while (n - off >= head) {
    uint32_t len = 0;
    std::memcpy(&len, p + off + 40, 4);
    if (len > n - off - head)
      break;  // a record cut short is not read
    udp::endpoint src;
    std::memcpy(src.data(), p + off + 12, std::min<size_t>(sizeof(sockaddr_in6), 28));
    const int r = unpacker_udp_msg(p + off + head, len, activity, src);
    if (r != 0)
      return r;
    off += head + len;
  }
  (void)b.update_read_index(b.readable_bytes());
  return 0;
}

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
    case stun_msg::check::truncated:
      return 0;
    case stun_msg::check::ok:
      break;
  }
  switch (h.type) {
    case stun_type::heartbeat:
      if (is_p2p_success_ && !from_peer)
        return 0;
      activity = true;
      if (clock::now() - last_heartbeat_log_ >= std::chrono::seconds(15)) {
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_heartbeat", identity_);
        last_heartbeat_log_ = clock::now();
      }
      return 0;
    case stun_type::null_msg: {
      if (is_p2p_success_ || !source.address().is_v4())
        return 0;
      const std::string ip = source.address().to_string();
      if (!cand_.in_candidates(ip, source.port())) {
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_null", identity_);
        (void)add_candidate(ip, source.port(), fd0() ? fd0_null_addr : fdx_null_addr);
      }
      return 0;
    }
    case stun_type::synack: {
      if (is_p2p_success_) {
        if (from_peer)
          activity = true;
        return 0;
      }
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
        if (len > stun_msg::kHeadSize)
          segs.emplace_back(p + stun_msg::kHeadSize, len - stun_msg::kHeadSize);
        ptcp_->notify_packet(segs);
      }
      return 0;
    case stun_type::ok: {
      if (is_p2p_success_)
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
      if (is_p2p_success_)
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
      send_datagram(stun_msg::candidate_ack(cfg_ ? cfg_->random : 0), source);
      // The comparison may have added a candidate to punch.
      return start_syn_passes();
    }
    default:
      P2P_LOG(tag::p2p, err, "[{}] <unpacker_udp_msg>, recv_unknown_type:{}", identity_, h.type);
      return 0;
  }
}

int session_stun::handle_synack(const uint8_t *p, size_t len, const udp::endpoint &source) {
  const auto s = stun_msg::read_synack(p, len);
  if (!s)
    return -1;
  uint16_t chosen = 0;
  if (handle_protocol(s->device_protocols, app_protocol_, chosen) != 0) {
    P2P_LOG(tag::p2p, err, "[{}] <handle_synack>, but_protocol_is_0", identity_);
    return -1;
  }
  dev_protocols_ = s->device_protocols;
  protocol_ = chosen;
  const std::string echoed_ip = stun_msg::ipv4_text(s->echoed.addr);
  const bool in_cand = cand_.in_candidates(echoed_ip, s->echoed.port);
  const bool known = in_cand || cand_.in_batch(echoed_ip, s->echoed.port);
  const bool v4 = source.address().is_v4();
  if (s->fd == fd() && known) {
    const char *why = fd0() ? (in_cand ? "fd0_candidate_recv_syn_ack" : "fd0_batch_port_recv_syn_ack")
                            : (in_cand ? "fdx_candidate_recv_syn_ack" : "fdx_batch_fd_recv_syn_ack");
    (void)select_this_stun(source, why, in_cand);
  } else if (!known && v4) {
    (void)add_candidate(source.address().to_string(), source.port(), fd0() ? fd0_synack_addr : fdx_synack_addr);
  }
  return 0;
}

int session_stun::select_this_stun(const udp::endpoint &peer, const char *msg, bool from_candidates) {
  const std::string ip = peer.address().to_string();
  const std::string host = stun_msg::host_text(ip, peer.port());
  peer_port_ = peer.port();
  if (from_candidates) {
    auto it = cand_.pairing_log().find(host);
    if (it != cand_.pairing_log().end())
      it->second.json["state"] = "pair ok";
  }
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
  std::weak_ptr<session_stun> weak = self();
  ptcp_ = std::make_shared<wz_ptcp::ptcp_io>(
      ctx(), mtu, [weak](uint32_t conv, wz_ptcp::ptcp_state st) {
        if (auto s = weak.lock())
          P2P_LOG(tag::p2p, debug, "[{}] ptcp conv:{} state:{}", s->identity(), conv, static_cast<int>(st));
      },
      nullptr, false, 0, false);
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
    const int r = start_private();
    if (r != 0)
      return r;
    is_p2p_success_ = true;
    send_datagram(stun_msg::heartbeat(), peer_);
    return 0;
  }
  if (s == close) {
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
  if (syn_pending_)
    syn_timer_.cancel();
  if (verify_pending_)
    verify_timer_.cancel();
  if (ptcp_) {
    ptcp_->stop(true);
    ptcp_.reset();
  }
  if (auto o = lock_owner<stun_session_owner>())
    (void)o->notify_stun_status({2, this, 0, 0, 0});
  owner_.reset();
  return 0;
}

int session_stun::packer_heart_beat(buffer &b) {
  if (!is_p2p_success_)
    return 0;
  const auto hb = stun_msg::heartbeat();
  return b.append(hb.data(), hb.size());
}

}  // namespace wz_p2p_v1
