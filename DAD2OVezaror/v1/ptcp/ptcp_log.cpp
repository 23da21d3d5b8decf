/*
 * Sends engine log lines to an installed sink, or to the library's own log when there is none; an
 * atomic flag keeps the check cheap and a mutex guards the sink pointer.
 */
#include "ptcp_log.h"

#include "v1/common/log.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace wz_ptcp {

namespace {
std::mutex g_mutex;
std::shared_ptr<log_sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

void set_log_sink(log_sink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink ? std::make_shared<log_sink>(std::move(sink)) : nullptr;
  g_enabled = static_cast<bool>(g_sink);
}

bool log_enabled() {
  return g_enabled.load(std::memory_order_relaxed) || wz_p2p_v1::log::instance().exists();
}

void log_write(const std::string& line) {
  std::shared_ptr<log_sink> sink;
  if (g_enabled.load(std::memory_order_relaxed)) {
    // The copied pointer keeps the sink alive once the lock is released, so it runs unlocked and
    // may itself call set_log_sink.
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  P2P_LOG(wz_p2p_v1::tag::ptcp, info, "{}", line);
}

std::string log_prefix(const char* op, int line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("[{}/{} {}:{}:{}]<PTCP>[{}:{}]", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, op, line);
}

}  // namespace wz_ptcp
