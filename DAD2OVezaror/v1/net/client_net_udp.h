// wz_p2p_v1::client_net over UDP: the datagram half of the v1 client template. One UDP socket
// with its remote endpoint, an optional host to resolve, a send queue, a receive buffer filled
// one datagram at a time or in batches of records, and a one-second tick for idleness,
// heartbeats and the time-outs. What a datagram means is the derived class's (packer,
// packer_heart_beat, the unpackers). Runs on the thread of its I/O context.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "v1/common/buffer.h"
#include "v1/common/client_base.h"

namespace wz_p2p_v1 {

template <class Protocol>
class client_net;

template <>
class client_net<boost::asio::ip::udp> : public net_base {
 public:
  using udp = boost::asio::ip::udp;
  static constexpr size_t kAllOnes = std::numeric_limits<size_t>::max();
  // In batch receive mode every datagram lies behind a head of this size (see drain()).
  static constexpr size_t kRecordHead = 44;
  // Caps that keep a flood or a stalled path from growing memory without bound.
  static constexpr size_t kSendQueueCap = 8u << 20;
  static constexpr size_t kReceiveCap = 8u << 20;

  enum class receive_state { first_entry, wait_readable, wait_datagram, ended };

  client_net(io_context& ctx, const std::string& did, const std::string& type_name,
             std::weak_ptr<client_base> owner, uint32_t unique_id, bool log_enabled);
  ~client_net() override;

  // Set by the derived class before the start.
  const uint64_t record_head_size_ = kRecordHead;
  udp::endpoint remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
  std::string host_;
  int32_t port_ = 0;
  uint16_t local_port_ = 0;
  uint16_t peer_port_ = 0;
  bool batch_receive_ = false;
  udp::endpoint source_endpoint_{boost::asio::ip::address_v4::any(), 0};
  udp::endpoint local_endpoint_{boost::asio::ip::address_v4::any(), 0};
  uint32_t connect_timeout_ = 15000;
  uint32_t heartbeat_interval_ = 10000;
  uint32_t recv_timeout_ = 25000;
  uint32_t recv_low_mark_ = 32768;
  uint32_t recv_growth_ = 131072;

  // Queues one datagram (I/O thread). Dropped unless running, connected and not empty.
  void send_in_loop(buffer&& b);
  // Binds before the start (from any thread); the port bound, 0 on failure or when bound.
  uint16_t udp_bind_first(uint16_t port);
  // Shuts and closes the socket (from any thread); returns the local port and forgets it.
  uint16_t force_close_socket();

  receive_state recv_state() const { return state_; }
  bool bound() const { return bound_; }
  uint32_t idle_ms() const { return idle_ms_; }
  uint32_t tick_ms() const { return tick_ms_; }
  size_t queued_bytes() const { return queued_bytes_; }
  udp::socket& socket() { return socket_; }
  // The message of the last stop this client made itself.
  const std::string& last_stop() const { return last_stop_; }

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;
  virtual int packer(buffer& b) = 0;
  virtual int packer_heart_beat(buffer& b) = 0;
  virtual int unpacker(buffer& b, bool& activity);
  virtual int unpacker(buffer& b, bool& activity, const udp::endpoint& source);
  virtual int unpacker_buffers(buffer& b, bool& activity);

  void start_session(const boost::system::error_code& ec, size_t n);
  void start_session_udp(const boost::system::error_code& ec, size_t n);
  void handle_send(const boost::system::error_code& ec, size_t n);
  void handle_timer(const boost::system::error_code& ec);

 private:
  std::shared_ptr<client_net> self_ptr();
  void fail(const char* msg, const boost::system::error_code& ec = {}, int ret = 0);
  void arm_tick();
  void on_resolve(const boost::system::error_code& ec, const udp::resolver::results_type& r);
  void open_socket();
  bool ensure_room();
  void arm_receive();
  void wait_readable();
  void receive_one(bool set_state);
  bool drain();

  udp::resolver resolver_;
  udp::socket socket_;
  receive_state state_ = receive_state::first_entry;
  boost::asio::steady_timer timer_;
  bool tick_pending_ = false;
  uint32_t idle_ms_ = 0;
  uint32_t tick_ms_ = 0;
  bool usable_ = true;
  bool nonblocking_ = false;
  bool bound_ = false;
  bool sending_ = false;
  buffer_queue send_buf_;
  size_t queued_bytes_ = 0;
  buffer recv_buf_;
  std::string last_stop_;
};

using client_net_udp = client_net<boost::asio::ip::udp>;

}  // namespace wz_p2p_v1
