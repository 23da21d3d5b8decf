// Runs one multicast search through the flat API and prints what it found and what it cost:
//   multicast_search [timeout-ms] [delay-ms]
// Meant to run on the tool side of a test bed (see multicast_bench.sh).
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "MultiSearch.h"

namespace {
// Shared by the callback and main under `m`. main reads the counts without the lock, which is why
// it does so only after stopping the search.
struct Result {
  std::mutex m;
  std::condition_variable cv;
  size_t calls = 0;
  std::set<std::string> texts;
  bool done = false;
};

void onResult(const char* json, void* user) {
  auto* r = static_cast<Result*>(user);
  std::lock_guard<std::mutex> lk(r->m);
  // A null text marks the end of the search and is not counted as a result.
  if (!json) {
    r->done = true;
    r->cv.notify_all();
    return;
  }
  // Three results of which two are equal give 3 calls and 2 texts.
  ++r->calls;
  r->texts.insert(json);
}

// User plus system time of the whole process, so work on other threads counts too.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  const unsigned timeout = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3000;
  const unsigned delay = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 200;
  const std::string req =
      "{\"timeout\":" + std::to_string(timeout) + ",\"delay\":" + std::to_string(delay) + "}";
  Result r;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  MultiHandle h = jt_start_multi_search(req.c_str(), onResult, &r);
  if (!h) {
    std::fprintf(stderr, "search refused\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> lk(r.m);
    // The predicate also covers an end reported before this wait begins.
    r.cv.wait(lk, [&] { return r.done; });
  }
  // Taken before the stop, while the CPU time is read after it and so includes the cost of
  // stopping.
  const auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  jt_stop_multi_search(h);
  const double cpu = cpuSeconds() - cpu0;
  std::printf("devices found:   %zu (distinct results %zu)\n", r.calls, r.texts.size());
  // 3050 ms against a timeout of 3000 prints "over by 50"; an earlier end prints a negative
  // number.
  std::printf("wall time:       %.0f ms (timeout %u ms, over by %.0f ms)\n", wall, timeout, wall - timeout);
  std::printf("CPU time:        %.0f ms\n", cpu * 1000.0);
  return 0;
}
