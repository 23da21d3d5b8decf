/*
 * Runs one punching attempt on the I/O loop: it borrows a token, binds the primary socket, asks
 * the router for settings, starts the session and waits for a pair. The outcome goes through
 * notify, which gives back the token and the spare ports before it reports. Sessions are held in
 * fd0_, fdx_ and win_stun_; a win moves one of them to win_stun_ and empties the other two. From
 * then on the winner carries the application's channels, and the calls for them are posted to the
 * loop.
 */
#include "v1/stun/session_stun_mng_impl.h"

#include <sys/socket.h>

#include <random>

#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

session_stun_mng_impl::session_stun_mng_impl(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                                             uint32_t unique_id, std::string protocol, uint32_t ordinal, bool easy,
                                             std::shared_ptr<router_calls> router)
    : router_path(std::move(router), ctx, did, std::move(owner), unique_id, std::move(protocol), ordinal, easy),
      ordinal_(ordinal),
      easy_(easy),
      batch_timer_(ctx.ctx) {}

// Covers what return_token_once did not: sockets closed after it, as in stop_p2p, put their ports
// into port_set_ again, and an attempt stopped before it could report still holds its token.
session_stun_mng_impl::~session_stun_mng_impl() {
  for (uint16_t p : port_set_) global_config::instance().add_spare_port(p);
  if (token_held_ && !token_returned_)
    router_->return_token(unique_id_, easy_);
}

void session_stun_mng_impl::start_in_loop() {
  token_callback_info req;
  // The request holds a weak pointer, so waiting for a token does not keep the manager alive; a
  // grant that finds it destroyed is answered with -1.
  std::weak_ptr<session_stun_mng_impl> weak = self();
  req.owner = weak;
  req.id = unique_id_;
  req.cb = [weak](token_callback_info &) {
    auto m = weak.lock();
    return m ? m->token_arrived() : -1;
  };
  const int r = router_->borrow_token(std::move(req), easy_);
  P2P_LOG(tag::net, info, "[{}] token, borrow, ret:{}", identity_, r);
  if (r != 0)
    stop("borrow_token_err", {}, r, true);
}

// On the router manager's thread.
int session_stun_mng_impl::token_arrived() {
  std::set<uint16_t> ports;
  // Empties the shared pool of spare ports, so that the batch sockets can bind them again.
  for (uint16_t p = 0; global_config::instance().take_spare_port(p);) ports.insert(p);
  P2P_LOG(tag::net, info, "[{}] token, callback, port_num:{}, is_easy_stun:{}", identity_, ports.size(), easy_);
  auto s = self();
  // A manager that no longer runs declines the token (the router manager takes it back at once)
  // but keeps the ports until its destruction hands them on.
  const bool take = is_running();
  ctx().post([s, ports = std::move(ports), take] {
    s->port_set_.insert(ports.begin(), ports.end());
    if (!take)
      return;
    s->token_held_ = true;
    // A stop can fall between the check on the router manager's thread and this one. The grant was
    // already accepted with 0 by then, so the token has to be given back from here.
    if (!s->is_running()) {
      s->return_token_once();
      return;
    }
    s->start_time_ = clock::now();
    s->start_iot("start_in_loop");
  });
  return take ? 0 : -23;
}

void session_stun_mng_impl::start_iot(const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <start_iot>, msg:{}, plmn:{}", identity_, msg, global_config::instance().operator_plmn());
  const std::string local = global_config::instance().local_address();
  // A repeated call keeps the socket and its port. Binding to port 0 lets the system choose a free
  // one, and a result of 0 means that the bind failed.
  if (fd0_port_ == 0 || !fd0_) {
    fd0_ = std::make_shared<session_stun>(ctx(), did_, shared_from_this(), protocol_, start_time_, true, easy_);
    fd0_->local_endpoint_ = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    fd0_port_ = fd0_->udp_bind_first(0);
  }
  if (fd0_port_ == 0) {
    P2P_LOG(tag::net, info, "[{}] <start_iot>, udp_bind_first_failed", identity_);
    (void)notify("<start_iot>, udp_bind_first_failed", 2, 0, 0, 0);
    return;
  }
  Json::Value body;
  // The candidate names the port the primary socket is really bound to, so the bind has to come
  // before the request.
  body["candidate"][0]["ip"] = local;
  body["candidate"][0]["port"] = fd0_port_;
  const std::string plmn = global_config::instance().operator_plmn();
  if (!plmn.empty())
    body["operatorCode"] = plmn;
  body["is_easy_punch"] = easy_;
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/punch";
  c.body = Json::writeString(Json::StreamWriterBuilder(), body);
  c.did = did_;
  send_request(std::move(c), msg);
}

void session_stun_mng_impl::fail_request(const std::string &msg) { (void)notify(msg, 2, 0, 0, 0); }

// The first key that matches decides, so a reply with server_list is not searched for a candidate.
// A branch that cannot go on fills err, and the single notify at the end turns it into a failure;
// with err empty the attempt continues.
void session_stun_mng_impl::handle_reply(const std::string &head, const std::string &body, uint32_t seq) {
  uint32_t after = 0;
  std::optional<Json::Value> b;
  std::string err = check_reply(head, body, seq, b);
  if (!err.empty()) {
    // the head, sequence or body failed; reported below
  } else if (json::has(*b, "server_list")) {
    if (cfg_->init_iot_config(identity_, *b)) {
      log_event("recv_iot_list");
      start_p2p("<iot_sess_callback>, sucess");
    } else {
      err = "<iot_sess_callback>, <init_stun_info> failed";
    }
  } else if (json::has(*b, "candidate")) {
    if (fd0_) {
      log_event("recv_lan_list");
      (void)fd0_->set_local_candidate(*b);
    } else if (win_stun_) {
      P2P_LOG(tag::net, warn, "[{}] <iot_sess_callback>, recv_candidate_again", identity_);
    } else {
      err = "<iot_sess_callback>, recv_candidate_but_stun_is_null";
    }
  } else if (json::has(*b, "after_try")) {
    if (fd0_) {
      // This ends the attempt like an error, but the value travels on as black_time of the report,
      // where the other failures of this method leave 0.
      after = json::get_uint(*b, "after_try");
      err = fmt::format("<iot_sess_callback>, recv_after_try:{}", after);
    } else if (win_stun_) {
      P2P_LOG(tag::net, warn, "[{}] <iot_sess_callback>, recv_after_try_again", identity_);
    } else {
      err = "<iot_sess_callback>, recv_after_try_but_stun_is_null";
    }
  } else {
    err = "<iot_sess_callback>, no_server_list_or_candidate_in_callback_info";
  }
  if (!err.empty())
    (void)notify(err, 2, after, 0, 0);
}

void session_stun_mng_impl::start_p2p(const char *msg) {
  if (!begin_p2p(msg))
    return;
  if (cfg_->server_list.empty() || !fd0_) {
    P2P_LOG(tag::net, err, "[{}] <start_p2p>, but_server_list_is_empty", identity_);
    (void)notify("<start_p2p>, but_server_list_is_empty", 2, 0, 0, 0);
    return;
  }
  (void)fd0_->set_p2p_util(cfg_);
  fd0_->start("start_pair", 0);
  wait_for_pair(std::chrono::milliseconds(cfg_->create_time));
}

// Closes the socket at once, ahead of the posted stop of its session, and keeps the port in
// port_set_ to be handed on with the others.
void session_stun_mng_impl::close_fdx_socket(session_stun *s) {
  const uint16_t p = s->force_close_socket();
  if (p != 0)
    port_set_.insert(p);
}

// Takes the result of one session. A second win is refused with -17, a win from a session that is
// neither in fdx_ nor the primary with -38, and a manager that no longer runs answers -23.
int session_stun_mng_impl::notify_stun_status(const notify_stun_status_param &p) {
  if (!is_running())
    return -23;
  if (p.status == 1) {
    if (win_stun_)
      return -17;
    std::shared_ptr<session_stun> found;
    auto it = fdx_.find(p.session);
    if (it != fdx_.end()) {
      found = it->second.session;
      // Emptying the entry keeps the winner out of the loop below, which would close its socket as
      // a loser's; found holds the session meanwhile.
      it->second.session.reset();
    } else if (fd0_.get() == p.session) {
      found = fd0_;
    }
    if (!found)
      return -38;
    win_stun_ = found;
    // The logs are read from the sessions themselves, so this has to run before the losers are
    // stopped and released.
    handle_log_success();
    const std::string msg = fmt::format("other_one:{} =is_win=, {}", static_cast<const void *>(p.session),
                                        candidate_type_name(p.win_type));
    // The losers: every other batch socket and the primary one when it did not win.
    for (auto &[key, e] : fdx_) {
      if (e.session) {
        close_fdx_socket(e.session.get());
        e.session->stop_post(msg.c_str(), true);
        e.session.reset();
      }
    }
    fdx_.clear();
    if (fd0_ && fd0_ != win_stun_)
      fd0_->stop_post(msg.c_str(), true);
    fd0_.reset();
    const int r = notify(msg, 1, 0, p.dev_protocols, p.protocol);
    // A refused report drops the winner again, and the session gets the code as its answer.
    if (r != 0)
      win_stun_.reset();
    return r;
  }
  if (!win_stun_)
    handle_log_fail(p.session);
  auto it = fdx_.find(p.session);
  if (it != fdx_.end()) {
    if (it->second.session)
      close_fdx_socket(it->second.session.get());
    // Erasing an entry invalidates iterators to it, so a cursor standing there moves on first.
    // With entries A, B and C and the cursor on B, a failure of B leaves it on C.
    if (fdx_cursor_started_ && fdx_cursor_ == it)
      ++fdx_cursor_;
    fdx_.erase(it);
  } else if (fd0_.get() == p.session) {
    fd0_.reset();
  } else if (win_stun_) {
    // Stopped losers are no longer in fdx_ or fd0_, so a late failure from one ends here without
    // touching the winner. A failure of the winner clears win_stun_ and is reported below.
    if (win_stun_.get() != p.session)
      return 0;
    win_stun_.reset();
  }
  if (win_stun_)
    return 0;
  handle_log_fail(nullptr);
  (void)notify("all_stuns_failed", p.status, 0, 0, 0);
  return 0;
}

// Does its work once, and only with a token in hand. The batch sockets close first so that their
// ports are in port_set_ when it is handed to the pool. The token goes last, so the next holder,
// which empties the pool in token_arrived, can find them there.
void session_stun_mng_impl::return_token_once() {
  if (token_returned_ || !token_held_)
    return;
  token_returned_ = true;
  for (auto &[key, e] : fdx_)
    if (e.session)
      close_fdx_socket(e.session.get());
  const size_t n = port_set_.size();
  for (uint16_t p : port_set_) global_config::instance().add_spare_port(p);
  port_set_.clear();
  router_->return_token(unique_id_, easy_);
  P2P_LOG(tag::net, info, "[{}] token, return, port_num:{}", identity_, n);
}

int session_stun_mng_impl::notify(const std::string &msg, uint32_t status, uint32_t after, uint16_t dev,
                                  uint16_t proto) {
  // Comes before begin_report, so the token goes back even when the report is turned down.
  return_token_once();
  if (!begin_report(msg, status))
    return -1;
  if (status == 1)
    disarm(batch_armed_, batch_timer_);
  notify_status_info info = status_info(msg, status);
  info.is_turn = false;
  info.black_time = after;
  info.uuid = cfg_->uuid;
  info.support_protocol = dev;
  info.find_protocol = proto;
  info.is_easy_stun = easy_;
  return report(std::move(info));
}

// ---- batch punching ----

void session_stun_mng_impl::notify_start_batch_port() {
  P2P_LOG(tag::net, info,
          "[{}] <notify_start_batch_port>, win_stun:{}, had_batch_port_started:{}, batch_port_empty:{}, size:{}",
          identity_, static_cast<const void *>(win_stun_.get()), had_batch_port_started_,
          cfg_->batch_port_list.empty(), cfg_->times_per_ip);
  if (win_stun_ || had_batch_port_started_ || cfg_->batch_port_list.empty() || cfg_->times_per_ip == 0)
    return;
  had_batch_port_started_ = true;
  // At most every port from 1024 up can be drawn once.
  const size_t n = std::min<size_t>(cfg_->times_per_ip, 65535 - 1024 + 1);
  std::random_device rd;
  // The modulus of minstd_rand is 2147483647, so the seed lies between 0 and 2147483646. A zero
  // state would stay zero in a multiplicative generator, hence the change to 1.
  uint32_t seed = rd() % 2147483647u;
  std::minstd_rand gen(seed == 0 ? 1 : seed);
  std::uniform_int_distribution<uint32_t> dist(1024, 65535);
  std::set<uint16_t> seen;
  batch_ports_.clear();
  // Repeats are rejected until n distinct ports are found. The cap of 64,512 lets the loop end:
  // asked for 70,000 distinct ports from this range, it would run forever.
  while (batch_ports_.size() < n) {
    const auto p = static_cast<uint16_t>(dist(gen));
    if (seen.insert(p).second)
      batch_ports_.push_back(p);
  }
  // One timer serves both batch modes, so the mode that starts second finds it already started.
  if (!batch_timer_started_) {
    batch_timer_started_ = true;
    start_batch_timer();
  }
}

void session_stun_mng_impl::notify_start_batch_fd() {
  P2P_LOG(tag::net, info,
          "[{}] <notify_start_batch_fd>, win_stun:{}, had_batch_fd_started:{}, batch_fd_empty:{}, size:{}", identity_,
          static_cast<const void *>(win_stun_.get()), had_batch_fd_started_, cfg_->batch_fd_list.empty(),
          cfg_->socket_number);
  if (win_stun_ || had_batch_fd_started_ || cfg_->batch_fd_list.empty())
    return;
  had_batch_fd_started_ = true;
  const size_t origin = port_set_.size();
  size_t kept = 0, fresh = 0;
  auto cursor = port_set_.begin();
  const uint32_t count = std::min(cfg_->socket_number, kMaxFdxSockets);
  for (uint32_t n = 0; n < count; ++n) {
    auto s = std::make_shared<session_stun>(ctx(), did_, shared_from_this(), protocol_, start_time_, false, easy_);
    s->local_endpoint_ = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    bool bound = false;
    // Spare ports are tried first. One that cannot be bound is erased, so it is not handed back to
    // the pool; one that binds stays in the set, and the cursor steps past it so that the next
    // socket takes another.
    while (cursor != port_set_.end()) {
      if (s->udp_bind_first(*cursor) != 0) {
        ++kept;
        ++cursor;
        bound = true;
        break;
      }
      cursor = port_set_.erase(cursor);
    }
    if (!bound) {
      // Reached once the spare ports are used up, with the cursor at end(). The insert below
      // leaves it there, so later sockets do not try this port again.
      const uint16_t p = s->udp_bind_first(0);
      if (p == 0)
        continue;
      ++fresh;
      port_set_.insert(p);
    }
    (void)s->set_p2p_util(cfg_);
    s->start("fdx start", 1);
    // The number counts tries, failed binds included: if the third socket gets no port, the
    // numbers run 1, 2, 4.
    fdx_[s.get()] = fdx_entry{s, n + 1};
  }
  P2P_LOG(tag::net, info, "[{}] notify_start_batch_fd, origin_size:{}, bind_success_size:{}, new_size:{}", identity_,
          origin, kept, fresh);
  if (!batch_timer_started_) {
    batch_timer_started_ = true;
    start_batch_timer();
  }
}

// Ends the batch sockets and leaves the primary session running. The had_batch flags stay set, so
// a mode that has run does not start again in this attempt.
void session_stun_mng_impl::notify_stop_batch() {
  P2P_LOG(tag::net, info, "[{}] <notify_stop_batch>", identity_);
  if (batch_armed_) {
    batch_armed_ = false;
    batch_timer_.cancel();
  }
  for (auto &[key, e] : fdx_) {
    if (e.session) {
      close_fdx_socket(e.session.get());
      e.session->stop_post("<notify_stop_batch>", true);
      e.session.reset();
    }
  }
  fdx_.clear();
  // The clear has invalidated fdx_cursor_; it may be used again only after being set to begin().
  fdx_cursor_started_ = false;
}

void session_stun_mng_impl::start_batch_timer() {
  batch_armed_ = true;
  // Ticks are at least 1 ms apart; for shorter intervals handle_batch_timer sends several syns per
  // tick. The captured pointer keeps the manager alive until the wait completes or is cancelled.
  batch_timer_.expires_after(std::chrono::microseconds(std::max<uint32_t>(cfg_->send_packet_us, 1000)));
  auto s = self();
  batch_timer_.async_wait([s](const boost::system::error_code &ec) { s->handle_batch_timer(ec); });
}

void session_stun_mng_impl::handle_batch_timer(const boost::system::error_code &ec) {
  batch_armed_ = false;
  if (!is_running() || ec)
    return;
  // send_packet_us 0 would divide by zero: one syn per tick then.
  const uint32_t us = cfg_->send_packet_us;
  // An interval of 250 gives four syns per 1 ms tick, 300 gives three by integer division, and
  // 5000 gives one syn per 5 ms tick.
  const uint32_t k = us == 0 ? 1 : (us <= 1000 ? 1000 / us : 1);
  auto &pl = cfg_->batch_port_list;
  if (had_batch_port_started_ && !batch_ports_.empty() && !pl.empty() && fd0_) {
    for (uint32_t i = 0; i < k; ++i) {
      // Goes round the address list with one drawn port, then takes the next. With three
      // addresses, index 1 moves to 2 on the same port, while 2 wraps to 0 and batch_port_pos_
      // steps on, returning to the first port after the last. An index equal to the list size goes
      // to 0 without a step, so the current port still gets its full round.
      const uint64_t a = cfg_->batch_port_index, m = pl.size();
      const bool wrapped = a + 1 == m;
      cfg_->batch_port_index = (wrapped || a == m) ? 0 : a + 1;
      if (batch_port_pos_ == batch_ports_.size())
        batch_port_pos_ = 0;
      else if (wrapped)
        batch_port_pos_ = (batch_port_pos_ + 1) % batch_ports_.size();
      const auto &t = pl[cfg_->batch_port_index];
      batch_domain_port ep{t.domain, batch_ports_[batch_port_pos_], t.ip};
      (void)fd0_->send_batch_syn(ep, batch_port_addr, static_cast<uint32_t>(batch_port_pos_));
    }
  }
  auto &fl = cfg_->batch_fd_list;
  if (had_batch_fd_started_ && !batch_fd_done_ && !fdx_.empty() && !fl.empty() && k != 0) {
    for (uint32_t i = 0; i < k && !batch_fd_done_; ++i) {
      // The same walk over sockets. With two addresses, index 2 goes to 0, then to 1, and the wrap
      // back to 0 sets advance, so the next socket begins at the first address. Unlike the ports,
      // the sockets are walked once: past the last one batch_fd_done_ ends it.
      const uint64_t c = cfg_->batch_fd_index, m = fl.size();
      bool advance = false;
      if (c == m) {
        cfg_->batch_fd_index = 0;
      } else {
        cfg_->batch_fd_index = c + 1;
        if (cfg_->batch_fd_index == m) {
          cfg_->batch_fd_index = 0;
          advance = true;
        }
      }
      if (!fdx_cursor_started_) {
        // The first step only places the cursor, whatever advance says, so the first entry is not
        // skipped. The order is that of the map's pointer keys, not of the socket numbers.
        fdx_cursor_ = fdx_.begin();
        fdx_cursor_started_ = true;
      } else if (advance && fdx_cursor_ != fdx_.end()) {
        ++fdx_cursor_;
      }
      if (fdx_cursor_ == fdx_.end()) {
        batch_fd_done_ = true;
        break;
      }
      if (fdx_cursor_->second.session)
        (void)fdx_cursor_->second.session->send_batch_syn(fl[cfg_->batch_fd_index], batch_fd_addr,
                                                          fdx_cursor_->second.number);
    }
  }
  start_batch_timer();
}

// ---- punch log ----

void session_stun_mng_impl::move_log(session_stun *key, session_stun *from) {
  auto &log = from->candidates().pairing_log();
  if (log.empty())
    return;
  collected_.emplace(key, log);
  // Clearing the source keeps a later pass from collecting the same entries under another key.
  log.clear();
}

void session_stun_mng_impl::handle_log_success() {
  if (!is_running() || log_reported_)
    return;
  logs_collected_ = true;
  auto take = [this](session_stun *s) {
    move_log(s, s);
    if (!s->summary().empty())
      summary_ = s->summary();
  };
  for (auto &[key, e] : fdx_)
    if (e.session)
      take(e.session.get());
  if (fd0_)
    take(fd0_.get());
  if (win_stun_ && win_stun_ != fd0_ && !fdx_.count(win_stun_.get()))
    take(win_stun_.get());
  build_log(true);
}

// A failure calls this twice: with the session to gather entries, then with null to build and send
// the log. In the null call logs_collected_ tells whether the primary's entries still have to be
// fetched.
void session_stun_mng_impl::handle_log_fail(session_stun *s) {
  if (!is_running() || log_reported_)
    return;
  if (s != nullptr) {
    logs_collected_ = true;
    if (fd0_)
      move_log(s, fd0_.get());
    return;
  }
  if (!logs_collected_) {
    logs_collected_ = true;
    if (fd0_)
      move_log(fd0_.get(), fd0_.get());
  }
  build_log(false);
}

// Entries won through stun_server go to the stun list and the others to resend_list. The detailed
// log depends on report_log; the short result does not.
void session_stun_mng_impl::build_log(bool ok) {
  Json::Value log = log_head(cfg_->uuid, ok);
  Json::Value stun(Json::arrayValue), resend(Json::arrayValue);
  for (const auto &[s, entries] : collected_)
    for (const auto &[key, e] : entries) (e.win_type == stun_server ? stun : resend).append(e.json);
  log["status"]["stun"] = stun;
  log["status"]["p2p"]["summary"] = ok ? summary_ : Json::Value();
  log["status"]["p2p"]["resend_list"] = resend;
  last_log_ = log;
  if (cfg_->report_log)
    send_report("/iot/p2p/punch/log", log);
  // A failed easy attempt sends no result, while a win of either kind and a failed attempt that is
  // not easy do.
  if (ok || !easy_) {
    Json::Value r;
    r["result"] = ok;
    send_report("/iot/p2p/punch/result", r);
  }
  log_reported_ = true;
  P2P_LOG(tag::net, info, "[{}] <{}>, uuid:{}, is_easy_stun:{}", identity_,
          ok ? "handle_log_success" : "handle_log_fail", mask_token(cfg_->uuid), easy_);
}

// ---- streams and business ----

bool session_stun_mng_impl::can_add_stream() { return stream_ids_.size() < cfg_->max_stream_per_stun; }

// The buffer follows the number of streams: at 262,144 bytes each, three streams ask for 786,432.
// When the last stream goes, the size stays as it was.
void session_stun_mng_impl::resize_recv_buffer(uint32_t id) {
  if (!win_stun_ || stream_ids_.empty())
    return;
  // 64-bit product, capped to what SO_RCVBUF takes.
  const uint64_t want = uint64_t{cfg_->recv_buf_per_stream} * stream_ids_.size();
  const auto size = static_cast<uint32_t>(std::min<uint64_t>(want, 0x7FFFFFFF));
  win_stun_->set_recv_buffer_size(size);
  // Read back for the log alone, since the system may grant another size; Linux reports double the
  // value it was given.
  int got = 0;
  socklen_t len = sizeof got;
  if (win_stun_->socket().is_open())
    (void)::getsockopt(win_stun_->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &got, &len);
  P2P_LOG(tag::net, info, "[{}] <add_stream_count>, id:{}, count:{}, set:{}-get:{}", identity_, id,
          stream_ids_.size(), size, got);
}

void session_stun_mng_impl::add_stream_count(uint32_t conn_id, const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <add_stream_count>, id:{}, count:{}, msg:{}", identity_, conn_id,
          stream_ids_.size() + 1, msg ? msg : "");
  // Being a set, it counts a connection added twice once, and a single removal is enough.
  stream_ids_.insert(conn_id);
  resize_recv_buffer(conn_id);
}

void session_stun_mng_impl::del_stream_count(uint32_t conn_id, const char *msg) {
  if (stream_ids_.erase(conn_id) != 0)
    P2P_LOG(tag::net, info, "[{}] <del_stream_count>, id:{}, count:{}, msg:{}", identity_, conn_id,
            stream_ids_.size(), msg ? msg : "");
  resize_recv_buffer(conn_id);
}

void session_stun_mng_impl::start_business(const std::string &msg, const task_info &task, const char *uuid) {
  P2P_LOG(tag::net, info, "[{}] <start_business>, msg:{}", identity_, msg);
  auto s = self();
  // The text is copied because the lambda runs later, when the pointer may be gone. Null and an
  // empty string both reach start_channel as null.
  const std::string u = uuid ? uuid : "";
  ctx().post([s, msg, task, u] {
    if (!s->is_running())
      return;
    if (!s->win_stun_) {
      (void)s->notify("<start_business>, but_stun_is_null", 2, 0, 0, 0);
      return;
    }
    if (s->win_stun_->start_channel(msg, task, u.empty() ? nullptr : u.c_str()) != 0)
      (void)s->notify("<start_business>, but_start_channel_failed", 2, 0, 0, 0);
  });
}

void session_stun_mng_impl::send_frame(buffer_queue frames, uint32_t conn_id) {
  auto s = self();
  // Value captures are const inside this lambda; through the shared pointer the queue can still be
  // moved out without copying its contents.
  auto q = std::make_shared<buffer_queue>(std::move(frames));
  ctx().post([s, q, conn_id] {
    if (s->is_running() && s->win_stun_)
      (void)s->win_stun_->send_frame(std::move(*q), conn_id);
  });
}

void session_stun_mng_impl::stop_channel(const std::string &msg, uint32_t conn_id) {
  auto s = self();
  // Unlike the neighbouring calls this does not ask is_running, so a channel can still be closed
  // during a stop, until stop_p2p has released the winner.
  ctx().post([s, msg, conn_id] {
    if (s->win_stun_)
      s->win_stun_->stop_channel(msg, conn_id);
  });
}

void session_stun_mng_impl::stop_cache_msg(uint32_t conn_id) {
  auto s = self();
  ctx().post([s, conn_id] {
    if (s->is_running() && s->win_stun_)
      s->win_stun_->stop_cache_msg(conn_id);
  });
}

// Concerns one channel and not the attempt, so it goes straight to report, without begin_report
// and without returning the token.
int session_stun_mng_impl::notify_channel_status(uint32_t conn_id, uint32_t ptcp_id, uint64_t user, uint32_t status,
                                                 const std::string &msg) {
  P2P_LOG(tag::net, info, "[{}] <notify_status>, status:{}, msg:{}", identity_,
          notify_status_name(static_cast<int>(status)), msg);
  if (!is_running())
    return -1;
  notify_status_info info = status_info(msg, status);
  info.conn_id = conn_id;
  info.ptcp = ptcp_id;
  info.net = user;
  info.uuid = cfg_->uuid;
  info.is_easy_stun = easy_;
  return report(std::move(info));
}

// Without a winner the result is empty and both ports are left untouched, so a caller has to check
// the string before using them.
std::string session_stun_mng_impl::get_win(uint16_t &local, uint16_t &remote) {
  if (!win_stun_)
    return {};
  local = win_stun_->local_port_;
  remote = win_stun_->peer_port_;
  return win_stun_->identity();
}

void session_stun_mng_impl::stop_in_loop() {
  stop_router();
  batch_timer_.cancel();
  batch_armed_ = false;
  stop_p2p("stop_in_loop");
}

void session_stun_mng_impl::stop_p2p(const char *msg) {
  P2P_LOG(tag::net, info, "[{}] <stop_p2p>, msg:{}", identity_, msg);
  if (win_stun_)
    win_stun_->stop_post(msg, true);
  if (fd0_ && fd0_ != win_stun_)
    fd0_->stop_post(msg, true);
  for (auto &[key, e] : fdx_) {
    // The winner was stopped above and must not be stopped again as a batch socket. Ports gathered
    // here leave port_set_ with the destructor at the latest.
    if (e.session && e.session != win_stun_) {
      close_fdx_socket(e.session.get());
      e.session->stop_post(msg, true);
    }
  }
  fdx_.clear();
  fdx_cursor_started_ = false;
  win_stun_.reset();
  fd0_.reset();
}

}  // namespace wz_p2p_v1
