#pragma once
// The library's runs, numbered from 1: a run opens at init and closes as the end begins. A session
// made through the flat API belongs to the run open when its creation began, and is filed in its
// version's live list only under the gate's lock while that run is still open. The end closes the
// gate before it takes the lists, so a session racing it is either filed in time to be ended by
// the end's sweep or refused; none of an ended run is filed later, not even after the next init.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace wz_p2p_v1 {

class run_gate {
 public:
  static run_gate &instance();

  // The open run; 0 before the first init and from the start of an end until the next init.
  uint64_t open_run() const { return open_.load(); }
  // A new run opens (init).
  void open();
  // The open run closes (the end begins); waits for a filing in progress.
  void close();
  // Calls file() under the gate's lock while run is the open one: true. False, and file() is not
  // called, once run has closed.
  template <typename F>
  bool file_if_open(uint64_t run, F &&file) {
    std::lock_guard<std::mutex> l(mutex_);
    if (run == 0 || run != open_.load())
      return false;
    file();
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<uint64_t> open_{0};
  uint64_t last_ = 0;
};

}  // namespace wz_p2p_v1
