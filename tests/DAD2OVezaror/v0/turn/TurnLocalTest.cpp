// Application connections of a relay mapping on loopback: each accepted connection pairs through
// its own relay connection; its bytes wait until the relay is ready; the device's bytes come back,
// also when they arrive in the same read as the SynAck; a failing relay closes the application's
// connection instead of leaving it waiting.
#include <gtest/gtest.h>

#include <client_turn.pb.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "turn_fakes.h"
#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"

using namespace wz_p2p;
using namespace turntest;

namespace turn_local_test {

namespace {

class quiet_session : public recording_session {
 public:
  std::atomic<int> listening{1};
  void local_server_notify(jt_p2p_error_code code, unsigned, uint32_t) override { listening = code; }
};

// A blocking client of the mapped port.
class app_client {
 public:
  explicit app_client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    peer_ = std::make_unique<relay_peer>(fd_);
  }
  bool ok() const { return ok_; }
  relay_peer& io() { return *peer_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<relay_peer> peer_;
};

class TurnLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    iot_ = std::make_shared<fake_iot>();
    session_ = std::make_shared<quiet_session>();
  }
  void TearDown() override {
    if (server_) server_->stop(CALL_BY_STOP);
    std::this_thread::sleep_for(100ms);
    server_.reset();
    service_.stop();
  }
  void listen(const std::vector<uint16_t>& relays) {
    iot_turn::TurnInfo i;
    for (uint16_t p : relays) {
      auto* s = i.add_server_list();
      s->set_ip("127.0.0.1");
      s->set_port(p);
    }
    i.set_uuid("tok");
    iot_->answer_with(i);
    port_ = closed_port();
    server_ = std::make_shared<local_tcp_server>("AAz0001", session_, CALL_BY_TURN, std::vector<_ip_addr_info_>{},
                                                 service_);
    server_->set_ip_and_port("127.0.0.1", port_);
    server_->set_remote_port("auto");
    server_->set_turn_iot(iot_);
    server_->start();
    ASSERT_TRUE(wait_for([&] { return session_->listening != 1; }));
    ASSERT_EQ(session_->listening, 0);
  }
  // Reads the Pair, answers Pair, reads the Syn.
  void pair(relay_peer& p) {
    client_turn::Client2Turn m;
    ASSERT_TRUE(m.ParseFromString(p.read_frame().substr(3)));
    EXPECT_EQ(m.pair().p2pid(), "AAz0001");
    EXPECT_EQ(m.pair().uuid(), "tok");
    client_turn::Turn2Client r;
    r.mutable_pair();
    p.write(frame(6, r.SerializeAsString()));
    ASSERT_EQ(p.read_frame(), std::string("\x05\x02\x00\x1A\x00", 5));
  }
  // Accepts the next relay connection and pairs it.
  void accept_paired(scripted_relay& relay, std::unique_ptr<relay_peer>& peer) {
    peer = relay.accept();
    ASSERT_TRUE(peer);
    pair(*peer);
  }
  std::string syn_ack_http() {
    client_turn::Turn2Client r;
    r.mutable_syn_ack()->add_support_protocol("http");
    return frame(6, r.SerializeAsString());
  }

  io_service service_;
  std::shared_ptr<fake_iot> iot_;
  std::shared_ptr<quiet_session> session_;
  std::shared_ptr<local_tcp_server> server_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(TurnLocal, BytesWaitForTheRelayAndTheAnswerBehindTheSynAckComesBack) {
  scripted_relay relay;
  listen({relay.port()});
  app_client app(port_);
  ASSERT_TRUE(app.ok());
  const std::string request = "GET /API/Login/Range HTTP/1.0\r\n\r\n";
  app.io().write(request);  // before the relay is even paired
  std::unique_ptr<relay_peer> peer;
  ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
  // The device answers at once: its bytes ride in the same read as the SynAck.
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  peer->write(syn_ack_http() + answer);
  client_turn::Client2Turn ack;
  ASSERT_TRUE(ack.ParseFromString(peer->read_frame().substr(3)));
  EXPECT_EQ(ack.ack().protocol(), "http");
  EXPECT_EQ(peer->read_bytes(request.size()), request);  // after the Ack, unchanged
  EXPECT_EQ(app.io().read_bytes(answer.size()), answer);
  // More bytes both ways, then the relay ends: the application's connection ends too.
  app.io().write("second");
  EXPECT_EQ(peer->read_bytes(6), "second");
  peer->write("reply");
  EXPECT_EQ(app.io().read_bytes(5), "reply");
  peer.reset();
  EXPECT_TRUE(app.io().closed_by_peer());
}

TEST_F(TurnLocal, EachApplicationConnectionPairsOnItsOwn) {
  scripted_relay relay;
  listen({relay.port()});
  app_client a(port_), b(port_);
  ASSERT_TRUE(a.ok() && b.ok());
  auto p1 = relay.accept(), p2 = relay.accept();
  ASSERT_TRUE(p1 && p2);
  pair(*p1);
  pair(*p2);
  p1->write(syn_ack_http());
  p2->write(syn_ack_http());
  ASSERT_FALSE(p1->read_frame().empty());
  ASSERT_FALSE(p2->read_frame().empty());
  a.io().write("to-one");
  b.io().write("to-two");
  // Which relay connection serves which application is the accept order's business: each carries
  // exactly one application's bytes.
  const std::string x = p1->read_bytes(6), y = p2->read_bytes(6);
  EXPECT_TRUE((x == "to-one" && y == "to-two") || (x == "to-two" && y == "to-one")) << x << " " << y;
  EXPECT_GE(iot_->requests().size(), 2u);
}

// The only relay refuses the connection: the application is not left waiting on a dead path.
TEST_F(TurnLocal, ApplicationConnectionClosesWhenEveryRelayFails) {
  listen({closed_port()});
  app_client app(port_);
  ASSERT_TRUE(app.ok());
  app.io().write("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(app.io().closed_by_peer());
}

// The relay connection refuses a protocol the device does not offer: the application's connection
// ends with it.
TEST_F(TurnLocal, RefusedSynAckClosesTheApplicationsConnection) {
  scripted_relay relay;
  listen({relay.port()});
  app_client app(port_);
  ASSERT_TRUE(app.ok());
  std::unique_ptr<relay_peer> peer;
  ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
  client_turn::Turn2Client r;
  r.mutable_syn_ack()->add_support_protocol("telnet");
  peer->write(frame(6, r.SerializeAsString()));
  EXPECT_TRUE(peer->closed_by_peer());
  EXPECT_TRUE(app.io().closed_by_peer());
}

// A device that answers with much data and closes at once: every byte reaches the application
// before its connection closes.
TEST_F(TurnLocal, LargeAnswerBeforeTheRelayClosesArrivesWhole) {
  scripted_relay relay;
  listen({relay.port()});
  app_client app(port_);
  ASSERT_TRUE(app.ok());
  std::unique_ptr<relay_peer> peer;
  ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] {
    peer->write(syn_ack_http() + big);
    (void)peer->read_frame();  // the Ack: nothing unread, so the close is orderly
    peer.reset();
  });
  const std::string got = app.io().read_bytes(big.size(), 20000ms);
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

// An application that sends much and closes at once: every byte reaches the device before the
// relay connection closes.
TEST_F(TurnLocal, LargeUploadBeforeTheApplicationClosesArrivesWhole) {
  scripted_relay relay;
  listen({relay.port()});
  auto app = std::make_unique<app_client>(port_);
  ASSERT_TRUE(app->ok());
  std::unique_ptr<relay_peer> peer;
  ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
  peer->write(syn_ack_http());
  ASSERT_FALSE(peer->read_frame().empty());  // Ack
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 1000);
  std::thread writer([&] {
    app->io().write(big);
    app.reset();
  });
  const std::string got = peer->read_bytes(big.size(), 20000ms);
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(peer->closed_by_peer());
}

// A debug header in front of the request is the local end's business: the device gets only the
// request, split over reads as it may be.
TEST_F(TurnLocal, DebugHeaderNeverReachesTheDevice) {
  scripted_relay relay;
  listen({relay.port()});
  app_client app(port_);
  ASSERT_TRUE(app.ok());
  const std::string header = std::string("WZP2PMSG\x06\x00\x00\x00hello", 17) + std::string(1, '\0');
  const std::string request = "get /a HTTP/1.1\r\nHost: x\r\n\r\n";
  app.io().write(header.substr(0, 10));
  std::this_thread::sleep_for(30ms);
  app.io().write(header.substr(10) + request);
  std::unique_ptr<relay_peer> peer;
  ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
  peer->write(syn_ack_http());
  ASSERT_FALSE(peer->read_frame().empty());  // Ack
  EXPECT_EQ(peer->read_bytes(request.size()), request);
  EXPECT_EQ(peer->read_bytes(1, 200ms), "");
}

// The first request line is logged with its query and the user-info of an absolute target
// (credentials) masked; the device still gets the request as the application sent it.
TEST_F(TurnLocal, RequestLineIsLoggedWithItsSecretsMasked) {
  // The sessions' threads may still hold the logger (and write their last lines) after it is
  // released and the test has returned: the stream its sink writes to outlives the test.
  static std::ostringstream out;
  out.str("");
  net_log::instance().start("", {std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true)});
  net_log::instance().set_level("info");
  scripted_relay relay;
  listen({relay.port()});
  const std::pair<std::string, std::string> cases[] = {
      {"GET /x?USER=ADMIN&PWD=S3CRET HTTP/1.1\r\nHost: x\r\n\r\n", "dbg_msg:GET /X?*** HTTP/1.1"},
      {"GET http://admin:Pa55w0rd@127.0.0.1/abs HTTP/1.1\r\n\r\n", "dbg_msg:GET HTTP://***@127.0.0.1/ABS HTTP/1.1"},
  };
  for (const auto& [request, logged] : cases) {
    app_client app(port_);
    ASSERT_TRUE(app.ok());
    app.io().write(request);
    std::unique_ptr<relay_peer> peer;
    ASSERT_NO_FATAL_FAILURE(accept_paired(relay, peer));
    peer->write(syn_ack_http());
    ASSERT_FALSE(peer->read_frame().empty());  // Ack
    EXPECT_EQ(peer->read_bytes(request.size()), request);
  }
  net_log::instance().release();
  std::string log = out.str();
  for (const auto& [request, logged] : cases) EXPECT_NE(log.find(logged), std::string::npos) << log;
  for (auto& c : log) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* secret : {"S3CRET", "PA55W0RD", "ADMIN"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
}  // namespace turn_local_test
