// Log lines of the v0 pseudo-TCP engine, channels and multiplexer: the v0 logger under the tag
// "ptcp0", each line "[M/D h:m:s]<PTCP>[op:line]". Text is formatted only while the logger (or a
// test sink) exists.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace wz_ptcp {
class log_route;
}  // namespace wz_ptcp

namespace wz_ptcp_v0 {

using log_sink = std::function<void(const std::string& line)>;

// A sink that takes the lines instead of the v0 logger (tests); empty restores the logger.
void set_log_sink(log_sink sink);
bool log_enabled();
void log_write(const std::string& line);
std::string log_prefix(const char* op, int line);
// The route of the v0 lines (the engine core writes through it).
wz_ptcp::log_route& ptcp_route();

}  // namespace wz_ptcp_v0

// Lines of one channel or engine: the object has a member conv_.
#define PTCP0_ELOG(fmtstr, ...)                                                                     \
  do {                                                                                              \
    if (::wz_ptcp_v0::log_enabled())                                                                \
      ::wz_ptcp_v0::log_write(::wz_ptcp_v0::log_prefix(__func__, __LINE__) +                        \
                              fmt::format("[conv={}] " fmtstr, conv_ __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)

// Lines of the multiplexer.
#define PTCP0_MLOG(fmtstr, ...)                                                            \
  do {                                                                                     \
    if (::wz_ptcp_v0::log_enabled())                                                       \
      ::wz_ptcp_v0::log_write(::wz_ptcp_v0::log_prefix(__func__, __LINE__) +               \
                              fmt::format(" " fmtstr __VA_OPT__(, ) __VA_ARGS__));         \
  } while (0)
