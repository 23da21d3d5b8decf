// Spacing of the requests of a search's result poll. The poll lets the device hold each answer
// until it has MinResults results or its WaitTime is over, yet a device may answer at once with
// fewer when that is what it has ready: any result is progress, and the next request follows at
// once. Only an answer that brings nothing says "wait": the pause after it doubles while the
// answers stay empty. No two requests start closer than a minimum gap, however the device answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

class nvc_poll_pace {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kMinGap{10};
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

  // When the next request may start, after one sent at `sent` and answered at `answered` with
  // `results` results.
  clock::time_point next(clock::time_point sent, clock::time_point answered, size_t results) {
    if (results > 0)
      pause_ = std::chrono::milliseconds(0);
    else
      pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    return std::max(sent + kMinGap, answered + pause_);
  }

 private:
  std::chrono::milliseconds pause_{0};
};
