// "p2pv0iot": every device registers at the v0 IoT server (P2pV0IotDevice.h) and stays online
// while the connection lives.
//
// Settings: p2pv0iot.server (HOST:PORT; without it the protocol idles), p2pv0iot.ca (the CA file
// the server's certificate is checked against; the system store without it), p2pv0iot.id (P2P id
// of device 0; every other device, and device 0 by default, uses its serial),
// p2pv0iot.heartbeat (milliseconds, default 5000), p2pv0iot.cand (IP:PORT sent as the device's
// punch candidate).
#include "../Protocol.h"
#include "P2pV0IotDevice.h"

namespace devsim {
namespace {

class P2pV0IotProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    const std::string server = ctx.options.setting("p2pv0iot.server");
    if (server.empty()) {
      ctx.log.info("p2pv0iot: no p2pv0iot.server, idle");
      return true;
    }
    const size_t colon = server.rfind(':');
    if (colon == std::string::npos) {
      ctx.log.info("p2pv0iot: p2pv0iot.server must be HOST:PORT");
      return false;
    }
    for (const auto& d : ctx.devices.snapshot()) {
      V0IotDeviceEnd::Config c;
      c.host = server.substr(0, colon);
      c.port = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
      c.ca_file = ctx.options.setting("p2pv0iot.ca", "");
      c.id = d.index == 0 ? ctx.options.setting("p2pv0iot.id", d.serial) : d.serial;
      c.heart_beat = std::chrono::milliseconds(ctx.options.settingInt("p2pv0iot.heartbeat", 5000));
      const std::string cand = ctx.options.setting("p2pv0iot.cand", "");
      if (const size_t at = cand.rfind(':'); at != std::string::npos) {
        auto* e = c.candidate.add_endpoint();
        e->set_ip(cand.substr(0, at));
        e->set_port(static_cast<uint32_t>(std::atoi(cand.c_str() + at + 1)));
      }
      auto end = std::make_shared<V0IotDeviceEnd>(ctx.io, std::move(c));
      end->start();
      ends_.push_back(std::move(end));
      ctx.log.info("p2pv0iot: device %u registers at %s", d.index, server.c_str());
    }
    return true;
  }

  void stop() override {
    for (auto& e : ends_) e->stop();
    ends_.clear();
  }

 private:
  std::vector<std::shared_ptr<V0IotDeviceEnd>> ends_;
};

}  // namespace

DEVSIM_PROTOCOL(P2pV0IotProtocol, "p2pv0iot", "v0 P2P IoT device end (registers at the IoT server and stays online)")

}  // namespace devsim
