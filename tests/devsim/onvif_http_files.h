// The plain HTTP side of the simulated ONVIF device: the snapshot it serves and the firmware
// upload it takes, both behind HTTP Digest (or, to play a careless device, behind Basic). It answers a request without credentials with a 401
// at once, before reading a body, and closes the connection, as small devices do; a request that
// sends "Expect: 100-continue" gets its challenge before the body goes out.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

struct OnvifHttpExchange {
  std::string method;
  std::string path;
  bool authorized = false;
  bool expect_continue = false;
  std::string authorization;  // the Authorization header as it arrived
  size_t body_bytes = 0;  // bytes of body read
};

class OnvifHttpFiles {
 public:
  OnvifHttpFiles(std::string user, std::string password);
  ~OnvifHttpFiles();
  OnvifHttpFiles(const OnvifHttpFiles &) = delete;
  OnvifHttpFiles &operator=(const OnvifHttpFiles &) = delete;

  bool start(const std::string &address = "127.0.0.1");  // an ephemeral port on a loopback address
  void stop();
  int port() const { return port_; }
  std::string url(const std::string &path) const;
  // Challenges with Basic instead of Digest (and takes Basic credentials).
  void set_basic_only(bool basic);
  // Connections accepted so far, answered or not.
  size_t accepted() const { return accepted_; }

  void set_snapshot(std::string bytes);
  // Status of the answer to a complete, authorized upload (200 by default).
  void set_upload_status(int status);
  // Lowercase hex SHA-256 of the last firmware body received whole; empty before one.
  std::string firmware_sha256() const;
  size_t firmware_size() const;
  std::vector<OnvifHttpExchange> exchanges() const;

 private:
  void run();
  void serve(int fd);

  std::string user_, password_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> basic_only_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string snapshot_;
  int upload_status_ = 200;
  std::string firmware_sha256_;
  size_t firmware_size_ = 0;
  std::vector<OnvifHttpExchange> exchanges_;
  unsigned nonce_count_ = 0;
};

}  // namespace devsim
