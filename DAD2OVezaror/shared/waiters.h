#pragma once
// Threads that wait for one outcome (the answer of a blocking call, the end of a stop, the end of
// an I/O thread). Each thread sleeps on a waiter of its own; whatever decides the outcome hands it
// to every waiter filed at that moment, never only to the one that came last. A waiter keeps the
// first result it is given, so a new round that starts before its thread has woken cannot take
// the answer back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wz_p2p_v1 {

class waiter {
 public:
  // Gives the result unless one was given before; false then.
  bool set(int result) {
    std::lock_guard<std::mutex> l(m_);
    if (result_) return false;
    result_ = result;
    cv_.notify_all();
    return true;
  }
  int wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return result_.has_value(); });
    return *result_;
  }
  // Empty when no result came within timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, timeout, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> result_;
};

// Lock order: whoever holds its own lock while settling a list takes the list's lock after it,
// and a waiter's lock after the list's; no waiter calls back.
class waiter_list {
 public:
  // Files w; on a closed list w gets the closing result at once instead.
  void add(std::shared_ptr<waiter> w) {
    std::lock_guard<std::mutex> l(m_);
    if (closed_) {
      w->set(*closed_);
      return;
    }
    list_.push_back(std::move(w));
  }
  void remove(const std::shared_ptr<waiter> &w) {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (*it == w) {
        list_.erase(it);
        return;
      }
  }
  bool empty() const {
    std::lock_guard<std::mutex> l(m_);
    return list_.empty();
  }
  // Gives result to every waiter filed now and forgets them all; how many there were.
  size_t settle(int result) {
    std::vector<std::shared_ptr<waiter>> woken;
    {
      std::lock_guard<std::mutex> l(m_);
      woken.swap(list_);
    }
    for (auto &w : woken) w->set(result);
    return woken.size();
  }
  // Settles with result, and gives it at once to every waiter added until reopen.
  void close(int result) {
    {
      std::lock_guard<std::mutex> l(m_);
      closed_ = result;
    }
    settle(result);
  }
  void reopen() {
    std::lock_guard<std::mutex> l(m_);
    closed_.reset();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<waiter>> list_;
  std::optional<int> closed_;
};

}  // namespace wz_p2p_v1
