// The cancel of one login's calls, from any thread: once cancelled, no call of the handle opens a
// connection, and the connections its calls have open are shut down, so a call waiting on the
// device returns at once instead of waiting out its time-out. The calls' contexts report the
// sockets they open and close through their socket hooks (creat_soap).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

class nvc_cancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Waits until `until` unless one of the two cancels (either may be null) comes first, also one
  // that came before the wait; false when cancelled. Every waiter wakes at the cancel.
  static bool wait_until(const std::shared_ptr<nvc_cancel> &a, const std::shared_ptr<nvc_cancel> &b,
                         std::chrono::steady_clock::time_point until);

  // A context's connection is open; after the cancel it is shut down at once.
  void opened(int fd);
  // A context closes a connection: closed under the same lock as the cancel's shutdowns, so the
  // cancel never reaches a descriptor number already given to something else.
  void close(int fd);
  // The connection is closed through another cancel: this one no longer reaches it.
  void forget(int fd);

 private:
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // False when already cancelled.
  bool add(waiter *w);
  void remove(waiter *w);

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards open_ and the descriptors in it, and waiters_
  std::set<int> open_;
  std::set<waiter *> waiters_;
};

// While it lives, every call made on this thread is also ended by `cancel`, beside its handle's
// own: one piece of work on a shared handle (a recording search) is cut without the others.
class nvc_cancel_scope {
 public:
  explicit nvc_cancel_scope(std::shared_ptr<nvc_cancel> cancel);
  ~nvc_cancel_scope();
  nvc_cancel_scope(const nvc_cancel_scope &) = delete;
  nvc_cancel_scope &operator=(const nvc_cancel_scope &) = delete;

  // The cancel of the innermost scope of this thread; null outside any.
  static std::shared_ptr<nvc_cancel> current();

 private:
  std::shared_ptr<nvc_cancel> outer_;
};
