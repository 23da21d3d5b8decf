#pragma once
// The time of the last complex hole-punching attempt, kept in the cache directory.

#include <chrono>
#include <mutex>

namespace wz_p2p_v1 {

class complex_stun {
 public:
  static complex_stun &instance();

  // Sets the time to now and writes {"complex_stun_time": seconds} to the cache file.
  void save();
  // As save, with the time given (the IoT manager's clock).
  void save_at(std::chrono::system_clock::time_point t);
  // Time reset to 0, then read from the cache file when it holds a valid record.
  void read_from_cache_file();
  std::chrono::system_clock::time_point last() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point last_{};
};

}  // namespace wz_p2p_v1
