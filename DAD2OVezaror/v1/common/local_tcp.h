#pragma once
// The loopback listener of one v1 port mapping and its application connections. A client reads
// the application's bytes, recognises a connection head in the first bytes, reports the
// connection to the session, frames the bytes (type 1, u32 little-endian length) and holds them
// until the session binds it to a path; the device's data go back through a FIFO writer.
// Limits of our own: loopback only, a cap on live connections, idle connections closed, a
// private head of 1..4096 bytes, byte caps on both queues (reading pauses while the frames that
// wait for a path exceed theirs).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "v1/common/buffer.h"
#include "v1/common/client_base.h"
#include "v1/common/task_info.h"

namespace wz_p2p_v1 {

class session_turn_mng;
class session_stun_mng;

struct local_tcp_limits {
  size_t max_clients = 64;
  std::chrono::milliseconds idle_timeout{300000};
  std::chrono::milliseconds delay_stop{3000};
  size_t max_head = 4096;
  size_t cached_cap = 4u << 20;    // frames waiting for a path: reading pauses above this
  size_t send_soft_cap = 4u << 20; // toward the application: the path should pause above this
  size_t send_hard_cap = 16u << 20;
  static local_tcp_limits &instance();
};

class local_tcp_client : public net_base, public app_connection {
 public:
  local_tcp_client(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner);
  ~local_tcp_client() override;

  boost::asio::ip::tcp::socket &socket() { return socket_; }

  // app_connection
  void send_in_loop(buffer b) override;
  buffer_queue steal_first_cached_msg(std::string &head) override;
  void bind_p2p(std::shared_ptr<session_turn_mng> m, int type) override;
  void bind_p2p(std::shared_ptr<session_stun_mng> m, int type) override;
  void turn_switch_to_stun() override;
  void unbind_p2p() override;
  void stop_post(const char *msg) override { net_base::stop_post(msg, true); }
  uint16_t remote_port() const override { return remote_port_; }
  bool send_window_open() const override;
  size_t window() const override { return local_tcp_limits::instance().send_soft_cap; }
  void set_path_window(bool open) override;

  // From any thread.
  void delay_stop(const std::string &msg);

  // Head recognition: 1 head phase over, 0 wait for more bytes, -1 a private head of a length
  // outside 1..max. Consumes a private head message only.
  static int parse_head_msg(buffer &b, std::string &head, size_t max_head);

  // "this:{}, did:{}, msg:{}" (msg: the head text, its query masked).
  std::string label() const;
  bool is_conn() const { return is_conn_; }
  bool is_stream() const { return is_stream_; }
  // The head text as it may be logged (query and user-info masked).
  const std::string &head() const { return head_; }

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;
  int handle_net_status(uint32_t status) override;

 private:
  std::shared_ptr<local_tcp_client> me() { return std::static_pointer_cast<local_tcp_client>(shared_from_this()); }
  void read_some();
  int unpacker();
  void frame_readable();
  void forward_cached();
  void handle_send();
  void touch();
  void arm_idle();
  void delay_stop_inloop(const std::string &msg);

  std::shared_ptr<session_stun_mng> stun_;
  std::shared_ptr<session_turn_mng> turn_;
  boost::asio::ip::tcp::socket socket_;
  uint16_t remote_port_ = 0;
  bool sending_ = false;
  bool reading_ = false;
  bool read_paused_ = false;
  buffer_queue send_buf_;
  std::atomic<size_t> send_bytes_{0};  // read by the path's thread (send_window_open)
  buffer read_buf_;
  bool unbound_ = false;
  bool close_notified_ = false;
  bool is_stream_ = false;
  bool is_conn_ = false;
  std::string head_;
  buffer_queue cached_;
  size_t cached_bytes_ = 0;
  bool head_parsed_ = false;
  bool taken_ = false;
  bool path_closed_ = false;  // the path's queue toward the device is full
  bool delay_stop_marked_ = false;
  boost::asio::steady_timer delay_timer_;
  boost::asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_;
};

class local_tcp_server : public net_base {
 public:
  local_tcp_server(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner);
  ~local_tcp_server() override;

  void set_listen(const std::string &address, uint16_t port) {
    listen_address_ = address;
    port_ = port;
  }
  // The port bound (the kernel's choice for port 0); 0 before the listener is up.
  uint16_t bound_port() const { return bound_port_; }
  size_t live_clients();

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;
  int handle_net_status(uint32_t status) override;

 private:
  std::shared_ptr<local_tcp_server> me() { return std::static_pointer_cast<local_tcp_server>(shared_from_this()); }
  void start_session();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::unordered_map<uint32_t, std::weak_ptr<local_tcp_client>> clients_;
  std::string listen_address_;
  uint16_t port_ = 0;
  std::atomic<uint16_t> bound_port_{0};
};

}  // namespace wz_p2p_v1
