#pragma once
// The v1 I/O context (one thread runs it) and the process-wide pool of two.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace wz_p2p_v1 {

class io_context {
 public:
  boost::asio::io_context ctx;

  bool running_in_this_thread() const { return const_cast<boost::asio::io_context &>(ctx).get_executor().running_in_this_thread(); }
  template <typename F>
  void post(F &&f) {
    boost::asio::post(ctx, std::forward<F>(f));
  }
  // Runs f at once on the context's own thread, else posts it and waits until it has run; when no
  // thread runs the context (the library was ended), f runs here: nothing else touches its state.
  void sync_post(const std::function<void()> &f, const char *fun, int line);
  // Runs f on the context's thread and waits for it. False, with f never run (not even later),
  // when the thread has ended or ends before f started.
  bool run_and_wait(std::function<void()> f);
  // Waits for a result the context's thread fulfils; false when that thread ends first.
  template <typename T>
  bool await(std::future<T> &fut) {
    while (fut.wait_for(kPoll) != std::future_status::ready)
      if (ctx.stopped())
        return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{20};
};

struct net_context_tag {};

template <typename Tag>
class io_context_pool {
 public:
  static constexpr size_t kSize = 2;

  static io_context_pool &instance() {
    static io_context_pool pool;
    return pool;
  }

  // Keep-alive work and one thread per context; false when threads already run.
  bool start() {
    if (started_)
      return false;
    for (size_t i = 0; i < kSize; ++i) {
      contexts_[i].ctx.restart();
      work_[i].emplace(boost::asio::make_work_guard(contexts_[i].ctx));
      ended_[i] = false;
      threads_[i] = std::thread([this, i] {
        contexts_[i].ctx.run();
        std::lock_guard<std::mutex> l(end_mutex_);
        ended_[i] = true;
        end_cv_.notify_all();
      });
    }
    started_ = true;
    return true;
  }
  // Releases the work and joins both threads; each ends when its context has no work left, or
  // after grace when objects still alive keep it busy (their pending work is then dropped).
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    if (!started_)
      return;
    for (auto &w : work_) w.reset();
    const auto until = std::chrono::steady_clock::now() + grace;
    for (size_t i = 0; i < kSize; ++i) {
      bool ended;
      {
        std::unique_lock<std::mutex> l(end_mutex_);
        ended = end_cv_.wait_until(l, until, [&] { return ended_[i]; });
      }
      if (!ended)
        contexts_[i].ctx.stop();
      if (threads_[i].joinable())
        threads_[i].join();
    }
    started_ = false;
  }
  bool started() const { return started_; }
  // Whether the calling thread is one of the pool's.
  bool in_pool_thread() const {
    for (const auto &c : contexts_)
      if (c.running_in_this_thread())
        return true;
    return false;
  }

  // Sessions, managers and listeners all run on the first context.
  io_context &get() { return contexts_[0]; }
  io_context &at(size_t i) { return contexts_[i % kSize]; }

 private:
  io_context_pool() = default;
  ~io_context_pool() { stop(); }

  std::array<io_context, kSize> contexts_;
  std::array<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>, kSize> work_;
  std::array<std::thread, kSize> threads_;
  std::array<bool, kSize> ended_{};  // under end_mutex_ while the threads run
  std::mutex end_mutex_;
  std::condition_variable end_cv_;  // a thread has ended
  std::atomic<bool> started_{false};
};

using net_pool = io_context_pool<net_context_tag>;

}  // namespace wz_p2p_v1
