// Where the v0 IoT side finds its servers, and its tick: the route server host of each region
// (a pattern in which "%c" stands for the region character), the ports of the route servers and
// of the IoT servers (443 both), and the length of one tick (1 s; tests shorten it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wz_p2p {

struct iot_config {
  std::string route_host_pattern;
  uint16_t route_port = 443;
  uint16_t iot_port = 443;
  std::chrono::milliseconds tick{1000};

  // The pattern with every "%c" replaced by region; empty when no pattern is set.
  std::string route_host(char region) const {
    std::string out;
    for (size_t i = 0; i < route_host_pattern.size(); ++i) {
      if (route_host_pattern[i] == '%' && i + 1 < route_host_pattern.size() && route_host_pattern[i + 1] == 'c') {
        out += region;
        ++i;
      } else {
        out += route_host_pattern[i];
      }
    }
    return out;
  }
};

}  // namespace wz_p2p
