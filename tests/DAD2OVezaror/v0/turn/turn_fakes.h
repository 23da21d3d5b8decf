// Test doubles of the relay path: the IoT side (answers relay requests with a TurnInfo and keeps
// the records it is handed), a device session that records its reports, and a scripted relay
// server on loopback whose accepted connections a test reads and writes frame by frame, and the
// fixture of a relay manager on its own I/O thread.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../concurrent_stops.h"
#include "../idle_session.h"
#include "v0/common/io_service.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/session_paths.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/turn_iot_calls.h"

namespace turntest {

using namespace std::chrono_literals;

// Polls cond every 5 ms for at most `limit`.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds limit = 5000ms) {
  return v0test::holds_within(cond, limit);
}

class fake_iot : public wz_p2p::turn_iot_calls, public wz_p2p::online_check {
 public:
  // The answer given to every relay request (none while empty).
  void answer_with(iot_turn::TurnInfo info) {
    std::lock_guard<std::mutex> l(m_);
    answer_ = std::move(info);
    has_answer_ = true;
  }
  unsigned after_punch_ms = 0;
  int refuse = 0;  // non-zero: get_turn_server_addr returns it

  unsigned int turn_after_punch_timer(const std::string&) override {
    std::lock_guard<std::mutex> l(m_);
    ++delay_asked_;
    return after_punch_ms;
  }
  int get_turn_server_addr(std::shared_ptr<wz_p2p::turn_requester> r, std::string) override {
    iot_turn::TurnInfo copy;
    {
      std::lock_guard<std::mutex> l(m_);
      requests_.push_back({std::chrono::steady_clock::now(), r->request_index()});
      if (refuse != 0) return refuse;
      if (!has_answer_) return 0;
      copy = answer_;
    }
    r->handle_iot_response(std::move(copy));
    return 0;
  }
  void report_turn_log(iot_turn::ReportLog&& log, std::string) override {
    std::lock_guard<std::mutex> l(m_);
    logs_.push_back(std::move(log));
  }
  void remove_session_turn(uint32_t index, std::string) override {
    std::lock_guard<std::mutex> l(m_);
    removed_.push_back(index);
  }
  int get_id_online(std::shared_ptr<wz_p2p::p2p_session_base> p, std::string, int) override {
    p->connect_notify(jt_p2p_success, wz_p2p::CALL_BY_IOT, {});
    return 0;
  }
  void remove_session_base(uint32_t, std::string) override {}

  struct request {
    std::chrono::steady_clock::time_point at;
    uint32_t index;
  };
  std::vector<request> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  std::vector<iot_turn::ReportLog> logs() {
    std::lock_guard<std::mutex> l(m_);
    return logs_;
  }
  std::vector<uint32_t> removed() {
    std::lock_guard<std::mutex> l(m_);
    return removed_;
  }
  int delay_asked() {
    std::lock_guard<std::mutex> l(m_);
    return delay_asked_;
  }

 private:
  std::mutex m_;
  iot_turn::TurnInfo answer_;
  bool has_answer_ = false;
  int delay_asked_ = 0;
  std::vector<request> requests_;
  std::vector<iot_turn::ReportLog> logs_;
  std::vector<uint32_t> removed_;
};

class recording_session : public v0test::idle_session {
 public:
  struct report {
    int code;
    unsigned by;
    wz_p2p::map_info info;
    uint32_t path;  // the reporting manager's seq
  };
  void map_notify(jt_p2p_error_code code, unsigned by, wz_p2p::map_info&& info, uint32_t path) override {
    std::lock_guard<std::mutex> l(m_);
    reports_.push_back({code, by, std::move(info), path});
  }
  std::vector<report> reports() {
    std::lock_guard<std::mutex> l(m_);
    return reports_;
  }

 private:
  std::mutex m_;
  std::vector<report> reports_;
};

// One accepted connection of the scripted relay, used from the test thread.
class relay_peer {
 public:
  explicit relay_peer(int fd) : fd_(fd) {}
  ~relay_peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  relay_peer(const relay_peer&) = delete;
  relay_peer& operator=(const relay_peer&) = delete;

  void write(const std::string& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // One v0 frame (head included), or "" on time-out or close.
  std::string read_frame(std::chrono::milliseconds limit = 5000ms) {
    if (!fill(3, limit)) return {};
    const size_t n = static_cast<uint8_t>(in_[1]) | static_cast<size_t>(static_cast<uint8_t>(in_[2])) << 8;
    if (!fill(3 + n, limit)) return {};
    std::string f = in_.substr(0, 3 + n);
    in_.erase(0, 3 + n);
    return f;
  }
  // Exactly n bytes, or fewer on time-out or close.
  std::string read_bytes(size_t n, std::chrono::milliseconds limit = 5000ms) {
    fill(n, limit);
    std::string out = in_.substr(0, std::min(n, in_.size()));
    in_.erase(0, out.size());
    return out;
  }
  // True once the other side has closed (everything before the close is kept readable).
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int r = read_some(50);
      if (r == 0 || r < 0) return true;  // an orderly close or a reset
    }
    return false;
  }

 private:
  // 1 data, 0 closed, -1 error, 2 nothing within ms.
  int read_some(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 2;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return 0;
    if (n < 0) return -1;
    in_.append(buf, static_cast<size_t>(n));
    return 1;
  }
  bool fill(size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (in_.size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      const int r = read_some(20);
      if (r == 0 || r < 0) return false;
    }
    return true;
  }
  int fd_;
  std::string in_;
};

// A listening socket on 127.0.0.1; accept() hands out the next connection.
class scripted_relay {
 public:
  scripted_relay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~scripted_relay() { ::close(fd_); }
  uint16_t port() const { return port_; }
  std::unique_ptr<relay_peer> accept(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    const int c = ::accept(fd_, nullptr, nullptr);
    return c < 0 ? nullptr : std::make_unique<relay_peer>(c);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A v0 frame: type, little-endian u16 length, message.
inline std::string frame(uint8_t type, const std::string& msg) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(msg.size() & 0xFF));
  f.push_back(static_cast<char>(msg.size() >> 8));
  return f + msg;
}

// A loopback TCP port nobody listens on (bound, then released).
inline uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A relay manager under test on a v0 I/O thread of its own, with the scripted IoT side and a
// device session that records its reports; the manager is stopped before the thread.
class manager_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    iot_ = std::make_shared<fake_iot>();
    session_ = std::make_shared<recording_session>();
  }
  void TearDown() override {
    if (manager_) manager_->stop(wz_p2p::CALL_BY_STOP);
    std::this_thread::sleep_for(50ms);
    manager_.reset();
    service_.stop();
  }

  wz_p2p::io_service service_;
  std::atomic<uint32_t> calls_{0};
  std::shared_ptr<fake_iot> iot_;
  std::shared_ptr<recording_session> session_;
  std::shared_ptr<wz_p2p::client_manager_turn> manager_;
};

}  // namespace turntest
