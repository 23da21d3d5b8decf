/*
 * Watches for queued calls that take too long. Callers file and remove records from their own
 * threads, while a private thread runs a timer that re-arms itself and logs the records that have
 * grown old. The mutex guards the record map and the tick counter, and the logger pointer is
 * exchanged atomically. The map is kept whether or not the watchdog thread runs. stop() leaves the
 * context reusable for a later start().
 */
#include "v0/common/timeout_log.h"

#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdio>

#include "v0/common/net_log.h"

namespace wz_p2p {

timeout_log &timeout_log::instance() {
  // Never destroyed: an I/O thread still finishing a logged call while the process exits would
  // otherwise add to or remove from a map the exit handlers already freed.
  static timeout_log *const temp_timeout_logger = new timeout_log;
  return *temp_timeout_logger;
}

timeout_log::timeout_log() { io_context_ = std::make_unique<boost::asio::io_context>(); }

void timeout_log::start(const std::string &file, std::vector<spdlog::sink_ptr> extra) {
  if (file.empty() && extra.empty())
    return;
  if (thread_)
    return;  // one watchdog per init; a second start while running changes nothing
  std::shared_ptr<wz_p2p_v1::detail::tagged_logger> lg;
  try {
    std::vector<spdlog::sink_ptr> sinks;
    if (!file.empty())
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, size_t{1} << 28, 4, false));
    for (auto &s : extra) sinks.push_back(std::move(s));
    lg = std::make_shared<wz_p2p_v1::detail::tagged_logger>("p2p ", sinks.begin(), sinks.end());
    lg->set_level(spdlog::level::trace);
  } catch (const std::exception &e) {
    std::printf("error: init spdlog failed:%s\n\n", e.what());
    std::fflush(stdout);
    return;
  }
  std::atomic_store(&logger_, lg);
  // A context run to its end before (an earlier init and uninit) is made ready again.
  io_context_->restart();
  // Without this guard run() could return at once, since the thread starts before arm() has given
  // the context a timer to wait for.
  work_.emplace(boost::asio::make_work_guard(*io_context_));
  timer_ = std::make_unique<boost::asio::steady_timer>(*io_context_);
  running_ = true;
  thread_ = std::make_unique<std::thread>([ctx = io_context_.get()] { ctx->run(); });
  arm();
}

void timeout_log::arm() {
  timer_->expires_after(tick_period_);
  timer_->async_wait([this](const boost::system::error_code &ec) {
    // The flag is checked besides ec because a wait that has already expired can no longer be
    // cancelled and arrives without an error.
    if (ec || !running_ || !std::atomic_load(&logger_))
      return;
    tick();
    arm();
  });
}

void timeout_log::tick() {
  auto lg = std::atomic_load(&logger_);
  std::lock_guard<std::mutex> lock(mutex_);
  ++tick_;
  if (!lg)
    return;
  for (const auto &[key, e] : pending_) {
    // A record filed at tick 5 is first logged at tick 7 with age 2, which is between one and two
    // periods after filing. Unsigned subtraction keeps the age right when the counter wraps.
    const uint32_t elapsed = tick_ - e.tick;
    if (elapsed < 2)
      continue;
    try {
      const std::string msg = fmt::format("this:{} {} {}", e.object, elapsed, e.text);
      lg->emit(spdlog::details::log_msg(spdlog::source_loc{}, "p2p ", spdlog::level::info, msg));
    } catch (const std::exception &ex) {
      wz_p2p_v1::detail::print_write_failure(ex.what());
    }
  }
}

void timeout_log::add(uint32_t key, const char *function, int line, const void *object) {
  char text[kMaxText + 1];
  // Longer text is cut to kMaxText characters.
  std::snprintf(text, sizeof text, "fun:%s, line:%d", function ? function : "", line);
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps the earlier record when the key is already present.
  pending_.emplace(key, entry{text, tick_, object});
}

void timeout_log::remove(uint32_t key, const char *, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(key);
}

size_t timeout_log::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

timeout_log::~timeout_log() { stop(); }

void timeout_log::stop() {
  running_ = false;
  // The cancel is posted because the timer is not thread-safe and its handler runs on the watchdog
  // thread. Should that handler be re-arming right now, the cancel runs after it and ends the new
  // wait.
  if (timer_ && thread_)
    boost::asio::post(*io_context_, [t = timer_.get()] { t->cancel(); });
  work_.reset();
  if (thread_) {
    // The timer may be freed only after the join, as the posted cancel holds a raw pointer to it.
    thread_->join();
    thread_.reset();
  }
  timer_.reset();
  std::atomic_store(&logger_, std::shared_ptr<wz_p2p_v1::detail::tagged_logger>());
}

}  // namespace wz_p2p
