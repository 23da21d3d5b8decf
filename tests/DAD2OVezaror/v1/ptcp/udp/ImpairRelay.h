// A UDP relay that delays, drops and reorders datagrams in both directions, for namespace tests
// and benchmarks on machines whose kernel has no netem. Clients send to its front port; it
// forwards to one target and sends the target's answers back to the last client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>

namespace ptcpnet {

struct ImpairConfig {
  uint32_t one_way_ms = 0;
  double loss = 0.0;
  double reorder = 0.0;  // probability of 1..10 ms extra delay
  uint64_t seed = 1;
};

class ImpairRelay {
 public:
  // Sockets are made on the calling thread, so in its network namespace.
  ImpairRelay(const boost::asio::ip::udp::endpoint& front, const boost::asio::ip::udp::endpoint& target,
              ImpairConfig cfg);
  ~ImpairRelay();
  uint16_t front_port() const { return front_port_; }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void receive_front();
  void receive_back();
  void later(boost::asio::ip::udp::socket& out, const boost::asio::ip::udp::endpoint& to,
             std::shared_ptr<std::vector<uint8_t>> d);

  ImpairConfig cfg_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket front_, back_;
  boost::asio::ip::udp::endpoint target_, client_, from_front_, from_back_;
  std::vector<uint8_t> buf_front_, buf_back_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  uint16_t front_port_ = 0;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace ptcpnet
