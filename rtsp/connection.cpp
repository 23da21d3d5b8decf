/*
 * Carries a session's bytes over a plain TCP socket or a tunnel transport and watches for silence
 * on either. Public calls made off the strand post themselves onto it, so the state needs no lock.
 * connect starts the lookup or the tunnel, and the watchdog with it; sends queue up and go out one
 * at a time, while each receive is a single read that the caller repeats. After stop, send and
 * receive completions return without calling their handlers.
 */
#include "rtsp/connection.h"

#include "rtsp/client_types.h"

#include "async_host_lookup.h"
#include "host_lookup.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace rtsp::client {

namespace asio = boost::asio;
using boost::system::error_code;

// Kinds 1 and 2 use the tunnel; any other value becomes 0, plain TCP.
connection::connection(const std::pair<int, int>& /*channel_stream*/, uint32_t kind,
                       boost::shared_ptr<boost::function<void()>> timeout_cb, uint32_t idle_limit)
    : kind_(kind == 1 || kind == 2 ? kind : 0),
      socket_(strand_.get_executor()),
      idle_timer_(strand_.get_executor()),
      idle_limit_(idle_limit),
      timeout_cb_(std::move(timeout_cb)) {}

void connection::connect(const std::string& host, const std::string& port, const std::string& path,
                         connect_handler handler) {
  // The pending operations hold self, so the connection must be owned by a shared_ptr and lives
  // until they complete.
  auto self = shared_from_this();
  if (!strand_.running_in_this_thread()) {
    strand_.post([self, host, port, path, handler] { self->connect(host, port, path, handler); });
    return;
  }
  if (kind_ != 0) {
    tunnel_ = make_tunnel_transport();
    auto done = bound([self, handler](const error_code& e, bool failed) { self->on_tunnel_connect(e, failed, handler); });
    // Without a tunnel transport the failure is posted, so that the handler does not run inside
    // connect.
    if (tunnel_)
      tunnel_->connect(host, port, path, kind_ == 2, done);
    else
      strand_.post([done] { done(asio::error::operation_not_supported, true); });
  } else {
    lookup_ = wz::async_host_lookup::start(strand_.get_executor(), host, wz::port_number(port),
                                           [self, handler](const error_code& e, std::vector<asio::ip::tcp::endpoint> r) {
                                             // The lookup is over, so a later stop has nothing
                                             // left to cancel.
                                             self->lookup_.reset();
                                             self->on_resolve(e, r, handler);
                                           });
  }
  arm_watchdog();
}

void connection::on_resolve(const error_code& error, const std::vector<asio::ip::tcp::endpoint>& results,
                            const connect_handler& handler) {
  if (stopped_) return;
  if (!error && !results.empty()) {
    // The completion holds the connection, so it outlives a stop that aborts the connect; it is
    // reported even then, and the closed session ignores it.
    asio::async_connect(socket_, results,
                        [self = shared_from_this(), handler](const error_code& e, const asio::ip::tcp::endpoint&) {
                          handler(e, false);
                        });
    return;
  }
  // A lookup that succeeds with no addresses carries no error code; only the second argument, true
  // here, tells the handler that it failed.
  handler(error, results.empty());
  stop();
}

void connection::on_tunnel_connect(const error_code& error, bool failed, const connect_handler& handler) {
  if (stopped_) return;
  handler(error, failed);
}

void connection::arm_watchdog() {
  idle_timer_.expires_after(get_timing().idle_tick);
  idle_timer_.async_wait(bound([self = shared_from_this()](const error_code&) { self->on_timeout(); }));
}

// Traffic only resets the count and leaves the timer running, so the limit is accurate to one
// tick. With one-second ticks and a limit of 10, traffic at 3.5 s is followed by ticks at 4 to 13
// s, and the callback runs after 9.5 s of silence.
void connection::on_timeout() {
  // Cancelling the timer also completes its wait, and the error code is ignored, so this flag
  // keeps a cancelled wait from counting.
  if (stopped_) return;
  if (++idle_ticks_ < idle_limit_) {
    arm_watchdog();
    return;
  }
  // The timer is not armed again, so the callback runs at most once per connect.
  if (timeout_cb_ && !timeout_cb_->empty()) (*timeout_cb_)();
}

void connection::send(boost::shared_ptr<const std::string> bytes, send_handler handler) {
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this(), bytes, handler] { self->send(bytes, handler); });
    return;
  }
  writes_.emplace_back(std::move(bytes), std::move(handler));
  // Writes must not overlap, or their bytes could mix on the wire; while one is under way, the
  // entry just waits in the queue.
  if (!writing_) start_write();
}

void connection::start_write() {
  if (writes_.empty()) return;
  writing_ = true;
  auto self = shared_from_this();
  const auto& [bytes, handler] = writes_.front();
  // Copies both out of the queue entry: stop may clear the queue while the write still uses the
  // bytes.
  auto done = bound([self, handler = handler, bytes = bytes](const error_code& e, std::size_t) { self->on_send(e, handler); });
  if (kind_ == 0)
    asio::async_write(socket_, asio::buffer(*bytes), done);
  else if (tunnel_)
    tunnel_->async_write(asio::buffer(*bytes), done);
  else
    strand_.post([done] { done(asio::error::not_connected, 0); });
}

void connection::on_send(const error_code& error, const send_handler& handler) {
  if (stopped_) return;
  idle_ticks_ = 0;
  writing_ = false;
  // Popped before the handler runs, since the handler may queue another request or stop the
  // connection.
  if (!writes_.empty()) writes_.pop_front();
  handler(error);
  // A send from inside the handler has already started the next write, and a second start would
  // send the same front entry twice.
  if (!writing_ && !stopped_) start_write();
}

// The buffer is not copied: its memory must last until the read completes, even after stop. The
// handler is held that long and can own it. A read may return fewer bytes than fit.
void connection::receive(asio::mutable_buffer buffer, io_handler handler) {
  auto self = shared_from_this();
  if (!strand_.running_in_this_thread()) {
    strand_.post([self, buffer, handler] { self->receive(buffer, handler); });
    return;
  }
  auto done = bound([self, handler](const error_code& e, std::size_t n) { self->on_recv(e, n, handler); });
  if (kind_ == 0)
    socket_.async_read_some(buffer, done);
  else if (tunnel_)
    tunnel_->async_read_some(buffer, done);
  else
    strand_.post([done] { done(asio::error::not_connected, 0); });
}

void connection::on_recv(const error_code& error, std::size_t bytes, const io_handler& handler) {
  if (stopped_) return;
  idle_ticks_ = 0;
  handler(error, bytes);
}

void connection::stop() {
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this()] { self->stop(); });
    return;
  }
  if (stopped_) return;
  // Set before anything is cancelled, so the completions that follow see it.
  stopped_ = true;
  if (auto lookup = std::move(lookup_)) lookup->cancel();
  idle_timer_.cancel();
  error_code ignored;
  socket_.close(ignored);
  timeout_cb_.reset();
  writes_.clear();
  if (tunnel_) tunnel_->stop();
}

}  // namespace rtsp::client
