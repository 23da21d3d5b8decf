// The v0 IoT server session, its region object and the IoT manager: the bytes of the connect
// frames and the heart beat, and the exchanges against the simulated route and IoT servers.
#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <iot.pb.h>
#include <json/json.h>

#include "../protoc_tool.h"
#include "IotTestBed.h"
#include "v0/common/net_log.h"
#include "v0/iot/route_list.h"
#include "v0/iot/session_iot.h"
#include "v0/iot/session_iot_region.h"
#include "v0/iot/wz_p2p_info.h"
#include "v0/session/call_by.h"
#include "v1/common/global_config.h"

using namespace iottest;
using namespace wz_p2p;
using p2ptest::bytes;

namespace {

std::string text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes()); }

// Exposes the frame writers of the session.
class open_session : public session_iot {
 public:
  using session_iot::session_iot;
  using session_iot::packer;
  using session_iot::packer_heart_beat;
};

std::string route(uint32_t sid, const std::string& prefix = "kq", const std::string& addr = "localhost") {
  return "{\"id\":" + std::to_string(sid) + ",\"" + prefix + "\":\"" + addr + "\"}";
}

}  // namespace

TEST(IotWire, HelloConfigAndHeartBeatBytesAreTheProtocolsOwn) {
  io_service service;
  auto s = std::make_shared<open_session>(service, nullptr, "kqa               ");
  s->sid_ = 5;
  buffer connect;
  ASSERT_EQ(s->packer(connect), 0);
  EXPECT_EQ(text(connect), bytes({0x01, 0x09, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74, 0x18, 0x04, 0x20, 0x02, 0x08, 0x05,
                                  0x01, 0x07, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74, 0x18, 0x03}));
  EXPECT_FALSE(connect.heart_beat_);
  buffer beat;
  ASSERT_EQ(s->packer_heart_beat(beat), 0);
  EXPECT_EQ(text(beat), bytes({0x01, 0x05, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74}));
  EXPECT_TRUE(beat.heart_beat_);
  // protoc reads the Hello frame's header and body as the schema has them.
  bool ok = false;
  const std::string hello = text(connect).substr(3, 9);
  const std::string decoded = p2ptest::protoc_decode_raw(hello, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(decoded.find("2: \"iot\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("3: 4"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("4: 2"), std::string::npos) << decoded;
}

TEST(IotRouteList, ServerAddressesAreCheckedAndOtherMembersIgnored) {
  struct Case {
    const char* text;
    uint32_t sid;
    std::vector<std::string> prefixes;
    size_t refused;
  } cases[] = {
      {R"({"id":3,"kq":"10.0.0.1","ab":"iot-ab.example.net","n":5,"o":{},"a":[1]})", 3, {"ab", "kq"}, 0},
      {R"({"id":4,"kq":"evil\r\nHost: x","ab":"a/b","cd":"..","ef":"::1"})", 4, {"ef"}, 3},
      {R"({"id":0,"kq":"10.0.0.1"})", 0, {"kq"}, 0},
      {R"({"id":"7","kq":"10.0.0.1"})", 0, {"kq"}, 0},
      {R"({"id":-2,"kq":"10.0.0.1"})", 0, {"kq"}, 0},
      {R"(not json)", 0, {}, 0},
      {R"([1,2])", 0, {}, 0},
  };
  for (const auto& c : cases) {
    const route_list r = parse_route_list(c.text);
    EXPECT_EQ(r.sid, c.sid) << c.text;
    std::vector<std::string> got;
    for (const auto& [k, v] : r.servers) got.push_back(k);
    EXPECT_EQ(got, c.prefixes) << c.text;
    EXPECT_EQ(r.refused.size(), c.refused) << c.text;
  }
  EXPECT_EQ(initial_list_text(R"({"server_list":{"97":"{\"id\":1}"}})", 'a'), "{\"id\":1}");
  EXPECT_EQ(initial_list_text(R"({"server_list":{"98":"{\"id\":1}"}})", 'a'), "");
  EXPECT_EQ(initial_list_text("", 'a'), "");
}

TEST(IotManager, IdsAreCheckedAndRegionsMadeOnlyWhenNeeded) {
  io_service service;
  ASSERT_TRUE(service.start());
  auto m = std::make_shared<client_manager_iot>(service);
  std::atomic<uint32_t> calls{0};
  auto on_loop = [&](std::function<int()> f) {
    return sync_call(service, std::make_shared<int>(0), calls, "test", __LINE__, std::move(f));
  };
  auto s = std::make_shared<recording_session>();
  // Not started: accepted, nothing made.
  EXPECT_EQ(m->get_id_online(s, "kq1abc", 1000), 0);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->regions()); }), 0);
  m->start();
  for (const char* bad : {"", "kq", "kq-1", "kq\xC3\xA9", "kq "}) {
    EXPECT_EQ(m->get_id_online(s, bad, 1000), jt_p2p_id_err) << bad;
    EXPECT_EQ(m->get_turn_server_addr(std::make_shared<recording_turn>(1), bad), jt_p2p_id_err) << bad;
    EXPECT_EQ(m->get_stun_server_addr(std::make_shared<recording_stun>(1), bad, 5000), jt_p2p_id_err) << bad;
  }
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->regions()); }), 0);
  // From the I/O thread the request has run when the call returns.
  EXPECT_EQ(on_loop([&] {
              (void)m->get_id_online(s, "kq1abc", 1000);
              return static_cast<int>(m->regions());
            }),
            1);
  EXPECT_EQ(m->get_id_online(s, "kq1xyz", 1000), 0);  // same region object
  EXPECT_EQ(m->get_id_online(s, "kq2abc", 1000), 0);  // another one
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->regions()); }), 2);
  // A report for a region that never had a request is dropped; the relay wait is the default.
  m->report_stun_log(iot_punch::PunchState{}, "kqz0");
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->turn_after_punch_timer("kqz0")); }), 2000);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->turn_after_punch_timer("k")); }), 2000);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->regions()); }), 2);
  m->stop(CALL_BY_STUN);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(m->regions()); }), 0);
  service.stop();
}

class IotExchange : public IotBed {};

TEST_F(IotExchange, OnlineAnswersGoToTheirSessionsAndUpdateTheGenerationMaps) {
  p2psim::IotV0Options o;
  o.online = {{"kqa00001", true}, {"kqa00002", false}};
  start_sims(o, {route(9)});
  start_manager();
  auto& config = wz_p2p_v1::global_config::instance();
  config.set_alternation_version("kqa00002", 1);
  auto on = std::make_shared<recording_session>();
  auto off = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(on, "kqa00001", 5000), 0);
  ASSERT_EQ(manager_->get_id_online(off, "kqa00002", 5000), 0);
  ASSERT_TRUE(eventually([&] { return on->seen().size() == 1 && off->seen().size() == 1; }));
  EXPECT_EQ(on->seen()[0], std::make_pair(0, static_cast<unsigned>(CALL_BY_IOT)));
  EXPECT_EQ(off->seen()[0], std::make_pair(static_cast<int>(jt_p2p_id_offline), static_cast<unsigned>(CALL_BY_IOT)));
  EXPECT_EQ(config.learned_version("kqa00001"), 0);
  // The Hello carried the list id the server was chosen under.
  auto hellos = frames_of("iot", client_iot::HELLO);
  ASSERT_EQ(hellos.size(), 1u);
  client_iot::Client2Iot::Hello h;
  ASSERT_TRUE(h.ParseFromString(hellos[0].body));
  EXPECT_EQ(h.sid(), 9u);
  // Each question went out once, with the asker's index and a change subscription.
  auto asks = frames_of("iot", client_iot::DEV_ONLINE_LIST);
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_TRUE(asks[0].has_index);
  client_iot::Client2Iot::DevOnlineList ask;
  ASSERT_TRUE(ask.ParseFromString(asks[0].body));
  EXPECT_EQ(ask.iotid_size(), 1);
  EXPECT_EQ(ask.notify_iotid_size(), 1);

  // A known id is answered without a frame to the server.
  auto again = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(again, "kqa00001", 5000), 0);
  ASSERT_TRUE(eventually([&] { return again->seen().size() == 1; }));
  EXPECT_EQ(again->seen()[0].first, 0);
  EXPECT_EQ(frames_of("iot", client_iot::DEV_ONLINE_LIST).size(), 2u);

  // A pushed change: the id goes offline, its learned generation moves to the alternation table,
  // and the next question is answered offline from the pushed state.
  iot_->set_online("kqa00001", false);
  ASSERT_TRUE(eventually([&] { return config.learned_version("kqa00001") == wz_p2p_v1::global_config::kVersionUnknown; }));
  EXPECT_EQ(config.alternation_version("kqa00001"), 0);
  auto later = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(later, "kqa00001", 5000), 0);
  ASSERT_TRUE(eventually([&] { return later->seen().size() == 1; }));
  EXPECT_EQ(later->seen()[0].first, jt_p2p_id_offline);
  // The offline id had no learned entry: its alternation entry is untouched.
  EXPECT_EQ(config.alternation_version("kqa00002"), 1);
}

TEST_F(IotExchange, QueuedRequestsFlushInIndexOrderOnceTheServerIsReady) {
  p2psim::IotV0Options o;
  o.online = {{"kqa1", true}};
  o.turn_after_punch = 1500;
  start_sims(o, {route(3)});
  start_manager();
  std::vector<std::shared_ptr<recording_session>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(std::make_shared<recording_session>());
  auto turn = std::make_shared<recording_turn>(77);
  auto stun = std::make_shared<recording_stun>(78);
  // All filed in one go before any list is there: they queue; the stun and relay requests are
  // filed before the online ones and the online ones in falling index order.
  ASSERT_EQ(on_loop([&] {
              (void)manager_->get_stun_server_addr(stun, "kqa1", 40000);
              (void)manager_->get_turn_server_addr(turn, "kqa1");
              for (int i = 2; i >= 0; --i) (void)manager_->get_id_online(sessions[i], "kqa1", 5000);
              // A second request under a queued index is dropped.
              (void)manager_->get_id_online(sessions[0], "kqa1", 5000);
              return static_cast<int>(manager_->region('a')->queued());
            }),
            5);
  ASSERT_TRUE(eventually([&] { return stun->seen().size() >= 1 && turn->count() == 1; }));
  ASSERT_TRUE(eventually([&] {
    for (auto& s : sessions)
      if (s->seen().size() != 1) return false;
    return true;
  }));
  std::vector<std::pair<std::string, uint32_t>> order;
  for (auto& f : iot_->frames())
    if (f.has_index) order.emplace_back(f.to, f.index);
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"iot", sessions[0]->seq_}, {"iot", sessions[1]->seq_}, {"iot", sessions[2]->seq_}, {"turn", 77}, {"punch", 78}};
  EXPECT_EQ(order, want);
  // The relay wait is the server's once it is ready.
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->turn_after_punch_timer("kqa1")); }), 1500);
}

TEST_F(IotExchange, RelayAndPunchAnswersReachTheirManagersAndReportsReachTheServer) {
  p2psim::IotV0Options o;
  o.turn.add_server_list()->set_ip("10.1.2.3");
  o.turn.mutable_server_list(0)->set_port(3480);
  o.turn.set_report_log(true);
  auto* host = o.punch.mutable_stun()->add_host();
  host->set_ip("10.1.2.4");
  host->set_port(3478);
  o.cands.resize(2);
  o.cands[0].mutable_cand()->add_endpoint()->set_ip("10.9.9.1");
  o.cands[1].mutable_cand()->add_endpoint()->set_ip("10.9.9.2");
  start_sims(o, {route(1)});
  start_manager();
  auto turn = std::make_shared<recording_turn>(500);
  auto stun = std::make_shared<recording_stun>(501);
  auto other = std::make_shared<recording_stun>(502);
  ASSERT_EQ(manager_->get_turn_server_addr(turn, "kqb7"), 0);
  ASSERT_EQ(manager_->get_stun_server_addr(stun, "kqb7", 40001), 0);
  ASSERT_TRUE(eventually([&] { return turn->count() == 1 && stun->seen().size() == 3; }));
  EXPECT_EQ(stun->seen(), (std::vector<std::string>{"rep", "cand", "cand"}));
  EXPECT_EQ(turn->infos[0].server_list(0).port(), 3480u);
  EXPECT_EQ(stun->reps[0].stun().host(0).ip(), "10.1.2.4");
  EXPECT_EQ(stun->cands[1].cand().endpoint(0).ip(), "10.9.9.2");
  EXPECT_EQ(other->seen().size(), 0u);
  // The punch request named the local address of the IoT connection, the punch port and the
  // process's client id.
  auto reqs = frames_of("punch", iot_punch::Client2Iot::PUNCH_REQ);
  ASSERT_EQ(reqs.size(), 1u);
  iot_punch::Client2Iot::PunchReq req;
  ASSERT_TRUE(req.ParseFromString(reqs[0].body));
  EXPECT_EQ(req.iotid(), "kqb7");
  ASSERT_EQ(req.cand().endpoint_size(), 1);
  EXPECT_EQ(req.cand().endpoint(0).ip(), "127.0.0.1");
  EXPECT_EQ(req.cand().endpoint(0).port(), 40001u);
  EXPECT_EQ(req.client_id(), net_log::instance().process_id());
  EXPECT_EQ(req.client_id().size(), 64u);

  iot_punch::PunchState state;
  state.set_uuid(stun->reps[0].uuid());
  state.set_success(true);
  state.set_iotid("kqb7");
  manager_->report_stun_log(std::move(state), "kqb7");
  iot_turn::ReportLog log;
  log.set_uuid(turn->infos[0].uuid());
  log.set_iotid("kqb7");
  manager_->report_turn_log(std::move(log), "kqb7");
  ASSERT_TRUE(eventually([&] { return iot_->punch_states().size() == 1 && iot_->turn_logs().size() == 1; }));
  EXPECT_EQ(iot_->punch_states()[0].uuid(), stun->reps[0].uuid());
  EXPECT_TRUE(iot_->punch_states()[0].success());
  EXPECT_EQ(iot_->turn_logs()[0].uuid(), turn->infos[0].uuid());

  // A withdrawn punch request gets no more answers; a second relay request under the same index
  // is answered once more (a new request), not twice.
  manager_->remove_session_stun(501, "kqb7");
  ASSERT_EQ(manager_->get_stun_server_addr(other, "kqb7", 40002), 0);
  ASSERT_TRUE(eventually([&] { return other->seen().size() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stun->seen().size(), 3u);
}

TEST_F(IotExchange, ListIdMismatchReturnsMinus32AndFetchesTheNewerList) {
  p2psim::IotV0Options o;
  o.expect_sid = 7;
  o.online = {{"kqc1", true}};
  // The first fetch serves list 5, every later one list 7.
  start_sims(o, {route(5), route(7)});
  start_manager();
  auto s = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(s, "kqc1", 5000), 0);
  ASSERT_TRUE(eventually([&] { return s->seen().size() == 1; }));
  EXPECT_EQ(s->seen()[0].first, 0);
  auto hellos = frames_of("iot", client_iot::HELLO);
  ASSERT_EQ(hellos.size(), 2u);
  client_iot::Client2Iot::Hello first, second;
  ASSERT_TRUE(first.ParseFromString(hellos[0].body));
  ASSERT_TRUE(second.ParseFromString(hellos[1].body));
  EXPECT_EQ(first.sid(), 5u);
  EXPECT_EQ(second.sid(), 7u);
  EXPECT_GE(route_->route_requests(), 2);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('c')->current_sid()); }), 7);
}

TEST_F(IotExchange, RegionAnswersMinus32AndRefetchesOnlyForANewerListId) {
  start_sims({}, {route(5)});
  auto region = std::make_shared<session_iot_region>(service_, 'd', iot_config{"localhost", route_->port(), iot_->port(), kTick});
  // Installed from an initial text, without a fetch.
  region->set_init_server_list(R"({"server_list":{"100":"{\"id\":5,\"kq\":\"localhost\"}"}})");
  EXPECT_EQ(region->current_sid(), 5u);
  EXPECT_EQ(region->server_list().size(), 1u);
  EXPECT_EQ(wz_p2p_info::instance().server_lists().at('d'), "{\"id\":5,\"kq\":\"localhost\"}");
  // Not newer: -32, the list stays, no fetch.
  EXPECT_EQ(on_loop([&] { return region->connect_notify(5, false, nullptr); }), jt_p2p_sid_error);
  EXPECT_EQ(on_loop([&] { return region->connect_notify(4, false, nullptr); }), jt_p2p_sid_error);
  EXPECT_EQ(region->server_list().size(), 1u);
  EXPECT_EQ(region->fetches_started(), 0u);
  // Newer: -32, the list goes, a fetch starts at once.
  EXPECT_EQ(on_loop([&] { return region->connect_notify(6, false, nullptr); }), jt_p2p_sid_error);
  EXPECT_EQ(region->server_list().size(), 0u);
  EXPECT_EQ(region->current_sid(), 6u);
  EXPECT_EQ(region->fetches_started(), 1u);
  // The served list (id 5) is older than the one asked for: refused.
  ASSERT_TRUE(eventually([&] { return route_->route_requests() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(region->server_list().size()); }), 0);
  on_loop([&] {
    region->stop(CALL_BY_STOP);
    return 0;
  });
}

// A server whose Hello asks for a list id that is not newer refuses the session without a refetch;
// its prefix must not stay bound to that stopped session, or every later request for it would
// wait in the queue for a session that never becomes ready.
TEST_F(IotExchange, AServerAskingForAnOlderListIdIsForgottenAndLaterRequestsAreServed) {
  p2psim::IotV0Options o;
  o.expect_sid = 3;
  o.online = {{"kqe1", true}, {"kqe2", true}};
  start_sims(o, {route(5)});
  start_manager();
  auto first = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(first, "kqe1", 5000), 0);
  ASSERT_TRUE(eventually([&] { return frames_of("iot", client_iot::HELLO).size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return on_loop([&] {
             auto r = manager_->region('e');
             return r && r->current_sid() == 5 && r->server_list().empty() ? 1 : 0;
           }) == 1;
  }));
  // The server now takes list 5: a new request finds no stale entry, fetches and is answered.
  iot_->set_expect_sid(0);
  auto second = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(second, "kqe2", 5000), 0);
  ASSERT_TRUE(eventually([&] { return second->seen().size() == 1; }));
  EXPECT_EQ(second->seen()[0].first, 0);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('e')->current_sid()); }), 5);
}

TEST_F(IotExchange, AServerFailingTheHostCheckIsForgottenAndNotAsked) {
  p2psim::IotV0Options o;
  o.online = {{"kqe1", true}};
  start_sims(o, {route(2)}, /*wrong_name=*/true);
  start_manager();
  auto s = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(s, "kqe1", 5000), 0);
  // The TLS handshake fails: the entry is erased, nothing is asked, the request stays queued.
  ASSERT_TRUE(eventually([&] {
    return on_loop([&] {
             auto r = manager_->region('e');
             return r && r->current_sid() == 2 && r->server_list().empty() ? 1 : 0;
           }) == 1;
  }));
  EXPECT_EQ(iot_->hellos(), 0);
  EXPECT_TRUE(s->seen().empty());
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('e')->queued()); }), 1);
}

TEST_F(IotExchange, FramesSplitOrJoinedAreReadWholeAndAnswersFindTheirRequesterOnce) {
  start_sims({}, {route(1)});
  start_manager();
  auto turn = std::make_shared<recording_turn>(610);
  auto stun = std::make_shared<recording_stun>(611);
  ASSERT_EQ(manager_->get_turn_server_addr(turn, "kqj1"), 0);
  ASSERT_EQ(manager_->get_stun_server_addr(stun, "kqj1", 40003), 0);
  // The sim's own answers first (TurnInfo, PunchRep).
  ASSERT_TRUE(eventually([&] { return turn->count() == 1 && stun->seen().size() == 1; }));

  // A TurnInfo for the same index, one byte per write: read whole, but its requester was
  // answered already and is no longer filed.
  iot_turn::TurnInfo info;
  info.add_server_list()->set_ip("10.0.0.9");
  iot_->inject(p2psim::iot_v0_frame("turn", iot_turn::Iot2Client::TURN_INFO, info.SerializeAsString(), 610), 1);
  // Two CandReps and a PunchRep in one write, then a CandRep split across writes: all in order.
  iot_punch::CandRep cand;
  cand.mutable_cand()->add_endpoint()->set_ip("10.0.0.8");
  iot_punch::PunchRep rep;
  rep.set_uuid("second");
  const std::string joined = p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), 611) +
                             p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::PUNCH_REP, rep.SerializeAsString(), 611) +
                             p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), 611);
  iot_->inject(joined, joined.size());
  iot_->inject(p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), 611), 5);
  ASSERT_TRUE(eventually([&] { return stun->seen().size() == 5; }));
  EXPECT_EQ(stun->seen(), (std::vector<std::string>{"rep", "cand", "rep", "cand", "cand"}));
  EXPECT_EQ(stun->reps[1].uuid(), "second");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(turn->count(), 1u);
  // An unknown module and type are skipped; the connection stays.
  iot_->inject(p2psim::iot_v0_frame("nothing", 9, "xyz", 611), 64);
  iot_->inject(p2psim::iot_v0_frame("punch", 9, {}, 611), 64);
  iot_->inject(p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), 611), 64);
  ASSERT_TRUE(eventually([&] { return stun->seen().size() == 6; }));
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('j')->server_list().size()); }), 1);
}

TEST_F(IotExchange, MalformedFramesEndTheConnectionAndTheServerIsForgotten) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  iot::header big;
  big.set_to("punch");
  big.set_type(1);
  big.set_body_length(0x1000000);
  const std::string big_head = big.SerializeAsString();
  const std::vector<Case> cases = {
      {"empty header", bytes({0x01, 0x00, 0x00})},
      {"header not parsing", bytes({0x01, 0x02, 0x00, 0xFF, 0xFF})},
      {"body over 16 MiB", std::string("\x01", 1) + static_cast<char>(big_head.size()) + std::string(1, '\0') + big_head},
      {"body not parsing", p2psim::iot_v0_frame("iot", client_iot::CONFIG, "\xFF\xFF")},
  };
  start_sims({}, {route(1)});
  start_manager();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = std::string("kqk") + std::to_string(i);
    auto stun = std::make_shared<recording_stun>(700 + static_cast<uint32_t>(i));
    ASSERT_EQ(manager_->get_stun_server_addr(stun, id, 40004), 0);
    ASSERT_TRUE(eventually([&] { return stun->seen().size() == 1; }));
    ASSERT_EQ(on_loop([&] { return static_cast<int>(manager_->region('k')->server_list().size()); }), 1);
    iot_->inject(cases[i].bytes, 1024);
    // The session ends and its entry goes; the next request fetches the list again.
    ASSERT_TRUE(eventually([&] {
      return on_loop([&] { return static_cast<int>(manager_->region('k')->server_list().size()); }) == 0;
    }));
    std::this_thread::sleep_for(20ms * 12);  // past the 11-tick minimum between fetches
  }
}

TEST_F(IotExchange, HeartBeatsKeepTheConnectionAndAreTheMarkedFrames) {
  p2psim::IotV0Options o;
  o.turn_after_punch = 900;
  start_sims(o, {route(1)});
  start_manager();
  auto s = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(s, "kqm1", 5000), 0);
  ASSERT_TRUE(eventually([&] { return s->seen().size() == 1; }));
  // 60 ticks: well past the 15-tick receive limit, kept alive by heart beats every 11 ticks.
  std::this_thread::sleep_for(kTick * 60);
  const auto beats = frames_of("iot", client_iot::HEARTBEAT);
  EXPECT_GE(beats.size(), 3u);
  for (const auto& b : beats) EXPECT_EQ(b.raw, bytes({0x01, 0x05, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74}));
  EXPECT_EQ(iot_->connections(), 1);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->turn_after_punch_timer("kqm1")); }), 900);
  // protoc reads a captured request as the schema has it.
  const auto asks = frames_of("iot", client_iot::DEV_ONLINE_LIST);
  ASSERT_EQ(asks.size(), 1u);
  bool ok = false;
  const std::string decoded = p2ptest::protoc_decode_raw(asks[0].body, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(decoded.find("1: \"kqm1\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("2: \"kqm1\""), std::string::npos) << decoded;
}

TEST_F(IotExchange, NothingAfterARefusingHelloIsHandled) {
  start_sims({}, {route(1)});
  start_manager();
  auto stun = std::make_shared<recording_stun>(800);
  ASSERT_EQ(manager_->get_stun_server_addr(stun, "kqn1", 40005), 0);
  ASSERT_TRUE(eventually([&] { return stun->seen().size() == 1; }));
  client_iot::Iot2Client::Hello want;
  want.set_sid(2);
  iot_punch::CandRep cand;
  const std::string joined =
      p2psim::iot_v0_frame("iot", client_iot::HELLO, want.SerializeAsString()) +
      p2psim::iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), 800);
  iot_->inject(joined, joined.size());
  // The list goes (the server asked for a newer one) and the CandRep behind the Hello is dropped.
  ASSERT_TRUE(eventually([&] {
    return on_loop([&] {
             auto r = manager_->region('n');
             return r->server_list().empty() && r->current_sid() == 2 ? 1 : 0;
           }) == 1;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stun->seen().size(), 1u);
}

TEST(IotInfo, ObserverGetsEveryRegionsListInRegionOrder) {
  static std::string seen;
  auto& info = wz_p2p_info::instance();
  info.set_callback([](const char* json, int length, void*) { seen.assign(json, static_cast<size_t>(length)); }, nullptr);
  info.set_server_list('~', "{\"id\":3}");
  info.set_server_list('0', "{\"id\":4}");
  info.set_callback(nullptr, nullptr);
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  ASSERT_TRUE(r->parse(seen.data(), seen.data() + seen.size(), &root, &errs)) << seen;
  const Json::Value& lists = root["server_list"];
  ASSERT_TRUE(lists.isArray());
  ASSERT_GE(lists.size(), 2u);
  int last = -1;
  for (const auto& one : lists) {
    ASSERT_EQ(one.size(), 1u);
    const int code = std::stoi(one.getMemberNames()[0]);
    EXPECT_GT(code, last);
    last = code;
  }
  EXPECT_EQ(lists[lists.size() - 1]["126"].asString(), "{\"id\":3}");
  EXPECT_EQ(lists[0]["48"].asString(), "{\"id\":4}");
}

TEST_F(IotExchange, AFetchThatNeverCompletesIsAbandonedAndRetriedTwentyTicksLater) {
  start_sims({}, {route(1)});
  // A route server that takes the connection and never answers.
  boost::asio::ip::tcp::acceptor silent(sim_io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  constexpr std::chrono::milliseconds tick{100};
  auto region = std::make_shared<session_iot_region>(service_, 'w',
                                                     iot_config{"localhost", silent.local_endpoint().port(), 1, tick});
  const auto begun = std::chrono::steady_clock::now();
  on_loop([&] {
    region->start();
    return 0;
  });
  auto fetches = [&] { return on_loop([&] { return static_cast<int>(region->fetches_started()); }); };
  // The counts are watched as they change, so the count is seen passing through 2. The watchdog
  // drops the fetch at tick 10; a new start then waits for 11 ticks' time since the first one. With
  // ticks that keep time that is tick 20; when ten late ticks (a loaded machine re-arms each one
  // late) have taken that long already, tick 10. Never before the 11 ticks' time.
  int seen = 0;
  const auto deadline = begun + tick * 300;
  while ((seen = fetches()) < 2 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(seen, 1);
    std::this_thread::sleep_for(tick / 10);
  }
  const auto second_at = std::chrono::steady_clock::now();
  EXPECT_EQ(seen, 2);
  EXPECT_GE(second_at - begun, tick * 11);
  on_loop([&] {
    region->stop(CALL_BY_STOP);
    return 0;
  });
}

TEST_F(IotExchange, ARouteServerFailingTheHostCheckGivesNoList) {
  p2psim::IotV0Options o;
  o.online = {{"kqp1", true}};
  start_sims(o, {route(1)}, false, /*route_wrong_name=*/true);
  start_manager();
  auto s = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(s, "kqp1", 5000), 0);
  // The handshake is refused before any request: nothing served, nothing installed.
  std::this_thread::sleep_for(kTick * 8);
  EXPECT_EQ(route_->route_requests(), 0);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('p')->server_list().size()); }), 0);
  EXPECT_EQ(on_loop([&] { return static_cast<int>(manager_->region('p')->queued()); }), 1);
  EXPECT_EQ(iot_->connections(), 0);
  EXPECT_TRUE(s->seen().empty());
}

// The server's online lists fill no table without bound: past the cap the states learnt first are
// forgotten (a later question about such an id goes to the server again); recent ones answer
// without a frame.
TEST_F(IotExchange, OnlineListsBeyondTheCapForgetTheOldestStates) {
  p2psim::IotV0Options o;
  o.online = {{"kqa00001", true}};
  start_sims(o, {route(9)});
  start_manager();
  auto first = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(first, "kqa00001", 5000), 0);
  ASSERT_TRUE(eventually([&] { return first->seen().size() == 1; }));

  const size_t n = wz_p2p_v1::kDeviceIdTableCap + 100;
  auto id = [](size_t i) {
    std::string s = std::to_string(i);
    return "kqa" + std::string(6 - s.size(), '0') + s;  // the region of kqa00001
  };
  client_iot::Iot2Client::DevOnlineList list;
  for (size_t i = 0; i < n; ++i) list.add_online(id(i));
  iot_->inject(p2psim::iot_v0_frame("iot", client_iot::DEV_ONLINE_LIST, list.SerializeAsString()), 65536);
  auto& config = wz_p2p_v1::global_config::instance();
  ASSERT_TRUE(eventually([&] { return config.learned_version(id(n - 1)) == 0; }));

  struct Case {
    std::string id;
    bool asks_server;
  };
  for (const Case& c : {Case{id(n - 1), false}, Case{id(0), true}}) {
    const size_t before = frames_of("iot", client_iot::DEV_ONLINE_LIST).size();
    auto s = std::make_shared<recording_session>();
    ASSERT_EQ(manager_->get_id_online(s, c.id, 5000), 0);
    if (c.asks_server)
      EXPECT_TRUE(eventually([&] { return frames_of("iot", client_iot::DEV_ONLINE_LIST).size() == before + 1; }))
          << c.id << " was still known";
    else
      EXPECT_TRUE(eventually([&] { return s->seen().size() == 1; })) << c.id;
    EXPECT_EQ(frames_of("iot", client_iot::DEV_ONLINE_LIST).size(), before + (c.asks_server ? 1u : 0u)) << c.id;
  }
  EXPECT_EQ(config.learned_version(id(0)), wz_p2p_v1::global_config::kVersionUnknown);
}
