// The base of every v0 TCP connection: resolve or take an endpoint, connect, optional TLS, a read
// loop handing bytes to the subclass's unpacker, a FIFO send queue with one write in flight, a
// tick for the receive time-out and heart beats, a connect-phase deadline, and an orderly stop
// that waits for everything in flight before it reports net_closed.
//
// Time-outs are counted in ticks of one second; set_time_unit shortens the tick (tests).
// A TLS connection always checks the peer's name (the host, or the endpoint's address), and a
// client once upgraded to TLS stays TLS across restarts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "v0/net/client_lifecycle.h"

namespace wz_p2p {

class tcp_server;

class tcp_client : public std::enable_shared_from_this<tcp_client>, public client_lifecycle<tcp_client> {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit tcp_client(io_service& service);

  void set_timeout(unsigned connect_ms, unsigned heart_beat_ms, unsigned read_ms);
  void set_all_timeout(int ms);
  // Makes the connection TLS; the peer's name is checked whatever verify_host says.
  void upgrade_to_ssl(bool verify_host);

  // Stops once every byte queued so far has been written (at once when nothing waits), so that a
  // peer's last answer is not cut off. Any thread.
  void stop_after_send();

  bool is_stopped() const { return stopped_; }
  // The last run has fully closed (false again once started anew).
  bool closed() const { return closed_; }
  const std::string& local_ip() const { return local_ip_; }
  tcp::socket& socket() { return socket_; }

 protected:
  virtual int unpacker(buffer& b) = 0;

  // Ticks without a completed read or write after which the connection closes (0: never); the
  // listener sets it on the connections it accepts.
  unsigned idle_close_ticks_ = 0;
  int connect_timeout_ = 5;

 private:
  friend class tcp_server;
  friend class client_lifecycle<tcp_client>;
  enum class read_kind { none, tls, plain, done };
  static constexpr const char* kAsyncTimerName = "tcp_client::handle_async_timer";
  static constexpr const char* kTickName = "tcp_client::handle_read_write_timer";

  void prepare_run();
  void resolve();
  void accept_session();
  void connect_endpoint();
  void handle_connect(const boost::system::error_code& ec, connect_status s);
  void start_session(const boost::system::error_code& ec, size_t bytes, connect_status s);
  void read_loop();
  void handle_send(const boost::system::error_code& ec, size_t bytes);
  bool tick_first();
  bool tick_after_read() { return true; }
  void release_in_loop();
  void clear_own();
  void make_tls();
  std::string prefix() const;

  tcp::resolver resolver_;
  tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::context> ssl_context_;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> ssl_stream_;
  bool tls_wanted_ = false;
  read_kind session_state_ = read_kind::none;
  bool session_begun_ = false;
  unsigned idle_ticks_ = 0;
  tcp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
  std::string local_ip_;
  std::atomic<bool> closed_{false};
  bool stop_when_sent_ = false;
};

}  // namespace wz_p2p
