/*
 * Turns the initialisation JSON into a filled init_config. Some fields are derived from others
 * read earlier: the log name gives the log files and the log directory, the router address gives a
 * default route host, and the log directory stands in for a missing cache directory. The order of
 * the reads therefore matters.
 */
#include "v1/common/init_config.h"

#include "v1/common/json_read.h"

namespace wz_p2p_v1 {

int init_config::parse(const char *text, init_config &out) {
  // Reset before any return, so after an error the caller sees defaults and not values of an
  // earlier call.
  out = init_config{};
  if (text == nullptr)
    return jt_p2p_success;
  auto root = json::parse(text);
  if (!root)
    return jt_p2p_parse_json_err;
  if (!root->isObject())
    return jt_p2p_param_err;
  const Json::Value &v = *root;

  std::string name = json::get_string(v, "log_name");
  if (name.empty())
    name = json::get_string(v, "log directory");
  if (name.empty())
    name = json::get_string(v, "log_directory");
  // "/var/log/p2p.log" gives "/var/log/p2p_timeout.log", the same with "_v0" and "_v1", and the
  // directory "/var/log/". A name without a dot sets none of these.
  const size_t dot = name.rfind('.');
  if (!name.empty() && dot != std::string::npos) {
    const std::string base = name.substr(0, dot), ext = name.substr(dot);
    out.timeout_file = base + "_timeout" + ext;
    out.v0_file = base + "_v0" + ext;
    out.v1_file = base + "_v1" + ext;
    size_t sep = name.rfind('/');
    if (sep == std::string::npos)
      sep = name.rfind('\\');
    if (sep != std::string::npos)
      out.log_directory = name.substr(0, sep + 1);
  }
  out.level_name = json::get_string(v, "log_level");
  if (out.level_name.empty())
    out.level_name = "info";
  const uint32_t fd = json::get_uint(v, "max_fd_number");
  // Zero stands for a missing value, so an explicit 0 also gives the default; the file size and
  // count below work the same way.
  out.max_fd_number = fd == 0 ? 0xFFFFFFFFu : fd;
  const int32_t size = json::get_int(v, "log_file_size");
  out.file_size_mib = size == 0 ? 20 : size;
  const int32_t count = json::get_int(v, "log_file_number");
  out.file_count = count == 0 ? 3 : count;
  out.router_address = json::get_string(v, "jt iot router");
  out.ca_file = json::get_string(v, "ca_file");
  out.v0_route_host = json::get_string(v, "v0 route host");
  // Router "example.com" gives "p2p%c.example.com".
  if (out.v0_route_host.empty() && !out.router_address.empty()) out.v0_route_host = "p2p%c." + out.router_address;
  const uint32_t route_port = json::get_uint(v, "v0 route port");
  // A port outside 1 to 65535 leaves the default in place.
  if (route_port >= 1 && route_port <= 65535) out.v0_route_port = static_cast<uint16_t>(route_port);
  const uint32_t iot_port = json::get_uint(v, "v0 iot port");
  if (iot_port >= 1 && iot_port <= 65535) out.v0_iot_port = static_cast<uint16_t>(iot_port);
  out.cache_directory = json::get_string(v, "cache_directory");
  if (out.cache_directory.empty())
    out.cache_directory = out.log_directory;
  return jt_p2p_success;
}

}  // namespace wz_p2p_v1
