#include "ptcp_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "v0/common/net_log.h"
#include "v1/ptcp/ptcp_log.h"

namespace wz_ptcp_v0 {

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
  return g_enabled.load(std::memory_order_relaxed) || wz_p2p::net_log::instance().exists();
}

void log_write(const std::string& line) {
  std::shared_ptr<log_sink> sink;
  if (g_enabled.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  P2P_LOG0(wz_p2p::tag::ptcp0, info, "{}", line);
}

// The same "[M/D h:m:s]<PTCP>[op:line]" form as the v1 engine's lines.
std::string log_prefix(const char* op, int line) { return wz_ptcp::log_prefix(op, line); }

}  // namespace wz_ptcp_v0
