// One I/O context run on its own thread, with a blocking call onto it, for tests that drive
// a path engine from the test thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "v0/concurrent_stops.h"
#include "v1/common/io_context.h"

namespace p2p_test {

struct Loop {
  wz_p2p_v1::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.ctx.get_executor()};
  std::thread t{[this] { io.ctx.run(); }};
  ~Loop() {
    work.reset();
    io.ctx.stop();
    t.join();
  }
  // Runs f on the loop and waits for its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    return v0test::run_on(io.ctx, std::move(f));
  }
};

// Polls pred every 5 ms until it holds or ms have passed; its last value.
template <class P>
bool wait_for(P pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace p2p_test
