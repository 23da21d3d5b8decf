// The device's end of one punched v1 path: the pseudo-TCP peer of one client endpoint. The
// library's multiplexer and engine run it (the same segment head and channels, opened passively
// by the client's first segment); each channel first gets the protocol message (155) and then
// either type-1 messages, which open a P2pV1Link to the named service, or a change request (12),
// which takes over the link of a relayed connection and is answered with the change
// acknowledgement (14).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "P2pV1Link.h"
#include "shared/ptcp/ptcp_state.h"

namespace wz_ptcp {
class ptcp_io;
}

namespace devsim {

class Log;

class P2pV1Peer : public std::enable_shared_from_this<P2pV1Peer> {
 public:
  struct Hooks {
    // Sends one datagram to the peer.
    std::function<void(std::vector<uint8_t>&&)> send;
    std::function<std::shared_ptr<P2pV1Link>(uint16_t protocol)> make_link;
    // The link of the oldest relayed connection still answered over the relay; null when none.
    std::function<std::shared_ptr<P2pV1Link>()> take_relay_link;
  };

  P2pV1Peer(boost::asio::io_context& io, Log& log, uint16_t mtu, Hooks hooks);
  ~P2pV1Peer();
  void start();
  // One pseudo-TCP segment received from the peer.
  void segment(const uint8_t* p, size_t n);
  void stop();
  size_t channels() const { return channels_.size(); }

 private:
  class Channel;
  void on_state(uint32_t conv, wz_ptcp::ptcp_state s);

  boost::asio::io_context& io_;
  Log& log_;
  uint16_t mtu_;
  Hooks hooks_;
  std::shared_ptr<wz_ptcp::ptcp_io> mux_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
};

}  // namespace devsim
