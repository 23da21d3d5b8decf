// The transport of one RTSP session attempt: a plain TCP connection (kind 0) or the RTSP-over-HTTP
// tunnel (kinds 1 and 2), the session's writes and reads on it, and a watchdog that calls the
// session when nothing was sent or received for a number of ticks.
#pragma once

#include "hl/strand.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wz {
class async_host_lookup;
}

namespace rtsp::client {

using connect_handler = boost::function<void(const boost::system::error_code&, bool failed)>;
using send_handler = boost::function<void(const boost::system::error_code&)>;
using io_handler = boost::function<void(const boost::system::error_code&, std::size_t)>;

// The RTSP-over-HTTP tunnel as the connection drives it. connect reports once: success with
// failed false when both of its connections are open, else the failure. Writes go out whole on
// its sending (POST) side, reads come from its receiving (GET) side. After stop it reports nothing.
class tunnel_transport {
 public:
  virtual ~tunnel_transport() = default;
  virtual void connect(const std::string& host, const std::string& port, const std::string& path, bool tls,
                       connect_handler done) = 0;
  virtual void async_write(boost::asio::const_buffer bytes, io_handler done) = 0;
  virtual void async_read_some(boost::asio::mutable_buffer bytes, io_handler done) = 0;
  virtual void stop() = 0;
};

// Made once per connection of kind 1 or 2 (rtsp/tunnel_transport.cpp); empty when the tunnel is
// not built in, and the connect then fails.
boost::shared_ptr<tunnel_transport> make_tunnel_transport();

class connection : public boost::enable_shared_from_this<connection> {
 public:
  using cpu_strand = hl::strand::basic<hl::strand::__cpu_tag, void>;

  // kind: 0 TCP, 1 tunnel over HTTP, 2 that tunnel in TLS; any other value is TCP.
  connection(const std::pair<int, int>& channel_stream, uint32_t kind, boost::shared_ptr<boost::function<void()>> timeout_cb,
             uint32_t idle_limit);

  // All four may be called from any thread; off the strand they queue themselves there.
  // handler is called at most once; the link is up on success with failed false.
  void connect(const std::string& host, const std::string& port, const std::string& path, connect_handler handler);
  // Writes all of bytes (kept alive by the connection until written); writes queue in order.
  void send(boost::shared_ptr<const std::string> bytes, send_handler handler);
  // One read of some bytes into buffer; the caller keeps it valid until the handler ran or the
  // connection was stopped.
  void receive(boost::asio::mutable_buffer buffer, io_handler handler);
  void stop();

  const cpu_strand& get_strand() const { return strand_; }

 private:
  void on_resolve(const boost::system::error_code& error, const std::vector<boost::asio::ip::tcp::endpoint>& results,
                  const connect_handler& handler);
  void on_tunnel_connect(const boost::system::error_code& error, bool failed, const connect_handler& handler);
  void arm_watchdog();
  void on_timeout();
  void start_write();
  void on_send(const boost::system::error_code& error, const send_handler& handler);
  void on_recv(const boost::system::error_code& error, std::size_t bytes, const io_handler& handler);

  template <typename F>
  auto bound(F f) {
    return hl::strand::wrap(strand_, std::move(f));
  }

  cpu_strand strand_;
  bool stopped_ = false;
  uint32_t kind_;
  std::shared_ptr<wz::async_host_lookup> lookup_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer idle_timer_;
  uint32_t idle_ticks_ = 0;
  uint32_t idle_limit_;
  boost::shared_ptr<boost::function<void()>> timeout_cb_;
  boost::shared_ptr<tunnel_transport> tunnel_;
  std::deque<std::pair<boost::shared_ptr<const std::string>, send_handler>> writes_;
  bool writing_ = false;
};

}  // namespace rtsp::client
