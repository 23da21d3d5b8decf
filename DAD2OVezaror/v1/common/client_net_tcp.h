#pragma once
// One outgoing TCP connection, with or without TLS: resolve or connect straight, a tick that
// bounds each connect phase, the receive silence and paces heartbeats, and a FIFO writer. The
// subclass frames the bytes (packer, packer_heart_beat, unpacker).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "v1/common/buffer.h"
#include "v1/common/client_base.h"
#include "v1/common/client_net.h"

namespace wz_p2p_v1 {

struct send_item {
  buffer buf;
  boost::asio::ip::udp::endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
  std::string log_text;
};

template <>
class client_net<boost::asio::ip::tcp> : public net_base {
 public:
  using tcp = boost::asio::ip::tcp;
  static constexpr size_t kAllOnes = ~size_t{0};

  client_net(io_context &ctx, const std::string &did, const std::string &type_name, std::weak_ptr<client_base> owner,
             bool log_enabled = true);
  ~client_net() override;

  // Before the start or on the object's thread.
  void set_endpoint(const tcp::endpoint &ep);
  void set_host(const std::string &host, uint16_t port);
  // TLS to a server named host (SNI and name check against the trust store); extra adds to the
  // context before the stream is made.
  void enable_tls(const std::string &host, const std::function<void(boost::asio::ssl::context &)> &extra = {});
  bool has_tls() const { return ssl_stream_.has_value(); }
  void set_record_local_address(bool on) { record_local_address_ = on; }
  // Real time of one tick (each tick counts 1000 ms of the limits); tests shorten it.
  void set_tick_interval(std::chrono::milliseconds t) { tick_interval_ = t; }

  // On the object's thread: queue bytes for the peer; dropped unless running and connected.
  void send_in_loop(send_item item);

  uint32_t connect_timeout_ms = 15000;
  uint32_t heartbeat_ms = 10000;
  uint32_t recv_timeout_ms = 25000;
  uint32_t read_reserve = 32768;
  uint32_t read_growth = 131072;

  const tcp::endpoint &endpoint() const { return endpoint_; }
  const std::string &host() const { return host_; }
  uint16_t host_port() const { return port_; }
  bool connected() const { return status_ == success || status_ == send_ready; }
  size_t queued() const { return send_buf_.size(); }
  size_t queued_bytes() const { return send_bytes_; }
  // One write takes up to this many queued messages (and about this many bytes) at once.
  static constexpr size_t kMaxGather = 64;
  static constexpr size_t kMaxGatherBytes = 1u << 20;

 protected:
  void start_in_loop() override;
  void stop_in_loop() override;

  // The first message after connecting; the heartbeat; the received bytes (live: a real receipt).
  virtual int packer(buffer &out) = 0;
  virtual int packer_heart_beat(buffer &out) = 0;
  virtual int unpacker(buffer &, bool &) { return -1; }
  // Messages left the queue (written); queued_bytes() is up to date.
  virtual void on_sent() {}
  // False while the receiver of what this connection reads cannot take more: reading pauses
  // and the condition is checked again every kPausePoll.
  virtual bool reading_allowed() { return true; }
  static constexpr std::chrono::milliseconds kPausePoll{2};

 private:
  std::shared_ptr<client_net> self() { return std::static_pointer_cast<client_net>(shared_from_this()); }
  tcp::socket &socket() { return ssl_stream_ ? ssl_stream_->next_layer() : socket_; }
  void arm_timer();
  void handle_timer(const boost::system::error_code &ec);
  void handle_resolve();
  void on_resolve(const boost::system::error_code &ec, const tcp::resolver::results_type &results);
  void on_connect(const boost::system::error_code &ec, const tcp::endpoint *connected);
  void handle_handshake(const boost::system::error_code &ec);
  void start_session(const boost::system::error_code &ec, size_t n);
  void read_more();
  void read_or_wait();
  void handle_send(const boost::system::error_code &ec, size_t n);

  tcp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
  std::string host_;
  uint16_t port_ = 0;
  tcp::resolver resolver_;
  tcp::socket socket_;
  boost::asio::ssl::context tls_ctx_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> ssl_stream_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer pause_timer_;
  bool timer_armed_ = false;
  bool socket_open_ = true;
  bool record_local_address_ = false;
  uint32_t elapsed_ = 0;
  uint32_t ticks_ = 0;
  std::chrono::milliseconds tick_interval_{1000};
  std::deque<send_item> send_buf_;
  size_t send_bytes_ = 0;
  size_t in_write_ = 0;  // messages of send_buf_'s front that the write under way carries
  bool writing_ = false;
  buffer recv_buf_;
};

using client_net_tcp = client_net<boost::asio::ip::tcp>;

}  // namespace wz_p2p_v1
