// The library's v1 log captured line by line for a test, readable while it is written.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/log.h"

namespace p2p_test {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Index of the first line at or after `from` that holds `what`, or -1.
  int find(const std::string &what, int from = 0) {
    std::lock_guard<std::mutex> l(mutex_);
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines_.size(); ++i)
      if (lines_[i].find(what) != std::string::npos)
        return static_cast<int>(i);
    return -1;
  }
  // Line i, or "" past the end.
  std::string line(int i) {
    std::lock_guard<std::mutex> l(mutex_);
    return i >= 0 && static_cast<size_t>(i) < lines_.size() ? lines_[static_cast<size_t>(i)] : std::string();
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_.size();
  }
  size_t count(const std::string &what) {
    std::lock_guard<std::mutex> l(mutex_);
    size_t n = 0;
    for (const auto &line : lines_) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg &m) override { lines_.emplace_back(m.payload.data(), m.payload.size()); }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Starts the v1 log into a LineSink for the life of the object.
struct LogLines {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  LogLines() { wz_p2p_v1::log::instance().start("", 20, 3, {sink}); }
  ~LogLines() { wz_p2p_v1::log::instance().release(); }
};

}  // namespace p2p_test
