// The base of the v0 UDP sessions: resolve or take the peer, open and bind (joining an IPv4
// multicast group, or enabling broadcast, when the peer calls for it), send an opening datagram,
// hand every received datagram to the subclass, keep a FIFO of datagrams with one in flight and
// a destination per datagram, tick for the receive and send time-outs and heart beats, guard the
// start with a deadline, and stop in order (everything in flight comes back first).
//
// Time-outs are counted in ticks of one second; set_time_unit shortens the tick (tests). In
// batch mode one readability wait drains every queued datagram into receive records (44-byte
// head: 8 zero bytes, u32 28, the 28-byte sender address, u32 payload length; machine order)
// handed over together. TLS is not offered: nothing would carry it over datagrams.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>

#include "v0/net/client_lifecycle.h"

namespace wz_p2p {

class udp_client : public std::enable_shared_from_this<udp_client>, public client_lifecycle<udp_client> {
 public:
  using udp = boost::asio::ip::udp;

  explicit udp_client(io_service& service);
  ~udp_client() override;

  void set_local_ip_and_port(const udp::endpoint& ep);
  void set_all_timeout(int ms);
  // Opens and binds now: the system-chosen port, or 0 when already bound or binding failed.
  uint16_t sync_bind_first();

 protected:
  virtual int unpacker(buffer& b, udp::endpoint& sender) = 0;
  virtual int unpacker_buffers(buffer& b) = 0;

  bool stopped() const { return stopped_; }
  std::string prefix() const;

  bool batch_receive_ = false;
  int write_timeout_ = 15;
  udp::endpoint remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
  udp::endpoint local_endpoint_{boost::asio::ip::address_v4::any(), 0};

 private:
  friend class client_lifecycle<udp_client>;
  static constexpr size_t kRecordHead = 44;
  static constexpr const char* kAsyncTimerName = "udp_client::handle_async_timer";
  static constexpr const char* kTickName = "udp_client::handle_read_write_timer";
  enum class state { not_started, receiving, waiting, finished };
  // Drains the socket into records; false when the run ended.
  bool drain(const boost::system::error_code& ec);

  void prepare_run() {}
  void resolve();
  void accept_session() { start_session({}, kMarker, net_unknown); }
  void handle_bind(const udp::endpoint& ep);
  bool bind_socket(const udp::endpoint& local, boost::system::error_code& ec, const char** what);
  void start_session(const boost::system::error_code& ec, size_t bytes, connect_status s);
  void receive_loop();
  void handle_send(const boost::system::error_code& ec, size_t bytes);
  bool tick_first();
  bool tick_after_read();
  void release_in_loop();
  void clear_own();

  udp::resolver resolver_;
  udp::socket socket_;
  state session_state_ = state::not_started;
  unsigned write_busy_seconds_ = 0;
  udp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
  bool bound_ = false;
  bool non_blocking_ = false;
  udp::endpoint sender_endpoint_;
};

}  // namespace wz_p2p
