// Log lines of the pseudo-TCP engine and multiplexer: the library's v1 logger at information
// level with the tag "sdk-ptcp". The text is only formatted while that logger exists (or a test
// sink is installed), so the lines cost nothing otherwise.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wz_ptcp {

using log_sink = std::function<void(const std::string& line)>;

// A sink that takes the lines instead of the v1 logger (tests); empty restores the logger.
void set_log_sink(log_sink sink);
bool log_enabled();
void log_write(const std::string& line);
// "[M/D h:m:s]<PTCP>[op:line]"
std::string log_prefix(const char* op, int line);

// Where the lines of one engine family go: to the test sink while one is set, else to the
// family's logger. Text is formatted only while enabled() holds.
class log_route {
 public:
  using logger_exists = bool (*)();
  using logger_write = void (*)(const std::string& line);

  log_route(logger_exists exists, logger_write write) : exists_(exists), write_(write) {}

  // Empty restores the logger.
  void set_sink(log_sink sink);
  bool enabled() const { return has_sink_.load(std::memory_order_relaxed) || exists_(); }
  void write(const std::string& line) const;

 private:
  const logger_exists exists_;
  const logger_write write_;
  mutable std::mutex mutex_;
  std::shared_ptr<log_sink> sink_;
  std::atomic<bool> has_sink_{false};
};

// The route of the v1 lines (the engine core writes through it).
log_route& ptcp_route();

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

// A channel's or engine's line through `route` (a log_route), under the step name `op`; the
// object has a member conv_.
#define PTCP_ROUTE_LOG(route, op, fmtstr, ...)                                                      \
  do {                                                                                             \
    if ((route).enabled())                                                                         \
      (route).write(::wz_ptcp::log_prefix(op, __LINE__) +                                          \
                    fmt::format("[conv={}] " fmtstr, conv_ __VA_OPT__(, ) __VA_ARGS__));          \
  } while (0)

// A multiplexer's line through `route` under the step name `op`.
#define PTCP_ROUTE_MLOG(route, op, fmtstr, ...)                                                      \
  do {                                                                                              \
    if ((route).enabled())                                                                          \
      (route).write(::wz_ptcp::log_prefix(op, __LINE__) + fmt::format(" " fmtstr __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)
