/*
 * Sets up the tunnel's two HTTP connections in a fixed order and then leaves them to the templated
 * reads and writes in the header. connect builds a GET and a POST conn_impl, and run is a state
 * machine that successful completions re-enter: GET is opened, its head sent and its reply read,
 * and after a 200 the POST is opened and its head sent. Inside conn_impl, lookup, connect and the
 * optional TLS handshake follow each other on one strand and end in one callback. Stop flags on
 * the tunnel and on both connections make late setup completions return without effect.
 */
#include "rtsp/connection_http.h"

#include "async_host_lookup.h"
#include "hl/http_digest.h"
#include "host_lookup.h"
#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"

#include <boost/asio/connect.hpp>
#include <boost/bind/bind.hpp>
#include <boost/format.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace rtsp::client {

namespace {

class tunnel_category_impl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rtsp tunnel"; }
  std::string message(int e) const override {
    switch (static_cast<tunnel_errc>(e)) {
      case tunnel_errc::no_cookie: return "no session cookie could be made";
      case tunnel_errc::get_refused: return "the server refused the GET connection";
      case tunnel_errc::get_closed: return "the GET connection ended before its reply";
      case tunnel_errc::head_too_long: return "the GET reply head is too long";
      case tunnel_errc::pin_mismatch: return "the server's certificate key differs from the pinned one";
      case tunnel_errc::pin_not_stored: return "the server's certificate key could not be pinned";
    }
    // A value outside the enum, such as 0, gets this general text.
    return "tunnel error";
  }
};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  // The length test comes first so that text[i] stays in range. The casts below keep bytes above
  // 127 from reaching tolower as negative values, which is undefined.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// A status line "HTTP/1.x 200 ...": a "200 OK" elsewhere in the head (a header value) is no
// acceptance.
bool head_accepted(std::string_view head) {
  if (!iequals_prefix(head, "HTTP/")) return false;
  // For "HTTP/1.0 200 OK" the space is at 8, the code is the three characters from 9, and position
  // 12 must be a space or a carriage return, so "2000" is refused. A head that stops right after
  // the code counts as ended by a carriage return.
  const size_t space = head.find(' ');
  if (space == std::string_view::npos || head.size() < space + 4) return false;
  const std::string_view code = head.substr(space + 1, 3);
  const char after = head.size() > space + 4 ? head[space + 4] : '\r';
  return code == "200" && (after == ' ' || after == '\r');
}

// The head as it may be printed: cookie values (session secrets) masked.
std::string printable_head(std::string_view head) {
  std::string out;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    // Only the part before the colon is searched, so "Set-Cookie: id=7" becomes "Set-Cookie: ***",
    // while a value that merely mentions a cookie is kept. A line without a colon gets an empty
    // name and is copied whole.
    std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon != std::string_view::npos && name.find("cookie") != std::string::npos)
      out.append(line.substr(0, colon + 1)).append(" ***");
    else
      out.append(line);
    if (end < head.size()) out.append("\r\n");
    // After a last line without a line end this steps past the size, which ends the loop.
    at = end + 2;
  }
  return out;
}

}  // namespace

const boost::system::error_category& tunnel_category() {
  // Categories are compared by identity, so the codes made here must share this one object.
  static const tunnel_category_impl category;
  return category;
}

// Together with the is_error_code_enum specialization in the header, this lets a tunnel_errc be
// passed directly where an error_code is expected, as the report and connected calls do.
boost::system::error_code make_error_code(tunnel_errc e) {
  return boost::system::error_code(static_cast<int>(e), tunnel_category());
}

// ---------------------------------------------------------------------------------------------

connection_http::connection_http() : cookie_(hl::uuid_generator::gen()) {}

// One object serves one setup, since state_ is not reset here. Both connections are created before
// the first step runs, because run uses them without a null test.
void connection_http::connect(const std::string& host, const std::string& port, const std::string& path, bool tls,
                              callback_type callback) {
  path_ = path;
  get_conn_ = boost::make_shared<conn_impl>(host, port, tls);
  post_conn_ = boost::make_shared<conn_impl>(host, port, tls);
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  // 36 is the length of a UUID in its hyphenated text form. Any other length ends the setup before
  // a socket is opened, and the callback then runs inside connect itself.
  if (cookie_.size() != 36) {
    state_ = -1;
    report(tunnel_errc::no_cookie, true);
    return;
  }
  run({});
}

void connection_http::stop() {
  // Only the first call acts. The flag is raised before the connections are closed, so completions
  // caused by the closing find it set and start no further step.
  if (stopped_.exchange(true)) return;
  if (get_conn_) get_conn_->stop();
  if (post_conn_) post_conn_->stop();
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_.clear();
}

// The setup runs one step at a time, each completing on the strand of the connection it used,
// so no two steps ever overlap.
void connection_http::run(const boost::system::error_code&) {
  if (stopped_) return;
  auto self = shared_from_this();
  // state_ goes from 0 up to 5 and ends at -1. It is advanced before the operation starts, because
  // the completion may re-enter run on another thread before the call here returns. on_connect and
  // on_send serve both connections; state_ alone tells which step comes next.
  switch (state_) {
    case 0:
      state_ = 1;
      get_conn_->start(boost::bind(&connection_http::on_connect, self, boost::placeholders::_1, boost::placeholders::_2));
      return;
    case 1:
      state_ = 2;
      get_conn_->send(get_head(), boost::bind(&connection_http::on_send, self, boost::placeholders::_1));
      return;
    case 2:
      state_ = 3;
      get_conn_->read_head(boost::bind(&connection_http::on_recv_get, self, boost::placeholders::_1,
                                       boost::placeholders::_2, boost::placeholders::_3));
      return;
    case 3:
      state_ = 4;
      post_conn_->start(boost::bind(&connection_http::on_connect, self, boost::placeholders::_1, boost::placeholders::_2));
      return;
    case 4:
      state_ = 5;
      post_conn_->send(post_head(), boost::bind(&connection_http::on_send, self, boost::placeholders::_1));
      return;
    case 5:
      // Success is reported once the POST head is written; no reply to the POST is awaited.
      state_ = -1;
      report({}, false);
      return;
    default:
      return;
  }
}

void connection_http::on_connect(const boost::system::error_code& error, bool failed) {
  if (stopped_) return;
  // Both values are needed: on_resolve reports an empty result list with failed true and no error
  // code, while connect and handshake errors arrive with failed false.
  if (error || failed)
    report(error, failed);
  else
    run(error);
}

void connection_http::on_send(const boost::system::error_code& error) {
  if (stopped_) return;
  if (error)
    report(error, false);
  else
    run(error);
}

void connection_http::on_recv_get(const boost::system::error_code& error, const char* data, size_t size) {
  if (stopped_) return;
  // Failures of the GET reply are reported with failed true, unlike the write errors in on_send.
  // data points into the connection's buffer and is used only during this call.
  if (error || !data) {
    report(error ? error : make_error_code(tunnel_errc::get_closed), true);
    return;
  }
  if (!head_accepted(std::string_view(data, size))) {
    report(tunnel_errc::get_refused, true);
    return;
  }
  run({});
}

void connection_http::report(const boost::system::error_code& error, bool failed) {
  callback_type cb;
  {
    // The callback is taken under the lock but called after its release, so it may itself call
    // stop, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (stopped_) return;
    cb.swap(callback_);  // once: the tunnel reports a single outcome
  }
  if (cb) cb(error, failed);
}

// boost::format throws when the number of arguments differs from the placeholders, so the text and
// the % arguments must change together.
std::string connection_http::get_head() const {
  return (boost::format("GET %1% HTTP/1.0\r\nCSeq: 1\r\nx-sessioncookie: %2%\r\n"
                        "Accept: application/x-rtsp-tunnelled\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n") %
          path_ % cookie_)
      .str();
}

// Ends after the headers; what async_send writes later follows as the body. Content-Length is a
// constant, not computed from those bytes.
std::string connection_http::post_head() const {
  return (boost::format("POST %1% HTTP/1.0\r\nCSeq: 1\r\nx-sessioncookie: %2%\r\n"
                        "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                        "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n") %
          path_ % cookie_)
      .str();
}

// A device's pin is kept per address and port, so two devices behind one address keep two pins;
// a port that is no number keeps the address alone.
static std::string pin_key_of(const std::string& host, const std::string& port) {
  char* end = nullptr;
  // strtoul stops at the first character that is no digit, so "554x" leaves *end at 'x' and yields
  // an empty key, as do "0" and "70000". The range test also keeps the cast to 16 bits from
  // cutting the value.
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end || p == 0 || p > 0xFFFF) return {};
  return wznet::tls_pin_key(host, static_cast<uint16_t>(p));
}

// ---------------------------------------------------------------------------------------------

connection_http::conn_impl::conn_impl(const std::string& host, const std::string& port, bool tls)
    : socket_(strand_.get_executor()),
      tls_(tls),
      tls_stream_(strand_.get_executor(), wznet::ssl_context_manager::instance().context()),
      host_(host),
      port_(port),
      in_buffer_(in_size, 0) {
  // The name travels in the first handshake message, so it must be set on the handle before the
  // handshake. A failure is only printed.
  if (SSL_set_tlsext_host_name(tls_stream_.native_handle(), host_.c_str()) != 1) {
    std::fputs("SSL_set_tlsext_host_name fail", stdout);
    std::fflush(stdout);
  }
}

void connection_http::conn_impl::start(connected_fn on_connected) {
  boost::asio::dispatch(strand_.get_executor(), [self = shared_from_this(), fn = std::move(on_connected)]() mutable {
    if (self->stopped_) return;
    self->on_connected_ = std::move(fn);
    // Prepared before the connect begins, so the check is in place when the handshake runs;
    // on_shake reads its result.
    if (self->tls_)
      self->peer_check_ = wznet::prepare_tls_peer(self->tls_stream_, self->host_, pin_key_of(self->host_, self->port_));
    self->lookup_ = wz::async_host_lookup::start(
        self->strand_.get_executor(), self->host_, wz::port_number(self->port_),
        [self](const boost::system::error_code& e, std::vector<boost::asio::ip::tcp::endpoint> found) {
          // Dropped so that a later stop has no finished lookup to cancel.
          self->lookup_.reset();
          self->on_resolve(e, std::move(found));
        });
  });
}

// Only one send may be pending, since the next one replaces on_sent_ and out_text_. async_write
// does not copy the bytes, so the text moves into a member that outlives the operation. On a
// stopped connection the handler is dropped without a call.
void connection_http::conn_impl::send(std::string text, sent_fn on_sent) {
  boost::asio::dispatch(strand_.get_executor(),
                        [self = shared_from_this(), text = std::move(text), fn = std::move(on_sent)]() mutable {
                          if (self->stopped_) return;
                          self->on_sent_ = std::move(fn);
                          self->out_text_ = std::move(text);
                          auto done = [self](const boost::system::error_code& e, size_t) { self->call_cb_send(e); };
                          if (self->tls_)
                            boost::asio::async_write(self->tls_stream_, boost::asio::buffer(self->out_text_), done);
                          else
                            boost::asio::async_write(self->socket_, boost::asio::buffer(self->out_text_), done);
                        });
}

void connection_http::conn_impl::read_head(received_fn on_received) {
  boost::asio::dispatch(strand_.get_executor(), [self = shared_from_this(), fn = std::move(on_received)]() mutable {
    if (self->stopped_) return;
    self->on_received_ = std::move(fn);
    // Bytes still buffered are discarded, and with head_end_ at 0 take_leftover hands out nothing
    // until the new head is complete.
    self->in_count_ = 0;
    self->head_end_ = 0;
    self->start_read();
  });
}

void connection_http::conn_impl::stop() {
  boost::asio::dispatch(strand_.get_executor(), [self = shared_from_this()] {
    // Closing makes pending operations complete with an error, and the setup completions then
    // return at their stopped_ test. Just one of the two sockets is in use, so errors from closing
    // the other are ignored. The stored handlers hold the owning tunnel, which holds this object;
    // clearing them breaks that cycle.
    if (self->stopped_.exchange(true)) return;
    boost::system::error_code ignored;
    if (auto lookup = std::move(self->lookup_)) lookup->cancel();
    self->socket_.close(ignored);
    self->tls_stream_.lowest_layer().close(ignored);
    self->on_connected_.clear();
    self->on_sent_.clear();
    self->on_received_.clear();
  });
}

void connection_http::conn_impl::on_resolve(const boost::system::error_code& error,
                                            std::vector<boost::asio::ip::tcp::endpoint> results) {
  if (stopped_) return;
  if (error || results.empty()) {
    connected(error, true);
    return;
  }
  // done holds a shared pointer that keeps this object alive during the connect. async_connect
  // tries the endpoints in turn and reports an error only when none of them accepts.
  auto done = boost::bind(&conn_impl::on_conncet, shared_from_this(), boost::placeholders::_1);
  if (tls_)
    boost::asio::async_connect(tls_stream_.lowest_layer(), results,
                               [done](const boost::system::error_code& e, const auto&) { done(e); });
  else
    boost::asio::async_connect(socket_, results, [done](const boost::system::error_code& e, const auto&) { done(e); });
}

void connection_http::conn_impl::on_conncet(const boost::system::error_code& error) {
  if (stopped_) return;
  if (error) {
    connected(error, false);
  } else if (tls_) {
    tls_stream_.async_handshake(boost::asio::ssl::stream_base::client,
                                boost::bind(&conn_impl::on_shake, shared_from_this(), boost::placeholders::_1));
  } else {
    connected({}, false);
  }
}

void connection_http::conn_impl::on_shake(const boost::system::error_code& error) {
  if (stopped_) return;
  if (error) {
    // A refused key surfaces as an ordinary handshake error, so this flag decides whether the
    // caller gets pin_mismatch or the TLS error itself.
    if (peer_check_ && peer_check_->pin_mismatch) {
      std::printf("[rtsp] tunnel to %s: the server's key is not the pinned one\n", host_.c_str());
      std::fflush(stdout);
      connected(tunnel_errc::pin_mismatch, false);
    } else {
      connected(error, false);
    }
    return;
  }
  // The first key an address shows is pinned only once its handshake has succeeded.
  if (peer_check_ && !peer_check_->commit()) {
    // commit can fail although the handshake succeeded; the flag, read after the call, tells a
    // differing key from one that could not be stored.
    connected(peer_check_->pin_mismatch ? tunnel_errc::pin_mismatch : tunnel_errc::pin_not_stored, false);
    return;
  }
  connected({}, false);
}

void connection_http::conn_impl::connected(const boost::system::error_code& error, bool failed) {
  // The handler is moved out first, so the member is already empty when the handler starts the
  // next step, and its reference to the tunnel ends with this call.
  auto fn = std::move(on_connected_);
  on_connected_.clear();
  if (fn) fn(error, failed);
}

void connection_http::conn_impl::call_cb_send(const boost::system::error_code& error) {
  if (stopped_) return;
  auto fn = std::move(on_sent_);
  on_sent_.clear();
  if (fn) fn(error);
}

void connection_http::conn_impl::start_read() {
  // One byte stays reserved for the terminating zero written in go. With 4095 bytes read and no
  // end of head, the room is 0 and the read fails instead of issuing an empty one.
  const size_t room = in_size - in_count_ - 1;
  if (room == 0) {
    go(tunnel_errc::head_too_long, 0);
    return;
  }
  auto done = boost::bind(&conn_impl::go, shared_from_this(), boost::placeholders::_1, boost::placeholders::_2);
  auto buf = boost::asio::buffer(in_buffer_.data() + in_count_, room);
  if (tls_)
    tls_stream_.async_read_some(buf, done);
  else
    socket_.async_read_some(buf, done);
}

// Completion of each read of the GET reply head.
void connection_http::conn_impl::go(const boost::system::error_code& error, size_t bytes) {
  if (stopped_) return;
  auto finish = [this](const boost::system::error_code& e, const char* data, size_t size) {
    auto fn = std::move(on_received_);
    on_received_.clear();
    if (fn) fn(e, data, size);
  };
  if (error) {
    // An orderly close before the head is complete becomes get_closed; other errors pass
    // unchanged.
    finish(error == boost::asio::error::eof ? make_error_code(tunnel_errc::get_closed) : error, nullptr, 0);
    return;
  }
  in_count_ += bytes;
  in_buffer_[in_count_] = 0;
  const std::string_view text(in_buffer_.data(), in_count_);
  // The whole text is searched again after each read, because the blank line may be split between
  // two reads.
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    start_read();
    return;
  }
  // If the blank line starts at 96 and 150 bytes were read, head_end_ becomes 100 and 50 bytes of
  // the stream remain for take_leftover.
  head_end_ = end + 4;
  std::printf("%s\n", printable_head(text.substr(0, end)).c_str());
  std::fflush(stdout);
  const size_t head = head_end_;
  finish({}, in_buffer_.data(), head);
}

size_t connection_http::conn_impl::take_leftover(void* to, size_t size) {
  if (head_end_ == 0) return 0;  // no complete head yet: nothing of the stream has arrived
  // head_end_ now serves as the read position. With 150 bytes buffered, head_end_ at 100 and a
  // buffer of 20, successive calls return 20, 20, 10 and then 0, after which async_read_some turns
  // to the socket.
  const size_t n = std::min(size, in_count_ - std::min(in_count_, head_end_));
  if (n == 0) return 0;
  std::memcpy(to, in_buffer_.data() + head_end_, n);
  head_end_ += n;
  return n;
}

}  // namespace rtsp::client
