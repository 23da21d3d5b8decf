// The relay manager: its start delay and request, addresses started one after another at the
// list's intervals, the first SynAck winning, the record handed to the IoT side, and every way
// the path can fail being reported to the device session.
#include <gtest/gtest.h>
#include <json/json.h>

#include <client_turn.pb.h>

#include "turn_fakes.h"
#include "v0/common/io_service.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/session_turn.h"

using namespace wz_p2p;
using namespace turntest;

namespace {

std::string pair_then_syn_ack(const std::string& protocol) {
  client_turn::Turn2Client p, s;
  p.mutable_pair();
  s.mutable_syn_ack()->add_support_protocol(protocol);
  return frame(6, p.SerializeAsString()) + frame(6, s.SerializeAsString());
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs;
  return v;
}

std::vector<std::string> states(const Json::Value& record) {
  std::vector<std::string> out;
  for (const auto& e : record)
    if (e.isMember("this")) out.push_back(e["state"].asString());
  return out;
}

class TurnManager : public manager_test {
 protected:
  iot_turn::TurnInfo info(const std::vector<std::pair<uint16_t, uint32_t>>& servers, bool report) {
    iot_turn::TurnInfo i;
    for (const auto& [port, interval] : servers) {
      auto* s = i.add_server_list();
      s->set_ip("127.0.0.1");
      s->set_port(port);
      s->set_time(interval);
    }
    i.set_uuid("tok");
    i.set_report_log(report);
    return i;
  }
  void make(const std::string& app = "auto") {
    manager_ = std::make_shared<client_manager_turn>("AAz0001", iot_, app, session_, service_);
    manager_->set_interval_unit(100ms);
  }
  template <class F>
  void on_loop(F f) {
    (void)sync_call(service_, manager_, calls_, "test", __LINE__, [&] {
      f();
      return 0;
    });
  }
  std::vector<client_manager_turn::candidate_info> candidates() {
    std::vector<client_manager_turn::candidate_info> c;
    on_loop([&] { c = manager_->candidates(); });
    return c;
  }

};

}  // namespace

TEST_F(TurnManager, DeviceSessionsManagerWaitsTheIotDelayBeforeItAsks) {
  iot_->after_punch_ms = 300;
  make();
  const auto t0 = std::chrono::steady_clock::now();
  manager_->start();
  ASSERT_TRUE(wait_for([&] { return !iot_->requests().empty(); }));
  EXPECT_GE(iot_->requests()[0].at - t0, 290ms);
  EXPECT_EQ(iot_->requests()[0].index, manager_->seq_);
  EXPECT_EQ(iot_->delay_asked(), 1);
}

// Three relays that accept and stay silent: sessions start at about 0, 1 and 2 intervals, all keep
// racing; a stop before any SynAck writes the stop entry and, without report_log, sends nothing.
TEST_F(TurnManager, StartsAddressesOneByOneAtTheListsIntervals) {
  scripted_relay a, b, c;
  iot_->answer_with(info({{a.port(), 1}, {b.port(), 3}, {c.port(), 1}}, false));
  make();
  manager_->start();
  auto pa = a.accept(), pb = b.accept(), pc = c.accept();
  ASSERT_TRUE(pa && pb && pc);
  for (auto* p : {pa.get(), pb.get(), pc.get()}) EXPECT_EQ(p->read_frame()[0], 5);
  const auto cs = candidates();
  ASSERT_EQ(cs.size(), 3u);
  // Spacing of 1 and 3 units of 100 ms (late timers on a loaded machine only widen it).
  EXPECT_GE(cs[1].start_time - cs[0].start_time, 90u);
  EXPECT_GE(cs[2].start_time - cs[1].start_time, 290u);
  EXPECT_LT(cs[2].start_time - cs[0].start_time, 3000u);
  size_t started = 0;
  on_loop([&] { started = manager_->sessions_started(); });
  EXPECT_EQ(started, 3u);

  manager_->stop(CALL_BY_STOP);
  EXPECT_TRUE(pa->closed_by_peer());
  EXPECT_TRUE(pb->closed_by_peer());
  Json::Value record;
  on_loop([&] { record = manager_->log_record(); });
  const auto s = states(record);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), "recv <ServerList>");
  EXPECT_EQ(s.back(), "call <stop>:CALL_BY_STOP");
  EXPECT_EQ(record[static_cast<int>(s.size()) - 1]["start_time"].asUInt(), 0u);
  EXPECT_TRUE(iot_->logs().empty());
  ASSERT_TRUE(wait_for([&] { return !iot_->removed().empty(); }));
  EXPECT_EQ(iot_->removed()[0], manager_->seq_);
}

// Two relays both pair; the first SynAck wins, the second session is refused: no Ack, closed.
// With report_log the IoT side gets one record, marked successful; a later stop adds nothing.
TEST_F(TurnManager, FirstSynAckWinsAndTheRecordGoesOutOnce) {
  scripted_relay a, b;
  iot_->answer_with(info({{a.port(), 0}, {b.port(), 0}}, true));
  make();
  manager_->start();
  auto pa = a.accept(), pb = b.accept();
  ASSERT_TRUE(pa && pb);
  ASSERT_FALSE(pa->read_frame().empty());
  ASSERT_FALSE(pb->read_frame().empty());
  pb->write(pair_then_syn_ack("http"));
  ASSERT_FALSE(pb->read_frame().empty());  // Syn
  client_turn::Client2Turn ack;
  ASSERT_TRUE(ack.ParseFromString(pb->read_frame().substr(3)));
  EXPECT_EQ(ack.ack().protocol(), "http");
  pa->write(pair_then_syn_ack("http"));
  ASSERT_FALSE(pa->read_frame().empty());  // Syn
  EXPECT_TRUE(pa->closed_by_peer());
  EXPECT_EQ(pa->read_frame(200ms), "");  // no Ack behind the Syn
  const auto cs = candidates();
  EXPECT_EQ(cs[1].state, recv_syn_ack);
  EXPECT_EQ(cs[0].state, wait_syn_ack);

  ASSERT_TRUE(wait_for([&] { return iot_->logs().size() == 1; }));
  const auto log = iot_->logs()[0];
  EXPECT_TRUE(log.success());
  EXPECT_EQ(log.uuid(), "tok");
  EXPECT_EQ(log.iotid(), "AAz0001");
  EXPECT_NE(log.log().find("\n\t{"), std::string::npos);  // the JSON library's styled form
  const Json::Value record = parse(log.log());
  EXPECT_EQ(record[0]["this"].asString().rfind("0x", 0), 0u);
  const auto s = states(record);
  EXPECT_EQ(s.front(), "recv <ServerList>");
  EXPECT_EQ(s.back(), "recv <SynAck>");
  const Json::Value& last = record[record.size() - 1];
  EXPECT_EQ(last["turn_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(last["state"].asString(), "recv_syn_ack");
  ASSERT_TRUE(wait_for([&] { return session_->reports().size() == 1; }));
  EXPECT_EQ(session_->reports()[0].code, 0);

  manager_->stop(CALL_BY_STUN);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(iot_->logs().size(), 1u);
  // The refused session's end never reaches the device session.
  EXPECT_EQ(session_->reports().size(), 1u);
  EXPECT_TRUE(pb->closed_by_peer());
}

struct FailureCase {
  const char* name;
  int refuse;                 // the IoT side refuses the request with this code
  int servers;                // relays in the answer, each on a port nobody listens on
  const char* stop_reason;    // as the record names it
};

class TurnManagerFails : public TurnManager, public ::testing::WithParamInterface<FailureCase> {};

// However the relay path ends without a winner, the device session hears it once, and a record
// the IoT server asked for says so.
TEST_P(TurnManagerFails, ReportsTheFailureToTheDeviceSession) {
  const auto& c = GetParam();
  iot_->refuse = c.refuse;
  std::vector<std::pair<uint16_t, uint32_t>> servers;
  for (int i = 0; i < c.servers; ++i) servers.push_back({closed_port(), 0});
  iot_->answer_with(info(servers, true));
  make();
  manager_->start();
  ASSERT_TRUE(wait_for([&] { return !session_->reports().empty(); })) << c.name;
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(session_->reports().size(), 1u);
  EXPECT_EQ(session_->reports()[0].code, jt_p2p_turn_error);
  EXPECT_EQ(session_->reports()[0].by, CALL_BY_TURN);
  EXPECT_EQ(session_->reports()[0].path, manager_->seq());
  Json::Value record;
  on_loop([&] { record = manager_->log_record(); });
  const auto s = states(record);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), std::string("call <stop>:") + c.stop_reason);
  if (c.refuse == 0 && c.servers > 0) {
    ASSERT_EQ(iot_->logs().size(), 1u);
    EXPECT_FALSE(iot_->logs()[0].success());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnManagerFails,
                         ::testing::Values(FailureCase{"refused", jt_p2p_id_err, 1, "CALL_BY_GET_TURN_ADDR_FAIL"},
                                           FailureCase{"empty_list", 0, 0, "CALL_BY_TURN_SERVER_LIST_EMPTY"},
                                           FailureCase{"all_relays_fail", 0, 3, "CALL_BY_TURN_ERROR"}),
                         [](const auto& i) { return std::string(i.param.name); });

// An application connection's manager asks at once and never hands its record on.
TEST_F(TurnManager, ApplicationConnectionsManagerAsksAtOnceAndKeepsItsRecord) {
  scripted_relay a;
  iot_->after_punch_ms = 5000;
  iot_->answer_with(info({{a.port(), 0}}, true));
  manager_ = std::make_shared<client_manager_turn>("AAz0001", iot_, "auto", std::shared_ptr<local_tcp_session_turn>(),
                                                   service_);
  std::queue<buffer> q;
  EXPECT_EQ(manager_->send_from_outside(q), jt_p2p_fail);  // not started
  manager_->start();
  auto pa = a.accept(2000ms);
  ASSERT_TRUE(pa);
  EXPECT_EQ(iot_->delay_asked(), 0);
  ASSERT_FALSE(pa->read_frame().empty());
  pa->write(pair_then_syn_ack("http"));
  ASSERT_FALSE(pa->read_frame().empty());
  ASSERT_FALSE(pa->read_frame().empty());
  manager_->stop(CALL_BY_STOP);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(iot_->logs().empty());
  EXPECT_TRUE(session_->reports().empty());
}

// The answer arrives through handle_iot_response; a repeated answer to the same request does not
// start its addresses again, and an answer after the stop starts nothing.
TEST_F(TurnManager, OnlyTheFirstAnswerStartsAddresses) {
  scripted_relay a, b;
  make();
  manager_->start();
  ASSERT_TRUE(wait_for([&] { return !iot_->requests().empty(); }));
  manager_->handle_iot_response(info({{a.port(), 0}}, false));
  auto pa = a.accept();
  ASSERT_TRUE(pa);
  manager_->handle_iot_response(info({{b.port(), 0}}, false));
  EXPECT_FALSE(b.accept(300ms));
  EXPECT_EQ(candidates().size(), 1u);
  manager_->stop(CALL_BY_STOP);
  EXPECT_TRUE(pa->closed_by_peer());
  auto late = std::make_shared<client_manager_turn>("AAz0001", iot_, "auto", session_, service_);
  late->start();
  late->stop(CALL_BY_STOP);
  late->handle_iot_response(info({{b.port(), 0}}, false));
  EXPECT_FALSE(b.accept(300ms));
}
