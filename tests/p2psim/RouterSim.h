// The IoT router of the P2P library's v1 side, played over TLS (or clear TCP) for tests:
// frames with an 8-byte head, replies that echo the request's "via", scripted device states
// pushed on "/usr/sub_dev_state", two replies to "/iot/p2p/punch", relay settings, recorded
// report bodies, and faults (no reply, wrong sequence, dropped connection, an oversized frame).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace p2psim {

struct RouterOptions {
  uint16_t port = 0;
  std::string listen = "127.0.0.1";  // address to bind (an IP literal)
  std::string cert, key;             // TLS when both are given
  std::string record;                // file: one line per received frame
  std::map<std::string, int> online; // device id -> 1 online, 0 offline; unknown ids are not pushed
  std::string punch_body = R"({"server_list":[{"ip":"127.0.0.1","port":3478}],"uuid":"u-punch"})";
  // The punch call's second reply: the device's LAN addresses ({"candidate": [...]}) or an order
  // to retry ({"after_try": ms}); anything else the client takes for a fault.
  std::string punch_second = R"({"step":2})";
  std::string relay_body = R"({"server_list":[{"ip":"127.0.0.1","port":3479,"time":0}],"uuid":"u-relay","id":"r1"})";
  std::string fault;                 // "", "no_reply", "wrong_seq", "drop", "oversize"
  int accept_delay_ms = 0;           // a slow router: each connection is served this long after it came
};

class RouterSim {
 public:
  RouterSim(boost::asio::io_context &io, RouterOptions opts);
  ~RouterSim();
  // Binds listen:port (0: any) and accepts; false when it cannot listen.
  bool start();
  uint16_t port() const;
  // Connections accepted and not yet ended (from any thread).
  int open_connections() const { return *open_; }

 private:
  class Connection;
  void accept();
  void record(const std::string &line);

  boost::asio::io_context &io_;
  RouterOptions opts_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex record_mutex_;
  // Shared with the connections, which may outlive the simulator inside their I/O context.
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace p2psim
