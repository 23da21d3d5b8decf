// A step run on the thread that writes a given v0 log line, while it writes it: a test can so act
// in the middle of one handler of the I/O thread, where nothing it posts could land.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "v0/common/net_log.h"

namespace v0test {

class line_hook : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // step runs once, on the first line that holds text, with no lock of this sink held (it may
  // wait for threads that log). The log may outlive the test: step should hold what it uses.
  line_hook(std::string text, std::function<void()> step) : text_(std::move(text)), step_(std::move(step)) {}
  bool fired() const { return fired_; }
  // Drops the step if it has not run.
  void disarm() {
    std::lock_guard<std::mutex> l(m_);
    step_ = nullptr;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> l(m_);
      if (step_ && std::string_view(msg.payload.data(), msg.payload.size()).find(text_) != std::string_view::npos)
        step.swap(step_);
    }
    if (!step) return;
    step();
    fired_ = true;
  }
  void flush_() override {}

 private:
  std::mutex m_;
  const std::string text_;
  std::function<void()> step_;
  std::atomic<bool> fired_{false};
};

// The v0 log at info level into hook (and the console) for the life of the object.
struct hooked_log {
  explicit hooked_log(std::shared_ptr<line_hook> hook) {
    wz_p2p::net_log::instance().start("", {std::move(hook)});
    wz_p2p::net_log::instance().set_level("info");
  }
  ~hooked_log() { wz_p2p::net_log::instance().release(); }
  hooked_log(const hooked_log&) = delete;
  hooked_log& operator=(const hooked_log&) = delete;
};

}  // namespace v0test
