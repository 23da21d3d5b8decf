#pragma once
// The v1 logger holder and the logging call of all P2P library code. A record carries a short
// fixed-width tag in its logger-name field, given by the code that logs; records below the
// logger's level are dropped before formatting, and a failing call never reaches the caller.

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wz_p2p_v1 {

namespace tag {
inline constexpr std::string_view none = "sdk-none";
inline constexpr std::string_view net = "sdk-net ";
inline constexpr std::string_view p2p = "sdk-p2p ";
inline constexpr std::string_view ptcp = "sdk-ptcp";
}  // namespace tag

// A connection handle kept as an integer, printed as the pointer it was.
inline const void *as_ptr(uint64_t v) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(v)); }

// "trace" 0 .. "error" 4; -1 for any other name.
int level_from_name(std::string_view name);

// Replaces the values of secret-bearing keys ("token", "password", "key", ...) in JSON or
// key=value text with "***", for lines that echo what came off the wire or out of a file.
std::string mask_secrets(std::string_view text);
// A request line (or head text) as it may be logged: its query and the user-info part of an
// absolute target, which carry credentials, masked ("GET /cgi?*** HTTP/1.1",
// "GET http://***@host/a HTTP/1.1"); the path and the protocol word stay. Masking twice changes
// nothing more.
std::string mask_request_query(std::string_view head);
// A pairing token or id in log lines: enough to tell two apart, not enough to reuse.
std::string mask_token(std::string_view t);

namespace detail {

// A synchronous logger that takes records with a caller-given name (the tag).
class tagged_logger : public spdlog::logger {
 public:
  using spdlog::logger::logger;
  void emit(const spdlog::details::log_msg &m) { log_it_(m, should_log(m.level), false); }
};

void print_write_failure(const char *what);

}  // namespace detail

class log {
 public:
  static log &instance();

  // Console sink on standard output, plus a size-rotating file (size MiB, count files) when file
  // is not empty, plus extra (test sinks). One asynchronous worker, a 2048-record queue that
  // blocks when full, flush at info. A file that cannot be opened is reported and left out.
  void start(const std::string &file, int size_mib, int count,
             std::vector<spdlog::sink_ptr> extra = {});
  // Level by name; an unknown name, or no logger, changes nothing.
  void set_level(std::string_view name);
  // Drops the logger (waiting for its queued records); later calls write nothing.
  void release();
  bool exists() const { return static_cast<bool>(std::atomic_load(&state_)); }

  template <typename... Args>
  void write(std::string_view tag_text, spdlog::level::level_enum lvl, spdlog::source_loc loc,
             fmt::format_string<Args...> format, Args &&...args) {
    auto st = std::atomic_load(&state_);
    if (!st || !st->logger->should_log(lvl))
      return;
    try {
      fmt::memory_buffer buf;
      fmt::vformat_to(fmt::appender(buf), format, fmt::make_format_args(args...));
      post(*st, spdlog::details::log_msg(loc, spdlog::string_view_t(tag_text.data(), tag_text.size()),
                                        lvl, spdlog::string_view_t(buf.data(), buf.size())));
    } catch (const std::exception &e) {
      detail::print_write_failure(e.what());
    }
  }

 private:
  // The logger and its worker pool. The pool is destroyed first: its destructor drains the
  // queue and joins the worker, so the logger and its sinks go only after their last use.
  struct state {
    std::shared_ptr<spdlog::async_logger> logger;
    std::shared_ptr<spdlog::details::thread_pool> pool;
  };
  static void post(const state &st, const spdlog::details::log_msg &m);

  std::mutex start_mutex_;
  std::shared_ptr<const state> state_;
};

}  // namespace wz_p2p_v1

#define P2P_LOG(tag_text, lvl, ...)                                                              \
  ::wz_p2p_v1::log::instance().write(tag_text, ::spdlog::level::lvl,                             \
                                     ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                                     __VA_ARGS__)
