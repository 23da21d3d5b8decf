// The gate an object's calls into its caller's code pass. No lock of the gate is held during a
// call, so a call may end its own object or any other, from any thread. The owner keeps the gate
// alive until its calls have returned (a call that lets go of the owner's last holder must not
// free the gate under itself).
//
// close() shuts the gate at once, from any thread, and waits for nothing: once it has returned no
// call begins (a call already under way may still be finishing). open() lets calls through again,
// those of a new round only when they name it (call_in). wait_out() then waits for the
// calls under way on other threads, so that once it has returned none runs any more; called on a
// thread that is itself inside a call of any gate (a callback ending its own object or another
// one) it waits for none, since two callbacks ending each other's objects would wait on each
// other for ever. What a call under way there does after the end returned is its own business.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hl {

class call_gate {
 public:
  // Runs f() unless the gate is closed; true when it ran.
  template <class F>
  bool call(F &&f) {
    return pass(0, static_cast<F &&>(f));
  }
  // The same for a call of one round: it runs only while that round is the open one.
  template <class F>
  bool call_in(uint64_t round, F &&f) {
    return round != 0 && pass(round, static_cast<F &&>(f));
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  // Opens the gate for a new round, whose number it returns: calls of earlier rounds stay out.
  uint64_t open() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    return ++round_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // The round open() gave last.
  uint64_t round() const {
    std::lock_guard<std::mutex> lock(mu_);
    return round_;
  }

  // Waits until no call is under way on another thread; at once inside a call of any gate.
  void wait_out() {
    if (in_call()) return;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return inside_.empty(); });
  }

  // True while this thread is inside a call of any gate.
  static bool in_call() { return depth() > 0; }

 private:
  struct leaving {
    call_gate &g;
    explicit leaving(call_gate &gate) : g(gate) { ++depth(); }
    // Woken under the lock: a waiter that finds no call left may free the gate at once.
    ~leaving() {
      --depth();
      std::lock_guard<std::mutex> lock(g.mu_);
      g.inside_.erase(std::find(g.inside_.begin(), g.inside_.end(), std::this_thread::get_id()));
      g.cv_.notify_all();
    }
    leaving(const leaving &) = delete;
    leaving &operator=(const leaving &) = delete;
  };

  template <class F>
  bool pass(uint64_t round, F &&f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || (round != 0 && round != round_)) return false;
      inside_.push_back(std::this_thread::get_id());
    }
    const leaving left{*this};
    f();
    return true;
  }

  static int &depth() {
    static thread_local int d = 0;
    return d;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t round_ = 0;
  std::vector<std::thread::id> inside_;  // one entry per call under way
};

}  // namespace hl
