#pragma once
// The slow-call watchdog of the v0 I/O thread: v0 code files a record before it queues a task and
// removes it when the task runs; every tick, each record at least two ticks old is logged with
// its age, so a stuck call shows in the log while it is still pending.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/log.h"

namespace wz_p2p {

class timeout_log {
 public:
  static constexpr size_t kMaxText = 143;

  static timeout_log &instance();
  // A library left running at exit stops its watchdog here.
  ~timeout_log();

  // Nothing for an empty file name; else a 256 MiB x 4 rotating file (no console), level trace,
  // and the watchdog thread with its tick. A file that cannot be made is reported on stdout and
  // the watchdog does not start.
  void start(const std::string &file, std::vector<spdlog::sink_ptr> extra = {});
  void stop();
  bool running_thread() const { return thread_ != nullptr; }

  void add(uint32_t key, const char *function, int line, const void *object);
  void remove(uint32_t key, const char *function, int line);

  // One tick: what the timer runs every tick_period. Public so that tests drive it directly.
  void tick();
  size_t pending() const;
  void set_tick_period(std::chrono::milliseconds p) { tick_period_ = p; }

 private:
  timeout_log();
  void arm();

  struct entry {
    std::string text;
    uint32_t tick;
    const void *object;
  };

  std::unique_ptr<std::thread> thread_;
  std::unique_ptr<boost::asio::io_context> io_context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> running_{true};
  std::unique_ptr<boost::asio::steady_timer> timer_;
  mutable std::mutex mutex_;
  uint32_t tick_ = 0;
  std::map<uint32_t, entry> pending_;
  std::shared_ptr<wz_p2p_v1::detail::tagged_logger> logger_;
  std::chrono::milliseconds tick_period_{500};
};

}  // namespace wz_p2p
