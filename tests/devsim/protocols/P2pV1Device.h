// The v1 P2P end of one simulated device. On its UDP socket it registers with the STUN servers
// (the simulator's 0xD0 with the device's random), opens its NAT towards every client endpoint a
// server names (null datagrams), answers syns with synacks that echo the syn's socket and address
// and carry the device's protocol bits, sends heartbeats to its peers, and runs a pseudo-TCP peer
// per client endpoint that sends segments. Over TCP it keeps one relay link registered at the
// relay, and a fresh one as soon as a client takes it. Every channel or relayed connection maps the
// protocol it names to one of the device's services (P2pV1Link).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace devsim {

class Log;
class P2pV1Link;
class P2pV1Peer;
class P2pV1Relay;

struct P2pV1Settings {
  std::vector<boost::asio::ip::udp::endpoint> stun;           // STUN servers to register with
  std::optional<boost::asio::ip::tcp::endpoint> relay;         // the relay, when there is one
  uint64_t random = 0;                                          // pairs the device at the servers
  uint16_t protocols = 0x15;                                    // http, media, http_only
  uint16_t mtu = 1400;
  std::chrono::milliseconds register_every{500};
  std::chrono::milliseconds stun_delay{0};                      // before the first registration
  std::chrono::milliseconds relay_delay{0};
  std::chrono::milliseconds peer_timeout{30000};               // silence that ends a peer
  std::map<uint16_t, boost::asio::ip::tcp::endpoint> services;  // protocol bit -> service
};

class P2pV1Device : public std::enable_shared_from_this<P2pV1Device> {
 public:
  P2pV1Device(boost::asio::io_context& io, Log& log, boost::asio::ip::address_v4 self, P2pV1Settings s);
  ~P2pV1Device();
  bool start();
  void stop();

 private:
  using clock = std::chrono::steady_clock;
  using udp = boost::asio::ip::udp;
  struct PeerEntry {
    clock::time_point last_seen;
    std::shared_ptr<P2pV1Peer> peer;  // made by the first segment
  };

  void receive();
  void handle(size_t n);
  void tick();
  void send_to(std::vector<uint8_t>&& d, const udp::endpoint& to);
  void open_relay_link();
  std::shared_ptr<P2pV1Link> make_link(uint16_t protocol);
  std::shared_ptr<P2pV1Link> take_relay_link();

  boost::asio::io_context& io_;
  Log& log_;
  boost::asio::ip::address_v4 self_;
  P2pV1Settings s_;
  udp::socket sock_;
  boost::asio::steady_timer timer_;
  clock::time_point started_;
  clock::time_point last_register_;
  clock::time_point last_heartbeat_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
  udp::endpoint from_;
  std::map<udp::endpoint, PeerEntry> peers_;
  std::list<std::shared_ptr<P2pV1Relay>> relays_;
  bool stopped_ = false;
};

}  // namespace devsim
