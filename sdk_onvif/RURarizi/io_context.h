// The layer's process-wide I/O context with its one run thread (the notification listener works
// on it).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>

namespace wz_onvifs {

class io_context {
 public:
  static io_context &instance() {
    static io_context g_io_context;
    return g_io_context;
  }

  bool start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_) return true;
    if (!guard_held_) {
      io_.restart();
      guard_ = std::make_unique<guard_type>(io_.get_executor());
      guard_held_ = true;
    }
    try {
      thread_ = std::make_unique<std::thread>([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A failing handler must not end the layer's thread.
          }
        }
      });
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  void stop() {
    std::unique_ptr<std::thread> t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (guard_held_) {
        guard_.reset();
        guard_held_ = false;
      }
      t.swap(thread_);
    }
    if (t && t->joinable()) t->join();
  }

  // Ends the run loop even with work pending (process exit without JTOnvifRelease) and joins it.
  void halt() {
    io_.stop();
    stop();
  }

  bool running_in_this_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_ && thread_->get_id() == std::this_thread::get_id();
  }

  boost::asio::io_context &io() { return io_; }

  ~io_context() { halt(); }

 private:
  using guard_type = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  io_context() : guard_(std::make_unique<guard_type>(io_.get_executor())) {}

  std::mutex mutex_;
  std::unique_ptr<std::thread> thread_;
  boost::asio::io_context io_;
  std::unique_ptr<guard_type> guard_;
  bool guard_held_ = true;
};

}  // namespace wz_onvifs
