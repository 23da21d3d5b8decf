// The device's end of a v0 IoT server connection: TLS to the server (its certificate checked
// against a CA file and the server's name), the sim-only registration {to "dev", type 1,
// DevInfo{iotid}} and optionally the punch candidate {to "dev", type 2, Candidate}, heart beats,
// and a new connection 500 ms after one ends, so that the device stays online. What the server
// sends (a client's punch request as a PunchRep, a relay request as a TurnInfo) is counted and
// handed to the hooks.
#pragma once

#include <iot_punch.pb.h>
#include <iot_turn.pb.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace devsim {

class V0IotDeviceEnd : public std::enable_shared_from_this<V0IotDeviceEnd> {
 public:
  struct Config {
    std::string host;  // the server's name (checked against its certificate) or IP address
    uint16_t port = 443;
    std::string ca_file;
    std::string id;
    iot_punch::Candidate candidate;  // sent after the registration when it has endpoints
    std::chrono::milliseconds heart_beat{5000};
    std::function<void(iot_punch::PunchRep&&)> on_punch;
    std::function<void(iot_turn::TurnInfo&&)> on_turn;
  };
  struct Record {
    int connects = 0;      // registrations sent
    int heart_beats = 0;   // heart beats answered by the server
    int punches = 0;
    int turns = 0;
  };

  V0IotDeviceEnd(boost::asio::io_context& io, Config c);
  ~V0IotDeviceEnd();
  void start();
  void stop();
  // Read on the I/O thread.
  const Record& record() const { return record_; }

 private:
  class Link;
  void connect();
  void ended();

  boost::asio::io_context& io_;
  Config config_;
  boost::asio::ssl::context tls_;
  boost::asio::steady_timer retry_;
  Record record_;
  bool stopped_ = false;
  std::shared_ptr<Link> link_;
};

}  // namespace devsim
