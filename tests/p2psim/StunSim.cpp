/*
 * Answers UDP registrations and tells two peers with the same random each other's address. One
 * receive is pending at a time and fills buf_ and from_, so handle() must be done with both before
 * receive() runs again. pair() is tried on each registration, so either side may come first.
 */
#include "StunSim.h"

#include <cstring>

namespace p2psim {
namespace {
using udp = boost::asio::ip::udp;
uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
std::vector<uint8_t> candidate(const udp::endpoint &e) {
  // The 12-byte body is the address twice, then the port twice, low byte first: port 5000 becomes
  // 88 13. The address must be IPv4, which handle() checks before storing it.
  std::vector<uint8_t> b{0xCB, 12, 0, 0, 0};
  const auto a = e.address().to_v4().to_bytes();
  b.insert(b.end(), a.begin(), a.end());
  b.insert(b.end(), a.begin(), a.end());
  for (int i = 0; i < 2; ++i) {
    b.push_back(static_cast<uint8_t>(e.port() & 0xFF));
    b.push_back(static_cast<uint8_t>(e.port() >> 8));
  }
  return b;
}
}  // namespace

StunSim::StunSim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port)
    : socket_(io, udp::endpoint(bind, port)) {
  receive();
}

void StunSim::receive() {
  socket_.async_receive_from(boost::asio::buffer(buf_), from_, [this](const boost::system::error_code &ec, size_t n) {
    // Cancelling ends the loop; after other errors the port goes on listening.
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (!ec)
      handle(n);
    receive();
  });
}

void StunSim::send(const std::vector<uint8_t> &b, const udp::endpoint &to) {
  boost::system::error_code ec;
  socket_.send_to(boost::asio::buffer(b), to, 0, ec);
}

void StunSim::handle(size_t n) {
  const uint8_t *p = buf_.data();
  if (n < 5 || !from_.address().is_v4())
    return;
  if (p[0] == 0xC9 && n >= 22 && p[5] == 0x43) {
    ++verifies_;
    const uint64_t random = le64(p + 14);
    send({0xCA, 0, 0, 0, 0}, from_);
    // Entries are not removed after pairing, so a repeated registration updates the address and
    // sends both candidates again.
    clients_[random] = from_;
    pair(random);
  } else if (p[0] == kDeviceRegister && n >= 13) {
    const uint64_t random = le64(p + 5);
    devices_[random] = from_;
    pair(random);
  } else if (p[0] == 0xCC && n >= 14) {
    ++acks_;
  }
}

void StunSim::hold_pairing(bool held) {
  held_ = held;
  if (held)
    return;
  // Registrations kept while held are paired now; pair() skips clients whose device has not come.
  for (const auto &c : clients_)
    pair(c.first);
}

void StunSim::pair(uint64_t random) {
  if (held_)
    return;
  auto c = clients_.find(random);
  auto d = devices_.find(random);
  if (c == clients_.end() || d == devices_.end())
    return;
  send(candidate(d->second), c->second);
  send(candidate(c->second), d->second);
}

}  // namespace p2psim
