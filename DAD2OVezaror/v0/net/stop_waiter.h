// What a v0 socket base's calls from other threads need: the slow-call log's bracket around a
// step posted to the I/O thread, and the waiters that synchronous stops sleep on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  // Until signalled.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

// Every stop_sync that waits for the stop under way. Several threads may stop one object at
// once: the end of the stop wakes each of them, not only the one that asked last.
class stop_waiters {
 public:
  void add(std::shared_ptr<stop_waiter> w) {
    std::lock_guard<std::mutex> lock(m_);
    list_.push_back(std::move(w));
  }
  // Wakes and forgets every waiter; false when none waited.
  bool signal_all() {
    std::vector<std::shared_ptr<stop_waiter>> woken;
    {
      std::lock_guard<std::mutex> lock(m_);
      woken.swap(list_);
    }
    for (auto& w : woken) w->signal();
    return !woken.empty();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<stop_waiter>> list_;
};

// A stop_sync: posts `stop` to the I/O thread with a waiter registered first, and sleeps until
// the end of that stop, or of the stop already under way, wakes it.
template <class Stop>
void post_stop_and_wait(boost::asio::io_context& io, stop_waiters& waiters, const void* obj, Stop stop) {
  auto w = std::make_shared<stop_waiter>();
  boost::asio::post(io, [&waiters, w, obj, stop = std::move(stop)] {
    bracketed("stop_sync", obj, [&] {
      waiters.add(w);
      stop();
    });
  });
  w->wait();
}

}  // namespace wz_p2p
