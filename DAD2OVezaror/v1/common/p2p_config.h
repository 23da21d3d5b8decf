#pragma once
// The STUN and TURN settings that the IoT router's punch and relay replies carry. Values of a
// wrong JSON type read as missing (0, false, empty).

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wz_p2p_v1 {

struct server_info {
  std::string ip;
  uint16_t port = 0;
  uint32_t time = 0;
  bool is_recv_ok = false;
  bool is_recv_candidate = false;
  std::string first_ip;
  uint16_t first_port = 0;
  std::string candidate_ip;
  uint16_t candidate_port = 0;
};

struct batch_domain_port {
  std::string domain;
  uint16_t port = 0;
  uint32_t ip = 0;  // the domain's IPv4 number in network order; 0 when it does not parse
};

class p2p_stun_config {
 public:
  // Where the easy-punch count and batch interval go (the IoT router manager); unset: nowhere.
  using parallel_count_sink = std::function<void(uint32_t count, uint32_t interval)>;
  static void set_parallel_count_sink(parallel_count_sink sink);

  bool init_iot_config(const std::string &name, const Json::Value &body);

  std::vector<server_info> server_list;
  std::vector<uint32_t> retransmit;
  uint32_t mtu_size = 1400;
  uint32_t create_time = 5000;
  uint32_t pair_timeout = 5000;
  uint32_t heartbeat_time = 1000;
  uint32_t dev_heartbeat_timeout = 60000;
  uint32_t client_heartbeat_timeout = 5000;
  uint32_t work_heartbeat_timeout = 5000;
  uint32_t send_packet_us = 200;
  uint32_t times_per_ip = 2000;
  uint32_t socket_number = 2000;
  bool report_log = false;
  uint32_t max_punch_same = 2;
  uint32_t max_stream_per_stun = 0xFFFFFFFFu;
  uint32_t easy_punch_count_same_time = 32;
  uint32_t batch_punch_interval_time = 60;
  std::string uuid;
  uint64_t random = 0;
  uint32_t recv_buf_per_stream = 524288;
  bool is_all_recv_ok = false;
  bool is_all_recv_candidate = false;
  bool batch_port_requested = false;
  bool batch_fd_requested = false;
  std::vector<batch_domain_port> batch_port_list;
  std::vector<batch_domain_port> batch_fd_list;
  uint64_t batch_port_index = 0;
  uint64_t batch_fd_index = 0;
};

class p2p_turn_config {
 public:
  bool init_iot_config(const std::string &name, const Json::Value &body);

  std::vector<server_info> server_list;
  uint32_t create_time = 5000;
  uint32_t free_heartbeat_time = 40000;
  uint32_t free_heartbeat_timeout = 60000;
  uint32_t work_heartbeat_time = 1000;
  uint32_t work_heartbeat_timeout = 5000;
  bool report_log = false;
  std::string uuid;
  uint64_t random = 0;
  std::string id;
};

}  // namespace wz_p2p_v1
