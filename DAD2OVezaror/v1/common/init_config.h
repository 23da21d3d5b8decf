#pragma once
// The settings that the initialisation JSON gives, with their defaults.

#include <cstdint>
#include <string>

#include "jt_p2p_error_code.h"

namespace wz_p2p_v1 {

struct init_config {
  std::string level_name = "info";
  int32_t file_size_mib = 20;
  int32_t file_count = 3;
  std::string timeout_file, v0_file, v1_file;
  std::string log_directory;
  std::string router_address;
  std::string cache_directory;
  std::string ca_file;  // trusted CAs of the servers (PEM); empty: the system store
  uint32_t max_fd_number = 0xFFFFFFFFu;
  // v0 IoT side: the route server of each region ("%c" is the region character; by default
  // "p2p%c." and the router domain), and the ports of the route and IoT servers.
  std::string v0_route_host;
  uint16_t v0_route_port = 443;
  uint16_t v0_iot_port = 443;

  // 0, -3 for text that is not JSON, -6 for JSON that is not an object. A null text gives the
  // defaults. A value of the wrong type counts as missing.
  static int parse(const char *json, init_config &out);
};

}  // namespace wz_p2p_v1
