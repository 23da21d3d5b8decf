// The v0 relay simulator and devsim's relay end with the library's relay connections on loopback:
// a device end registered from a TurnInfo pairs with an application connection whichever reaches
// the relay first, answers its Syn, and after the Ack carries its bytes to the device's service
// (an echo here). The frames the relay and the device saw are read back with protoc.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "P2pV0RelayDevice.h"
#include "V0RelaySim.h"
#include "protoc_tool.h"
#include "turn_fakes.h"
#include "v0/concurrent_stops.h"
#include "v0/common/io_service.h"
#include "v0/local/local_tcp_server.h"

using namespace wz_p2p;
using namespace turntest;
using boost::asio::ip::tcp;

namespace turn_sim_test {

namespace {

class quiet_session : public recording_session {
 public:
  std::atomic<int> listening{1};
  void local_server_notify(jt_p2p_error_code code, unsigned, uint32_t) override { listening = code; }
};

// Echoes every byte on each accepted connection.
class echo_server {
 public:
  explicit echo_server(boost::asio::io_context& io) : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      echo(sock, buf);
      accept();
    });
  }
  static void echo(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf) {
    s->async_read_some(boost::asio::buffer(*buf), [s, buf](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      boost::asio::write(*s, boost::asio::buffer(buf->data(), n));
      echo(s, buf);
    });
  }
  tcp::acceptor acceptor_;
};

class app_client {
 public:
  explicit app_client(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    io_ = std::make_unique<relay_peer>(fd);
  }
  bool ok() const { return ok_; }
  relay_peer& io() { return *io_; }

 private:
  bool ok_ = false;
  std::unique_ptr<relay_peer> io_;
};

}  // namespace

TEST(TurnSim, DeviceEndPairsFromATurnInfoInEitherOrderAndCarriesTheBytes) {
  // The servers' side: relay, device end and its service, on one thread.
  boost::asio::io_context sim_io;
  auto work = boost::asio::make_work_guard(sim_io);
  p2psim::V0RelaySim relay(sim_io, boost::asio::ip::make_address("127.0.0.1"), 0);
  echo_server echo(sim_io);
  devsim::V0RelayDeviceEnd::Config c;
  c.id = "AAz0001";
  c.services = {{"media", tcp::endpoint()}, {"http", echo.endpoint()}};
  auto device = std::make_shared<devsim::V0RelayDeviceEnd>(sim_io, c);
  std::thread sim([&] { sim_io.run(); });
  auto on_sim = [&](auto f) { return v0test::run_on(sim_io, f); };

  iot_turn::TurnInfo info;
  auto* s = info.add_server_list();
  s->set_ip("127.0.0.1");
  s->set_port(relay.port());
  info.set_uuid("u1");

  io_service service;
  ASSERT_TRUE(service.start());
  auto iot = std::make_shared<fake_iot>();
  iot->answer_with(info);
  auto session = std::make_shared<quiet_session>();
  const uint16_t port = closed_port();
  auto server = std::make_shared<local_tcp_server>("AAz0001", session, CALL_BY_TURN, std::vector<_ip_addr_info_>{},
                                                   service);
  server->set_ip_and_port("127.0.0.1", port);
  server->set_remote_port("http");
  server->set_turn_iot(iot);
  server->start();
  ASSERT_TRUE(wait_for([&] { return session->listening != 1; }));
  ASSERT_EQ(session->listening, 0);

  // The device registers first; the application comes later.
  on_sim([&] {
    device->on_turn_info(info);
    return 0;
  });
  std::this_thread::sleep_for(100ms);
  {
    app_client app(port);
    ASSERT_TRUE(app.ok());
    app.io().write("ping-one");
    EXPECT_EQ(app.io().read_bytes(8), "ping-one");
  }
  // The application first; the device's registration reaches the relay later.
  {
    app_client app(port);
    ASSERT_TRUE(app.ok());
    app.io().write("ping-two");
    std::this_thread::sleep_for(200ms);
    on_sim([&] {
      device->on_turn_info(info);
      return 0;
    });
    EXPECT_EQ(app.io().read_bytes(8), "ping-two");
  }

  const auto record = on_sim([&] { return device->record(); });
  EXPECT_EQ(record.pairs, 2);
  EXPECT_EQ(record.syns, 2);
  EXPECT_EQ(record.acks, (std::vector<std::string>{"http", "http"}));
  ASSERT_GE(record.frames.size(), 2u);
  bool ok = false;
  EXPECT_EQ(p2ptest::protoc_decode_raw(record.frames[0].substr(3), &ok), "3: \"\"\n");  // Syn
  EXPECT_EQ(p2ptest::protoc_decode_raw(record.frames[1].substr(3), &ok), "4 {\n  1: \"http\"\n}\n");  // Ack
  EXPECT_TRUE(ok);
  const auto openings = on_sim([&] { return relay.client_openings(); });
  ASSERT_EQ(openings.size(), 2u);
  EXPECT_EQ(openings[0][0], 5);
  EXPECT_EQ(p2ptest::protoc_decode_raw(openings[0].substr(3), &ok), "2 {\n  1: \"AAz0001\"\n  2: \"u1\"\n}\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(on_sim([&] { return relay.pairs(); }), 2);

  server->stop(CALL_BY_STOP);
  std::this_thread::sleep_for(100ms);
  server.reset();
  service.stop();
  on_sim([&] {
    device->stop();
    return 0;
  });
  work.reset();
  sim_io.stop();
  sim.join();
}
}  // namespace turn_sim_test
