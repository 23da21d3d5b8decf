// wz_ptcp::ptcp_state: a pseudo-TCP channel's state as its user sees it.
#pragma once

#include <cstdint>

namespace wz_ptcp {

enum class ptcp_state : uint8_t {
  INIT = 0,
  CONNECTING = 1,
  OPENED = 2,
  WRITING = 3,
  WRITEABLE = 4,
  READABLE = 5,
  READWRITING = 6,
  READWRITE = 7,
  CLOSING = 8,
  CLOSED = 9,
};

inline const char* short_text(ptcp_state s) {
  static const char* const names[] = {"init", "cnn",     "open", "wting", "wtab",
                                      "rdab", "rdwting", "rdwt", "clsing", "cls"};
  const auto i = static_cast<unsigned>(s);
  return i < 10 ? names[i] : "?";
}

}  // namespace wz_ptcp
