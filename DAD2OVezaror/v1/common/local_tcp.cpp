/*
 * Accepts loopback TCP connections from local applications and carries their bytes to and from a
 * P2P session. Each accepted client reads until its optional head is decided, cuts the remaining
 * bytes into frames and reports itself to the owning session. Frames stay cached until the session
 * takes the first batch; later ones go to the bound stun or turn path. Bytes for the application
 * pass through a bounded queue with one write in flight. Reading pauses when the cache is full or
 * the path's window is closed, and a stop can be delayed until queued answers are written.
 */
#include "v1/common/local_tcp.h"

#include <boost/asio/write.hpp>

#include <cassert>
#include <cctype>
#include <cstring>

#include "shared/log.h"
#include "v1/common/path_mng.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

namespace {

// Less free room than this before a read makes the buffer ask for kReadReserve bytes, so that
// reads do not shrink to a few bytes at its end.
constexpr size_t kReadLowMark = 32768;
constexpr size_t kReadReserve = 131072;
constexpr uint8_t kFrameData = 1;

bool starts_with(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

// One frame (type 1, u32 little-endian length, the bytes) of n bytes at p.
buffer make_frame(const uint8_t *p, size_t n) {
  buffer f;
  // For n = 300 (0x12C) the head is 01 2C 01 00 00; the length leaves out these five bytes.
  uint8_t head[5] = {kFrameData, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 24)};
  if (f.ensure_writable_bytes(5 + n) != 0)
    return f;
  (void)f.append(head, 5);
  (void)f.append(p, n);
  return f;
}

}  // namespace

// One set of limits for all clients and servers. It is handed out by mutable reference, so a
// change takes effect at the next check; an idle wait already armed keeps the limit it copied.
local_tcp_limits &local_tcp_limits::instance() {
  static local_tcp_limits l;
  return l;
}

// ---- client -----------------------------------------------------------------------------------

local_tcp_client::local_tcp_client(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner)
    : net_base(ctx, did, "local_tcp_client", std::move(owner), 0, true),
      socket_(ctx.ctx),
      delay_timer_(ctx.ctx),
      idle_timer_(ctx.ctx) {}

local_tcp_client::~local_tcp_client() = default;

std::string local_tcp_client::label() const {
  return fmt::format("this:{}, did:{}, msg:{}", static_cast<const void *>(this), did_, msg_);
}

// Returns 1 when the head is decided, possibly as empty, 0 when more bytes are needed and -1 for a
// bad length. Only a WZP2PMSG head is removed from the buffer. A GET or POST line is merely copied
// in upper case, because the request itself still has to reach the other side.
int local_tcp_client::parse_head_msg(buffer &b, std::string &head, size_t max_head) {
  const size_t r = b.readable_bytes();
  const uint8_t *p = b.peek();
  static const char *const words[] = {"WZP2PMSG", "GET", "POST"};
  // 12 is the 8-byte marker plus the 4-byte length. With fewer bytes, waiting makes sense only
  // while they may still become a known word; otherwise a short first message of another protocol
  // would be held back.
  if (r < 12) {
    if (r == 0)
      return 1;
    std::string run;
    // The leading letters and digits are compared as a prefix: "ge" becomes GE, fits GET and
    // waits, while "HELLO" fits no word and passes at once with an empty head.
    for (size_t i = 0; i < std::min<size_t>(r, 8) && std::isalnum(p[i]); ++i)
      run += static_cast<char>(std::toupper(p[i]));
    if (run.empty())
      return 1;
    for (const char *w : words)
      if (run.size() <= std::strlen(w) && std::string(w).compare(0, run.size(), run) == 0)
        return 0;
    return 1;
  }
  if (std::memcmp(p, "WZP2PMSG", 8) == 0) {
    const uint32_t len = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                         static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
    // The length counts the text and one final byte: 0 leaves no room, and a huge one would
    // hold the connection waiting for bytes that never come.
    if (len == 0 || len > max_head)
      return -1;
    if (r - 12 < len)
      return 0;  // the whole head first; nothing is consumed meanwhile
    // Example: the text [conn] has 6 characters, so the length is 7. The head gets 6 of them, and
    // 12 + 7 = 19 bytes are consumed.
    head.assign(reinterpret_cast<const char *>(p + 12), len - 1);
    (void)b.update_read_index(12 + len);
    return 1;
  }
  std::string run;
  // Stops at the first unprintable byte, so the carriage return ends a request line; at most 255
  // characters are kept.
  for (size_t i = 0; i < std::min<size_t>(r, 255); ++i) {
    const uint8_t c = p[i];
    if (c < 0x20 || c > 0x7E)
      break;
    run += static_cast<char>(std::toupper(c));
  }
  if (starts_with(run, "GET") || starts_with(run, "POST"))
    head = run;
  return 1;
}

void local_tcp_client::touch() { last_activity_ = std::chrono::steady_clock::now(); }

// Traffic only moves last_activity_ and leaves the timer alone; the handler works out the real
// idle time and waits again for the rest. With a limit of 60 s and the last traffic at 50 s, the
// timer fires at 60, sees 10 s of silence and is set for 110.
void local_tcp_client::arm_idle() {
  const auto limit = local_tcp_limits::instance().idle_timeout;
  const auto due = last_activity_ + limit;
  idle_timer_.expires_at(due);
  idle_timer_.async_wait([s = me(), limit](const boost::system::error_code &ec) {
    if (ec || !s->running_)
      return;
    if (std::chrono::steady_clock::now() - s->last_activity_ >= limit) {
      s->stop("idle_timeout", {}, 0, true);
      return;
    }
    s->arm_idle();
  });
}

void local_tcp_client::start_in_loop() {
  if (int rc = process_net_status(send_ready); rc != 0) {
    stop("process_net_status_err", {}, rc, true);
    return;
  }
  // Has to come before arm_idle(), which counts its due time from last_activity_.
  touch();
  arm_idle();
  read_some();
}

// Starts at most one read. Besides the read handler, set_path_window() and
// steal_first_cached_msg() call it to resume after a pause.
void local_tcp_client::read_some() {
  if (!running_ || reading_)
    return;
  // Leaving bytes in the socket lets TCP slow the application down. The cache limit counts only
  // until the frames are taken, and it is tested before a read, so one read may go past it.
  if ((!taken_ && cached_bytes_ >= local_tcp_limits::instance().cached_cap) || path_closed_) {
    read_paused_ = true;  // resumes when a path takes the cached frames or its queue drains
    return;
  }
  read_paused_ = false;
  if (read_buf_.writeable_bytes() < kReadLowMark) {
    if (int rc = read_buf_.ensure_writable_bytes(kReadReserve); rc != 0) {
      stop("buffer <resize> err", {}, rc, true);
      return;
    }
  }
  // The pending read writes straight into read_buf_, so the buffer must not be resized until the
  // handler has run; this flag keeps a second call from doing so.
  reading_ = true;
  socket_.async_read_some(boost::asio::buffer(read_buf_.begin_write(), read_buf_.writeable_bytes()),
                          [s = me()](const boost::system::error_code &ec, size_t n) {
                            s->reading_ = false;
                            if (!s->running_)
                              return;
                            // The application closing its side arrives here too, as an end-of-file
                            // error, and ends the client.
                            if (ec) {
                              s->stop("<start_session> err", ec, 0, true);
                              return;
                            }
                            s->touch();
                            s->read_buf_.update_write_index(n);
                            if (int rc = s->unpacker(); rc != 0) {
                              s->stop("<unpacker> err", ec, rc, true);
                              return;
                            }
                            s->read_some();
                          });
}

// Wraps whatever is buffered into one frame, so frames follow the reads and not the application's
// messages. The cache count includes the frame head: 300 bytes read add 305.
void local_tcp_client::frame_readable() {
  const size_t n = read_buf_.readable_bytes();
  if (n == 0)
    return;
  buffer f = make_frame(read_buf_.peek(), n);
  (void)read_buf_.update_read_index(n);
  cached_bytes_ += f.readable_bytes();
  cached_.push_back(std::move(f));
}

// Runs after each read; a nonzero result makes the read handler stop the client. The head is
// looked for until it is decided once, and from then on all bytes are payload.
int local_tcp_client::unpacker() {
  int result = 0;
  if (head_parsed_) {
    frame_readable();
  } else {
    std::string head;
    const int h = parse_head_msg(read_buf_, head, local_tcp_limits::instance().max_head);
    if (h < 0)
      return jt_p2p_head_size_too_big;
    // Nothing was consumed, so the next read adds to the same bytes and the parse starts over.
    if (h == 0)
      return 0;
    head_parsed_ = true;
    // Framed before the session is told, so a session that takes the cache from within that call
    // already gets the first bytes.
    frame_readable();
    // These tags can come only from a WZP2PMSG head, since a head copied from a request line
    // begins with GET or POST. At most one of the two flags gets set.
    if (starts_with(head, "[stream]"))
      is_stream_ = true;
    else if (starts_with(head, "[conn]"))
      is_conn_ = true;
    // Masked once, here: the task, the paths' channels and every line after them get the head
    // only as it may be logged. The application's bytes go on unchanged.
    head_ = mask_request_query(head);
    set_msg(head_);
    P2P_LOG(tag::none, info, "[{}], user call connect, is_conn:{}, is_stream:{}, remote_port:{}", identity_, is_conn_,
            is_stream_, remote_port_);
    if (auto s = lock_owner<session_p2p>()) {
      s->set_last_local_client(label());
      result = s->handle_local_tcp_client_net_status(unique_id_, send_ready, me(),
                                                     reinterpret_cast<uintptr_t>(this), is_conn_, is_stream_, head_);
      P2P_LOG(tag::net, info, "[{}] <unpacker>, status:{}, ret:{}", identity_, "send_ready", result);
    } else {
      P2P_LOG(tag::net, warn, "[{}] <unpacker>, status:{}, parent_is_null", identity_, "send_ready");
      result = -1;
    }
  }
  // Tested after the session call, because the session may have taken the cache during it.
  if (taken_)
    forward_cached();
  return result;
}

// When both paths are bound, stun goes first. With neither, the frames stay cached for a later
// call.
void local_tcp_client::forward_cached() {
  if (cached_.empty())
    return;
  if (stun_) {
    stun_->send_frame(std::move(cached_), unique_id_);
  } else if (turn_) {
    turn_->send_frame(std::move(cached_));
  } else {
    return;
  }
  // A moved-from queue need not be empty, so it is cleared explicitly before reuse.
  cached_.clear();
  cached_bytes_ = 0;
}

// Works from any thread by moving the change onto the loop. Closing does not recall a read under
// way, it only prevents the next one; opening restarts reading only if it had paused, and
// read_some() checks its conditions again.
void local_tcp_client::set_path_window(bool open) {
  auto apply = [s = me(), open] {
    s->path_closed_ = !open;
    if (open && s->read_paused_)
      s->read_some();
  };
  if (ctx_.running_in_this_thread())
    apply();
  else
    ctx_.post(apply);
}

// A hint for whoever feeds the client: nothing is refused at the soft cap, but passing the hard
// cap in send_in_loop() ends the connection. Bytes being written still count until their write
// completes.
bool local_tcp_client::send_window_open() const { return send_bytes_ < local_tcp_limits::instance().send_soft_cap; }

// Buffers that arrive in any other state are dropped without an error.
void local_tcp_client::send_in_loop(buffer b) {
  if (!running_ || (status_ != success && status_ != send_ready))
    return;
  send_bytes_ += b.readable_bytes();
  // The new buffer is already counted, so the one that would cross the cap is never queued.
  if (send_bytes_ > local_tcp_limits::instance().send_hard_cap) {
    stop("send_buf_overflow", {}, jt_p2p_fail, true);
    return;
  }
  send_buf_.push_back(std::move(b));
  if (!sending_)
    handle_send();
}

// Writes the queue in batches, calling itself again after each one. An empty queue is also where a
// delayed stop completes.
void local_tcp_client::handle_send() {
  sending_ = false;
  if (!running_)
    return;
  if (send_buf_.empty()) {
    if (delay_stop_marked_)
      stop("mark_delay_stop, but_send_buf_is_empty", {}, 0, true);
    return;
  }
  // Two overlapping async_write calls on one socket could mix their bytes, so buffers arriving now
  // wait for the completion handler.
  sending_ = true;
  // Everything queued (up to a bound) in one write: the device's answers often come as many
  // small messages.
  std::vector<boost::asio::const_buffer> out;
  size_t bytes = 0;
  // Both bounds are tested before adding, so the last buffer may exceed 1 MiB: of three buffers of
  // 700 KiB, two go out together and the third waits. The list only points into the buffers, which
  // therefore stay queued until the write is done.
  for (auto &b : send_buf_) {
    if (out.size() == 64 || bytes >= (1u << 20))
      break;
    out.emplace_back(b.peek(), b.readable_bytes());
    bytes += b.readable_bytes();
  }
  boost::asio::async_write(socket_, out, [s = me(), count = out.size()](const boost::system::error_code &ec, size_t) {
    s->sending_ = false;
    if (!s->running_)
      return;
    if (ec) {
      s->stop("<handle_send> err", ec, 0, true);
      return;
    }
    s->touch();
    // Removes just the buffers of this write; those queued meanwhile sit behind them and go out
    // with the next.
    for (size_t i = 0; i < count && !s->send_buf_.empty(); ++i) {
      buffer done = std::move(s->send_buf_.front());
      s->send_buf_.pop_front();
      s->send_bytes_ -= done.readable_bytes();
      if (!done.log_text.empty())
        P2P_LOG(tag::none, info, "[{}] async_write:{}", s->identity_, done.log_text);
    }
    s->handle_send();
  });
}

// On send_ready it only notes the application's port for the log; the session hears of the client
// later, from unpacker(), once the head is known. On close it tells the session, at most once.
int local_tcp_client::handle_net_status(uint32_t status) {
  if (status == send_ready) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec)
      remote_port_ = ep.port();
    return 0;
  }
  if (status != close || close_notified_)
    return 0;
  // Set before the session is called, so a close repeated from inside that call does not report
  // twice.
  close_notified_ = true;
  P2P_LOG(tag::none, info, "[{}], call close", identity_);
  delay_timer_.cancel();
  idle_timer_.cancel();
  auto s = lock_owner<session_p2p>();
  if (!s) {
    P2P_LOG(tag::net, warn, "[{}] <handle_net_status>, status:{}, parent_is_null", identity_, "close");
    return -1;
  }
  s->set_last_local_client(label());
  const int rc = s->handle_local_tcp_client_net_status(unique_id_, close, me(), reinterpret_cast<uintptr_t>(this),
                                                       is_conn_, is_stream_, head_);
  P2P_LOG(tag::net, info, "[{}] <handle_net_status>, status:{}, ret:{}", identity_, "close", rc);
  return rc;
}

// Closing the socket makes a pending read or write complete with an error. The error codes are
// ignored, since the socket may already be disconnected.
void local_tcp_client::stop_in_loop() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  delay_timer_.cancel();
  idle_timer_.cancel();
}

// Loop thread only. The first relay stays: a later one is logged but not bound until
// turn_switch_to_stun() or unbind_p2p() lets go of the current one. Binding sends nothing itself;
// forward_cached() picks the path up.
void local_tcp_client::bind_p2p(std::shared_ptr<session_turn_mng> m, int type) {
  assert(ctx_.running_in_this_thread());
  if (!running_ || !m)
    return;
  uint16_t l = 0, r = 0;
  const std::string win = m->get_win(l, r);
  P2P_LOG(tag::none, info, "[{}], bind turn:{}, turn-local-remote:[{}-{}]", identity_, win, l, r);
  if (turn_)
    return;  // one relay binding at a time
  turn_ = std::move(m);
  P2P_LOG(tag::p2p, info, "[{}] <bind_p2p>, type:{}, turn_mng:{}, turn:{}", identity_, p2p_bind_type_name(type),
          static_cast<const void *>(turn_.get()), win);
}

// May be bound next to a relay; from then on forward_cached() prefers it, even before
// turn_switch_to_stun() drops the relay.
void local_tcp_client::bind_p2p(std::shared_ptr<session_stun_mng> m, int type) {
  assert(ctx_.running_in_this_thread());
  if (!running_ || !m)
    return;
  uint16_t l = 0, r = 0;
  const std::string win = m->get_win(l, r);
  P2P_LOG(tag::none, info, "[{}], bind stun:{}, stun-local-remote:[{}-{}]", identity_, win, l, r);
  if (stun_)
    return;
  stun_ = std::move(m);
  P2P_LOG(tag::p2p, info, "[{}] <bind_p2p>, type:{}, stun_mng:{}, stun:{}", identity_, p2p_bind_type_name(type),
          static_cast<const void *>(stun_.get()), win);
}

// Drops only the relay. Without a stun path bound by then, taken frames stay in the cache.
void local_tcp_client::turn_switch_to_stun() {
  P2P_LOG(tag::none, info, "[{}], turn_switch_to_stun", identity_);
  turn_.reset();
  P2P_LOG(tag::p2p, info, "[{}] <turn_switch_to_stun>", identity_);
}

// Takes effect once. Both paths are released at once, but answers already queued for the
// application still get their chance through delay_stop().
void local_tcp_client::unbind_p2p() {
  if (unbound_)
    return;
  P2P_LOG(tag::none, info, "[{}], unbind turn and stun", identity_);
  unbound_ = true;
  turn_.reset();
  stun_.reset();
  if (!send_buf_.empty())
    delay_stop("unbind_p2p");
  else
    stop("unbind_p2p", {}, 0, true);
  P2P_LOG(tag::p2p, info, "[{}] <unbind_p2p>", identity_);
}

// Hands over the frames gathered so far and switches the client to forwarding: after this,
// unpacker() sends new frames to the bound path itself. The caller's head is left as it was when
// this client has none.
buffer_queue local_tcp_client::steal_first_cached_msg(std::string &head) {
  P2P_LOG(tag::none, info, "[{}], steal first cached msg", identity_);
  if (!head_.empty())
    head = head_;
  buffer_queue out = std::move(cached_);
  cached_.clear();
  cached_bytes_ = 0;
  taken_ = true;
  // A full cache may have paused reading, and taken_ lifts that limit; a closed path window pauses
  // it again.
  if (read_paused_)
    read_some();
  return out;
}

void local_tcp_client::delay_stop(const std::string &msg) {
  P2P_LOG(tag::none, info, "[{}], delay_stop, msg:{}, send_buf_size:{}", identity_, msg, send_buf_.size());
  if (ctx_.running_in_this_thread()) {
    delay_stop_inloop(msg);
    return;
  }
  ctx_.post([s = me(), msg] { s->delay_stop_inloop(msg); });
}

// Two things can end the wait: handle_send() finding the queue empty, or the timer, which bounds
// it for an application that has stopped reading. Calling again restarts the time, because setting
// a new expiry cancels the earlier wait.
void local_tcp_client::delay_stop_inloop(const std::string &msg) {
  if (send_buf_.empty()) {
    stop(msg.c_str(), {}, 0, true);
    return;
  }
  delay_stop_marked_ = true;
  delay_timer_.expires_after(local_tcp_limits::instance().delay_stop);
  delay_timer_.async_wait([s = me()](const boost::system::error_code &ec) {
    if (!ec && s->running_)
      s->stop("3s_timeout_for_delay_stop", {}, 0, true);
  });
}

// ---- server -----------------------------------------------------------------------------------

local_tcp_server::local_tcp_server(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner)
    : net_base(ctx, did, "local_tcp_server", std::move(owner), 0, true), acceptor_(ctx.ctx) {}

local_tcp_server::~local_tcp_server() = default;

// Counts running clients and drops expired or stopped entries on the way. An entry neither running
// nor stopped, such as the one waiting in async_accept, is kept but not counted.
size_t local_tcp_server::live_clients() {
  size_t n = 0;
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto c = it->second.lock();
    if (!c || c->is_stopped()) {
      it = clients_.erase(it);
      continue;
    }
    if (c->is_running())
      ++n;
    ++it;
  }
  return n;
}

void local_tcp_server::start_in_loop() {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(listen_address_, ec);
  if (ec || !addr.is_loopback()) {
    // Listeners serve this machine only.
    stop("acceptor_address_err", ec, jt_p2p_param_err, true);
    return;
  }
  const boost::asio::ip::tcp::endpoint ep(addr, port_);
  if (acceptor_.open(ep.protocol(), ec); ec) {
    stop("acceptor_open_err", ec, 0, true);
    return;
  }
  // Must precede bind() to have an effect; it allows listening again on a port whose old
  // connections are still winding down.
  if (acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec); ec) {
    stop("acceptor_set_option_err", ec, 0, true);
    return;
  }
  if (acceptor_.bind(ep, ec); ec) {
    stop("acceptor_bind_err", ec, 0, true);
    return;
  }
  if (acceptor_.listen(128, ec); ec) {
    stop("acceptor_listen_err", ec, 0, true);
    return;
  }
  // With port_ 0 the system chooses the port, so the real one is read back, and before the status
  // report in case the session asks for it.
  bound_port_ = acceptor_.local_endpoint(ec).port();
  if (int rc = process_net_status(send_ready); rc != 0) {
    stop("process_net_status_err", {}, rc, true);
    return;
  }
  start_session();
}

// Keeps one accept pending. The client is made beforehand because async_accept needs a socket to
// fill.
void local_tcp_server::start_session() {
  std::shared_ptr<local_tcp_client> c;
  try {
    c = std::make_shared<local_tcp_client>(ctx_, did_, owner_);
  } catch (const std::exception &) {
  }
  if (!c) {
    stop("alloc_local_tcp_client_failed", {}, jt_p2p_alloc_error, true);
    return;
  }
  // The map holds weak references; the handler's captured c keeps the client alive while the
  // accept is pending.
  clients_.emplace(c->unique_id(), c);
  acceptor_.async_accept(c->socket(), [s = me(), c](const boost::system::error_code &ec) {
    if (!s->running_)
      return;
    if (ec) {
      s->stop("async_accept_err", ec, 0, true);
      return;
    }
    // The newcomer is not running yet and so not counted: with a maximum of 2 and two running, the
    // third is closed. It was never started, and the server goes on accepting.
    if (s->live_clients() >= local_tcp_limits::instance().max_clients) {
      P2P_LOG(tag::net, warn, "[{}] <start_session>, but_too_many_local_clients, max:{}", s->identity_,
              local_tcp_limits::instance().max_clients);
      boost::system::error_code e;
      c->socket().close(e);
      s->clients_.erase(c->unique_id());
    } else {
      c->start("accept_from_server", 0);
    }
    s->start_session();
  });
}

int local_tcp_server::handle_net_status(uint32_t status) {
  if (status != send_ready && status != close)
    return 0;
  auto s = lock_owner<session_p2p>();
  if (!s) {
    P2P_LOG(tag::net, warn, "[{}] <handle_net_status>, status:{}, parent_is_null", identity_,
            client_status_name(status));
    return -1;
  }
  const int rc = s->handle_local_tcp_server_net_status(unique_id_, status);
  P2P_LOG(tag::net, info, "[{}] <handle_net_status>, status:{}, ret:{}", identity_, client_status_name(status), rc);
  return rc;
}

void local_tcp_server::stop_in_loop() {
  // Clearing weak references would end no connection, so clients still alive are told to stop
  // first.
  for (auto &[id, w] : clients_)
    if (auto c = w.lock())
      c->net_base::stop_post("because_local_server_is_stopped", true);
  clients_.clear();
  boost::system::error_code ec;
  // The pending accept completes with an error, and its handler returns early once the server is
  // no longer running.
  acceptor_.cancel(ec);
  acceptor_.close(ec);
}

}  // namespace wz_p2p_v1
