// Keeps one thread of this process from running for a while, where it waits for I/O: the thread
// of a search that the system does not schedule in time.
//
//   const auto before = netbed::threadsOfProcess();
//   ... start the work whose thread is to be held ...
//   netbed::ThreadHold hold;
//   ASSERT_TRUE(hold.holdNewWaiter(before));
//   ... let time pass ...
//   hold.release();
#pragma once

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace netbed {

inline std::set<pid_t> threadsOfProcess() {
  std::set<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::stol(e->d_name)));
    closedir(d);
  }
  return tids;
}

// True while thread `tid` of this process is blocked waiting for I/O (poll or epoll).
inline bool waitingForIo(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
#ifdef SYS_epoll_wait
  if (nr == SYS_epoll_wait) return true;
#endif
  return nr == SYS_ppoll || nr == SYS_epoll_pwait;
}

namespace detail {
inline sem_t& holdRelease() {
  static sem_t s;
  return s;
}
inline std::atomic<bool>& held() {
  static std::atomic<bool> h{false};
  return h;
}
inline void holdHere(int) {
  held() = true;
  while (sem_wait(&holdRelease()) != 0) {
  }
  held() = false;
}
}  // namespace detail

// Holds a thread inside a signal handler, where the signal found it, until released. One hold
// at a time per process.
class ThreadHold {
 public:
  ThreadHold() {
    sem_init(&detail::holdRelease(), 0, 0);
    struct sigaction sa {};
    sa.sa_handler = &detail::holdHere;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
  }
  ~ThreadHold() {
    release();
    sigaction(SIGUSR2, &old_, nullptr);
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Holds the thread, which must have come after `before` and now wait for I/O.
  bool holdNewWaiter(const std::set<pid_t>& before) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      for (pid_t tid : threadsOfProcess())
        if (!before.count(tid) && waitingForIo(tid) && syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0) {
          held_ = true;
          while (!detail::held() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
          return detail::held();
        }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void release() {
    if (held_) sem_post(&detail::holdRelease());
    held_ = false;
  }

 private:
  struct sigaction old_ {};
  bool held_ = false;
};

// Lets one thread of this process run for `run` out of every `run + hold`, wherever it is: the
// thread of a search that a loaded system gives a small share of a core. Takes the place of a
// ThreadHold (one of either at a time per process).
class ThreadThrottle {
 public:
  ThreadThrottle(pid_t tid, std::chrono::microseconds run, std::chrono::microseconds hold)
      : tid_(tid), run_(run), hold_(hold) {
    sem_init(&detail::holdRelease(), 0, 0);
    struct sigaction sa {};
    sa.sa_handler = &detail::holdHere;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
    thread_ = std::thread([this] { throttle(); });
  }
  ~ThreadThrottle() {
    stop();
    sigaction(SIGUSR2, &old_, nullptr);
  }
  ThreadThrottle(const ThreadThrottle&) = delete;
  ThreadThrottle& operator=(const ThreadThrottle&) = delete;

  // Lets the thread run freely again.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Holds made so far.
  unsigned holds() const { return holds_; }
  // Turns the thread was given (each a run between two holds) that began at or after `from` and
  // at or before `to`: how many of its turns some work of the thread took, however long the
  // loaded machine made each of them.
  size_t turnsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
    std::lock_guard<std::mutex> lock(turnsLock_);
    return static_cast<size_t>(std::count_if(turns_.begin(), turns_.end(), [&](auto t) { return t >= from && t <= to; }));
  }

 private:
  bool alive() const { return access(("/proc/self/task/" + std::to_string(tid_)).c_str(), F_OK) == 0; }

  void throttle() {
    using namespace std::chrono_literals;
    while (!stop_) {
      if (syscall(SYS_tgkill, getpid(), tid_, SIGUSR2) != 0) return;  // the thread has ended
      while (!detail::held()) {
        if (!alive()) return;
        if (stop_) {
          sem_post(&detail::holdRelease());  // the hold still to come passes at once
          return;
        }
        std::this_thread::sleep_for(100us);
      }
      ++holds_;
      std::this_thread::sleep_for(hold_);
      sem_post(&detail::holdRelease());
      while (detail::held()) std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lock(turnsLock_);
        turns_.push_back(std::chrono::steady_clock::now());
      }
      std::this_thread::sleep_for(run_);
    }
  }

  const pid_t tid_;
  const std::chrono::microseconds run_, hold_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> holds_{0};
  mutable std::mutex turnsLock_;
  std::vector<std::chrono::steady_clock::time_point> turns_;  // when each turn began
  std::thread thread_;
};

}  // namespace netbed
