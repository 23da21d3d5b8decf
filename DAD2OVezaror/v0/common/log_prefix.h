// The prefix of every v0 object's log line: "[this:{} id:{} type:{} {}]" with the local time.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace wz_p2p {

inline std::string log_prefix(const void* self, const std::string& id, const std::string& type) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return fmt::format("[this:{} id:{} type:{} {}]", self, id, type, clock);
}

}  // namespace wz_p2p
