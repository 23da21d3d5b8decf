// Several threads calling one v0 object at once (stopping a socket object, starting a session's
// connect or mapping), optionally while a slow handler holds its I/O thread so that every call is
// queued behind it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bounded_wait.h"

namespace v0test {

using testwait::holds_within;
using testwait::within;

// Runs f on the thread of `io` and returns its result. A step that has not run within limit fails
// the test (an exception) instead of hanging it.
template <class F>
auto run_on(boost::asio::io_context& io, F f, std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto fut = task->get_future();
  boost::asio::post(io, [task] { (*task)(); });
  if (fut.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("the I/O thread did not run the step within its bound");
  return fut.get();
}

// Holds the I/O thread of `io` for `hold` from the moment this returns.
inline void hold_io_thread(boost::asio::io_context& io, std::chrono::milliseconds hold) {
  auto entered = std::make_shared<std::promise<void>>();
  auto in = entered->get_future();
  boost::asio::post(io, [entered, hold] {
    entered->set_value();
    std::this_thread::sleep_for(hold);
  });
  if (!within(in)) throw std::runtime_error("the I/O thread was not free within its bound");
}

using testwait::bounded_call;
using testwait::concurrent_calls;

// Calls stop_sync on `target` from `n` threads released together; how many of them returned
// within `limit`.
template <class T>
int stop_sync_from_threads(const std::shared_ptr<T>& target, int n, std::chrono::milliseconds limit) {
  concurrent_calls stops(n, [target](int) {
    target->stop_sync();
    return 0;
  });
  return static_cast<int>(stops.results(limit).size());
}

}  // namespace v0test
