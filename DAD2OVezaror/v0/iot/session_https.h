// One HTTPS exchange for a v0 region object: resolve, connect, TLS handshake with server name
// indication and the host check, one request, one response (bounded), TLS shutdown. Each step has
// 15 s. The result (status and body, or the name of the failed step with status 0) is reported
// once to the region; after close every pending completion returns without effect.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "v0/common/io_service.h"

namespace wz_p2p {

class session_https;

class https_result_sink {
 public:
  virtual ~https_result_sink() = default;
  virtual void handle_region_server_response(session_https* https, const boost::system::error_code& ec,
                                             int http_code, std::string_view body) = 0;
};

class session_https : public std::enable_shared_from_this<session_https> {
 public:
  static constexpr size_t kHeaderLimit = 8192;
  static constexpr size_t kBodyLimit = 1 << 20;

  session_https(io_service& service, std::unique_ptr<boost::asio::ssl::context> ctx,
                std::weak_ptr<https_result_sink> region, std::string&& id);
  ~session_https();

  // I/O thread. GET (POST when body is not empty) target from host:port.
  void run(const std::string& host, int port, std::string_view target, std::string_view body);
  void close();
  void set_step_timeout(std::chrono::milliseconds t) { step_timeout_ = t; }

 private:
  using tcp = boost::asio::ip::tcp;
  void on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
  void on_connect(const boost::system::error_code& ec);
  void on_handshake(const boost::system::error_code& ec);
  void on_write(const boost::system::error_code& ec);
  void on_read(const boost::system::error_code& ec);
  void on_shutdown(const boost::system::error_code& ec);
  void fail(const boost::system::error_code& ec, const char* name);
  void handle_response(const boost::system::error_code& ec, int http_code, std::string_view text);
  std::string prefix() const;

  std::string type_ = "sess_htt";
  std::string id_;
  bool stopped_ = false;
  tcp::resolver resolver_;
  std::unique_ptr<boost::asio::ssl::context> ssl_context_;
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> res_;
  bool reported_ = false;
  std::weak_ptr<https_result_sink> region_;
  std::chrono::milliseconds step_timeout_{15000};
};

}  // namespace wz_p2p
