// The base of v0 TCP listeners: resolve, open, bind, listen on a loopback address only, then
// accept one connection after another into objects the subclass makes, and start them. It caps
// the connections alive at once (one over the cap is closed at once) and has every accepted
// connection closed after a stretch without traffic. Stopping it stops every accepted
// connection still alive.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "v0/common/io_service.h"
#include "v0/net/connect_status.h"
#include "v0/net/stop_waiter.h"
#include "v0/net/tcp_client.h"

namespace wz_p2p {

class tcp_server : public std::enable_shared_from_this<tcp_server>, public base_server {
 public:
  using tcp = boost::asio::ip::tcp;

  tcp_server();
  explicit tcp_server(io_service& service);
  ~tcp_server() override;

  void set_ip_and_port(const std::string& host, int port);
  // Connections alive at once (default 64) and idle ticks before one is closed (default 600).
  void set_limits(size_t max_sessions, unsigned idle_ticks);
  void set_time_unit(std::chrono::milliseconds unit) { unit_ = unit; }

  void start() override;
  void stop() override;
  void stop_sync() override;

  int status() const { return status_; }
  // The port listened on (useful with port 0); 0 before listening.
  uint16_t local_port() const { return local_port_; }
  // The process-wide sequence number the next accepted connection object gets.
  static uint32_t generate_seq();

 protected:
  virtual std::shared_ptr<tcp_client> create_client() = 0;
  virtual int handle_connect_status(connect_status s) = 0;
  virtual void sub_clear_all() = 0;
  io_service& service() { return *io_service_; }

 private:
  void start_in_loop();
  void resolve();
  void listen_on(const tcp::endpoint& ep);
  void start_session();
  void on_accept(const boost::system::error_code& ec, const std::shared_ptr<tcp_client>& c);
  void wait_setup_timer();
  void handle_read_deadline_timer();
  void handle_error(const boost::system::error_code& ec, const char* message, connect_status s);
  void stop_in_loop(const char* reason);
  void report(connect_status s);
  size_t live_clients();
  std::string prefix() const;

  io_service* io_service_;
  tcp::resolver resolver_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer setup_timer_;
  std::chrono::milliseconds unit_{1000};
  int setup_timeout_ = 5;
  std::string host_;
  int port_ = 0;
  std::atomic<uint16_t> local_port_{0};
  size_t max_sessions_ = 64;
  unsigned idle_ticks_ = 600;
  int last_status_ = 0;
  std::atomic<int> status_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
  bool busy_ = false;
  bool setup_timer_pending_ = false;
  bool close_reported_ = false;
  stop_waiters stop_waiters_;
  std::unordered_map<uint32_t, std::weak_ptr<tcp_client>> clients_;
};

}  // namespace wz_p2p
