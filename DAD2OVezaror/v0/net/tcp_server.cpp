/*
 * Runs a listener as handlers on one I/O service: start posts the setup, resolve finds the
 * address, listen_on opens the port, and then start_session and on_accept take turns with one
 * accept outstanding. The table holds clients weakly, so the listener can count and stop them
 * without keeping them alive. Errors and stops end in stop_in_loop, which is entered again as
 * pending operations come back and finishes only when busy_ and setup_timer_pending_ are both
 * false.
 */
#include "v0/net/tcp_server.h"

#include <boost/asio/post.hpp>

#include <thread>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"

namespace wz_p2p {

namespace {

std::atomic<uint32_t> g_seq{0};

}  // namespace

// The counter is atomic and shared by all listeners; the first number handed out is 1.
uint32_t tcp_server::generate_seq() { return ++g_seq; }

tcp_server::tcp_server() : tcp_server(io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

tcp_server::tcp_server(io_service& service)
    : io_service_(&service),
      resolver_(service.context()),
      acceptor_(service.context()),
      setup_timer_(service.context()) {
  clients_.max_load_factor(1.0f);
}

tcp_server::~tcp_server() = default;

std::string tcp_server::prefix() const {
  return log_prefix(this, id_, type_);
}

void tcp_server::set_ip_and_port(const std::string& host, int port) {
  host_ = host;
  port_ = port;
}

void tcp_server::set_limits(size_t max_sessions, unsigned idle_ticks) {
  max_sessions_ = max_sessions;
  idle_ticks_ = idle_ticks;
}

void tcp_server::start() {
  P2P_LOG0(tag::v0, info, "{} <start>", prefix());
  auto self = shared_from_this();
  boost::asio::post(io_service_->context(), [self] { bracketed("start", self.get(), [&] { self->start_in_loop(); }); });
}

void tcp_server::stop() {
  P2P_LOG0(tag::v0, info, "{} <stop> begin", prefix());
  // Set before posting, so that handlers already queued see the stop and begin nothing new.
  // stop_requested_ tells a stop asked for by a caller from one caused by an error.
  stopped_ = true;
  stop_requested_ = true;
  auto self = shared_from_this();
  boost::asio::post(io_service_->context(),
                    [self] { bracketed("stop", self.get(), [&] { self->stop_in_loop("call <stop>"); }); });
}

void tcp_server::stop_sync() {
  P2P_LOG0(tag::v0, info, "{} <stop_sync> begin", prefix());
  stopped_ = true;
  stop_requested_ = true;
  auto self = shared_from_this();
  // The caller sleeps until the teardown has run on the I/O thread, so calling this from that
  // thread would wait for itself. The captured self also keeps the waiter list alive, which is
  // passed by reference.
  post_stop_and_wait(io_service_->context(), stop_waiters_, this, [self] { self->stop_in_loop("call <stop_sync>"); });
  P2P_LOG0(tag::v0, info, "{} <stop_sync> end", prefix());
}

void tcp_server::report(connect_status s) {
  status_ = s;
  // Repeats are swallowed: net_closed from a handler that found a stop and net_closed from
  // stop_in_loop reach the subclass as one.
  if (s == last_status_) return;
  last_status_ = s;
  (void)handle_connect_status(s);
}

void tcp_server::start_in_loop() {
  // A single deadline, by default 5 units of one second, covers both resolving and opening the
  // port.
  setup_timer_.expires_after(unit_ * setup_timeout_);
  wait_setup_timer();
  resolve();
}

void tcp_server::resolve() {
  // Marks the lookup, and later the accept, as an operation that stop_in_loop has to wait for.
  busy_ = true;
  report(net_resolveing);
  auto self = shared_from_this();
  resolver_.async_resolve(host_, std::to_string(port_),
                          [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                            self->busy_ = false;
                            if (self->stopped_) return self->handle_error(ec, "resolve error", net_closed);
                            if (ec || results.empty()) return self->handle_error(ec, "resolve error", net_resolve_err);
                            // Only the first address found is used; if it cannot be opened, the
                            // start fails.
                            self->listen_on(results.begin()->endpoint());
                          });
}

void tcp_server::listen_on(const tcp::endpoint& ep) {
  // Application connections come from this machine only.
  if (!ep.address().is_loopback())
    return handle_error(boost::asio::error::make_error_code(boost::asio::error::access_denied),
                        "bind error: not a loopback address", net_bind_err);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return handle_error(ec, "open error", net_bind_err);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return handle_error(ec, "set_option error", net_bind_err);
  acceptor_.bind(ep, ec);
  if (ec) return handle_error(ec, "bind error", net_bind_err);
  acceptor_.listen(128, ec);
  if (ec) return handle_error(ec, "listen error", net_listen_err);
  local_port_ = acceptor_.local_endpoint(ec).port();
  // Moves the deadline out of reach instead of ending the timer. The change cancels the current
  // wait, whose handler finds the time still ahead and waits again, so the timer stays pending
  // until a stop.
  setup_timer_.expires_at(boost::asio::steady_timer::time_point::max());
  report(net_accepted);
  start_session();
}

// Drops the entries whose object is gone or has closed, then counts the rest.
size_t tcp_server::live_clients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto c = it->second.lock();
    if (!c || c->closed())
      it = clients_.erase(it);
    else
      ++it;
  }
  return clients_.size();
}

void tcp_server::start_session() {
  auto c = create_client();
  if (!c) return handle_error({}, "start_session call create_client err", net_create_tcp_session_err);
  const uint32_t seq = generate_seq();
  // Registered before the accept, so the count in on_accept already includes the new connection:
  // with a cap of 64, the 64th is served and the 65th is closed.
  clients_.emplace(seq, c);
  c->is_client_ = false;
  // The accepting side neither reconnects nor sends heart beats; the idle limit ends a silent
  // connection instead.
  c->reconnect_ = false;
  c->heart_beat_enabled_ = false;
  c->idle_close_ticks_ = idle_ticks_;
  busy_ = true;
  auto self = shared_from_this();
  // The handler holds c, since the weak entry in the table would not keep the object alive until a
  // connection arrives.
  acceptor_.async_accept(c->socket_, [self, c](const boost::system::error_code& ec) { self->on_accept(ec, c); });
}

void tcp_server::on_accept(const boost::system::error_code& ec, const std::shared_ptr<tcp_client>& c) {
  busy_ = false;
  if (stopped_) return handle_error({}, "<on_accept> stopped", net_closed);
  if (ec) return handle_error(ec, "accept error", net_accept_err);
  // Over the cap: this connection is closed at once; the listener goes on for later ones.
  if (live_clients() > max_sessions_) {
    P2P_LOG0(tag::v0, warn, "{} <on_accept> {} connections already, closing the new one", prefix(), max_sessions_);
    boost::system::error_code ignored;
    c->socket_.close(ignored);
    // This client was never started, so closed() would stay false; its entry is taken out by hand.
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->second.lock() == c) {
        clients_.erase(it);
        break;
      }
  } else {
    c->start();
  }
  start_session();
}

void tcp_server::wait_setup_timer() {
  setup_timer_pending_ = true;
  auto self = shared_from_this();
  setup_timer_.async_wait([self](const boost::system::error_code&) {
    bracketed("tcp_server::handle_read_deadline_timer", self.get(), [&] { self->handle_read_deadline_timer(); });
  });
}

void tcp_server::handle_read_deadline_timer() {
  setup_timer_pending_ = false;
  if (stopped_) return handle_error({}, "<handle_read_deadline_timer> stopped", net_closed);
  // A wait also ends early when the expiry is changed, so the clock decides whether the time has
  // really come.
  if (std::chrono::steady_clock::now() < setup_timer_.expiry()) return wait_setup_timer();
  handle_error({}, "read timer time out", net_recv_timeout_err);
}

// Shared exit for failures and for handlers that find a stop under way. The cause is reported
// before the teardown, so the subclass hears it ahead of net_closed.
void tcp_server::handle_error(const boost::system::error_code& ec, const char* message, connect_status s) {
  P2P_LOG0(tag::v0, err, "{} message:{}<--->{}<--->{}<--->{}", prefix(), ec.value(), message ? message : "null",
           connect_status_name(s), ec ? ec.message() : std::string("null"));
  report(s);
  stop_in_loop("<handle_error> call");
}

// Cancels everything, then returns early while an operation is pending; its handler finds stopped_
// set and comes back here through handle_error. With an accept and the timer both pending this
// takes three passes, and only the last resets the state and wakes the stop_sync callers.
void tcp_server::stop_in_loop(const char* reason) {
  if (reason) P2P_LOG0(tag::v0, info, "{} <stop_in_loop>, message:{}", prefix(), reason);
  stopped_ = true;
  status_ = net_closed;
  for (auto& [seq, weak] : clients_) {
    if (auto c = weak.lock()) {
      c->force_closed_by_server_ = true;
      c->stop();
    }
  }
  // Emptied at once, so that later passes do not stop the same clients again.
  clients_.clear();
  boost::system::error_code ignored;
  resolver_.cancel();
  if (acceptor_.is_open()) {
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
  }
  if (setup_timer_pending_) setup_timer_.cancel();
  if (busy_ || setup_timer_pending_) return;
  if (!close_reported_) {
    close_reported_ = true;
    report(net_closed);
  }
  // Reset before the waiters are woken, so a thread returning from stop_sync finds the cleared
  // state.
  stopped_ = false;
  status_ = net_uninitialized;
  last_status_ = net_uninitialized;
  sub_clear_all();
  P2P_LOG0(tag::v0, info, "{} <stop_in_loop>", prefix());
  if (!stop_waiters_.signal_all() && stop_requested_) P2P_LOG0(tag::v0, info, "{} <stop_async> end", prefix());
}

}  // namespace wz_p2p
