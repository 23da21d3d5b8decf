// The relay (TURN) server of the P2P library's v1 side, played for tests over plain TCP. A
// client sends the verify request (101); a device announces itself with kDeviceRegister (u64
// random, u16 protocol flags, optionally a u8 whose bit 0 asks to hear of the pairing). Equal
// randoms pair the two: the client gets the verify answer (102) with the device's flags, a device
// that asked gets the client's verify request (so it can register its next link), and from then
// on every client message but heartbeats (answered with a heartbeat) and end requests (answered
// with the end acknowledgement) goes to the device unchanged, and every device byte to the client.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace p2psim {

class RelaySim {
 public:
  static constexpr uint8_t kDeviceRegister = 0xD1;

  RelaySim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port);
  ~RelaySim();
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int pairs() const { return pairs_; }
  int end_requests() const { return end_requests_; }

 private:
  class Conn;
  void accept();
  void registered(const std::shared_ptr<Conn> &c, bool device, uint64_t random);

  boost::asio::io_context &io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<uint64_t, std::weak_ptr<Conn>> clients_, devices_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int pairs_ = 0;
  int end_requests_ = 0;
};

}  // namespace p2psim
