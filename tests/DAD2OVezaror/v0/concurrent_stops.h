// Several threads calling one v0 object at once (stopping a socket object, starting a session's
// connect or mapping), optionally while a slow handler holds its I/O thread so that every call is
// queued behind it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace v0test {

// Whether cond came to hold within limit, polled every 5 ms.
template <class Cond>
bool holds_within(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

// Runs call(i) for i in [0, n) on n threads released together. A thread still in its call when
// the test has seen enough is left behind, holding what the call holds, so that a call that never
// returns fails the test instead of hanging it.
class concurrent_calls {
 public:
  template <class Call>
  concurrent_calls(int n, Call call) : n_(n), st_(std::make_shared<state>()) {
    for (int i = 0; i < n; ++i) {
      std::thread([st = st_, call, i] {
        {
          std::unique_lock<std::mutex> l(st->m);
          st->cv.wait(l, [&] { return st->go; });
        }
        const int r = call(i);
        std::lock_guard<std::mutex> l(st->m);
        st->results.push_back(r);
        st->cv.notify_all();
      }).detach();
    }
    std::lock_guard<std::mutex> l(st_->m);
    st_->go = true;
    st_->cv.notify_all();
  }
  // True once at least k calls have returned, within limit.
  bool returned(int k, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(st_->m);
    return st_->cv.wait_for(l, limit, [&] { return static_cast<int>(st_->results.size()) >= k; });
  }
  // What the calls that returned within limit (waiting for all n) returned, in ascending order.
  std::vector<int> results(std::chrono::milliseconds limit) {
    (void)returned(n_, limit);
    std::lock_guard<std::mutex> l(st_->m);
    std::vector<int> r = st_->results;
    std::sort(r.begin(), r.end());
    return r;
  }

 private:
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<int> results;
  };
  int n_;
  std::shared_ptr<state> st_;
};

// Calls stop_sync on `target` from `n` threads released together; how many of them returned
// within `limit`.
template <class T>
int stop_sync_from_threads(const std::shared_ptr<T>& target, int n, std::chrono::milliseconds limit) {
  concurrent_calls stops(n, [target](int) {
    target->stop_sync();
    return 0;
  });
  return static_cast<int>(stops.results(limit).size());
}

}  // namespace v0test
