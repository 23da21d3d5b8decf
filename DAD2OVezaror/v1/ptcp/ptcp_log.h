// Log lines of the pseudo-TCP engine and multiplexer ("sdk-ptcp"). The text is only formatted
// when a sink is installed, so the per-segment lines cost nothing otherwise.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

namespace wz_ptcp {

using log_sink = std::function<void(const std::string& line)>;

// Installed once by the library's logger (or by a test); empty means no logging.
void set_log_sink(log_sink sink);
bool log_enabled();
void log_write(const std::string& line);
// "[M/D h:m:s]<PTCP>[op:line]"
std::string log_prefix(const char* op, int line);

}  // namespace wz_ptcp

#define PTCP_ELOG(fmtstr, ...)                                                                   \
  do {                                                                                           \
    if (::wz_ptcp::log_enabled())                                                                \
      ::wz_ptcp::log_write(::wz_ptcp::log_prefix(__func__, __LINE__) +                           \
                           fmt::format("[conv={}] " fmtstr, conv_ __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)

#define PTCP_MLOG(fmtstr, ...)                                                                  \
  do {                                                                                          \
    if (::wz_ptcp::log_enabled())                                                               \
      ::wz_ptcp::log_write(::wz_ptcp::log_prefix(__func__, __LINE__) +                          \
                           fmt::format(" " fmtstr __VA_OPT__(, ) __VA_ARGS__));                 \
  } while (0)
