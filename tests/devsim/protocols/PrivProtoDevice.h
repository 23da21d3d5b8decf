// A simulated device speaking the device side of the private protocol over TCP: the SRP-6a
// login (OpenSSL's SRP functions), the envelopes of every protection mode, and frames in packs
// or envelopes. Faults for the client's failure paths are switched on per device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

enum class PrivFault {
  none,
  wrong_m2,      // the server proof does not verify
  tamper_tag,    // the first protected answer has its last byte flipped
  truncate,      // the first answer stops inside its head, then the connection closes
  oversize,      // the first answer announces a body over the 16 MiB limit
  close_mid,     // the first answer stops inside its body, then the connection closes
  zero_secret,   // B = k*v, so the client's premaster secret is 0
};

struct PrivProtoConfig {
  std::string user = "admin";
  std::string password = "123456";
  int offered_mode = 4;  // offered in the answer that demands the login
  PrivFault fault = PrivFault::none;
  // The device's scramble differs from ours: what we scramble it reads as other bytes.
  bool foreign_scramble = false;
};

// Requests the device treats specially (beyond echoing the body back).
constexpr uint16_t kMainFrameEchoPacks = 5001;  // then one frame in packs, echoed in packs
constexpr uint16_t kMainFrameEchoV1 = 5002;     // then one frame envelope, echoed the same way

class PrivProtoDevice {
 public:
  explicit PrivProtoDevice(PrivProtoConfig cfg);
  ~PrivProtoDevice();
  PrivProtoDevice(const PrivProtoDevice&) = delete;
  PrivProtoDevice& operator=(const PrivProtoDevice&) = delete;

  // Listens on 127.0.0.1 (or `host`), port 0 unless given.
  [[nodiscard]] bool start(const char* host = "127.0.0.1", uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  // Bodies of the requests the device received outside the login, in order.
  std::vector<std::vector<uint8_t>> received_bodies() const;
  // The `flags` byte of every login step the device could read, in order.
  std::vector<uint8_t> login_flags() const;
  int logins() const { return logins_.load(); }
  int challenges() const { return challenges_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void record(const uint8_t* p, size_t n);
  void record_login(uint8_t flags);

  PrivProtoConfig cfg_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards conns_, workers_, bodies_ and login_flags_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::vector<uint8_t>> bodies_;
  std::vector<uint8_t> login_flags_;
  std::atomic<int> logins_{0};
  std::atomic<int> challenges_{0};
};

}  // namespace devsim
