// The STUN servers of the P2P library's v1 punching, played for tests: each UDP port answers a
// client's verify code (0xC9) with ok (0xCA), pairs the client with the device registered under
// the same random (the device sends kDeviceRegister with that random) and sends each side a
// candidate message (0xCB) naming the other as this port sees it; candidate acks (0xCC) are
// counted. Through a NAT every port sees its own mapping, which is what the client compares. A test
// may hold the pairing back (both sides are still recorded) and release it when it chooses.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace p2psim {

class StunSim {
 public:
  // Sim-only datagram by which a device announces itself: type, u32 length 8, u64 random.
  static constexpr uint8_t kDeviceRegister = 0xD0;

  StunSim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port);
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // Read by the test's thread while the simulator's context runs.
  int acks() const { return acks_.load(); }
  int verifies() const { return verifies_.load(); }
  // Call on the simulator's context. While held nobody is paired; the release pairs every client
  // whose device has registered.
  void hold_pairing(bool held);

 private:
  void receive();
  void handle(size_t n);
  void pair(uint64_t random);
  void send(const std::vector<uint8_t> &b, const boost::asio::ip::udp::endpoint &to);

  boost::asio::ip::udp::socket socket_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
  boost::asio::ip::udp::endpoint from_;
  std::map<uint64_t, boost::asio::ip::udp::endpoint> clients_, devices_;
  std::atomic<int> acks_{0};
  std::atomic<int> verifies_{0};
  bool held_ = false;
};

}  // namespace p2psim
