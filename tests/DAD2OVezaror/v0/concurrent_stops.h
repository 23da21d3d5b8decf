// Several threads stopping one v0 socket object at once, optionally while a slow handler holds
// its I/O thread so that every stop is queued behind it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace v0test {

// Holds the I/O thread of `io` for `hold` from the moment this returns.
inline void hold_io_thread(boost::asio::io_context& io, std::chrono::milliseconds hold) {
  std::promise<void> entered;
  auto in = entered.get_future();
  boost::asio::post(io, [&entered, hold] {
    entered.set_value();
    std::this_thread::sleep_for(hold);
  });
  in.wait();
}

// Calls stop_sync on `target` from `n` threads released together; how many of them returned
// within `limit`. A thread still waiting then is left behind, holding the target, so that a
// stop that never returns fails the test instead of hanging it.
template <class T>
int stop_sync_from_threads(const std::shared_ptr<T>& target, int n, std::chrono::milliseconds limit) {
  struct shared_state {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    int returned = 0;
  };
  auto st = std::make_shared<shared_state>();
  for (int i = 0; i < n; ++i) {
    std::thread([st, target] {
      {
        std::unique_lock<std::mutex> l(st->m);
        st->cv.wait(l, [&] { return st->go; });
      }
      target->stop_sync();
      std::lock_guard<std::mutex> l(st->m);
      ++st->returned;
      st->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> l(st->m);
  st->go = true;
  st->cv.notify_all();
  st->cv.wait_for(l, limit, [&] { return st->returned == n; });
  return st->returned;
}

}  // namespace v0test
