// The HTTPS locators of the P2P library for tests: "/out" (the router address list),
// "/platform/regions.json" (the zero-id region list) and the v0 "/route.json"; anything else 404.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace p2psim {

struct LocatorOptions {
  uint16_t port = 443;
  std::string listen = "127.0.0.1";
  std::string cert, key;
  std::string router_ip = "127.0.0.1";
  uint16_t router_port = 0;
  std::vector<std::string> regions{"z", "m", "a", "x"};
  uint32_t refresh_time = 24;
  // When set, "/route.json" serves these v0 region lists in turn (the last one repeats).
  std::vector<std::string> v0_routes;
};

class LocatorSim {
 public:
  LocatorSim(boost::asio::io_context &io, LocatorOptions opts);
  bool start();
  // The body served for a target, or empty for 404.
  std::string document(const std::string &target);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Thread-safe: the v0 lists served from now on, and how many "/route.json" requests came.
  void set_v0_routes(std::vector<std::string> bodies);
  int route_requests() const { return route_requests_; }

 private:
  class Connection;
  void accept();

  boost::asio::io_context &io_;
  LocatorOptions opts_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::atomic<int> route_requests_{0};
};

}  // namespace p2psim
