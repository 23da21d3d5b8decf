// A multiplexer on its own UDP socket and I/O thread: received datagrams are drained in batches
// into notify_packet, channel datagrams go straight to the peer. Made on the calling thread, so
// the socket lives in that thread's network namespace.
#pragma once

#include <ptcp_io.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ptcpnet {

class UdpMux {
 public:
  UdpMux(const boost::asio::ip::udp::endpoint& bind, wz_ptcp::notify_cb_type notify);
  ~UdpMux();
  void set_peer(const boost::asio::ip::udp::endpoint& peer);
  uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  std::shared_ptr<wz_ptcp::ptcp_io> mux() { return mux_; }
  // Runs f on the I/O thread and waits for it.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  // Counted on the I/O thread, read from any.
  uint64_t batches() const { return batches_.load(); }
  uint64_t datagrams() const { return datagrams_.load(); }

 private:
  void receive();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::udp::socket sock_;
  boost::asio::ip::udp::endpoint peer_, from_;
  std::shared_ptr<wz_ptcp::ptcp_io> mux_;
  std::vector<std::vector<uint8_t>> bufs_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> batches_{0}, datagrams_{0};
  std::thread thread_;
};

}  // namespace ptcpnet
