// An I/O context run on a thread that lives in one namespace of a NAT bed: what it opens sits in
// that namespace. It runs from construction (the thread has entered the namespace by then) until
// stop() or destruction.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "NatBed.h"

namespace netbed {

class NsIoThread {
 public:
  NsIoThread(const NatBed& bed, NatBed::Side side, boost::asio::io_context& io) : io_(io), work_(io.get_executor()) {
    std::promise<void> in;
    t_ = std::thread([&bed, side, &in, this] {
      auto g = bed.enter(side);
      in.set_value();
      io_.run();
    });
    in.get_future().wait();
  }
  ~NsIoThread() { stop(); }
  NsIoThread(const NsIoThread&) = delete;
  NsIoThread& operator=(const NsIoThread&) = delete;

  // Ends the loop and joins its thread; again later, nothing.
  void stop() {
    work_.reset();
    io_.stop();
    if (t_.joinable()) t_.join();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread t_;
};

}  // namespace netbed
