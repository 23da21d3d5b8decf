// What a v0 socket base's calls from other threads need: the slow-call log's bracket around a
// step posted to the I/O thread, and the waiter that a synchronous stop sleeps on.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "v0/common/timeout_log.h"

namespace wz_p2p {

// Runs f between the slow-call log's add and remove under name.
template <class F>
void bracketed(const char* name, const void* obj, F&& f) {
  static std::atomic<uint32_t> calls{0};
  const uint32_t id = ++calls;
  timeout_log::instance().add(id, name, __LINE__, obj);
  f();
  timeout_log::instance().remove(id, name, __LINE__);
}

// Set by the I/O thread when a stop_sync's stop has run.
struct stop_waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  // Until signalled. The lock is let go on return: a later stop signals under the owner's mutex,
  // which the waiting side takes next.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace wz_p2p
