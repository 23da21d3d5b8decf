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
#include <optional>
#include <stdexcept>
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

// A future's value once it is ready within limit; nullopt when it is not (the test fails on that
// instead of waiting for good).
template <class T>
std::optional<T> within(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}
inline bool within(std::future<void>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) return false;
  f.get();
  return true;
}

// Runs f on the thread of `io` and returns its result. A step that has not run within limit fails
// the test (an exception) instead of hanging it.
template <class F>
auto run_on(boost::asio::io_context& io, F f, std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto fut = task->get_future();
  boost::asio::post(io, [task] { (*task)(); });
  if (fut.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("the I/O thread did not run the step within its bound");
  return fut.get();
}

// Holds the I/O thread of `io` for `hold` from the moment this returns.
inline void hold_io_thread(boost::asio::io_context& io, std::chrono::milliseconds hold) {
  auto entered = std::make_shared<std::promise<void>>();
  auto in = entered->get_future();
  boost::asio::post(io, [entered, hold] {
    entered->set_value();
    std::this_thread::sleep_for(hold);
  });
  if (!within(in)) throw std::runtime_error("the I/O thread was not free within its bound");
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

// One call on a thread of its own, as concurrent_calls runs it: awaited with a bound, so that a
// call that never returns fails the test instead of hanging it. What the call uses is captured by
// value: a thread left behind must not outlive it.
class bounded_call {
 public:
  template <class Call>
  explicit bounded_call(Call call) : calls_(1, [call](int) { return call(); }) {}
  // True while the call has not returned within d.
  bool pending(std::chrono::milliseconds d) { return !calls_.returned(1, d); }
  // Its result, once it has returned within limit.
  std::optional<int> result(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto r = calls_.results(limit);
    return r.empty() ? std::nullopt : std::optional<int>(r.front());
  }

 private:
  concurrent_calls calls_;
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
