// "p2pv1": the v1 P2P end of every device (P2pV1Device.h): punching through the STUN servers,
// the pseudo-TCP peer, the relay links, each connection mapped to the device's web API (http,
// http_only) or private protocol (media) on its own address.
//
// Settings: p2pv1.stun (IP:PORT,IP:PORT; the STUN servers), p2pv1.relay (IP:PORT; none when
// empty), p2pv1.random (the pairing number of device 0; device i uses random + i; default 20817),
// p2pv1.protocols (device bits, default 21: http, media, http_only), p2pv1.mtu (1400),
// p2pv1.register_ms (500), p2pv1.stun_delay_ms and p2pv1.relay_delay_ms (0: the first
// registration waits this long), p2pv1.peer_timeout_ms (30000), p2pv1.https_port (443), and
// p2pv1.target.<bit>=IP:PORT to send one protocol to another service.
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <sstream>
#include <vector>

#include "../Protocol.h"
#include "P2pV1Device.h"

namespace devsim {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// "IP:PORT" with an IPv4 literal.
bool parseEndpoint(const std::string& text, boost::asio::ip::address_v4* a, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  boost::system::error_code ec;
  *a = boost::asio::ip::make_address_v4(text.substr(0, colon), ec);
  const long p = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (ec || p <= 0 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

class P2pV1Protocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    P2pV1Settings base;
    std::stringstream list(ctx.options.setting("p2pv1.stun"));
    for (std::string item; std::getline(list, item, ',');) {
      boost::asio::ip::address_v4 a;
      uint16_t port = 0;
      if (!parseEndpoint(item, &a, &port)) {
        ctx.log.info("p2pv1: p2pv1.stun: '%s' is not IP:PORT", item.c_str());
        return false;
      }
      base.stun.emplace_back(a, port);
    }
    const std::string relay = ctx.options.setting("p2pv1.relay");
    if (!relay.empty()) {
      boost::asio::ip::address_v4 a;
      uint16_t port = 0;
      if (!parseEndpoint(relay, &a, &port)) {
        ctx.log.info("p2pv1: p2pv1.relay: '%s' is not IP:PORT", relay.c_str());
        return false;
      }
      base.relay = tcp::endpoint(a, port);
    }
    const uint64_t random = std::stoull(ctx.options.setting("p2pv1.random", "20817"));
    base.protocols = static_cast<uint16_t>(ctx.options.settingInt("p2pv1.protocols", 0x15));
    base.mtu = static_cast<uint16_t>(ctx.options.settingInt("p2pv1.mtu", 1400));
    base.register_every = std::chrono::milliseconds(ctx.options.settingInt("p2pv1.register_ms", 500));
    base.stun_delay = std::chrono::milliseconds(ctx.options.settingInt("p2pv1.stun_delay_ms", 0));
    base.relay_delay = std::chrono::milliseconds(ctx.options.settingInt("p2pv1.relay_delay_ms", 0));
    base.peer_timeout = std::chrono::milliseconds(ctx.options.settingInt("p2pv1.peer_timeout_ms", 30000));
    const auto httpsPort = static_cast<uint16_t>(ctx.options.settingInt("p2pv1.https_port", 443));
    for (const auto& d : ctx.devices.snapshot()) {
      P2pV1Settings s = base;
      s.random = random + d.index;
      const auto self = boost::asio::ip::address_v4(d.ipv4);
      // Device bits (http 1, https 2, media 4, telnet 8, http_only 16, https_only 32, ssh 64).
      s.services = {{1, tcp::endpoint(self, d.webPort)},  {16, tcp::endpoint(self, d.webPort)},
                    {2, tcp::endpoint(self, httpsPort)},  {32, tcp::endpoint(self, httpsPort)},
                    {4, tcp::endpoint(self, d.mediaPort)}, {8, tcp::endpoint(self, 23)},
                    {64, tcp::endpoint(self, 22)}};
      for (uint16_t bit = 1; bit != 0 && bit <= 64; bit = static_cast<uint16_t>(bit << 1)) {
        const std::string t = ctx.options.setting("p2pv1.target." + std::to_string(bit));
        boost::asio::ip::address_v4 a;
        uint16_t port = 0;
        if (t.empty()) continue;
        if (!parseEndpoint(t, &a, &port)) {
          ctx.log.info("p2pv1: p2pv1.target.%u: '%s' is not IP:PORT", bit, t.c_str());
          return false;
        }
        s.services[bit] = tcp::endpoint(a, port);
      }
      auto dev = std::make_shared<P2pV1Device>(ctx.io, ctx.log, self, std::move(s));
      if (!dev->start()) continue;
      devices_.push_back(std::move(dev));
    }
    ctx.log.info("p2pv1: %zu devices", devices_.size());
    return true;
  }

  void stop() override {
    for (auto& d : devices_) d->stop();
    devices_.clear();
  }

 private:
  std::vector<std::shared_ptr<P2pV1Device>> devices_;
};

}  // namespace

DEVSIM_PROTOCOL(P2pV1Protocol, "p2pv1", "v1 P2P device end: STUN punching, pseudo-TCP peer, relay links")

}  // namespace devsim
