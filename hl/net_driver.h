// ho::thread (a joinable pthread running one callable) and ho::net_service2 (an I/O context with
// its own run thread, one per tag type, held by hl::singleton).
#pragma once

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <new>
#include <memory>

#include "hl/singleton.h"

namespace ho {

class thread {
 public:
  thread() = default;
  ~thread() { detach(); }
  thread(const thread &) = delete;
  thread &operator=(const thread &) = delete;

  // False when the thread cannot be created (the caller decides; the process goes on).
  bool start(std::function<void()> fn) {
    if (_attached) detach();
    auto *body = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!body) return false;
    if (pthread_create(&_handle, nullptr, &thread::thread_fun, body) != 0) {
      delete body;
      return false;
    }
    _attached = true;
    return true;
  }
  bool join() {
    if (!_attached) return true;
    _attached = false;
    return pthread_join(_handle, nullptr) == 0;
  }
  bool detach() {
    if (!_attached) return true;
    _attached = false;
    return pthread_detach(_handle) == 0;
  }
  bool attached() const { return _attached; }

  static void *thread_fun(void *arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
    try {
      (*body)();
    } catch (...) {
      // No exception ends a thread of ours.
    }
    return nullptr;
  }

 private:
  pthread_t _handle{};
  bool _attached = false;
};

template <typename Tag>
class net_service2 {
 public:
  net_service2() : work_(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io_.get_executor())) {
    running_ = thread_.start([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not end the service thread.
        }
      }
    });
  }
  ~net_service2() {
    work_.reset();
    io_.stop();
    thread_.join();
    thread_.detach();
  }
  net_service2(const net_service2 &) = delete;
  net_service2 &operator=(const net_service2 &) = delete;

  boost::asio::io_context &io() { return io_; }
  bool running() const { return running_; }
  static net_service2 &instance() { return hl::singleton<net_service2>::instance(); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  thread thread_;
  bool running_ = false;
};

}  // namespace ho
