/*
 * Relays datagrams between two sockets on one private I/O thread. A receive handler copies its
 * datagram, hands the copy to later, which drops, delays or sends it, and then arms the next
 * receive. Once the thread runs, the client address and the random generator are used only there
 * and need no lock; the counters are atomic because other threads read them.
 */
#include "ImpairRelay.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ptcpnet {

using boost::asio::ip::udp;

ImpairRelay::ImpairRelay(const udp::endpoint& front, const udp::endpoint& target, ImpairConfig cfg)
    : cfg_(cfg), front_(io_, front), back_(io_, udp::endpoint(target.address(), 0)), target_(target),
      buf_front_(65536), buf_back_(65536), rng_(cfg.seed) {
  front_port_ = front_.local_endpoint().port();
  boost::asio::socket_base::receive_buffer_size big(4 << 20);
  boost::system::error_code ec;
  front_.set_option(big, ec);
  back_.set_option(big, ec);
  receive_front();
  receive_back();
  thread_ = std::thread([this] { io_.run(); });
}

ImpairRelay::~ImpairRelay() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void ImpairRelay::later(udp::socket& out, const udp::endpoint& to, std::shared_ptr<std::vector<uint8_t>> d) {
  if (uni_(rng_) < cfg_.loss) {
    ++dropped_;
    return;
  }
  uint32_t delay = cfg_.one_way_ms;
  // The extra is 1 to 10 ms: with one_way_ms 20 a chosen datagram leaves after 21 to 30 ms, so
  // later ones can overtake it.
  if (cfg_.reorder > 0 && uni_(rng_) < cfg_.reorder) delay += 1 + static_cast<uint32_t>(rng_() % 10);
  ++forwarded_;
  if (delay == 0) {
    boost::system::error_code ec;
    out.send_to(boost::asio::buffer(*d), to, 0, ec);
    return;
  }
  auto t = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(delay));
  // The handler owns the timer and the datagram; without that the timer would be destroyed on
  // return and the wait cancelled.
  t->async_wait([t, &out, to, d](const boost::system::error_code& e) {
    if (e) return;
    boost::system::error_code ec;
    out.send_to(boost::asio::buffer(*d), to, 0, ec);
  });
}

void ImpairRelay::receive_front() {
  front_.async_receive_from(boost::asio::buffer(buf_front_), from_front_, [this](const boost::system::error_code& e, size_t n) {
    if (e == boost::asio::error::operation_aborted) return;
    if (!e) {
      client_ = from_front_;
      later(back_, target_, std::make_shared<std::vector<uint8_t>>(buf_front_.begin(), buf_front_.begin() + n));
    }
    receive_front();
  });
}

void ImpairRelay::receive_back() {
  back_.async_receive_from(boost::asio::buffer(buf_back_), from_back_, [this](const boost::system::error_code& e, size_t n) {
    if (e == boost::asio::error::operation_aborted) return;
    // Port 0 means no client has sent yet, so there is nowhere to forward to.
    if (!e && client_.port() != 0)
      later(front_, client_, std::make_shared<std::vector<uint8_t>>(buf_back_.begin(), buf_back_.begin() + n));
    receive_back();
  });
}

}  // namespace ptcpnet
