// The process-wide listener for pushed ONVIF notifications: one HTTP POST per connection, its
// WS-BaseNotification messages handed to the device subscribed under the sender's address.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wz_onvifs {

class device;

class session : public std::enable_shared_from_this<session> {
 public:
  static constexpr size_t kBufferSize = 10240;  // one byte of it is the terminating zero

  explicit session(boost::asio::ip::tcp::socket socket);
  void start();
  void stop() { close(); }
  void close();

  enum class step { read_more, done };
  // Framing of the request held so far (after `n` new bytes): read more, or done (handled or
  // refused; the connection closes). `handle` gets the body when it is complete.
  static step frame(char *buf, size_t &held, size_t n, const std::function<void(std::string_view)> &handle);

 private:
  void read();
  void arm_idle();

  std::atomic<bool> running_{false};
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer idle_;
  char buf_[kBufferSize];
  size_t held_ = 0;
};

class alarm_server {
 public:
  static alarm_server &instance();
  ~alarm_server();

  void start();
  void stop();
  bool is_running() const { return running_; }
  uint16_t local_port();
  void subscribe(const std::weak_ptr<device> &dev, const std::string &address, bool add);
  void notify_alarm(const std::string &address, std::string_view topic, std::string_view message);

  struct notification {
    std::string_view topic;
    std::string_view message;
  };
  // The notifications of one body, in document order. The WS-BaseNotification elements are
  // found by namespace and local name, whatever prefix the device chose.
  static std::vector<notification> split_notifications(std::string_view body);

  // Sessions open now (a cap keeps a flood of connections from exhausting descriptors).
  size_t open_sessions() const { return open_sessions_; }
  static constexpr size_t kMaxSessions = 64;
  static constexpr int kIdleSeconds = 10;

 private:
  friend class session;
  alarm_server();
  void open_acceptor();
  void do_accept();

  std::atomic<bool> running_{false};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex acceptor_mutex_;  // the acceptor is used from the I/O thread and from stop()
  std::vector<std::weak_ptr<session>> sessions_;
  std::atomic<size_t> open_sessions_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<device>> subscriptions_;
};

}  // namespace wz_onvifs
