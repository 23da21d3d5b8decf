// The CPU time that threads of this process use, and the time they wait for a core, read from
// their scheduler statistics: the work a search does after a given moment, judged apart from the
// wall clock, so that a search whose thread a loaded machine gives a small share of a core is
// judged as one that ran freely.
//
//   const auto before = netbed::threadsOfProcess();
//   ... start the search ...
//   netbed::ThreadWork work(netbed::newThreads(before));
//   ... wait for its end ...
//   work.stop();
//   EXPECT_LE(work.after(windowEnd), bound);
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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

// What thread `tid` of this process has had of the machine so far: the CPU time it used, and the
// time it was ready to run and waited for a core. Nothing once it has ended.
struct ThreadTimes {
  std::chrono::nanoseconds cpu{0};
  std::chrono::nanoseconds waited{0};
};
inline std::optional<ThreadTimes> threadTimes(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long cpu = 0, waited = 0;
  if (!(in >> cpu >> waited)) return std::nullopt;
  return ThreadTimes{std::chrono::nanoseconds(cpu), std::chrono::nanoseconds(waited)};
}

// The same for the calling thread, with its id.
struct ThreadReading {
  pid_t tid;
  ThreadTimes times;
};
inline std::optional<ThreadReading> ownTimes() {
  const pid_t tid = gettid();
  const auto times = threadTimes(tid);
  if (!times) return std::nullopt;
  return ThreadReading{tid, *times};
}

// Samples the times of the given threads every millisecond, from a thread of its own, until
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
  // its last one (what a late sampler missed does not count).
  std::chrono::nanoseconds after(std::chrono::steady_clock::time_point from) const {
    std::lock_guard<std::mutex> lock(m_);
    std::chrono::nanoseconds sum{0};
    for (const auto& [tid, samples] : samples_) {
      const auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.at >= from; });
      if (first != samples.end()) sum += samples.back().times.cpu - first->times.cpu;
    }
    return sum;
  }
  // Time the threads waited for a core from `from` on, all of them together: from the last sample
  // of each before `from` (or its first) to what the thread itself read last, if `end` is its
  // reading (at its end call, say), else to its last sample. Rather more than less.
  std::chrono::nanoseconds waitedAfter(std::chrono::steady_clock::time_point from,
                                       const std::optional<ThreadReading>& end = std::nullopt) const {
    std::lock_guard<std::mutex> lock(m_);
    std::chrono::nanoseconds sum{0};
    for (const auto& [tid, samples] : samples_) {
      auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.at >= from; });
      if (first != samples.begin()) --first;
      sum += (end && end->tid == tid ? end->times.waited : samples.back().times.waited) - first->times.waited;
    }
    return sum;
  }

 private:
  void sample() {
    while (!done_) {
      for (pid_t tid : tids_) {
        const auto times = threadTimes(tid);
        if (!times) continue;
        std::lock_guard<std::mutex> lock(m_);
        samples_[tid].push_back({std::chrono::steady_clock::now(), *times});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::set<pid_t> tids_;
  std::atomic<bool> done_{false};
  mutable std::mutex m_;
  struct Sample {
    std::chrono::steady_clock::time_point at;
    ThreadTimes times;
  };
  std::map<pid_t, std::vector<Sample>> samples_;
  std::thread thread_;
};

}  // namespace netbed
