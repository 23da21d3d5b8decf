// A recording calendar search on one ONVIF device: the days of a month with recordings, or the
// recording intervals of a time range, from the device's "IsRecording" events.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace wz_onvifs {

class device;

class search_record : public std::enable_shared_from_this<search_record> {
 public:
  explicit search_record(std::weak_ptr<device> dev) : dev_(std::move(dev)) {}
  ~search_record() { stop_search(); }
  search_record(const search_record &) = delete;
  search_record &operator=(const search_record &) = delete;

  int stop_search() {
    running_ = false;
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    return 0;
  }

 private:
  std::weak_ptr<device> dev_;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

}  // namespace wz_onvifs
