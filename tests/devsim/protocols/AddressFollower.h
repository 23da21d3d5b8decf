// Follows the devices' network settings in the shared table for a protocol that listens per
// device: when a network change (over any road) gives a device a new address or port, the new
// address is put on the device-side interface, the device's source address follows it, and the
// protocol is told, so it can listen there from then on.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../Protocol.h"

namespace devsim {

struct DevicePlace {
  std::string ip;
  uint16_t webPort = 0;
  uint16_t mediaPort = 0;
  bool operator==(const DevicePlace& o) const {
    return ip == o.ip && webPort == o.webPort && mediaPort == o.mediaPort;
  }
  bool operator!=(const DevicePlace& o) const { return !(*this == o); }
};

class AddressFollower {
 public:
  using Moved = std::function<void(size_t index, const DevicePlace& now)>;
  using Seen = std::function<void(const Device& now)>;

  // Looks at the table every `every` (only when it changed since the last look). `seen`, when
  // given, gets every device at each look that found the table changed.
  AddressFollower(Context& ctx, Moved moved, Seen seen = {},
                  std::chrono::milliseconds every = std::chrono::milliseconds(200));
  ~AddressFollower();
  AddressFollower(const AddressFollower&) = delete;
  AddressFollower& operator=(const AddressFollower&) = delete;

  void start();
  void stop();
  // One look now (tests step it without the timer).
  void check();

  static DevicePlace placeOf(const Device& d) { return {d.net.ip, d.webPort, d.mediaPort}; }

 private:
  void arm();
  void addAddress(const std::string& ip);

  Context& ctx_;
  Moved moved_;
  Seen seen_devices_;
  std::chrono::milliseconds every_;
  boost::asio::steady_timer timer_;
  uint64_t seen_ = 0;
  std::vector<DevicePlace> places_;
  std::vector<std::string> added_;
  std::string iface_;
  bool running_ = false;
};

}  // namespace devsim
