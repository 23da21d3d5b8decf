// Who reports in a v0 notification, and why a v0 manager, listener or connection is stopped.
#pragma once

namespace wz_p2p {

enum call_by : unsigned {
  CALL_BY_STOP = 0,
  CALL_BY_SERVER = 1,
  CALL_BY_IOT = 2,
  CALL_BY_TURN = 3,
  CALL_BY_STUN = 4,
  CALL_BY_LAN = 5,
  CALL_BY_TIMEOUT = 6,
  CALL_BY_LOCAL_ERROR = 7,
  CALL_BY_TURN_ERROR = 8,
  CALL_BY_TURN_SERVER_LIST_EMPTY = 9,
  CALL_BY_GET_TURN_ADDR_FAIL = 10,
  CALL_BY_MULTICAST_FAIL = 11,
};

// The value's name; "CALL_BY_UNKNOWN" above 11.
inline const char* call_by_name(unsigned v) {
  static const char* const names[] = {"CALL_BY_STOP",       "CALL_BY_SERVER",
                                      "CALL_BY_IOT",        "CALL_BY_TURN",
                                      "CALL_BY_STUN",       "CALL_BY_LAN",
                                      "CALL_BY_TIMEOUT",    "CALL_BY_LOCAL_ERROR",
                                      "CALL_BY_TURN_ERROR", "CALL_BY_TURN_SERVER_LIST_EMPTY",
                                      "CALL_BY_GET_TURN_ADDR_FAIL", "CALL_BY_MULTICAST_FAIL"};
  return v <= 11 ? names[v] : "CALL_BY_UNKNOWN";
}

}  // namespace wz_p2p
