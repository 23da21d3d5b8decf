// "privproto": the device side of the private protocol on every device's media port (TCP):
// SRP-6a login, the envelope modes, frames in packs or envelopes. Each device runs a
// PrivProtoDevice (an acceptor thread and one thread per connection, at most 8), so only the
// first privproto.max_devices devices (default 256) serve it. A device whose port cannot be
// bound is logged and skipped: the other protocols keep running.
// Settings: privproto.mode (mode offered at login, 2 or 4; default 4), privproto.fault (none,
// wrong_m2, tamper_tag, truncate, oversize, close_mid, zero_secret), privproto.max_devices,
// privproto.foreign_scramble (1: the devices scramble unlike the client; default 0).
#include <map>
#include <memory>
#include <vector>

#include "../Protocol.h"
#include "PrivProtoDevice.h"

namespace devsim {
namespace {

class PrivProtoProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    static const std::map<std::string, PrivFault> kFaults = {
        {"none", PrivFault::none},           {"wrong_m2", PrivFault::wrong_m2},
        {"tamper_tag", PrivFault::tamper_tag}, {"truncate", PrivFault::truncate},
        {"oversize", PrivFault::oversize},   {"close_mid", PrivFault::close_mid},
        {"zero_secret", PrivFault::zero_secret}};
    const auto fault = kFaults.find(ctx.options.setting("privproto.fault", "none"));
    const long mode = ctx.options.settingInt("privproto.mode", 4);
    if (fault == kFaults.end() || (mode != 2 && mode != 4)) {
      ctx.log.info("privproto: bad privproto.fault or privproto.mode");
      return false;
    }
    const auto maxDevices = static_cast<size_t>(ctx.options.settingInt("privproto.max_devices", 256));
    for (const auto& d : ctx.devices.snapshot()) {
      if (devices_.size() >= maxDevices) break;
      PrivProtoConfig cfg;
      cfg.user = d.user;
      cfg.password = d.password;
      cfg.offered_mode = static_cast<int>(mode);
      cfg.fault = fault->second;
      cfg.foreign_scramble = ctx.options.settingInt("privproto.foreign_scramble", 0) != 0;
      auto dev = std::make_unique<PrivProtoDevice>(cfg);
      const std::string ip = ipv4Text(d.ipv4);
      if (!dev->start(ip.c_str(), d.mediaPort)) {
        ctx.log.info("privproto: listen %s:%u failed; device skipped", ip.c_str(), d.mediaPort);
        continue;
      }
      devices_.push_back(std::move(dev));
    }
    return true;
  }

  void stop() override { devices_.clear(); }

 private:
  std::vector<std::unique_ptr<PrivProtoDevice>> devices_;
};

}  // namespace

DEVSIM_PROTOCOL(PrivProtoProtocol, "privproto", "private protocol on the media port: SRP-6a login, envelopes, frames")

}  // namespace devsim
