/*
 * Routes each log line to an installed sink, or to the v1 logger when there is none.
 */
#include "ptcp_log.h"

#include "shared/log.h"

#include <ctime>

namespace wz_ptcp {

log_route& ptcp_route() {
  static log_route r([] { return wz_p2p_v1::log::instance().exists(); },
                     [](const std::string& line) { P2P_LOG(wz_p2p_v1::tag::ptcp, info, "{}", line); });
  return r;
}

void log_route::set_sink(log_sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink ? std::make_shared<log_sink>(std::move(sink)) : nullptr;
  has_sink_ = static_cast<bool>(sink_);
}

void log_route::write(const std::string& line) const {
  std::shared_ptr<log_sink> sink;
  // The flag spares writers the mutex while no sink is set; a stale true only yields a null sink
  // and falls through to the logger.
  if (has_sink_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  // Called outside the lock on its own reference, so a sink may log or be replaced meanwhile
  // without deadlock.
  if (sink) {
    (*sink)(line);
    return;
  }
  write_(line);
}

void set_log_sink(log_sink sink) { ptcp_route().set_sink(std::move(sink)); }
bool log_enabled() { return ptcp_route().enabled(); }
void log_write(const std::string& line) { ptcp_route().write(line); }

std::string log_prefix(const char* op, int line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("[{}/{} {}:{}:{}]<PTCP>[{}:{}]", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, op, line);
}

}  // namespace wz_ptcp
