// The result record a v0 path hands to its device session (moved, never copied).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wz_p2p {

struct map_info {
  uint32_t support_protocol = 0;  // protocol bit sets: what the device supports,
  uint32_t find_protocol = 0;     // what was chosen on the device,
  uint32_t app_protocol = 0;      // and what the application asked for
  std::string ip;                 // the device's LAN address (LAN path only)
  std::vector<uint32_t> ports;    // one per entry of protocols (LAN path only)
  std::vector<std::string> protocols;
  uint32_t port = 0;              // the device port chosen for the mapping (LAN path only)
};

}  // namespace wz_p2p
