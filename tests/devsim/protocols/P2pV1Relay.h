// The device's end of one relayed v1 path: a TCP connection to the relay server, registered with
// the device's random and protocol bit set. The relay pairs it with a client and forwards the
// client's verify request; the protocol message (103) then names the service, and type-1
// messages carry the application's bytes both ways through one P2pV1Link. When the client moves
// the connection to the punched path, the channel takes the link over (take_link): the relay still
// delivers what the client sent before the switch, but answers go out on the channel.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "P2pV1Link.h"

namespace devsim {

class Log;

class P2pV1Relay : public P2pV1Outlet, public std::enable_shared_from_this<P2pV1Relay> {
 public:
  struct Hooks {
    std::function<void()> paired;                                      // a client took this link
    std::function<std::shared_ptr<P2pV1Link>(uint16_t protocol)> make_link;  // null: no such service
  };

  P2pV1Relay(boost::asio::io_context& io, Log& log, boost::asio::ip::tcp::endpoint relay,
             boost::asio::ip::address bind, uint64_t random, uint16_t protocols, Hooks hooks);
  void start();
  void stop();
  bool ended() const { return ended_; }
  bool paired() const { return paired_; }
  // Carries an application connection whose answers still go out here.
  bool carrying() const { return link_ && !given_away_ && !link_->closed(); }
  std::shared_ptr<P2pV1Link> take_link();

  // P2pV1Outlet
  size_t send(std::vector<uint8_t>&& msg) override;
  void service_closed() override;

 private:
  void read();
  void read_or_wait();
  void write();
  void handle(const uint8_t* msg, size_t len);
  void end(const char* why);

  boost::asio::ip::tcp::socket s_;
  boost::asio::steady_timer wait_;
  Log& log_;
  boost::asio::ip::tcp::endpoint relay_;
  boost::asio::ip::address bind_;
  uint64_t random_;
  uint16_t protocols_;
  Hooks hooks_;
  bool ended_ = false;
  bool paired_ = false;
  bool writing_ = false;
  bool closing_ = false;  // the service ended: close once the queue is out
  bool given_away_ = false;
  std::shared_ptr<P2pV1Link> link_;
  std::deque<std::vector<uint8_t>> out_;
  size_t out_bytes_ = 0;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
};

}  // namespace devsim
