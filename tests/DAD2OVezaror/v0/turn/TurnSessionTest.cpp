// The relay session's exchange with a scripted relay on loopback: the opening Pair, Syn after the
// relay's Pair, the protocol choice at the SynAck and the Ack, what ends a connection, and the
// report to the device session. Frames are checked byte for byte and against protoc.
#include <gtest/gtest.h>

#include <client_turn.pb.h>

#include "protoc_tool.h"
#include "turn_fakes.h"
#include "v0/common/io_service.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/session_turn.h"

using namespace wz_p2p;
using namespace turntest;
using p2ptest::bytes;

namespace {

std::string turn_down(const client_turn::Turn2Client& m) { return frame(6, m.SerializeAsString()); }

std::string pair_reply() {
  client_turn::Turn2Client m;
  m.mutable_pair();
  return turn_down(m);
}

std::string syn_ack(const std::vector<std::string>& offered) {
  client_turn::Turn2Client m;
  auto* s = m.mutable_syn_ack();
  for (const auto& p : offered) s->add_support_protocol(p);
  return turn_down(m);
}

class TurnSession : public manager_test {
 protected:
  // A device session's manager asking the scripted relay, started.
  void start(const std::string& id, const std::string& uuid, const std::string& app) {
    iot_turn::TurnInfo info;
    auto* s = info.add_server_list();
    s->set_ip("127.0.0.1");
    s->set_port(relay_.port());
    info.set_uuid(uuid);
    iot_->answer_with(info);
    manager_ = std::make_shared<client_manager_turn>(id, iot_, app, session_, service_);
    manager_->start();
    peer_ = relay_.accept();
    ASSERT_TRUE(peer_);
  }
  // Runs f on the manager's I/O thread.
  template <class F>
  void on_loop(F f) {
    (void)sync_call(service_, manager_, calls_, "test", __LINE__, [&] {
      f();
      return 0;
    });
  }

  scripted_relay relay_;
  std::unique_ptr<relay_peer> peer_;
};

}  // namespace

TEST_F(TurnSession, OpensWithPairAndAnswersThePairWithSyn) {
  start("AB12", "", "auto");
  // Type 5, N = 8, Client2Turn{pair{p2pid "AB12"}}: an empty token is not written.
  EXPECT_EQ(peer_->read_frame(), bytes({0x05, 0x08, 0x00, 0x12, 0x06, 0x0A, 0x04, 0x41, 0x42, 0x31, 0x32}));
  // The relay's Pair split over two writes is taken once it is whole.
  const std::string p = pair_reply();
  peer_->write(p.substr(0, 2));
  std::this_thread::sleep_for(30ms);
  peer_->write(p.substr(2));
  const std::string syn = peer_->read_frame();
  EXPECT_EQ(syn, bytes({0x05, 0x02, 0x00, 0x1A, 0x00}));
  bool ok = false;
  EXPECT_EQ(p2ptest::protoc_decode_raw(syn.substr(3), &ok), "3: \"\"\n");
  EXPECT_TRUE(ok);
  bool done = false;
  on_loop([&] { done = manager_->candidates().at(0).state == wait_syn_ack; });
  EXPECT_TRUE(done);
}

TEST_F(TurnSession, PairCarriesIdAndTokenAsProtocReadsThem) {
  start("AAz0001", std::string("t\0k", 3), "auto");
  const std::string f = peer_->read_frame();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[0], 5);
  bool ok = false;
  EXPECT_EQ(p2ptest::protoc_decode_raw(f.substr(3), &ok), "2 {\n  1: \"AAz0001\"\n  2: \"t\\000k\"\n}\n");
  EXPECT_TRUE(ok);
}

// Pair and SynAck in one read: both are taken, in order; the Ack names the chosen protocol and the
// device session learns the protocol bits.
TEST_F(TurnSession, SynAckChoosesHttpsForAutoAndReportsTheBits) {
  start("AB12", "tok", "auto");
  ASSERT_FALSE(peer_->read_frame().empty());
  peer_->write(pair_reply() + syn_ack({"http", "https"}));
  EXPECT_EQ(peer_->read_frame(), bytes({0x05, 0x02, 0x00, 0x1A, 0x00}));
  const std::string ack = peer_->read_frame();
  bool ok = false;
  EXPECT_EQ(ack.substr(3), p2ptest::protoc_encode("client_turn.proto", "client_turn.Client2Turn",
                                                  "ack { protocol: \"https\" }", &ok));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(wait_for([&] { return !session_->reports().empty(); }));
  const auto r = session_->reports().at(0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.by, CALL_BY_TURN);
  EXPECT_EQ(r.path, manager_->seq());  // the report names the manager whose relay paired
  EXPECT_EQ(r.info.support_protocol, 10u);
  EXPECT_EQ(r.info.find_protocol, 8u);
  EXPECT_EQ(r.info.app_protocol, 1u);
  std::shared_ptr<session_turn> winner;
  on_loop([&] { winner = manager_->winner(); });
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->find_protocol(), "https");
  // Application bytes reaching a device session's relay end that connection; the device session,
  // told once, hears nothing more.
  peer_->write("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(peer_->closed_by_peer());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_->reports().size(), 1u);
}

struct SynAckCase {
  std::vector<std::string> offered;
  std::string app;
  std::string ack;  // empty: refused, the connection ends without an Ack
};

class TurnSynAck : public TurnSession, public ::testing::WithParamInterface<SynAckCase> {};

TEST_P(TurnSynAck, ChoosesByExactNameOrEndsTheConnection) {
  const auto& c = GetParam();
  start("AB12", "tok", c.app);
  ASSERT_FALSE(peer_->read_frame().empty());
  peer_->write(pair_reply());
  ASSERT_FALSE(peer_->read_frame().empty());  // Syn
  peer_->write(syn_ack(c.offered));
  if (!c.ack.empty()) {
    client_turn::Client2Turn m;
    const std::string f = peer_->read_frame();
    ASSERT_TRUE(m.ParseFromString(f.substr(3)));
    EXPECT_EQ(m.ack().protocol(), c.ack);
    ASSERT_TRUE(wait_for([&] { return !session_->reports().empty(); }));
    EXPECT_EQ(session_->reports().at(0).code, 0);
    return;
  }
  EXPECT_TRUE(peer_->closed_by_peer());
  // The only relay failed: the device session hears that the relay path failed.
  ASSERT_TRUE(wait_for([&] { return !session_->reports().empty(); }));
  EXPECT_EQ(session_->reports().at(0).code, jt_p2p_turn_error);
  EXPECT_EQ(session_->reports().at(0).by, CALL_BY_TURN);
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnSynAck,
                         ::testing::Values(SynAckCase{{"media"}, "auto", "media"},
                                           SynAckCase{{"telnet"}, "auto", ""},
                                           SynAckCase{{"telnet"}, "telnet", "telnet"},
                                           SynAckCase{{"", ""}, "auto", ""},
                                           SynAckCase{{"http_only"}, "http", ""},
                                           SynAckCase{{"http", "", "media"}, "auto", "http"}));

// A Turn2Client without body is skipped; the connection goes on.
TEST_F(TurnSession, BodylessAnswerIsSkipped) {
  start("AB12", "tok", "auto");
  ASSERT_FALSE(peer_->read_frame().empty());
  client_turn::Turn2Client none;
  none.mutable_header();
  peer_->write(turn_down(none));
  peer_->write(pair_reply());
  EXPECT_EQ(peer_->read_frame(), bytes({0x05, 0x02, 0x00, 0x1A, 0x00}));
}

struct BadFrame {
  const char* name;
  std::string bytes;
};

class TurnBadFrame : public TurnSession, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(TurnBadFrame, EndsTheConnection) {
  start("AB12", "tok", "auto");
  ASSERT_FALSE(peer_->read_frame().empty());
  peer_->write(GetParam().bytes);
  EXPECT_TRUE(peer_->closed_by_peer()) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnBadFrame,
                         ::testing::Values(BadFrame{"empty head", bytes({0x06, 0x00, 0x00})},
                                           BadFrame{"not a message", bytes({0x06, 0x02, 0x00, 0xFF, 0xFF})},
                                           BadFrame{"other frame type", bytes({0x0A, 0x02, 0x00, 0x12, 0x00})}),
                         [](const auto& i) {
                           std::string n = i.param.name;
                           for (auto& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });
