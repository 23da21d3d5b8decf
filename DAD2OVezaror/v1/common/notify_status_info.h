#pragma once
// A path manager's status report to its session.

#include <cstdint>
#include <string>

namespace wz_p2p_v1 {

enum notify_status : int {
  notify_success = 1,
  notify_fail = 2,
  notify_all_end = 3,
  notify_change_ack = 4,
  notify_end_ack = 5,
};
const char *notify_status_name(int s);

struct notify_status_info {
  bool is_turn = false;
  uint32_t conn_id = 0;  // 0: the whole path; else the channel (application connection)
  uint32_t ptcp = 0;
  int status = 0;
  const void *mng = nullptr;  // the reporting manager
  uint32_t unique_id = 0;     // the reporter's id: the key of its list entry
  uint64_t net = 0;
  std::string did;
  std::string msg;
  uint32_t black_time = 0;  // ms to hold a failed punching attempt back; 0: wait for a complex notice
  std::string uuid;
  uint16_t support_protocol = 0;
  uint16_t find_protocol = 0;
  bool is_easy_stun = false;
};

// How a connection got its path.
enum p2p_bind_type : int {
  by_find_one_success = 0,
  by_wait_one_success = 1,
  turn_switch_to_stun = 2,
};
const char *p2p_bind_type_name(int t);

}  // namespace wz_p2p_v1
