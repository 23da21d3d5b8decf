// The text of a region's server list: a JSON object whose member "id" is the list id (an unsigned
// integer) and whose string members name the IoT server (host name or IP address) of each device
// id prefix. Members of other types are ignored; an address that is not a plain host name or IP
// literal is refused (the entry is left out), since it comes from the network and becomes a host
// to connect to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wz_p2p {

struct route_list {
  uint32_t sid = 0;                            // 0: missing, not an unsigned number, or no JSON
  std::map<std::string, std::string> servers;  // prefix to address
  std::vector<std::string> refused;            // prefixes whose address was refused
  bool parsed = false;                         // the text was a JSON object
};

route_list parse_route_list(std::string_view text);

// The list text of region inside an initial text {"server_list": {"<decimal code>": "<list>"}};
// empty when there is none.
std::string initial_list_text(std::string_view text, char region);

}  // namespace wz_p2p
