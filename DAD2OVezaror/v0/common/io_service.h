#pragma once
// The v0 I/O thread: one I/O context with keep-alive work, the pool that hands it out, and the two
// ways other threads give it work (sync_call waits for the result, post_call does not). Both are
// bracketed by the slow-call log.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "jt_p2p_error_code.h"
#include "shared/waiters.h"
#include "v0/common/timeout_log.h"

namespace wz_p2p {

class io_service {
 public:
  io_service();
  ~io_service();

  // Starts the thread; false when it already runs. A context that ran before is made ready again.
  bool start();
  // Releases the work and joins the thread once every handler has finished, then gives -37 to
  // every thread still waiting on it; false when no thread runs.
  bool stop();
  bool running() const { return running_; }

  // Threads that wait for work of this thread: once it has ended (or before it first starts) no
  // handler can answer them, so the end answers them with -37 (at once, when added after it).
  wz_p2p_v1::waiter_list &end_waiters() { return end_waiters_; }

  boost::asio::io_context &context() { return *io_context_; }
  bool running_in_this_thread() const { return io_context_->get_executor().running_in_this_thread(); }

 private:
  std::unique_ptr<std::thread> thread_;
  std::unique_ptr<boost::asio::io_context> io_context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> running_{false};
  wz_p2p_v1::waiter_list end_waiters_;
};

class io_service_pool {
 public:
  // Always one service, whatever n.
  static io_service_pool &instance(unsigned long n = 1);
  io_service &get_io_service();
  size_t size() const { return io_services_.size(); }
  std::vector<std::shared_ptr<io_service>> &services() { return io_services_; }

 private:
  explicit io_service_pool(unsigned long n);
  std::vector<std::shared_ptr<io_service>> io_services_;
  std::atomic<uint64_t> next_{0};
};

// The longest a sync_call waits for the I/O thread by default.
inline constexpr std::chrono::milliseconds kSyncCallTimeout{30000};

// Runs work on the service's thread and returns its result: at once on that thread, else posted
// and waited for. -37 when the thread does not run; -29 when the work has not run within timeout
// (it may still run later; its result is then dropped).
int sync_call(io_service &service, std::shared_ptr<void> object, std::atomic<uint32_t> &counter,
              const char *function, int line, std::function<int()> work,
              std::chrono::milliseconds timeout = kSyncCallTimeout);

// Queues work on the service's thread (never inline) and returns at once.
void post_call(io_service &service, std::shared_ptr<void> object, std::atomic<uint32_t> &counter,
               const char *function, int line, std::function<void()> work);

}  // namespace wz_p2p
