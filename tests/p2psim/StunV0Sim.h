// The v0 STUN servers of the P2P library's punching, played for tests (protobuf frames of the
// v0 envelope over UDP). A client's candidate request (frame 9, client_stun.Header +
// Client2Stun.Candidate{uuid, token}) is answered with an Ack (frame 10) until a device has
// announced the same uuid; then client and device each get a Candidate (frame 10) naming the
// other as this port sees it (six bytes: IPv4 in network order, port low byte first). A device
// announces itself with the sim-only frame kDeviceRegister carrying Client2Stun.Candidate{uuid}.
// Client acknowledgements (frame 9 with Stun2Client.Ack) are counted. Behind NAT every port sees
// its own mapping.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace p2psim {

class StunV0Sim {
 public:
  static constexpr uint8_t kDeviceRegister = 0xD2;

  StunV0Sim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port);
  uint16_t port() const { return socket_.local_endpoint().port(); }
  int requests() const { return requests_; }
  int acks() const { return acks_; }
  // The last client request's token (Client2Stun.Candidate field 2).
  std::string last_token() const;

  // The six-byte address element of an IPv4 endpoint.
  static std::string endpoint_bytes(const boost::asio::ip::udp::endpoint &e);

 private:
  void receive();
  void handle(size_t n);
  void pair(const std::string &uuid);
  void send_candidate(const std::string &uuid, const boost::asio::ip::udp::endpoint &about,
                      const boost::asio::ip::udp::endpoint &to);

  boost::asio::ip::udp::socket socket_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(4096);
  boost::asio::ip::udp::endpoint from_;
  std::map<std::string, boost::asio::ip::udp::endpoint> clients_, devices_;
  std::atomic<int> requests_{0}, acks_{0};
  std::string last_token_;
};

}  // namespace p2psim
