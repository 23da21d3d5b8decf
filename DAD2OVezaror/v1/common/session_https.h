#pragma once
// One HTTPS GET, reported once: the body for status 200, else a short failure text. The server is
// checked against the trust store and its name (ssl_context_manager).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "v1/common/client_base.h"

namespace wz_p2p_v1 {

class session_https : public client_base {
 public:
  // (the reporting session, 200 or 0, the body or the failure text); called at most once.
  using callback = std::function<void(session_https *, int, std::string_view)>;

  static constexpr size_t kHeaderLimit = 8192;
  static constexpr size_t kBodyLimit = 8388608;

  explicit session_https(io_context &ctx);
  ~session_https() override;

  // From any thread: GET target from host:port after delay_ms; IPv4 addresses only.
  void start(const std::string &host, unsigned port, std::string_view target, callback cb, unsigned delay_ms);
  // From any thread, more than once: no report after it.
  void stop();

  // The overall limit, counted from the end of the delay (15 s).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  using tcp = boost::asio::ip::tcp;
  std::shared_ptr<session_https> self() { return std::static_pointer_cast<session_https>(shared_from_this()); }
  void begin();
  void on_resolve(const boost::system::error_code &ec, const tcp::resolver::results_type &results);
  void on_connect(const boost::system::error_code &ec);
  void on_handshake(const boost::system::error_code &ec);
  void on_write(const boost::system::error_code &ec);
  void on_read_header(const boost::system::error_code &ec);
  void on_read(const boost::system::error_code &ec);
  void on_timer(const boost::system::error_code &ec);
  void report_error(const boost::system::error_code &ec, const std::string &text);

  std::string host_;
  unsigned port_ = 0;
  tcp::resolver resolver_;
  boost::asio::ssl::context tls_ctx_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> stream_;  // made once the context is set up
  boost::beast::flat_buffer read_buffer_;
  boost::beast::http::request<boost::beast::http::empty_body> request_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  boost::asio::steady_timer timeout_timer_;
  boost::asio::steady_timer delay_timer_;
  std::chrono::milliseconds timeout_{15000};
  unsigned delay_ms_ = 0;
  callback cb_;
};

}  // namespace wz_p2p_v1
