/*
 * Performs one HTTPS GET as a chain of asynchronous steps: resolve, connect, TLS handshake, write,
 * read the head, read the body. Each step starts the next from its handler, and each handler first
 * checks running_, so a stopped session goes no further. Handlers hold a shared pointer to the
 * session, which keeps it alive while an operation is pending. The callback runs at most once,
 * with 200 and the body or with 0 and an error text.
 */
#include "v1/common/session_https.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "v1/common/ssl_context_manager.h"

namespace wz_p2p_v1 {

namespace http = boost::beast::http;

session_https::session_https(io_context &ctx)
    : client_base(ctx, "", "domain_search", {}, 0, true),
      resolver_(ctx.ctx),
      tls_ctx_(boost::asio::ssl::context::tls_client),
      timeout_timer_(ctx.ctx),
      delay_timer_(ctx.ctx) {}

session_https::~session_https() = default;

// The members are set on the calling thread before the post, so the loop sees them complete. With
// an empty target the request's target is left untouched.
void session_https::start(const std::string &host, unsigned port, std::string_view target, callback cb,
                          unsigned delay_ms) {
  request_.version(11);
  request_.method(http::verb::get);
  if (!target.empty())
    request_.target(boost::beast::string_view(target.data(), target.size()));
  request_.set(http::field::host, host);
  request_.set(http::field::user_agent, "Boost.Beast/266");
  host_ = host;
  port_ = port;
  cb_ = std::move(cb);
  delay_ms_ = delay_ms;
  running_ = true;
  ctx_.post([s = self()] {
    if (!s->running_)
      return;
    if (s->delay_ms_ == 0) {
      s->begin();
      return;
    }
    s->delay_timer_.expires_after(std::chrono::milliseconds(s->delay_ms_));
    // The error code is not needed: stop clears running_ before it cancels this timer, so a
    // cancelled wait does not begin the request.
    s->delay_timer_.async_wait([s](const boost::system::error_code &) {
      if (s->running_)
        s->begin();
    });
  });
}

void session_https::begin() {
  // The context must be set up before the stream is made, because a TLS stream takes its settings
  // from the context at construction.
  ssl_context_manager::init_ssl_context(tls_ctx_, host_);
  stream_.emplace(ctx_.ctx, tls_ctx_);
  // One timer covers the whole exchange from the resolve on; the start delay is not counted.
  timeout_timer_.expires_after(timeout_);
  timeout_timer_.async_wait([s = self()](const boost::system::error_code &ec) { s->on_timer(ec); });
  resolver_.async_resolve(tcp::v4(), host_, std::to_string(port_),
                          [s = self()](const boost::system::error_code &ec, tcp::resolver::results_type r) {
                            s->on_resolve(ec, r);
                          });
}

void session_https::on_resolve(const boost::system::error_code &ec, const tcp::resolver::results_type &results) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "resolve_err");
    return;
  }
  // The TCP socket under the TLS layer is connected first, trying the resolved IPv4 addresses in
  // turn.
  boost::asio::async_connect(stream_->next_layer(), results,
                             [s = self()](const boost::system::error_code &e, const tcp::endpoint &) {
                               s->on_connect(e);
                             });
}

void session_https::on_connect(const boost::system::error_code &ec) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "connect_err");
    return;
  }
  // SNI also for an address literal, as the servers expect.
  if (!SSL_set_tlsext_host_name(stream_->native_handle(), host_.c_str())) {
    report_error({}, "add_sni_err");
    return;
  }
  stream_->async_handshake(boost::asio::ssl::stream_base::client,
                          [s = self()](const boost::system::error_code &e) { s->on_handshake(e); });
}

void session_https::on_handshake(const boost::system::error_code &ec) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "handshake_err");
    return;
  }
  http::async_write(*stream_, request_, [s = self()](const boost::system::error_code &e, size_t) { s->on_write(e); });
}

void session_https::on_write(const boost::system::error_code &ec) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "write_err");
    return;
  }
  parser_.emplace();
  // The limits have to be set on the new parser before the first read.
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  // The head first: a declared length over the limit is refused before any of the body is read
  // (the parser's own limit does not stop a body with a Content-Length here).
  http::async_read_header(*stream_, read_buffer_, *parser_,
                          [s = self()](const boost::system::error_code &e, size_t) { s->on_read_header(e); });
}

void session_https::on_read_header(const boost::system::error_code &ec) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "read_err");
    return;
  }
  // A length equal to the limit passes. A reply that declares no length goes on to the body read,
  // under the parser's own limit.
  if (auto len = parser_->content_length(); len && *len > kBodyLimit) {
    report_error(http::error::body_limit, "read_err");
    return;
  }
  // Must use the same buffer as the head read, which may already have taken in the first body
  // bytes.
  http::async_read(*stream_, read_buffer_, *parser_,
                   [s = self()](const boost::system::error_code &e, size_t) { s->on_read(e); });
}

void session_https::on_read(const boost::system::error_code &ec) {
  if (!running_)
    return;
  if (ec) {
    report_error(ec, "read_err");
    return;
  }
  const auto &res = parser_->get();
  if (res.result_int() == 200) {
    if (cb_) {
      // Moved out and cleared before the call, so a later timeout or error finds no callback to
      // run again.
      auto cb = std::move(cb_);
      cb_ = nullptr;
      cb(this, 200, res.body());
    }
  } else {
    report_error({}, "http_res_not_200, code:" + std::to_string(res.result_int()));
  }
  // After a 200 the session is still running, so the timer also bounds this shutdown: when it
  // expires, stop closes down the connection without a second callback.
  stream_->async_shutdown([s = self()](const boost::system::error_code &) {});
}

void session_https::on_timer(const boost::system::error_code &ec) {
  if (running_ && !ec)
    report_error({}, "tiemout");
}

// The system error is put in front when there is one, as in "ec:<reason>, msg:read_err"; otherwise
// the text stands alone, as in "http_res_not_200, code:404".
void session_https::report_error(const boost::system::error_code &ec, const std::string &text) {
  if (!running_)
    return;
  if (cb_) {
    auto cb = std::move(cb_);
    cb_ = nullptr;
    const std::string msg = ec ? "ec:" + ec.message() + ", msg:" + text : text;
    cb(this, 0, msg);
  }
  stop();
}

void session_https::stop() {
  // Cleared at once, so handlers that run later return without the callback. The cancelling is
  // posted because the timers, resolver and socket belong to the loop.
  running_ = false;
  ctx_.post([s = self()] {
    s->timeout_timer_.cancel();
    s->delay_timer_.cancel();
    s->resolver_.cancel();
    boost::system::error_code ignored;
    // The stream exists only after begin, so a stop during the delay finds none. Shutting down the
    // socket makes pending TLS operations finish with an error.
    if (s->stream_ && s->stream_->next_layer().is_open())
      s->stream_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace wz_p2p_v1
