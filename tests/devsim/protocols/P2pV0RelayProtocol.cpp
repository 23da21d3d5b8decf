// "p2pv0relay": the relay side of a v0 P2P device (P2pV0RelayDevice.h). Every device keeps a
// registration open at the v0 relay and, once paired with a client, carries the client's bytes to
// its own web API.
//
// Settings: p2pv0relay.relay (IP:PORT of standing registrations; without it a device's relay
// end registers only for the TurnInfos its IoT end hands on through relayEndOf),
// p2pv0relay.uuid (the token of the standing registrations, default empty), p2pv0relay.id (P2P
// id of device 0; every other device, and device 0 by default, uses its serial),
// p2pv0relay.protocols (offered in the SynAck, default "http"; "http" leads to the web port,
// "media" to the media port, any other name to nothing), p2pv0relay.idle (standing
// registrations per device, default 1).
#include <sstream>

#include "../Protocol.h"
#include "P2pV0RelayDevice.h"

namespace devsim {
namespace {

using boost::asio::ip::tcp;

class P2pV0RelayProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    // Standing registrations only with p2pv0relay.relay; without it the ends wait for TurnInfos.
    const std::string relay = ctx.options.setting("p2pv0relay.relay");
    tcp::endpoint at;
    if (!relay.empty()) {
      const size_t colon = relay.rfind(':');
      boost::system::error_code ec;
      const auto addr = boost::asio::ip::make_address(relay.substr(0, colon), ec);
      if (colon == std::string::npos || ec) {
        ctx.log.info("p2pv0relay: p2pv0relay.relay must be IP:PORT");
        return false;
      }
      at = tcp::endpoint(addr, static_cast<uint16_t>(std::atoi(relay.c_str() + colon + 1)));
    }
    std::vector<std::string> names;
    std::stringstream list(ctx.options.setting("p2pv0relay.protocols", "http"));
    for (std::string n; std::getline(list, n, ',');) names.push_back(n);
    for (const auto& d : ctx.devices.snapshot()) {
      V0RelayDeviceEnd::Config c;
      c.relay = at;
      c.local = boost::asio::ip::address_v4(d.ipv4);
      c.id = d.index == 0 ? ctx.options.setting("p2pv0relay.id", d.serial) : d.serial;
      c.uuid = ctx.options.setting("p2pv0relay.uuid", "");
      c.idle = static_cast<int>(ctx.options.settingInt("p2pv0relay.idle", 1));
      for (const auto& n : names) {
        const uint16_t p = n == "http" ? d.webPort : n == "media" ? d.mediaPort : 0;
        c.services.emplace_back(n, tcp::endpoint(boost::asio::ip::address_v4(d.ipv4), p));
      }
      auto end = std::make_shared<V0RelayDeviceEnd>(ctx.io, std::move(c));
      end->start();
      setRelayEndOf(d.index, end);
      indexes_.push_back(d.index);
      ends_.push_back(std::move(end));
    }
    if (!relay.empty()) ctx.log.info("p2pv0relay: %zu devices register at %s", ends_.size(), relay.c_str());
    return true;
  }

  void stop() override {
    for (auto& e : ends_) e->stop();
    for (uint32_t i : indexes_) setRelayEndOf(i, nullptr);
    ends_.clear();
  }

 private:
  std::vector<std::shared_ptr<V0RelayDeviceEnd>> ends_;
  std::vector<uint32_t> indexes_;
};

}  // namespace

DEVSIM_PROTOCOL(P2pV0RelayProtocol, "p2pv0relay", "v0 P2P relay device end (pairs at the relay, carries bytes to the web API)")

}  // namespace devsim
