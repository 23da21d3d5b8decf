/*
 * Runs one HTTPS exchange as a chain of asynchronous steps, where each successful completion
 * starts the next. The handlers capture a shared pointer to the session, so it stays alive while
 * an operation is pending. Two flags steer the chain: stopped_ makes late completions return at
 * once, and reported_ lets a single result reach the region, either a response or the name of the
 * failed step. The sink may call close from inside that report, so stopped_ is tested again
 * afterwards.
 */
#include "v0/iot/session_https.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"

namespace wz_p2p {

namespace http = boost::beast::http;

// The stream refers to *ssl_context_, so the context member must stay declared before stream_: it
// is then built first and destroyed after it.
session_https::session_https(io_service& service, std::unique_ptr<boost::asio::ssl::context> ctx,
                             std::weak_ptr<https_result_sink> region, std::string&& id)
    : id_(std::move(id)),
      resolver_(service.context()),
      ssl_context_(std::move(ctx)),
      stream_(service.context(), *ssl_context_),
      region_(std::move(region)) {
  P2P_LOG0(tag::v0, info, "{} <session_https> create", prefix());
}

session_https::~session_https() { P2P_LOG0(tag::v0, info, "{} <session_https> destroy", prefix()); }

std::string session_https::prefix() const { return log_prefix(this, id_, type_); }

// The session must already be owned by a shared_ptr, because shared_from_this throws otherwise.
void session_https::run(const std::string& host, int port, std::string_view target, std::string_view body) {
  if (!SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) return;
  req_.method(body.empty() ? http::verb::get : http::verb::post);
  req_.target(boost::beast::string_view(target.data(), target.size()));
  req_.version(11);
  req_.set(http::field::host, host);
  req_.set(http::field::user_agent, "Boost.Beast/266");
  if (!body.empty()) {
    req_.body() = std::string(body);
    req_.prepare_payload();
  }
  resolver_.async_resolve(host, std::to_string(port),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      tcp::resolver::results_type r) { self->on_resolve(ec, r); });
}

void session_https::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
  if (stopped_) return;
  if (ec) return fail(ec, "resolve_err");
  // The deadline covers stream operations started after it, so it is set first; a timeout arrives
  // as an error code and ends in fail.
  boost::beast::get_lowest_layer(stream_).expires_after(step_timeout_);
  boost::beast::get_lowest_layer(stream_).async_connect(
      results, [self = shared_from_this()](const boost::system::error_code& e, const tcp::endpoint&) {
        self->on_connect(e);
      });
}

void session_https::on_connect(const boost::system::error_code& ec) {
  if (stopped_) return;
  if (ec) return fail(ec, "connect_err");
  stream_.async_handshake(boost::asio::ssl::stream_base::client,
                          [self = shared_from_this()](const boost::system::error_code& e) { self->on_handshake(e); });
}

void session_https::on_handshake(const boost::system::error_code& ec) {
  if (stopped_) return;
  if (ec) return fail(ec, "handshake_err");
  boost::beast::get_lowest_layer(stream_).expires_after(step_timeout_);
  http::async_write(stream_, req_,
                    [self = shared_from_this()](const boost::system::error_code& e, size_t) { self->on_write(e); });
}

void session_https::on_write(const boost::system::error_code& ec) {
  if (stopped_) return;
  if (ec) return fail(ec, "write_err");
  boost::beast::get_lowest_layer(stream_).expires_after(step_timeout_);
  // A parser can carry limits, which have to be set before the read: 8192 bytes of header and 1 <<
  // 20 = 1048576 bytes of body. A larger response ends the read with an error and is reported as
  // read_err.
  res_.emplace();
  res_->header_limit(kHeaderLimit);
  res_->body_limit(kBodyLimit);
  http::async_read(stream_, buffer_, *res_,
                   [self = shared_from_this()](const boost::system::error_code& e, size_t) { self->on_read(e); });
}

void session_https::on_read(const boost::system::error_code& ec) {
  if (stopped_) return;
  if (ec) return fail(ec, "read_err");
  if (!reported_) {
    reported_ = true;
    const auto& res = res_->get();
    handle_response({}, res.result_int(), res.body());
  }
  // An accepted list makes the region close this session during the report; no TLS shutdown is
  // started then.
  if (stopped_) return;
  boost::beast::get_lowest_layer(stream_).expires_after(step_timeout_);
  stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code& e) { self->on_shutdown(e); });
}

void session_https::on_shutdown(const boost::system::error_code& ec) {
  if (stopped_) return;
  // The result is already delivered, so a peer that simply closes the connection counts as a
  // normal end.
  if (ec && ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated)
    return fail(ec, "shutdown_err");
  close();
}

void session_https::fail(const boost::system::error_code& ec, const char* name) {
  if (!reported_) {
    reported_ = true;
    handle_response(ec, 0, name);
  }
  close();
}

void session_https::handle_response(const boost::system::error_code& ec, int http_code, std::string_view text) {
  // A refused body goes to the log, cut short: it came from the network.
  const std::string err = http_code == 200 ? "success" : (!text.empty() ? std::string(text.substr(0, 200)) : "empty");
  P2P_LOG0(tag::v0, info, "{} handle_response, http_code:{} err:{} ec:{}", prefix(), http_code, err, ec.message());
  if (auto r = region_.lock()) r->handle_region_server_response(this, ec, http_code, text);
}

void session_https::close() {
  // Set before the cancellations, so that the completions they cause find it and return without
  // reporting.
  stopped_ = true;
  boost::system::error_code ignored;
  resolver_.cancel();
  auto& sock = boost::beast::get_lowest_layer(stream_).socket();
  if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace wz_p2p
