#pragma once
// The sessions of one protocol version that are alive, so that the library's end can end each of
// them: a session left running at uninit would keep its timers, and with them its I/O thread,
// busy. Held by weak pointer: the list owns nothing. A session of a library run is filed only
// while its run is open (run_gate), so none is filed once the end has begun.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/run_gate.h"

namespace wz_p2p_v1 {

template <typename T>
class live_sessions {
 public:
  void add(const std::shared_ptr<T> &s) {
    std::lock_guard<std::mutex> l(mutex_);
    list_.erase(std::remove_if(list_.begin(), list_.end(), [](const std::weak_ptr<T> &w) { return w.expired(); }),
                list_.end());
    list_.push_back(s);
  }
  // Files s unless it belongs to a run (run != 0) that has closed: false then, nothing filed.
  bool add(const std::shared_ptr<T> &s, uint64_t run) {
    if (run == 0) {
      add(s);
      return true;
    }
    return run_gate::instance().file_if_open(run, [&] { add(s); });
  }
  // Every session still alive, taken off the list; the caller ends them without the lock held.
  std::vector<std::shared_ptr<T>> take_all() {
    std::vector<std::weak_ptr<T>> list;
    {
      std::lock_guard<std::mutex> l(mutex_);
      list.swap(list_);
    }
    std::vector<std::shared_ptr<T>> out;
    for (auto &w : list)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<T>> list_;
};

}  // namespace wz_p2p_v1
