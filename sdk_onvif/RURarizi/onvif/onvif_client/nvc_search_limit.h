// The time bound of a search's result poll. A search that keeps bringing results is followed for
// as long as it does: it ends once `idle` passes without an answer that brings any, or once
// `ceiling` has passed since it began, however steadily the device answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

class nvc_search_limit {
 public:
  using clock = std::chrono::steady_clock;

  // Limits in milliseconds; 0, or one beyond a year (which would overflow the clock), is none.
  nvc_search_limit(clock::time_point start, int64_t idle_ms, int64_t ceiling_ms)
      : idle_(bounded(idle_ms) ? std::chrono::milliseconds(idle_ms) : clock::duration::max()),
        ceiling_(bounded(ceiling_ms) ? start + std::chrono::milliseconds(ceiling_ms) : clock::time_point::max()),
        last_progress_(start) {}

  // An answer brought results at `now`.
  void progress(clock::time_point now) { last_progress_ = std::max(last_progress_, now); }

  clock::time_point deadline() const {
    const clock::time_point idle_end =
        idle_ == clock::duration::max() || clock::time_point::max() - last_progress_ <= idle_ ? clock::time_point::max()
                                                                                               : last_progress_ + idle_;
    return std::min(idle_end, ceiling_);
  }
  bool limited() const { return deadline() != clock::time_point::max(); }

 private:
  static bool bounded(int64_t ms) {
    constexpr int64_t kYearMs = int64_t{365} * 24 * 3600 * 1000;
    return ms > 0 && ms < kYearMs;
  }

  clock::duration idle_;
  clock::time_point ceiling_;
  clock::time_point last_progress_;
};
