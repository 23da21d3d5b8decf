// The CPU time that threads of this process use, read from their scheduler statistics: the work a
// search does after a given moment, judged apart from the wall clock, so that a search whose
// thread a loaded machine gives a small share of a core is judged as one that ran freely.
//
//   const auto before = netbed::threadsOfProcess();
//   ... start the search ...
//   netbed::ThreadWork work(netbed::newThreads(before));
//   ... wait for its end ...
//   work.stop();
//   EXPECT_LE(work.after(windowEnd), bound);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ThreadHold.h"

namespace netbed {

// The threads of this process that are not in `before`.
inline std::set<pid_t> newThreads(const std::set<pid_t>& before) {
  std::set<pid_t> out;
  for (pid_t tid : threadsOfProcess())
    if (!before.count(tid)) out.insert(tid);
  return out;
}

// CPU time thread `tid` of this process has used so far; nothing once it has ended.
inline std::optional<std::chrono::nanoseconds> threadCpu(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  if (!(in >> ns)) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

// Samples the CPU time of the given threads every millisecond, from a thread of its own, until
// stop(). A sampler that runs late sees less of their work, never more.
class ThreadWork {
 public:
  explicit ThreadWork(std::set<pid_t> tids) : tids_(std::move(tids)), thread_([this] { sample(); }) {}
  ~ThreadWork() { stop(); }
  ThreadWork(const ThreadWork&) = delete;
  ThreadWork& operator=(const ThreadWork&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // CPU time the threads used from `from` on: from the first sample of each at or after `from` to
  // its last one.
  std::chrono::nanoseconds after(std::chrono::steady_clock::time_point from) const {
    std::lock_guard<std::mutex> lock(m_);
    std::chrono::nanoseconds sum{0};
    for (const auto& [tid, samples] : samples_) {
      const auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.first >= from; });
      if (first != samples.end()) sum += samples.back().second - first->second;
    }
    return sum;
  }

 private:
  void sample() {
    while (!done_) {
      for (pid_t tid : tids_) {
        const auto cpu = threadCpu(tid);
        if (!cpu) continue;
        std::lock_guard<std::mutex> lock(m_);
        samples_[tid].emplace_back(std::chrono::steady_clock::now(), *cpu);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::set<pid_t> tids_;
  std::atomic<bool> done_{false};
  mutable std::mutex m_;
  std::map<pid_t, std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds>>> samples_;
  std::thread thread_;
};

}  // namespace netbed
