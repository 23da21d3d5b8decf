// The v1 session over scripted paths, a scripted router link and scripted connections: connect,
// port mapping outcomes, the path lists and timer, application connections and path reports.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <functional>
#include <future>

#include "../v0/concurrent_stops.h"
#include "session_fakes.h"

using namespace p2p_test;
using namespace std::chrono_literals;

namespace session_test {

namespace {

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

using v0test::bounded_call;

// Handed back in place of a missing answer, so the caller's comparison has a value to work with
// after the failure is recorded.
constexpr int kNoAnswer = -1000;

// True says only that no answer came within d. Tests use it to show that a call is still waiting,
// and pass 50ms where several such waits add up.
bool pending(bounded_call &c, std::chrono::milliseconds d = 150ms) { return c.pending(d); }

// The call's answer within limit; kNoAnswer, and a failure, when it still waits.
int answer(bounded_call &c, std::chrono::milliseconds limit = 10s) {
  const auto r = c.result(limit);
  // ADD_FAILURE records the failure and goes on. A fatal ASSERT_ macro would not compile here,
  // because it returns without a value and this function returns int.
  if (!r)
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
  return r.value_or(kNoAnswer);
}

// A connect on a thread of its own, once the session has asked the router for the device: an
// answer given from then on reaches it.
std::unique_ptr<bounded_call> subscribed_connect(session_bed &bed, const std::shared_ptr<session_p2p> &s) {
  // Counts the subscribe entries instead of looking for one, because a second connect on the same
  // session finds the entry of the first. With one entry already logged, the wait below ends at
  // two. The id is taken from bed.session, so s has to be the session the bed currently holds.
  const auto asked = [&bed] {
    const auto calls = bed.link->calls();
    return std::count(calls.begin(), calls.end(), "subscribe " + bed.session->did());
  };
  // Has to be read before the thread starts. Read later, it could already include the new
  // subscribe, and the wait for a higher count would run out.
  const auto before = asked();
  // The lambda holds its own shared_ptr, so the session outlives the call even if the test lets go
  // of it first.
  auto c = std::make_unique<bounded_call>([s] { return s->start_connect(nullptr); });
  EXPECT_TRUE(v0test::holds_within([&] { return asked() > before; })) << "the connect never subscribed";
  return c;
}

// A session that maps port 0 (the kernel's choice), with its managers made.
struct mapped {
  // Members are destroyed in reverse order: the call first, then the session, then the bed. The
  // destructor body runs before all of them and stops the session, so a mapping that still waits
  // gets its answer before its bounded_call goes away.
  session_bed bed;
  std::shared_ptr<session_p2p> s;
  std::optional<bounded_call> map;
  explicit mapped(const char *did = "AB1234567") {
    s = bed.make(did);
    // EXPECT and not ASSERT, since a constructor cannot use the fatal macros. A failed start is
    // recorded and the test continues.
    EXPECT_EQ(s->start_outside(), 0);
  }
  ~mapped() {
    if (s)
      (void)s->stop_outside();  // answers a mapping still waiting
  }
  void start(const char *json = R"({"protocol":"http","local_port":0})") {
    // json is captured as a bare pointer and read on another thread, so the text must outlive the
    // call. String literals do; a text built at run time needs a copy in the lambda.
    map.emplace([s = s, json] { return s->start_port_mapping(json); });
    // Returns once the listener's outcome is known or the call has already answered, which covers
    // a mapping that ends before a listener outcome is set. local_ret is read on the loop, where
    // the session's handlers run.
    EXPECT_TRUE(v0test::holds_within(
        [this] { return bed.on_loop([this] { return s->local_ret(); }) != jt_p2p_uninitialized || !map->pending(0ms); }));
  }
  // Managers are indexed in the order they were made, so 0 is the first mapping's first relay.
  // at() throws on a missing one instead of reading past the end.
  scripted_turn &turn(size_t i = 0) { return *bed.turns.at(i); }
  scripted_stun &stun(size_t i = 0) { return *bed.stuns.at(i); }
  // A connection reported by its local client.
  std::shared_ptr<scripted_conn> connect(uint32_t id, bool is_conn, bool is_stream) {
    // The report is delivered on the loop and drained before returning, so a test can look at the
    // connection's calls straight away. The fourth argument differs for each id: connection 7
    // passes 0x1007.
    auto c = std::make_shared<scripted_conn>();
    bed.on_loop([&] {
      return s->handle_local_tcp_client_net_status(id, send_ready, c, 0x1000 + id, is_conn, is_stream, "");
    });
    bed.drain();
    return c;
  }
  // The pointer to member picks the list (punching, black, successed) and turn_kind picks the
  // relay or the punch set. The size is read on the loop so that it cannot race with handlers
  // changing the list there.
  size_t size(punch_list *session_p2p::lists::*which, bool turn_kind) {
    return bed.on_loop([&] { return ((turn_kind ? s->turn_lists() : s->stun_lists()).*which)->size(); });
  }
};

}  // namespace

TEST(SessionLife, ShortIdRefusedAndStartTwiceAndAfterStop) {
  session_bed bed;
  // Three characters are refused and the four of the next id are accepted, which pins the shortest
  // id. Starting a running session again answers 0, while a start after the stop is refused.
  EXPECT_EQ(bed.make("AB1")->start_outside(), jt_p2p_wrong_id);
  auto s = bed.make("AB12");
  EXPECT_EQ(s->start_outside(), 0);
  EXPECT_EQ(s->start_outside(), 0);
  EXPECT_EQ(s->stop_outside(), 0);
  EXPECT_EQ(s->start_outside(), jt_p2p_app_stopped);
}

TEST(SessionConnect, WaitsForOnlineAnswerAndStopAnswers) {
  session_bed bed;
  auto s = bed.make("AB1234567");
  ASSERT_EQ(s->start_outside(), 0);
  auto f = subscribed_connect(bed, s);
  EXPECT_TRUE(pending(*f));
  EXPECT_EQ(s->stop_connect(nullptr), 0);
  EXPECT_EQ(answer(*f), jt_p2p_app_stopped);
  // The connect's answer does not show that the unsubscribe has been logged yet, so the loop is
  // drained before the log is read.
  bed.drain();
  EXPECT_TRUE(has(bed.link->calls(), "unsubscribe AB1234567"));
}

// Two or eight threads on one session at once: every one returns. Each start_connect answers the
// one it replaces with -23 and the router's answer reaches the last; one mapping runs, the others
// are refused with -17, and the stop ends the one that runs.
TEST(SessionConcurrency, EveryCallerReturns) {
  for (const int callers : {2, 8}) {
    session_bed bed;
    auto s = bed.make("AB1234567");
    ASSERT_EQ(s->start_outside(), 0);
    v0test::concurrent_calls connects(callers, [s](int) { return s->start_connect(nullptr); });
    // The online answer may be given only when every connect has subscribed. Given sooner, a
    // connect arriving after it would have no answer to receive. For eight callers this waits for
    // eight entries.
    ASSERT_TRUE(v0test::holds_within([&] {
      const auto calls = bed.link->calls();
      return std::count(calls.begin(), calls.end(), "subscribe AB1234567") == callers;
    })) << callers << " callers";
    s->handle_id_online_status(0);
    // The expected results are listed in ascending order, whichever thread got which. For two
    // callers that is -23, 0; for eight it is seven times -23 and then 0.
    std::vector<int> want(static_cast<size_t>(callers - 1), jt_p2p_app_stopped);
    want.push_back(0);
    EXPECT_EQ(connects.results(10s), want) << callers << " callers";

    v0test::concurrent_calls maps(
        callers, [s](int) { return s->start_port_mapping(R"({"protocol":"http","local_port":0})"); });
    // All refused callers must be back before the stop. A caller still on its way would find the
    // session free after the stop, start a mapping of its own and change the expected mix.
    ASSERT_TRUE(maps.returned(callers - 1, 10s)) << callers << " callers";
    EXPECT_EQ(s->stop_port_mapping(nullptr), 0);
    want.assign(static_cast<size_t>(callers - 1), jt_p2p_already_success);
    // The stopped mapping goes in front because -23 sorts before -17. Eight callers give one -23
    // followed by seven -17.
    want.insert(want.begin(), jt_p2p_app_stopped);
    EXPECT_EQ(maps.results(10s), want) << callers << " callers";
    EXPECT_EQ(s->stop_outside(), 0);
  }
}

TEST(SessionConnect, RefusedSubscriptionIsTheResult) {
  session_bed bed;
  bed.link->subscribe_result = jt_p2p_iot_router_empty;
  auto s = bed.make("AB1234567");
  ASSERT_EQ(s->start_outside(), 0);
  // Called directly on the test's thread: a refused subscription has to return without waiting for
  // an online answer, as none is given here.
  EXPECT_EQ(s->start_connect(nullptr), jt_p2p_iot_router_empty);
}

TEST(SessionConnect, ThreeRegionsAnswerOfflineOnlyWhenAllSaySo) {
  session_bed bed;
  auto s = bed.make("AB1234567");
  ASSERT_EQ(s->start_outside(), 0);
  // The answers are given once the connect has subscribed: earlier ones have no connect to answer.
  auto f = subscribed_connect(bed, s);
  s->handle_id_online_status(jt_p2p_id_offline, 3, 11);
  s->handle_id_online_status(jt_p2p_id_offline, 3, 11);  // the same region twice counts once
  s->handle_id_online_status(jt_p2p_id_offline, 3, 12);
  // Three reports have come in, but from two different regions, 11 and 12, out of the 3 announced
  // in the second argument. Offline is not decided until region 13 reports too.
  EXPECT_TRUE(pending(*f));
  s->handle_id_online_status(jt_p2p_id_offline, 3, 13);
  EXPECT_EQ(answer(*f), jt_p2p_id_offline);

  auto g = subscribed_connect(bed, s);
  // One region saying online is enough. The connect answers 0 although the other two of the three
  // have not reported.
  s->handle_id_online_status(0, 3, 14);
  EXPECT_EQ(answer(*g), 0);
}

// The orderings of listener and path reports and the mapping's answer.
struct map_case {
  const char *name;
  // An empty optional means that the path makes no report at the start. A value is handed to the
  // bed before the mapping begins.
  std::optional<int> turn_at_start, stun_at_start;  // reports before the listener is up
  std::vector<std::pair<bool, int>> later;          // (is_turn, status) after it; each may answer
  int wait_after;                                   // reports after which the answer must still wait
  int expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const map_case &c, std::ostream *os) { *os << c.name; }

class PortMapOrder : public ::testing::TestWithParam<map_case> {};

TEST_P(PortMapOrder, AnswersAsTheOutcomesDecide) {
  const auto &c = GetParam();
  mapped m;
  // Both must be set before start(), because these reports belong to the moment the paths are
  // started, ahead of the listener.
  m.bed.turn_report = c.turn_at_start;
  m.bed.stun_report = c.stun_at_start;
  m.start();
  int i = 0;
  for (auto [is_turn, status] : c.later) {
    // Checks the wait before each of the first wait_after reports. With a value of 2 the call must
    // be pending before reports 1 and 2, and may answer after the second. The increment makes i
    // the report's number, counted from 1, in the message.
    if (i++ < c.wait_after) {
      EXPECT_TRUE(pending(*m.map, 50ms)) << c.name << " answered before report " << i;
    }
    // The init captures make plain copies of is_turn and status, because C++17 does not let a
    // lambda capture structured bindings directly.
    m.bed.on_loop([&, is_turn = is_turn, status = status] {
      return is_turn ? m.turn().report(status) : m.stun().report(status);
    });
  }
  // A wait_after above the number of reports marks a row where the mapping must still wait at the
  // end; its expected value is not compared. The row with two relay reports uses 3: after the
  // relay's failure its later success does not count, and the punch has yet to report. The
  // destructor of mapped then ends the call.
  if (c.wait_after > static_cast<int>(c.later.size())) {
    EXPECT_TRUE(pending(*m.map)) << c.name;
    return;
  }
  EXPECT_EQ(answer(*m.map), c.expected) << c.name;
}

// One success from either path is enough for 0, while -1 needs both paths to have failed or ended.
// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PortMapOrder,
    ::testing::Values(
        map_case{"listener_first_then_relay_success", {}, {}, {{true, notify_success}}, 1, 0},
        map_case{"path_success_before_listener", notify_success, {}, {}, 0, 0},
        map_case{"relay_fails_punch_succeeds", {}, {}, {{true, notify_fail}, {false, notify_success}}, 2, 0},
        map_case{"relay_fails_punch_fails", {}, {}, {{true, notify_fail}, {false, notify_fail}}, 2, jt_p2p_fail},
        map_case{"both_fail_before_listener", notify_fail, notify_fail, {}, 0, jt_p2p_fail},
        map_case{"first_relay_report_counts", {}, {}, {{true, notify_fail}, {true, notify_success}}, 3, 0},
        map_case{"all_end_counts_as_failure", {}, {}, {{true, notify_all_end}, {false, notify_all_end}}, 2,
                 jt_p2p_fail}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SessionPortMap, ListenerThatCannotBindAnswersMinusOne) {
  boost::asio::io_context io;
  // Binds a free loopback port and keeps listening on it. The acceptor has to live until the
  // mapping has answered, or the port would be free again.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = busy.local_endpoint().port();
  mapped m;
  const std::string json = R"({"protocol":"http","local_port":)" + std::to_string(port) + "}";
  // Does not go through start(), which keeps only a pointer. This text is built at run time, so
  // the lambda owns a copy of the string.
  m.map.emplace([s = m.s, json] { return s->start_port_mapping(json.c_str()); });
  EXPECT_EQ(answer(*m.map), jt_p2p_fail);
}

TEST(SessionPortMap, NoPathEngineAnswersMinusOne) {
  mapped m;
  // Cleared after the bed is built and before the mapping starts, so the mapping finds no factory
  // for either path.
  path_factory::install(nullptr, nullptr);
  m.start();
  EXPECT_EQ(answer(*m.map), jt_p2p_fail);
}

TEST(SessionPortMap, SilentPathsTimeOut) {
  // The timeout is a static setting shared by all sessions, so it is put back to 60s at the end.
  // Otherwise later tests whose mappings wait would be cut off after 300ms.
  session_p2p::set_port_map_timeout(300ms);
  mapped m;
  m.start();
  EXPECT_EQ(answer(*m.map), jt_p2p_timeout);
  session_p2p::set_port_map_timeout(60s);
}

TEST(SessionPortMap, StopAnswersWaitingMappingAndBadTexts) {
  mapped m;
  // Both texts are refused on the calling thread. The start that follows gets its mapping, which
  // shows that a refused text does not leave one running.
  EXPECT_EQ(m.s->start_port_mapping(nullptr), jt_p2p_param_err);
  EXPECT_EQ(m.s->start_port_mapping("{not json"), jt_p2p_parse_json_err);
  m.start();
  EXPECT_TRUE(pending(*m.map, 50ms));
  EXPECT_EQ(m.s->stop_port_mapping(nullptr), 0);
  EXPECT_EQ(answer(*m.map), jt_p2p_app_stopped);
  m.bed.drain();
  EXPECT_TRUE(has(m.turn().calls, "stop"));
  EXPECT_TRUE(has(m.stun().calls, "stop"));
}

TEST(SessionStatus, RecordBeforeAndAfterRelaySuccess) {
  // The third character of this id is '9', and the regions set on the link are expected in the
  // record. The path mode test uses an id without it and gets a null region list.
  mapped m("AB9234567");
  m.bed.link->list = "us,eu";
  m.bed.link->current = "eu";
  m.start(R"({"protocol":"http","local_port":0})");
  JT_P2P_STATUS st{};
  // The caller states how much room it has before the call. The record may be filled only up to
  // that size.
  st.size = sizeof st;
  ASSERT_EQ(m.s->agent_status(&st), 0);
  EXPECT_EQ(st.proxy, 255);
  EXPECT_EQ(st.app, 0u);
  JT_P2P_STATUS small{};
  // The pattern makes untouched bytes visible. Size 8 takes in the size and proxy fields but not
  // support, which must still read 0x5A5A5A5A afterwards.
  std::memset(&small, 0x5A, sizeof small);
  small.size = 8;
  ASSERT_EQ(m.s->agent_status(&small), 0);
  EXPECT_EQ(small.size, 8);
  EXPECT_EQ(small.proxy, 255);
  EXPECT_EQ(small.support, 0x5A5A5A5Au);  // beyond the caller's size nothing is written

  m.bed.on_loop([&] { return m.turn().report(notify_success); });
  ASSERT_EQ(answer(*m.map), 0);
  ASSERT_EQ(m.s->agent_status(&st), 0);
  EXPECT_EQ(st.proxy, 1);
  EXPECT_EQ(st.app, 2u);              // "http"
  EXPECT_EQ(st.support, 2u | 64u);    // device http|media
  EXPECT_STREQ(st.regions_list, "us,eu");
  EXPECT_STREQ(st.current_region, "eu");
  EXPECT_EQ(st.size, 564);
}

TEST(SessionLists, OnePunchAtATimeAndStringOfEmptyList) {
  EXPECT_EQ(session_p2p::string_task_list({}), "empty");
  task_info t;
  t.did = "AB12";
  // Entries are printed in order with nothing between them, and equal ones are not merged.
  EXPECT_EQ(session_p2p::string_task_list({t, t}), "[AB12 null 0][AB12 null 0]");
  mapped m;
  m.start();
  EXPECT_EQ(m.size(&session_p2p::lists::punching, false), 1u);
  // A marked connection cannot add a second punching attempt while one runs.
  m.connect(7, true, false);
  EXPECT_EQ(m.bed.on_loop([&] { return m.bed.stuns.size(); }), 1u);
  EXPECT_EQ(m.size(&session_p2p::lists::punching, false), 1u);
}

TEST(SessionLists, TurnBlackEntryReleasedOnNextTick) {
  mapped m;
  m.start();
  // The relay fails with no other relay entry: held back one tick.
  m.bed.on_loop([&] { return m.turn().report(notify_fail); });
  EXPECT_EQ(m.size(&session_p2p::lists::black, true), 1u);
  m.bed.on_loop([&] {
    m.s->handle_timer_tick();
    return 0;
  });
  // The tick moves the entry from the black list back to punching and starts another attempt,
  // hence the second relay manager.
  EXPECT_EQ(m.size(&session_p2p::lists::black, true), 0u);
  EXPECT_EQ(m.size(&session_p2p::lists::punching, true), 1u);
  EXPECT_EQ(m.bed.on_loop([&] { return m.bed.turns.size(); }), 2u);
}

TEST(SessionReports, PunchFailureHoldsBackForBlackTime) {
  mapped m;
  m.start();
  m.bed.on_loop([&] {
    // Ten ticks pass first, so the hold is seen to count from the current tick and not from zero.
    // The failure carries 5000 ms, which is five ticks, so the entry is due at tick 10 + 5 = 15.
    for (int i = 0; i < 10; ++i) m.s->handle_timer_tick();
    return m.stun().report(notify_fail, 0, 0, 5000);
  });
  EXPECT_EQ(m.size(&session_p2p::lists::black, false), 1u);
  EXPECT_EQ(m.bed.on_loop([&] { return m.s->stun_lists().black->begin()->second.after_time; }), 15u);
  // Ticks 11 to 14 leave the entry in place and tick 15 releases it. The punch manager made for
  // the retry is the second one.
  for (int tick = 11; tick <= 15; ++tick) {
    m.bed.on_loop([&] {
      m.s->handle_timer_tick();
      return 0;
    });
    EXPECT_EQ(m.size(&session_p2p::lists::black, false), tick < 15 ? 1u : 0u) << tick;
  }
  EXPECT_EQ(m.bed.on_loop([&] { return m.bed.stuns.size(); }), 2u);
}

TEST(SessionReports, EasyPunchFailureWaitsForComplexNotice) {
  mapped m;
  m.start();
  // The last argument marks the failed attempt as an easy one. The session then leaves easy mode
  // and asks the link for the complex kind.
  m.bed.on_loop([&] { return m.stun().report(notify_fail, 0, 0, 0, true); });
  EXPECT_FALSE(m.bed.on_loop([&] { return m.s->is_easy_stun(); }));
  EXPECT_TRUE(has(m.bed.link->calls(), "add_complex_stun"));
  // A marker in place of a due tick: the entry waits for the notice, so the tick below must not
  // release it.
  EXPECT_EQ(m.bed.on_loop([&] { return m.s->stun_lists().black->begin()->second.after_time; }),
            punch_entry::kWaitComplex);
  m.bed.on_loop([&] {
    m.s->handle_timer_tick();
    return 0;
  });
  EXPECT_EQ(m.size(&session_p2p::lists::black, false), 1u);
  // The first notice finds the waiting entry and answers 0; the second finds none waiting and
  // answers -1. The notice only makes the entry due, and the next tick starts the new attempt.
  EXPECT_EQ(m.s->notify_complex_stun(), 0);
  EXPECT_EQ(m.s->notify_complex_stun(), -1);
  m.bed.on_loop([&] {
    m.s->handle_timer_tick();
    return 0;
  });
  EXPECT_EQ(m.size(&session_p2p::lists::black, false), 0u);
  EXPECT_EQ(m.bed.on_loop([&] { return m.bed.stuns.size(); }), 2u);
}

TEST(SessionReports, RelaySuccessServesLowestWaitingConnectionOnly) {
  mapped m;
  m.start();
  // Connection 9 arrives first, yet 4 gets the relay: the lowest id decides, not the order of
  // arrival. A relay serves a single connection, so 9 stays without any call.
  auto c9 = m.connect(9, false, false);
  auto c4 = m.connect(4, false, false);
  m.bed.on_loop([&] { return m.turn().report(notify_success); });
  m.bed.drain();
  EXPECT_TRUE(has(c4->calls, "bind turn by_wait_one_success"));
  EXPECT_TRUE(c9->calls.empty());
  EXPECT_TRUE(has(m.turn().calls, "business 4"));
}

TEST(SessionReports, ReadyRelayTakenAtOnceAndReplaced) {
  mapped m;
  m.start();
  m.bed.on_loop([&] { return m.turn().report(notify_success); });
  ASSERT_EQ(answer(*m.map), 0);
  // With no connection waiting, the finished relay is kept in the successed list. The next
  // connection takes it from there, which empties the list.
  EXPECT_EQ(m.size(&session_p2p::lists::successed, true), 1u);
  auto c = m.connect(5, false, false);
  EXPECT_TRUE(has(c->calls, "bind turn by_find_one_success"));
  EXPECT_EQ(m.size(&session_p2p::lists::successed, true), 0u);
  // Two relays were asked for: the one the connection caused and the spare.
  EXPECT_GE(m.bed.on_loop([&] { return m.bed.turns.size(); }), 2u);
}

TEST(SessionReports, PunchSuccessDirectAndSwitchThenChangeAndEndAck) {
  mapped m;
  m.start();
  m.bed.on_loop([&] { return m.turn().report(notify_success); });
  auto on_relay = m.connect(3, true, false);  // takes the ready relay
  ASSERT_TRUE(has(on_relay->calls, "bind turn by_find_one_success"));
  // The ready relay is already taken, so this connection is still waiting when the punch succeeds
  // and is bound to the punched path directly. Connection 3 has a relay and has to be switched
  // over instead.
  auto plain = m.connect(8, true, false);
  m.bed.on_loop([&] { return m.stun().report(notify_success); });
  m.bed.drain();
  EXPECT_TRUE(has(plain->calls, "bind stun by_wait_one_success")) << ::testing::PrintToString(plain->calls) << ::testing::PrintToString(on_relay->calls);
  EXPECT_TRUE(has(m.stun().calls, "business 3 relay-uuid"));  // the switch asks the device
  // change_ack: the relay is asked to end, the connection binds to the punched path.
  EXPECT_EQ(m.bed.on_loop([&] { return m.stun().report(notify_change_ack, 3, 77, 1000, false, "relay-uuid"); }), 0);
  EXPECT_TRUE(has(m.turn().calls, "send_end 77 relay-uuid"));
  EXPECT_TRUE(has(on_relay->calls, "bind stun turn_switch_to_stun"));
  // end_ack of the relay finishes the switch.
  EXPECT_EQ(m.bed.on_loop([&] {
    notify_status_info i;
    i.is_turn = true;
    i.status = notify_end_ack;
    i.conn_id = 3;
    return m.turn().notify_status(i);
  }),
            0);
  EXPECT_TRUE(has(on_relay->calls, "turn_switch_to_stun"));
  EXPECT_TRUE(has(m.stun().calls, "stop_cache 3"));
  // The connection must move from one path to the other without being dropped in between.
  EXPECT_FALSE(has(on_relay->calls, "unbind"));
}

TEST(SessionReports, UnknownReporterAndStreamWithoutRoom) {
  mapped m;
  m.start();
  // No connection 42 exists, so there is nothing to switch and the report is refused.
  EXPECT_EQ(m.bed.on_loop([&] { return m.stun().report(notify_change_ack, 42); }), -1);
  m.bed.on_loop([&] { return m.stun().report(notify_success); });
  // Set before the stream connects, since the room is asked for when a path is chosen.
  m.stun().room = false;
  auto c = m.connect(6, false, true);
  EXPECT_FALSE(has(c->calls, "bind stun by_find_one_success"));
  // The punched path stays; a relay was asked for the stream instead.
  EXPECT_EQ(m.size(&session_p2p::lists::successed, false), 1u);
  // The connection closing releases the relay it caused and nothing else.
  m.bed.on_loop([&] { return m.s->handle_local_tcp_client_net_status(6, wz_p2p_v1::close, c, 0, false, true, ""); });
  m.bed.drain();
  EXPECT_TRUE(m.bed.on_loop([&] { return m.s->all_tasks().empty(); }));
}

TEST(SessionReports, StoppingRefusesReports) {
  mapped m;
  m.start();
  EXPECT_EQ(m.s->stop_port_mapping(nullptr), 0);
  m.bed.drain();
  // The manager object is still held by the bed after the stop, so it can deliver a late report.
  // The session must refuse it and not act on it.
  EXPECT_EQ(m.bed.on_loop([&] { return m.turn().report(notify_success); }), jt_p2p_app_stopped);
}

namespace {
// The callback is a plain function without captures, so its records go into a global that the test
// clears first. Each struct is copied, so the checks do not depend on the argument outliving the
// call.
std::vector<p2p_session_callback> g_modes;
void record_mode(const p2p_session_callback *c) { g_modes.push_back(*c); }
}  // namespace

TEST(SessionReports, PathModeCallbackCarriesConnectionPort) {
  g_modes.clear();
  session_bed bed;
  JT_P2P_CREATE_PARAM p{};
  p.user_value = 77;
  p.callback = record_mode;
  auto s = bed.make("AB1234567", &p);
  ASSERT_EQ(s->start_outside(), 0);
  bounded_call map([s] { return s->start_port_mapping(R"({"protocol":"auto"})"); });
  // Waits for the relay manager before turns[0] is used, because indexing an empty list is
  // undefined. The test builds its own bed, since the session needs the create parameters.
  ASSERT_TRUE(v0test::holds_within([&] { return bed.on_loop([&] { return bed.turns.size(); }) > 0; }));
  bed.on_loop([&] { return bed.turns[0]->report(notify_success); });
  ASSERT_EQ(answer(map), 0);
  auto c = std::make_shared<scripted_conn>();
  c->port = 51234;
  bed.on_loop([&] { return s->handle_local_tcp_client_net_status(2, send_ready, c, 1, false, false, ""); });
  bed.drain();
  // Fatal on purpose: the lines below index the first record.
  ASSERT_EQ(g_modes.size(), 1u);
  EXPECT_EQ(g_modes[0].ctx, 77u);
  EXPECT_EQ(g_modes[0].is_turn, 1);
  EXPECT_EQ(g_modes[0].port, 51234);
  EXPECT_EQ(g_modes[0].region_list, nullptr);  // third character not '9'
}

// However a mapping ended (stopped, both paths failed, timed out), the running session takes a
// new one, and that one answers from its own paths; while one maps, a second is refused with -17;
// -23 once the session is stopped.
TEST(SessionPortMap, RunningSessionTakesNewMappingAfterTheLastEnded) {
  struct Case {
    const char *name;
    std::function<int(mapped &)> first;  // runs and ends the first mapping; its answer
    int expected_first;
  };
  const std::vector<Case> cases = {
      {"stopped",
       [](mapped &m) {
         m.start();
         m.bed.on_loop([&] { return m.turn().report(notify_success); });
         const int rc = answer(*m.map);
         // A mapping that has answered 0 is still running, so a second one is refused until the
         // stop.
         EXPECT_EQ(m.s->start_port_mapping(R"({"protocol":"http","local_port":0})"), jt_p2p_already_success);
         EXPECT_EQ(m.s->stop_port_mapping(nullptr), 0);
         return rc;
       },
       0},
      {"failed",
       [](mapped &m) {
         m.start();
         m.bed.on_loop([&] { return m.turn().report(notify_fail); });
         m.bed.on_loop([&] { return m.stun().report(notify_fail); });
         return answer(*m.map);
       },
       jt_p2p_fail},
      {"timed_out",
       [](mapped &m) {
         session_p2p::set_port_map_timeout(300ms);
         m.start();
         const int rc = answer(*m.map);
         // Restored before the second mapping starts, which has to be able to wait for its relay's
         // report.
         session_p2p::set_port_map_timeout(60s);
         return rc;
       },
       jt_p2p_timeout},
  };
  for (const auto &c : cases) {
    mapped m;
    EXPECT_EQ(c.first(m), c.expected_first) << c.name;
    m.bed.drain();
    // Taken after the drain, so managers made late by the first mapping are not mistaken for those
    // of the second.
    const size_t turns = m.bed.on_loop([&] { return m.bed.turns.size(); });
    // start() is not used here: its wait looks for any listener outcome, and the one left by the
    // first mapping could satisfy it. The wait below also asks for a new relay manager.
    m.map.emplace([s = m.s] { return s->start_port_mapping(R"({"protocol":"http","local_port":0})"); });
    // The new mapping's own relay manager, and its listener up.
    EXPECT_TRUE(v0test::holds_within([&] {
      return !m.map->pending(0ms) ||
             m.bed.on_loop([&] { return m.bed.turns.size() > turns && m.s->local_ret() == 0; });
    }));
    // Still waiting shows two things: the mapping was accepted, and no outcome left from the first
    // one answered it.
    ASSERT_TRUE(pending(*m.map, 50ms)) << c.name << " refused the new mapping";
    // The newest manager belongs to the new mapping; the first in the list belongs to the one that
    // ended.
    m.bed.on_loop([&] { return m.bed.turns.back()->report(notify_success); });
    EXPECT_EQ(answer(*m.map), 0) << c.name;
    EXPECT_EQ(m.s->stop_outside(), 0);
    EXPECT_EQ(m.s->start_port_mapping(R"({"protocol":"http","local_port":0})"), jt_p2p_app_stopped) << c.name;
  }
}
}  // namespace session_test
