// RTSP tunnelled over HTTP/1.0: a GET connection on which the server sends everything (replies
// and interleaved media) and a POST connection that carries the client's base64 requests, paired
// by one session cookie; each plain TCP or TLS. TLS peers are checked as every device link is:
// an IP literal by its pinned key (trust on first use), a name by the CA store and the name.
#pragma once

#include "hl/strand.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace wz {
class async_host_lookup;
}

namespace wznet {
struct tls_peer_check;
}

namespace rtsp::client {

// Setup failures that carry no error code of their own.
enum class tunnel_errc {
  no_cookie = 1,     // no random session cookie could be made
  get_refused,       // the GET reply's status is not 200
  get_closed,        // the GET connection failed or closed before its reply head was complete
  head_too_long,     // the GET reply head does not fit into 4095 bytes
  pin_mismatch,      // the server's key is not the one pinned for its address
  pin_not_stored,    // a first key could not be written to the pin file
};
const boost::system::error_category& tunnel_category();
boost::system::error_code make_error_code(tunnel_errc e);

}  // namespace rtsp::client

namespace boost::system {
template <>
struct is_error_code_enum<rtsp::client::tunnel_errc> : std::true_type {};
}  // namespace boost::system

namespace rtsp::client {

class connection_http : public boost::enable_shared_from_this<connection_http> {
 public:
  using callback_type = boost::function<void(const boost::system::error_code&, bool)>;
  using strand_type = hl::strand::basic<hl::strand::__cpu_tag, void>;

  class conn_impl;

  connection_http();

  // Opens GET, then POST; callback gets (error, failed) once: success and false when both are
  // up, else the failure. Nothing is reported after stop.
  void connect(const std::string& host, const std::string& port, const std::string& path, bool tls,
               callback_type callback);
  void stop();

  // After a successful setup: requests go out on the POST connection, replies and media come
  // in on the GET connection. Handlers get (error, bytes) on the connection's own strand; the
  // buffers stay the caller's until then.
  template <typename ConstBuffers, typename Handler>
  void async_send(const ConstBuffers& buffers, Handler handler);
  template <typename MutableBuffers, typename Handler>
  void async_receive(const MutableBuffers& buffers, Handler handler);

  const std::string& cookie() const { return cookie_; }

 private:
  void run(const boost::system::error_code& error);
  void on_connect(const boost::system::error_code& error, bool failed);
  void on_send(const boost::system::error_code& error);
  void on_recv_get(const boost::system::error_code& error, const char* data, size_t size);
  void report(const boost::system::error_code& error, bool failed);
  std::string get_head() const;
  std::string post_head() const;

  strand_type strand_;
  int32_t state_ = 0;
  std::atomic<bool> stopped_{false};
  boost::shared_ptr<conn_impl> get_conn_;
  boost::shared_ptr<conn_impl> post_conn_;
  std::string path_;
  const std::string cookie_;
  std::mutex callback_mutex_;  // stop runs on the owner's strand, reports on the connections'
  callback_type callback_;
};

// One TCP connection of the tunnel, optionally inside TLS. Every completion runs on its strand.
class connection_http::conn_impl : public boost::enable_shared_from_this<conn_impl> {
 public:
  using connected_fn = boost::function<void(const boost::system::error_code&, bool)>;
  using sent_fn = boost::function<void(const boost::system::error_code&)>;
  // The reply head (data, size), or an error and no data.
  using received_fn = boost::function<void(const boost::system::error_code&, const char*, size_t)>;
  static constexpr size_t in_size = 4096;

  conn_impl(const std::string& host, const std::string& port, bool tls);

  // Resolves, connects and (with TLS) shakes hands; then on_connected.
  void start(connected_fn on_connected);
  // Writes the whole text; then on_sent.
  void send(std::string text, sent_fn on_sent);
  // Reads until the reply head is complete; then on_received.
  void read_head(received_fn on_received);
  void stop();

  template <typename ConstBuffers, typename Handler>
  void async_write(const ConstBuffers& buffers, Handler handler);
  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler handler);

 private:
  void go(const boost::system::error_code& error, size_t bytes);
  void on_resolve(const boost::system::error_code& error, std::vector<boost::asio::ip::tcp::endpoint> results);
  void on_conncet(const boost::system::error_code& error);
  void on_shake(const boost::system::error_code& error);
  void call_cb_send(const boost::system::error_code& error);
  void start_read();
  void connected(const boost::system::error_code& error, bool failed);
  size_t take_leftover(void* to, size_t size);

  strand_type strand_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<wz::async_host_lookup> lookup_;
  boost::asio::ip::tcp::socket socket_;
  const bool tls_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_stream_;
  std::shared_ptr<wznet::tls_peer_check> peer_check_;
  connected_fn on_connected_;
  sent_fn on_sent_;
  received_fn on_received_;
  const std::string host_, port_;
  std::string out_text_;
  std::vector<char> in_buffer_;
  size_t in_count_ = 0;
  size_t head_end_ = 0;  // bytes of in_buffer_ up to the end of the reply head
};

template <typename ConstBuffers, typename Handler>
void connection_http::async_send(const ConstBuffers& buffers, Handler handler) {
  if (post_conn_)
    post_conn_->async_write(buffers, std::move(handler));
  else
    boost::asio::post(strand_.get_executor(), [handler]() mutable { handler(boost::asio::error::not_connected, size_t{0}); });
}

template <typename MutableBuffers, typename Handler>
void connection_http::async_receive(const MutableBuffers& buffers, Handler handler) {
  if (get_conn_)
    get_conn_->async_read_some(buffers, std::move(handler));
  else
    boost::asio::post(strand_.get_executor(), [handler]() mutable { handler(boost::asio::error::not_connected, size_t{0}); });
}

// Socket operations start on the strand, so that they never race stop's close.
template <typename ConstBuffers, typename Handler>
void connection_http::conn_impl::async_write(const ConstBuffers& buffers, Handler handler) {
  boost::asio::dispatch(strand_.get_executor(), [self = shared_from_this(), buffers, handler]() mutable {
    if (self->stopped_) {
      boost::asio::post(self->strand_.get_executor(),
                        [handler]() mutable { handler(boost::asio::error::operation_aborted, size_t{0}); });
    } else if (self->tls_) {
      boost::asio::async_write(self->tls_stream_, buffers, std::move(handler));
    } else {
      boost::asio::async_write(self->socket_, buffers, std::move(handler));
    }
  });
}

template <typename MutableBuffers, typename Handler>
void connection_http::conn_impl::async_read_some(const MutableBuffers& buffers, Handler handler) {
  boost::asio::dispatch(strand_.get_executor(), [self = shared_from_this(), buffers, handler]() mutable {
    // Bytes that came with the GET reply head are media or replies already: they go first.
    const auto first = boost::asio::buffer_sequence_begin(buffers);
    const size_t n = first == boost::asio::buffer_sequence_end(buffers)
                         ? 0
                         : self->take_leftover(boost::asio::mutable_buffer(*first).data(),
                                               boost::asio::mutable_buffer(*first).size());
    if (n > 0 || self->stopped_) {
      const boost::system::error_code e = n > 0 ? boost::system::error_code() : boost::asio::error::operation_aborted;
      boost::asio::post(self->strand_.get_executor(), [handler, e, n]() mutable { handler(e, n); });
    } else if (self->tls_) {
      self->tls_stream_.async_read_some(buffers, std::move(handler));
    } else {
      self->socket_.async_read_some(buffers, std::move(handler));
    }
  });
}

}  // namespace rtsp::client
