#include "JTOnvif.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "hl/version_check.h"
#include "jt_buffer.h"
#include "search.h"

namespace wz_onvifs {

// The layer's process-wide I/O context with its one run thread.
class io_context {
 public:
  static io_context &instance() {
    static io_context g_io_context;
    return g_io_context;
  }

  bool start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_) return true;
    try {
      thread_ = std::make_unique<std::thread>([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A failing handler must not end the layer's thread.
          }
        }
      });
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  void stop() {
    std::unique_ptr<std::thread> t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (guard_held_) {
        guard_.reset();
        guard_held_ = false;
      }
      t.swap(thread_);
    }
    if (t && t->joinable()) t->join();
  }

  boost::asio::io_context &io() { return io_; }

  ~io_context() { stop(); }

 private:
  io_context() : guard_(io_.get_executor()) {}

  std::mutex mutex_;
  std::unique_ptr<std::thread> thread_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  bool guard_held_ = true;
};

}  // namespace wz_onvifs

namespace {

std::atomic<int> g_probeTimeout{5};
std::atomic<int> g_reserved{5};
std::atomic<int> g_listenWindow{5};

// Version tags and module registrations exist before main().
const bool g_tags = (hl::touch_version_tags(), true);

}  // namespace

int JTOnvifInit(void) {
  try {
    if (!wz_onvifs::io_context::instance().start()) return 0;
    // The frame stream buffer of the live path: a 32 MiB arena, made once per process.
    jt_buffer::init(0x2000000, {});
    return 1;
  } catch (...) {
    return 0;
  }
}

void JTOnvifRelease(void) {
  try {
    wz_onvifs::io_context::instance().stop();
  } catch (...) {
  }
}

bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow) {
  g_probeTimeout = probeTimeout;
  g_reserved = reserved;
  g_listenWindow = listenWindow;
  return true;
}

void *RURarizIearchDevStart(const JTNetSearchDevParam *param) {
  auto *s = new (std::nothrow) wz_onvifs::search(g_probeTimeout, g_reserved, g_listenWindow);
  if (!s) return nullptr;
  try {
    if (!s->start(param)) {
      delete s;
      return nullptr;
    }
  } catch (...) {
    delete s;
    return nullptr;
  }
  return s;
}

void RURarizIearchDevStop(void **handle) {
  if (!handle || !*handle) return;
  auto *s = static_cast<wz_onvifs::search *>(*handle);
  try {
    s->stop();
  } catch (...) {
  }
  delete s;
  *handle = nullptr;
}

int JTOnvifGetLocalTimeZone(char *buf) {
  if (!buf) return 0;
  time_t now = time(nullptr);
  struct tm local, utc;
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // Both broken-down times read as UTC: their difference is the zone offset.
  long offset = static_cast<long>(timegm(&local) - timegm(&utc));
  long mag = labs(offset);
  snprintf(buf, 7, "%c%02ld:%02ld", offset >= 0 ? '+' : '-', (mag / 3600) % 100, (mag % 3600) / 60);
  return 0;
}
