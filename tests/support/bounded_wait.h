// Waits of tests on what another thread or process makes, each with a bound of its own: a fault
// fails the test in seconds with a message instead of hanging it until CTest's time-out. The
// bounds are generous, so that a loaded machine never reaches them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace testwait {

inline constexpr std::chrono::milliseconds kBound = std::chrono::seconds(10);

// Whether cond came to hold within limit, polled every 5 ms.
template <class Cond>
bool holds_within(Cond cond, std::chrono::milliseconds limit = kBound) {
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
std::optional<T> within(std::future<T>& f, std::chrono::milliseconds limit = kBound) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}
template <class T>
std::optional<T> within(std::future<T>&& f, std::chrono::milliseconds limit = kBound) {
  return within(f, limit);
}
inline bool within(std::future<void>& f, std::chrono::milliseconds limit = kBound) {
  if (f.wait_for(limit) != std::future_status::ready) return false;
  f.get();
  return true;
}
inline bool within(std::future<void>&& f, std::chrono::milliseconds limit = kBound) { return within(f, limit); }

// Ends the test program, saying what did not happen in time: for a wait in a destructor whose
// failure leaves work queued that still refers to the object, where returning is no choice.
[[noreturn]] inline void fail_hard(const char* what) {
  std::fprintf(stderr, "bounded wait failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// A thread of a test whose end is awaited with a bound. Its body may refer to the test's locals,
// so a body that has not returned in time ends the program (fail_hard) rather than letting the
// test go on or return past it. Going out of scope joins it the same way.
class bounded_thread {
 public:
  template <class F>
  explicit bounded_thread(F f, const char* what = "a test thread")
      : what_(what),
        done_(std::make_shared<std::promise<void>>()),
        ended_(done_->get_future()),
        t_([f = std::move(f), done = done_]() mutable {
          f();
          done->set_value();
        }) {}
  bounded_thread(bounded_thread&&) = default;
  ~bounded_thread() {
    if (t_.joinable()) join();
  }
  void join(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (ended_.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "%s did not end within %lld ms\n", what_, static_cast<long long>(limit.count()));
      fail_hard("a thread outlived its bound");
    }
    t_.join();
  }

 private:
  const char* what_;
  std::shared_ptr<std::promise<void>> done_;
  std::future<void> ended_;
  std::thread t_;
};

// Runs fn on a thread of its own (work that must stay off the calling thread) and returns what it
// returns. fn may use the caller's locals, so one that has not returned within limit ends the
// program (fail_hard) instead of hanging it.
template <class F>
auto off_thread(F fn, std::chrono::milliseconds limit = std::chrono::seconds(60)) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    bounded_thread(std::move(fn), "a call off the calling thread").join(limit);
  } else {
    std::optional<R> result;
    bounded_thread([&] { result.emplace(fn()); }, "a call off the calling thread").join(limit);
    return std::move(*result);
  }
}

// Runs call(i) for i in [0, n) on n threads released together. A thread still in its call when
// the test has seen enough is left behind, holding what the call holds, so that a call that never
// returns fails the test instead of hanging it. What the call uses is captured by value: a thread
// left behind must not outlive it.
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
// call that never returns fails the test instead of hanging it.
class bounded_call {
 public:
  template <class Call>
  explicit bounded_call(Call call) : calls_(1, [call](int) { return call(); }) {}
  // True while the call has not returned within d.
  bool pending(std::chrono::milliseconds d) { return !calls_.returned(1, d); }
  // Its result, once it has returned within limit.
  std::optional<int> result(std::chrono::milliseconds limit = kBound) {
    const auto r = calls_.results(limit);
    return r.empty() ? std::nullopt : std::optional<int>(r.front());
  }

 private:
  concurrent_calls calls_;
};

}  // namespace testwait
