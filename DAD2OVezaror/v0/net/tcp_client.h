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
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/client_lifecycle.h"
#include "v0/net/connect_status.h"

namespace wz_p2p {

template <class C>
struct client_calls;

class tcp_server;

class tcp_client : public std::enable_shared_from_this<tcp_client>, public base_client, protected client_lifecycle {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit tcp_client(io_service& service);
  ~tcp_client() override;

  void set_ip_and_port(const std::string& host, int port);
  void set_ip_and_port(const tcp::endpoint& ep);
  void set_timeout(unsigned connect_ms, unsigned heart_beat_ms, unsigned read_ms);
  void set_all_timeout(int ms);
  // Length of one tick (1 s by default): every time-out above is counted in ticks.
  void set_time_unit(std::chrono::milliseconds unit) { unit_ = unit; }
  // Makes the connection TLS; the peer's name is checked whatever verify_host says.
  void upgrade_to_ssl(bool verify_host);

  void start() override;
  void stop() override;
  void stop_sync() override;
  void safe_call_stop(std::string&& reason);
  // Stops once every byte queued so far has been written (at once when nothing waits), so that a
  // peer's last answer is not cut off. Any thread.
  void stop_after_send();
  [[nodiscard]] int send_from_outside(const void* data, size_t length);
  [[nodiscard]] int send_from_outside(buffer&& b);

  int status() const { return status_; }
  bool is_stopped() const { return stopped_; }
  // The last run has fully closed (false again once started anew).
  bool closed() const { return closed_; }
  const std::string& local_ip() const { return local_ip_; }
  tcp::socket& socket() { return socket_; }

 protected:
  virtual int packer(buffer& b) = 0;
  virtual int unpacker(buffer& b) = 0;
  virtual int packer_heart_beat(buffer& b) = 0;
  virtual int handle_connect_status(connect_status s) = 0;
  virtual void sub_clear_all() = 0;

  // I/O thread only.
  void send_in_loop(buffer& b);
  void send_in_loop_queue(std::queue<buffer>&& q);
  int process_connect_status(connect_status s);
  void stop_in_loop(const char* reason);

  bool force_closed_by_server_ = false;
  // Ticks without a completed read or write after which the connection closes (0: never); the
  // listener sets it on the connections it accepts.
  unsigned idle_close_ticks_ = 0;
  int connect_timeout_ = 5;

 private:
  friend class tcp_server;
  enum class read_kind { none, tls, plain, done };

  void start_in_loop();
  void resolve();
  void connect_endpoint();
  void handle_connect(const boost::system::error_code& ec, connect_status s);
  void start_session(const boost::system::error_code& ec, size_t bytes, connect_status s);
  void read_loop();
  void handle_send(const boost::system::error_code& ec, size_t bytes);
  void start_async_timer(int ticks);
  void wait_async_timer();
  void handle_async_timer();
  void arm_tick();
  void handle_read_write_timer();
  void handle_error(const boost::system::error_code& ec, const char* message, connect_status s);
  void base_clear_all();
  void handle_reconnect();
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
  friend struct client_calls<tcp_client>;
};

}  // namespace wz_p2p
