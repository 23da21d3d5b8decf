/*
 * Runs one I/O context on its own thread and lets other threads pass work to it. sync_call posts a
 * handler and sleeps on a waiter that is answered by the handler, by the end of the thread or by
 * the time-out; post_call only queues.
 */
#include "v0/common/io_service.h"

#include <algorithm>

#include "v0/common/net_log.h"

namespace wz_p2p {

io_service::io_service() : io_context_(std::make_unique<boost::asio::io_context>()) {
  work_.emplace(boost::asio::make_work_guard(*io_context_));
  // Closed until start() reopens it, so a thread that waits before then is answered at once.
  end_waiters_.close(jt_p2p_uninitialized);
}

io_service::~io_service() { stop(); }

bool io_service::start() {
  if (running_)
    return false;
  if (thread_) {  // ran and was stopped before: a fresh run
    // A context whose run() has returned stays stopped; without restart the new thread would
    // return immediately.
    io_context_->restart();
    work_.emplace(boost::asio::make_work_guard(*io_context_));
    thread_.reset();
  }
  running_ = true;
  end_waiters_.reopen();
  thread_ = std::make_unique<std::thread>([ctx = io_context_.get()] { ctx->run(); });
  return true;
}

bool io_service::stop() {
  if (!running_)
    return false;
  running_ = false;
  // Without the work guard run() returns once no handlers are left, which lets the join finish.
  work_.reset();
  if (thread_ && thread_->joinable())
    thread_->join();
  // Comes after the join so that handlers still running deliver their own results first; a waiter
  // keeps the first one.
  end_waiters_.close(jt_p2p_uninitialized);
  return true;
}

io_service_pool::io_service_pool(unsigned long n) {
  for (unsigned long i = 0; i < std::max<unsigned long>(n, 1); ++i)
    io_services_.push_back(std::make_shared<io_service>());
}

io_service_pool &io_service_pool::instance(unsigned long) {
  static io_service_pool g_io_service_pool(1);
  return g_io_service_pool;
}

io_service &io_service_pool::get_io_service() {
  return *io_services_[next_.fetch_add(1) % io_services_.size()];
}

int sync_call(io_service &service, std::shared_ptr<void> object, std::atomic<uint32_t> &counter,
              const char *function, int line, std::function<int()> work, std::chrono::milliseconds timeout) {
  const uint32_t id = ++counter;
  timeout_log::instance().add(id, function, line, object.get());
  int result;
  // Posting and waiting here would block the very thread that has to run the handler.
  if (service.running_in_this_thread()) {
    result = work();
  } else if (!service.running()) {
    result = jt_p2p_uninitialized;
  } else {
    // Shared with the handler: a caller that gave up must not leave it a dangling waiter.
    auto w = std::make_shared<wz_p2p_v1::waiter>();
    // Filed before the post, so a stop at any later moment still finds this waiter and wakes it.
    service.end_waiters().add(w);
    boost::asio::post(service.context(), [w, object, work = std::move(work)] { w->set(work()); });
    const std::optional<int> r = w->wait_for(timeout);
    // After a time-out the list would otherwise hold the waiter until the service ends.
    service.end_waiters().remove(w);
    if (r) {
      result = *r;
    } else {
      result = jt_p2p_timeout;
      P2P_LOG0(tag::v0, err, "[this:{}] <sync_call> time_out, fun:{}, line:{}", object.get(), function, line);
    }
  }
  timeout_log::instance().remove(id, function, line);
  return result;
}

// The handler shares ownership of object but holds counter by reference, so counter must outlive
// the queued work. The slow-call entry is added when the handler starts, so time spent in the
// queue is not counted.
void post_call(io_service &service, std::shared_ptr<void> object, std::atomic<uint32_t> &counter,
               const char *function, int line, std::function<void()> work) {
  boost::asio::post(service.context(), [object, &counter, function, line, work = std::move(work)] {
    const uint32_t id = ++counter;
    timeout_log::instance().add(id, function, line, object.get());
    work();
    timeout_log::instance().remove(id, function, line);
  });
}

}  // namespace wz_p2p
