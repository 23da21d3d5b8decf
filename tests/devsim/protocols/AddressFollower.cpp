#include "AddressFollower.h"

#include <cstdlib>

#include "../AddressSetup.h"

namespace devsim {

AddressFollower::AddressFollower(Context& ctx, Moved moved, Seen seen, std::chrono::milliseconds every)
    : ctx_(ctx), moved_(std::move(moved)), seen_devices_(std::move(seen)), every_(every), timer_(ctx.io) {}

AddressFollower::~AddressFollower() { stop(); }

void AddressFollower::start() {
  iface_ = ctx_.options.iface.empty() ? AddressSetup::defaultInterface() : ctx_.options.iface;
  seen_ = ctx_.devices.generation();
  places_.clear();
  for (const auto& d : ctx_.devices.snapshot()) places_.push_back(placeOf(d));
  running_ = true;
  arm();
}

void AddressFollower::stop() {
  if (running_) {
    running_ = false;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
  }
  for (const auto& ip : added_) {
    const std::string cmd = "ip addr del " + ip + "/" + std::to_string(ctx_.options.prefix) + " dev " + iface_ +
                            " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ctx_.log.debug("follow: could not remove %s", ip.c_str());
  }
  added_.clear();
}

void AddressFollower::arm() {
  timer_.expires_after(every_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !running_) return;
    check();
    arm();
  });
}

void AddressFollower::check() {
  const uint64_t now = ctx_.devices.generation();
  if (now == seen_) return;
  seen_ = now;
  uint64_t own = 0;  // our own updates of the source addresses, not changes to follow
  const std::vector<Device> all = ctx_.devices.snapshot();
  if (places_.size() < all.size()) places_.resize(all.size());
  for (const auto& d : all) {
    if (seen_devices_) seen_devices_(d);
    const DevicePlace place = placeOf(d);
    if (place == places_[d.index]) continue;
    uint32_t host = 0;
    // A DHCP change names no address of its own: the device keeps the one it has.
    if (!parseIpv4(place.ip, &host) || host == 0) continue;
    if (host != d.ipv4) {
      addAddress(place.ip);
      if (ctx_.devices.update(d.index, [host](Device& dev) { dev.ipv4 = host; })) ++own;
    }
    places_[d.index] = place;
    ctx_.log.info("follow: device %u now at %s (web %u, media %u)", d.index, place.ip.c_str(),
                  unsigned{place.webPort}, unsigned{place.mediaPort});
    if (moved_) moved_(d.index, place);
  }
  // A change another road made meanwhile still differs from this count: the next look takes it.
  seen_ = now + own;
}

void AddressFollower::addAddress(const std::string& ip) {
  if (!ctx_.options.addAddresses || iface_.empty()) return;
  const std::string cmd =
      "ip addr add " + ip + "/" + std::to_string(ctx_.options.prefix) + " dev " + iface_ + " 2>/dev/null";
  // An address another protocol has already put there stays its own.
  if (std::system(cmd.c_str()) == 0) added_.push_back(ip);
}

}  // namespace devsim
