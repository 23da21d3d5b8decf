// The relay session against the relay simulator on loopback, with the device's end played by a
// plain TCP socket: pairing, the protocol message, data both ways, the end handshake, and the
// refusal of a second winner.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "../loop_thread.h"
#include "RelaySim.h"
#include "v1/common/protocol.h"
#include "v1/turn/session_turn.h"
#include "v1/turn/turn_msg.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace turn_session_test {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace wz_p2p_v1;
using bytes = std::vector<uint8_t>;
using sclock = std::chrono::steady_clock;

namespace {

using p2p_test::Loop;
using p2p_test::wait_for;

struct Sim {
  boost::asio::io_context io;
  p2psim::RelaySim relay{io, make_address("127.0.0.1"), 0};
  std::thread t{[this] { io.run(); }};
  ~Sim() {
    io.stop();
    t.join();
  }
};

class Owner : public client_base, public turn_session_owner {
 public:
  explicit Owner(io_context &io) : client_base(io, "did", "owner", {}, 0, false) {}
  int notify_turn_status(const notify_turn_status_param &p) override {
    statuses.push_back(p.status);
    if (p.status == 1)
      return winners++ == 0 ? 0 : -17;
    return 0;
  }
  std::vector<uint32_t> statuses;
  int winners = 0;
};

class App : public app_connection {
 public:
  void send_in_loop(buffer b) override {
    std::lock_guard<std::mutex> l(m);
    got.append(reinterpret_cast<const char *>(b.peek()), b.readable_bytes());
  }
  buffer_queue steal_first_cached_msg(std::string &head) override {
    head = first_head;
    buffer_queue q;
    const auto m = turn_msg::data(reinterpret_cast<const uint8_t *>("GET /"), 5);
    buffer b;
    (void)b.append(m.data(), m.size());
    q.push_back(std::move(b));
    return q;
  }
  std::string received() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  std::mutex m;
  std::string got;
  std::string first_head = "GET";
  size_t win = SIZE_MAX;
  size_t window() const override { return win; }
};

// The device's end: register, then read whole messages.
struct Device {
  boost::asio::io_context io;
  tcp::socket s{io};
  Device(uint16_t port, uint64_t random, uint16_t flags) {
    s.connect(tcp::endpoint(make_address("127.0.0.1"), port));
    bytes reg{p2psim::RelaySim::kDeviceRegister, 10, 0, 0, 0};
    for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(random >> (8 * i)));
    reg.push_back(static_cast<uint8_t>(flags & 0xFF));
    reg.push_back(static_cast<uint8_t>(flags >> 8));
    boost::asio::write(s, boost::asio::buffer(reg));
  }
  bytes read_msg() {
    bytes h(5);
    boost::asio::read(s, boost::asio::buffer(h));
    const uint32_t n = h[1] | (h[2] << 8) | (h[3] << 16) | (uint32_t{h[4]} << 24);
    bytes p(n);
    if (n)
      boost::asio::read(s, boost::asio::buffer(p));
    h.insert(h.end(), p.begin(), p.end());
    return h;
  }
  void send(const bytes &b) { boost::asio::write(s, boost::asio::buffer(b)); }
};

class TurnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = std::make_shared<Owner>(loop.io);
    cfg = std::make_shared<p2p_turn_config>();
    cfg->random = 0xABCDEF0011223344ull;
    cfg->work_heartbeat_timeout = 5000;
    cfg->free_heartbeat_timeout = 60000;
  }
  // The relay given as an endpoint, or as a host and port as the manager gives it.
  std::shared_ptr<session_turn> make(bool by_host = false) {
    auto s = std::make_shared<session_turn>(loop.io, "did", owner, "http", sclock::now());
    if (by_host)
      s->set_host("127.0.0.1", sim.relay.port());
    else
      s->set_endpoint(tcp::endpoint(make_address("127.0.0.1"), sim.relay.port()));
    loop.call([&] { return s->set_p2p_util(cfg); });
    return s;
  }
  Loop loop;
  Sim sim;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<p2p_turn_config> cfg;
};

}  // namespace

TEST_F(TurnSession, PairsCarriesDataBothWaysAndEndsOnTheAcknowledgement) {
  Device dev(sim.relay.port(), cfg->random, 0xFFFF);
  auto s = make();
  s->start("start_pair", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->ready(); }); }));
  uint16_t chosen = 0;
  ASSERT_EQ(handle_protocol(0xFFFF, "http", chosen), 0);
  EXPECT_EQ(dev.read_msg(), (bytes{103, 2, 0, 0, 0, static_cast<uint8_t>(chosen & 0xFF),
                                   static_cast<uint8_t>(chosen >> 8)}));
  loop.call([&] {
    EXPECT_EQ(owner->statuses, (std::vector<uint32_t>{1}));
    EXPECT_EQ(s->win_type(), 1u);
    const auto &e = s->pairing_log().begin()->second.json;
    EXPECT_EQ(e["state"].asString(), "pair ok");
    EXPECT_TRUE(e.isMember("send_verify_code"));
    return 0;
  });

  auto app = std::make_shared<App>();
  task_info task;
  task.net = app;
  task.net_raw = 77;
  task.conn_id = 9;
  loop.call([&] {
    s->start_business(task);
    return 0;
  });
  EXPECT_EQ(dev.read_msg(), turn_msg::data(reinterpret_cast<const uint8_t *>("GET /"), 5));
  dev.send(turn_msg::data(reinterpret_cast<const uint8_t *>("hello"), 5));
  ASSERT_TRUE(wait_for([&] { return app->received() == "hello"; }));

  loop.call([&] {
    s->send_end(9, "u-1");
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return !loop.call([&] { return s->is_running(); }); }));
  EXPECT_EQ(loop.call([&] { return owner->statuses; }), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(s->stop_status(), 5u);
}

TEST_F(TurnSession, SecondWinnerIsRefusedWithItsStopReported) {
  owner->winners = 1;
  Device dev(sim.relay.port(), cfg->random, 0xFFFF);
  auto s = make();
  s->start("start_pair", 0);
  ASSERT_TRUE(wait_for([&] { return !loop.call([&] { return s->is_running(); }); }));
  EXPECT_EQ(loop.call([&] { return owner->statuses; }), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(s->ready());
}

TEST_F(TurnSession, DeviceWithoutUsableProtocolFailsThePath) {
  Device dev(sim.relay.port(), cfg->random, 0);
  auto s = make();
  s->start("start_pair", 0);
  ASSERT_TRUE(wait_for([&] { return !loop.call([&] { return s->is_running(); }); }));
  EXPECT_EQ(loop.call([&] { return owner->statuses; }), (std::vector<uint32_t>{2}));
}

// The simulated relay answers a client's heartbeat itself; a device message split across reads
// must still reach the client whole, with the answer before or after it, never inside it.
TEST(RelaySimFraming, HeartbeatAnswerNeverLandsInsideADeviceMessage) {
  Sim sim;
  const uint64_t random = 0x0102030405060708ull;
  Device dev(sim.relay.port(), random, 0xFFFF);
  boost::asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(make_address("127.0.0.1"), sim.relay.port()));
  const timeval limit{5, 0};  // a misframed stream fails the read instead of hanging the test
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bytes verify(22, 0);
  verify[0] = 101;
  verify[1] = 17;  // body length: 22 - 5
  verify[5] = 67;
  for (int i = 0; i < 8; ++i) verify[14 + i] = static_cast<uint8_t>(random >> (8 * i));
  boost::asio::write(client, boost::asio::buffer(verify));
  auto read_msg = [&] {
    bytes h(5);
    boost::asio::read(client, boost::asio::buffer(h));
    const uint32_t n = h[1] | (h[2] << 8) | (h[3] << 16) | (uint32_t{h[4]} << 24);
    bytes p(n);
    if (n) boost::asio::read(client, boost::asio::buffer(p));
    h.insert(h.end(), p.begin(), p.end());
    return h;
  };
  ASSERT_EQ(read_msg()[0], 102);  // paired

  const bytes payload(3000, 0x5A);
  const bytes msg = turn_msg::data(payload.data(), payload.size());
  dev.send(bytes(msg.begin(), msg.begin() + 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boost::asio::write(client, boost::asio::buffer(bytes{100, 0, 0, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev.send(bytes(msg.begin() + 1000, msg.end()));

  const bytes first = read_msg();
  const bytes second = read_msg();
  EXPECT_EQ(first, (bytes{100, 0, 0, 0, 0}));
  EXPECT_EQ(second, msg);
}

// The pairing record the relay log reports names the relay as configured and follows the
// pairing to its end, however the relay was given.
TEST_F(TurnSession, PairingRecordNamesTheRelayAndReportsTheRealState) {
  for (bool by_host : {false, true}) {
    owner = std::make_shared<Owner>(loop.io);  // each pairing its first winner
    cfg->random += by_host ? 1 : 0;             // and a pairing of its own
    Device dev(sim.relay.port(), cfg->random, 0xFFFF);
    auto s = make(by_host);
    s->start("start_pair", 0);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->ready(); }); })) << by_host;
    loop.call([&] {
      const auto &log = s->pairing_log();
      EXPECT_EQ(log.size(), 1u) << by_host;
      const std::string key = "127.0.0.1:" + std::to_string(sim.relay.port());
      auto e = log.find(key);
      if (e == log.end()) {
        ADD_FAILURE() << "no record " << key << " (by_host " << by_host << ")";
        return 0;
      }
      EXPECT_EQ(e->second.json["host"].asString(), key);
      EXPECT_EQ(e->second.json["state"].asString(), "pair ok") << by_host;
      for (const char *step : {"connect_ok", "send_verify_code", "recv_ok"})
        EXPECT_TRUE(e->second.json.isMember(step)) << step << " by_host " << by_host;
      return 0;
    });
    s->stop("test_end", {}, 0, true);
  }
}

// The head of the application's connection labels the relay session's log lines: its query,
// which carries credentials, is masked.
TEST_F(TurnSession, ConnectionHeadInTheIdentityHasItsQueryMasked) {
  Device dev(sim.relay.port(), cfg->random, 0xFFFF);
  auto s = make();
  s->start("start_pair", 0);
  ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->ready(); }); }));
  auto app = std::make_shared<App>();
  app->first_head = "GET /x?USER=ADMIN&PWD=S3CRET HTTP/1.1";
  task_info task;
  task.net = app;
  task.conn_id = 3;
  const std::string identity = loop.call([&] {
    s->start_business(task);
    return s->identity();
  });
  EXPECT_EQ(identity.find("S3CRET"), std::string::npos) << identity;
  EXPECT_EQ(identity.find("ADMIN"), std::string::npos) << identity;
  EXPECT_NE(identity.find("GET /x?*** HTTP/1.1"), std::string::npos) << identity;
  s->stop("test_end", {}, 0, true);
}

// A message is delivered whole, so one that waits for its rest may not declare more than the
// application's window: past it the relay session ends at the head and delivers nothing.
TEST_F(TurnSession, MessageLongerThanTheApplicationsWindowIsRefusedAtItsHead) {
  struct Case {
    uint32_t declared;
    bool delivered;
  };
  for (const Case c : {Case{500, true}, Case{5000, false}}) {
    owner = std::make_shared<Owner>(loop.io);
    cfg->random += c.declared;  // a pairing of its own
    Device dev(sim.relay.port(), cfg->random, 0xFFFF);
    auto s = make();
    s->start("start_pair", 0);
    ASSERT_TRUE(wait_for([&] { return loop.call([&] { return s->ready(); }); }));
    auto app = std::make_shared<App>();
    app->win = 1000;
    task_info task;
    task.net = app;
    task.conn_id = 4;
    loop.call([&] {
      s->start_business(task);
      return 0;
    });
    (void)dev.read_msg();  // protocol
    (void)dev.read_msg();  // the application's first bytes
    // The whole message (the relay forwards whole messages only).
    bytes msg{1, static_cast<uint8_t>(c.declared & 0xFF), static_cast<uint8_t>(c.declared >> 8), 0, 0};
    msg.resize(msg.size() + c.declared, 'x');
    dev.send(msg);
    if (c.delivered) {
      EXPECT_TRUE(wait_for([&] { return app->received().size() == c.declared; })) << c.declared;
      EXPECT_TRUE(loop.call([&] { return s->is_running(); }));
      s->stop("test_end", {}, 0, true);
    } else {
      EXPECT_TRUE(wait_for([&] { return !loop.call([&] { return s->is_running(); }); }, 3000))
          << "a head declaring " << c.declared << " bytes was held";
      EXPECT_EQ(app->received(), "");
    }
  }
}

}  // namespace turn_session_test
