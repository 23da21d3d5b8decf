/*
 * Runs a multiplexer and its socket on one I/O thread. When the socket becomes readable, waiting
 * datagrams are drained into reused buffers and passed to notify_packet as one batch, while
 * outgoing ones are sent directly from the send callback.
 */
#include "UdpMux.h"

#include <boost/asio/post.hpp>

namespace ptcpnet {

using boost::asio::ip::udp;

UdpMux::UdpMux(const udp::endpoint& bind, wz_ptcp::notify_cb_type notify)
    : work_(io_.get_executor()), sock_(io_, bind), bufs_(64, std::vector<uint8_t>(65536)) {
  port_ = sock_.local_endpoint().port();
  boost::system::error_code ec;
  sock_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock_.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ec);
  sock_.non_blocking(true, ec);
  mux_ = std::make_shared<wz_ptcp::ptcp_io>(io_, 1492, std::move(notify), nullptr, false, 0, false);
  mux_->_send_cb = [this](const hl::shared_buffer& d, wz_ptcp::send_complete_type) {
    if (peer_.port() == 0 || d.empty()) return;
    boost::system::error_code e;
    sock_.send_to(boost::asio::buffer(d.data(), d.size()), peer_, 0, e);  // a refusal is a loss
  };
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

UdpMux::~UdpMux() {
  // Shut down on the I/O thread and waited for, so no receive handler runs at the same time and
  // the loop is still alive to do it.
  call([this] {
    mux_->stop(true);
    boost::system::error_code ec;
    sock_.close(ec);
    return 0;
  });
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void UdpMux::set_peer(const udp::endpoint& peer) {
  // Goes through call because the I/O thread reads peer_ without a lock. Calling this on that
  // thread would block forever.
  call([this, peer] {
    peer_ = peer;
    return 0;
  });
}

void UdpMux::receive() {
  // Waits for readiness only; a drain stops at 64 datagrams, and the next wait picks up what is
  // left.
  sock_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& e) {
    if (e) return;
    std::vector<std::pair<const uint8_t*, size_t>> batch;
    for (auto& b : bufs_) {
      boost::system::error_code ec;
      const size_t n = sock_.receive_from(boost::asio::buffer(b), from_, 0, ec);
      if (ec || n == 0) break;
      if (peer_.port() == 0) peer_ = from_;  // answer whoever spoke first
      batch.emplace_back(b.data(), n);
    }
    if (!batch.empty()) {
      ++batches_;
      datagrams_ += batch.size();
      mux_->notify_packet(batch);
    }
    receive();
  });
}

}  // namespace ptcpnet
