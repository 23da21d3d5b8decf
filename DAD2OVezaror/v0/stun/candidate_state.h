// The state of one address the punched path tries, printed by name in the punch record.
#pragma once

#include <cstdint>

namespace wz_p2p {

enum candidate_state : uint8_t {
  wait_pair = 0,
  wait_syn_ack = 1,
  wait_candidate_or_ack = 2,
  recv_candidate = 3,
  recv_ack = 4,
  recv_syn_ack = 5,
};

inline const char* candidate_state_name(unsigned s) {
  static const char* const names[] = {"wait_pair",      "wait_syn_ack", "wait_candidate_or_ack",
                                      "recv_candidate", "recv_ack",     "recv_syn_ack"};
  return s <= 5 ? names[s] : "unknown_status";
}

}  // namespace wz_p2p
