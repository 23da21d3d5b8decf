// Timings of the ONVIF device layer, held in one place so that tests can shorten them.
#pragma once

#include <atomic>

namespace wz_onvifs {

struct layer_settings {
  std::atomic<int> retry_ms{8000};       // keep-alive period and wait after a failed attempt
  std::atomic<int> alarm_wait_ms{5000};  // wait before each pull or renewal
  std::atomic<int> pull_timeout_ms{5000};
  std::atomic<int> open_timeout_s{5};
  std::atomic<int> record_wait_ms{50000};  // WaitTime of a calendar search's result poll
  // Longest a calendar search goes on without an answer that brings results (from its start to
  // its first such answer, and between two); past it the search fails.
  std::atomic<int> record_limit_ms{180000};
  // Longest a calendar search runs in all, however steadily its results come: far beyond what a
  // recorder needs for the most events a search asks for (114,514 at 100 an answer every 400 ms
  // take under 8 minutes), so that only a hostile one meets it.
  std::atomic<int> record_ceiling_ms{3600000};

  static layer_settings &instance() {
    static layer_settings s;
    return s;
  }
};

}  // namespace wz_onvifs
