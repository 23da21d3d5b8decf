// A stand-in for the v1 object base with the life cycle the UDP client relies on: start posted
// to the I/O context, stop on its thread, status processing through handle_net_status.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace v1test {

class TestNetBase : public std::enable_shared_from_this<TestNetBase> {
 public:
  enum class status_type : uint32_t { uninitialized = 0, connecting = 1, success = 2, send_ready = 3, close = 4 };

  explicit TestNetBase(boost::asio::io_context& io) : io_(io) {}
  virtual ~TestNetBase() = default;

  boost::asio::io_context& io() { return io_; }
  bool running() const { return running_; }
  status_type status() const { return status_; }

  void start() {
    auto self = shared_from_this();
    boost::asio::post(io_, [self] {
      if (self->stopped_ || self->running_) return;
      self->running_ = true;
      (void)self->process_net_status(status_type::connecting);
      self->start_in_loop();
    });
  }
  void stop(const char* msg, const boost::system::error_code&, int ret, bool) {
    {
      std::lock_guard<std::mutex> l(m_);
      stops_.push_back(msg);
      last_ret_ = ret;
    }
    stopped_ = true;
    if (!running_.exchange(false)) return;
    (void)handle_net_status(status_type::close);
    stop_in_loop();
  }
  int process_net_status(status_type s) {
    if (!running_ || s == status_) return 0;
    status_ = s;
    const int r = handle_net_status(s);
    if (r != 0) stop("process_status_err", {}, 0, true);
    return r;
  }
  std::vector<std::string> stops() {
    std::lock_guard<std::mutex> l(m_);
    return stops_;
  }
  int last_ret() {
    std::lock_guard<std::mutex> l(m_);
    return last_ret_;
  }

 protected:
  virtual void start_in_loop() = 0;
  virtual void stop_in_loop() = 0;
  virtual int handle_net_status(status_type) { return 0; }

 private:
  boost::asio::io_context& io_;
  std::atomic<bool> running_{false};
  bool stopped_ = false;
  status_type status_ = status_type::uninitialized;
  std::mutex m_;
  std::vector<std::string> stops_;
  int last_ret_ = 0;
};

}  // namespace v1test
