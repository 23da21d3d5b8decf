// Helpers of the device-layer tests: a recorder of what the facade reports through a login
// record's callbacks, and short layer timings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "JTOnvif.h"
#include "alarm_record.h"
#include "layer_settings.h"
#include "onvif_device.h"

namespace onvif_dev_test {

using namespace std::chrono_literals;

struct Alarm {
  int type;
  wz_onvifs::alarm_record rec;
};

// What one connection handle reported, with waits on it.
class Recorder {
 public:
  static void on_status(uint32_t code, void *user) {
    auto *r = static_cast<Recorder *>(user);
    std::lock_guard<std::recursive_mutex> l(r->m_);
    r->codes_.push_back(static_cast<int>(code));
    ++r->calls_;
    r->cv_.notify_all();
  }
  static void on_message(uint16_t type, void *data, uint32_t length, void *user) {
    auto *r = static_cast<Recorder *>(user);
    std::lock_guard<std::recursive_mutex> l(r->m_);
    ++r->calls_;
    if (type == 611) {
      r->channel_state_.assign(static_cast<const char *>(data), length);
    } else if (length == sizeof(wz_onvifs::alarm_record)) {
      Alarm a{type, {}};
      memcpy(&a.rec, data, sizeof a.rec);
      r->alarms_.push_back(a);
    }
    r->cv_.notify_all();
  }

  JTNetConnectionParam param(const char *ip, int port, const char *user, const char *password) {
    JTNetConnectionParam p{};
    p.ip_or_id = ip;
    p.port = port;
    p.user = user;
    p.password = password;
    p.user_data = this;
    p.message_callback = &on_message;
    p.status_callback = &on_status;
    return p;
  }

  // Waits until `pred` holds over the state (under the lock); false after `limit`.
  // Predicates may also read state the recorder is not told about (the device's): they are
  // checked again at every report and at least every 10 ms.
  bool wait(const std::function<bool(const Recorder &)> &pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::recursive_mutex> l(m_);
    while (!pred(*this)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      cv_.wait_for(l, std::min<std::chrono::steady_clock::duration>(deadline - now, 10ms));
    }
    return true;
  }
  bool wait_code(int code, std::chrono::milliseconds limit = 10s) {
    return wait([code](const Recorder &r) { return r.count_locked(code) > 0; }, limit);
  }
  bool wait_count(int code, int n, std::chrono::milliseconds limit = 10s) {
    return wait([code, n](const Recorder &r) { return r.count_locked(code) >= n; }, limit);
  }

  std::vector<int> codes() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return codes_;
  }
  std::vector<Alarm> alarms() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return alarms_;
  }
  std::string channel_state() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return channel_state_;
  }
  int calls() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return calls_;
  }
  int count_locked(int code) const {
    int n = 0;
    for (int c : codes_) n += c == code;
    return n;
  }

 private:
  // Recursive: the wait predicates read the state through the same accessors.
  mutable std::recursive_mutex m_;
  std::condition_variable_any cv_;
  std::vector<int> codes_;
  std::vector<Alarm> alarms_;
  std::string channel_state_;
  int calls_ = 0;
};

// Short retry, poll and open timings for the whole test program; the facade started once.
inline void fast_layer() {
  auto &s = wz_onvifs::layer_settings::instance();
  s.retry_ms = 300;
  s.alarm_wait_ms = 20;
  s.pull_timeout_ms = 1000;
  s.open_timeout_s = 2;
  static const bool started = JTOnvifInit() == 1;
  EXPECT_TRUE(started);
}

// Facade handle on a started device; closed at scope end.
class Connection {
 public:
  Connection(Recorder &rec, const devsim::OnvifDevice &d, const char *password = nullptr)
      : password_(password ? password : d.config().password) {
    JTNetConnectionParam p = rec.param("127.0.0.1", d.http_port(), d.config().user.c_str(), password_.c_str());
    handle_ = JTOnvifConnectionStart(&p);
  }
  Connection(Recorder &rec, const char *ip, int port, const std::string &user = "admin",
             const std::string &password = "x")
      : user_(user), password_(password) {
    JTNetConnectionParam p = rec.param(ip, port, user_.c_str(), password_.c_str());
    handle_ = JTOnvifConnectionStart(&p);
  }
  ~Connection() { JTOnvifConnectionStop(&handle_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  void **handle() { return &handle_; }
  void stop() { JTOnvifConnectionStop(&handle_); }

 private:
  std::string user_;
  std::string password_;
  void *handle_ = nullptr;
};

inline int count_ops(const devsim::OnvifDevice &d, const std::string &op) {
  int n = 0;
  for (const auto &r : d.requests()) n += r.op == op && r.authorized;
  return n;
}

}  // namespace onvif_dev_test
