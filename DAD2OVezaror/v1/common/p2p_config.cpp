/*
 * Fills the punching and relay settings from the JSON replies of the IoT router. Both readers
 * first check the server list and return false before changing any field, then append the servers
 * and overwrite the plain values. The punching reader also caps its socket count and passes two of
 * its values to a process-wide sink, which a mutex guards. Since lists are appended to, a second
 * call on the same object adds to what the first one left.
 */
#include "v1/common/p2p_config.h"

#include <mutex>

#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

namespace {
std::mutex g_sink_mutex;
p2p_stun_config::parallel_count_sink g_sink;

// The servers of "server_list" with a non-empty ip and a non-zero port (its low 16 bits).
std::vector<server_info> read_servers(const Json::Value &list, bool with_time) {
  std::vector<server_info> out;
  if (!list.isArray())
    return out;
  for (const auto &e : list) {
    server_info s;
    s.ip = json::get_string(e, "ip");
    // The mask runs before the zero test, so 65536 becomes port 0 and the entry is dropped, while
    // 65537 becomes port 1.
    s.port = static_cast<uint16_t>(json::get_uint(e, "port") & 0xFFFF);
    if (with_time)
      s.time = json::get_uint(e, "time");
    if (!s.ip.empty() && s.port != 0)
      out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

void p2p_stun_config::set_parallel_count_sink(parallel_count_sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

bool p2p_stun_config::init_iot_config(const std::string &name, const Json::Value &body) {
  if (!json::has(body, "server_list")) {
    P2P_LOG(tag::net, err, "[{}] <init_stun_info>, but_had_no_server_list_object", name);
    return false;
  }
  auto servers = read_servers(body["server_list"], false);
  // An empty new list is accepted when an earlier call already left servers in the object.
  if (servers.empty() && server_list.empty()) {
    P2P_LOG(tag::net, err, "[{}] <init_stun_info>, but_server_list_is_empty", name);
    return false;
  }
  server_list.insert(server_list.end(), servers.begin(), servers.end());
  const Json::Value &re = body.isObject() ? body["retransmit"] : Json::Value::nullSingleton();
  if (re.isArray()) {
    for (const auto &v : re) {
      // Zeros and entries that do not fit an unsigned integer are skipped: [100, 0, "x", 200] adds
      // 100 and 200.
      if (v.isNumeric() && v.isConvertibleTo(Json::uintValue) && v.asUInt() != 0)
        retransmit.push_back(v.asUInt());
    }
  }
  // 50 is added only when neither this reply nor an earlier one gave a usable interval.
  if (retransmit.empty())
    retransmit.push_back(50);
  // From here on a missing key overwrites the member's default: without "mtu_size" the value
  // becomes 0, not 1400.
  mtu_size = json::get_uint(body, "mtu_size");
  create_time = json::get_uint(body, "create_time");
  pair_timeout = json::get_uint(body, "pair_timeout");
  heartbeat_time = json::get_uint(body, "heartbeat_time");
  dev_heartbeat_timeout = json::get_uint(body, "dev_heartbeat_timeout");
  client_heartbeat_timeout = json::get_uint(body, "client_heartbeat_timeout");
  work_heartbeat_timeout = json::get_uint(body, "work_heartbeat_timeout");
  send_packet_us = json::get_uint(body, "send_packet_us");
  times_per_ip = json::get_uint(body, "times_per_ip");
  socket_number = json::get_uint(body, "socket_number");
  report_log = json::get_bool(body, "report_log");
  max_punch_same = json::get_uint(body, "max_punch_same");
  uuid = json::get_string(body, "uuid");
  random = json::get_uint64(body, "random");
  max_stream_per_stun = json::get_uint(body, "max_stream_per_stun");
  easy_punch_count_same_time = json::get_uint(body, "easy_punch_count_same_time");
  batch_punch_interval_time = json::get_uint(body, "batch_punch_interval_time");
  recv_buf_per_stream = json::get_uint(body, "recv_buf_per_stream");
  const uint32_t max_fd = global_config::instance().max_fd_number();
  // Runs after socket_number is read: a reply asking for 2000 with a maximum of 1000 leaves 1000.
  if (max_fd < socket_number) {
    P2P_LOG(tag::net, warn, "[{}] <init_stun_info>, set_max_fd_from_{}_to_{}", name, socket_number, max_fd);
    socket_number = max_fd;
  }
  parallel_count_sink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // The sink is copied under the lock and called outside it, so a sink that calls
    // set_parallel_count_sink does not deadlock on the mutex.
    sink = g_sink;
  }
  if (sink)
    sink(easy_punch_count_same_time, batch_punch_interval_time);
  return true;
}

bool p2p_turn_config::init_iot_config(const std::string &name, const Json::Value &body) {
  if (!json::has(body, "server_list")) {
    P2P_LOG(tag::net, err, "[{}] <init_turn_info>, but_had_no_server_list_object", name);
    return false;
  }
  // Relay servers also carry a "time" value, which the punching reader leaves at 0.
  auto servers = read_servers(body["server_list"], true);
  if (servers.empty() && server_list.empty()) {
    P2P_LOG(tag::net, err, "[{}] <init_turn_info>, but_server_list_is_empty", name);
    return false;
  }
  server_list.insert(server_list.end(), servers.begin(), servers.end());
  create_time = json::get_uint(body, "create_time");
  free_heartbeat_time = json::get_uint(body, "free_heartbeat_time");
  free_heartbeat_timeout = json::get_uint(body, "free_heartbeat_timeout");
  work_heartbeat_time = json::get_uint(body, "work_heartbeat_time");
  work_heartbeat_timeout = json::get_uint(body, "work_heartbeat_timeout");
  report_log = json::get_bool(body, "report_log");
  uuid = json::get_string(body, "uuid");
  random = json::get_uint64(body, "random");
  id = json::get_string(body, "id");
  return true;
}

}  // namespace wz_p2p_v1
