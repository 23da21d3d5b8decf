// The v0 relay (TURN) server, played for tests over plain TCP with the v0 frame (type, u16 length,
// message). A client opens with Client2Turn{Pair{p2pid, uuid}} (type 5); a device end registers
// with the sim-only frame kDeviceRegister carrying the same message. A client and a device with the
// same p2pid and uuid are paired, whichever comes first (the other waits): each gets
// Turn2Client{Pair} (type 6), and from then on every byte goes through unchanged both ways
// (the client's Syn and Ack, the device's SynAck, then the application's bytes). A closed side
// closes its peer. A connection that sends anything else before pairing is closed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace p2psim {

class V0RelaySim {
 public:
  static constexpr uint8_t kDeviceRegister = 0xD5;

  V0RelaySim(boost::asio::io_context& io, const boost::asio::ip::address& bind, uint16_t port);
  ~V0RelaySim();
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Counters and the clients' opening frames as received; read on the sim's I/O thread.
  int pairs() const { return pairs_; }
  int refused() const { return refused_; }
  const std::vector<std::string>& client_openings() const { return client_openings_; }

 private:
  class Conn;
  void accept();
  void registered(const std::shared_ptr<Conn>& c, bool device, const std::string& key);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::multimap<std::string, std::weak_ptr<Conn>> clients_, devices_;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::vector<std::string> client_openings_;
  int pairs_ = 0;
  int refused_ = 0;
};

}  // namespace p2psim
