// The v0 device session's connect and mapping races against scripted paths.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrent_stops.h"
#include "free_port.h"
#include "log_hook.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_v0.h"
#include "turn/turn_fakes.h"

using namespace std::chrono_literals;
using namespace wz_p2p;

namespace {

using v0test::free_port;
using v0test::holds_within;

struct scripted_iot : online_check {
  int answer = 0;
  std::atomic<int> asked{0}, removed{0};
  int get_id_online(std::shared_ptr<p2p_session_base>, std::string, int) override {
    ++asked;
    return answer;
  }
  void remove_session_base(uint32_t, std::string) override { ++removed; }
};

struct scripted_lan : lan_search {
  std::atomic<int> asked{0}, removed{0};
  void search_one_id(std::shared_ptr<p2p_session_base>, std::string, int) override { ++asked; }
  void remove_session_base(uint32_t, std::string) override { ++removed; }
};

std::atomic<uint32_t> g_scripted_path_seq{0};

// A relay (CALL_BY_TURN) or punch (CALL_BY_STUN) manager that reports to the session that made
// it, as its relay or punch session would, whenever the test says so (also once stopped).
struct scripted_path : mapping_path {
  explicit scripted_path(unsigned k) : kind(k) {}
  const unsigned kind;
  const uint32_t seq_ = ++g_scripted_path_seq;
  std::weak_ptr<p2p_session_base> session;
  std::atomic<int> started{0};
  std::atomic<int> stopped_with{-1};
  void start() override { ++started; }
  void stop(unsigned reason) override { stopped_with = static_cast<int>(reason); }
  uint32_t seq() const override { return seq_; }
  bool running() const { return started > 0 && stopped_with < 0; }
  void report(int code, map_info info) {
    if (auto s = session.lock()) s->map_notify(static_cast<jt_p2p_error_code>(code), kind, std::move(info), seq_);
  }
};

// The managers one kind of path was given, in the order the session made them: the first is the
// fixture's own, every later mapping gets a fresh one.
class made_paths {
 public:
  explicit made_paths(std::shared_ptr<scripted_path> first) : first_(std::move(first)) {}
  std::shared_ptr<mapping_path> make(const std::shared_ptr<p2p_session_base>& session) {
    std::lock_guard<std::mutex> l(m_);
    made_.push_back(made_.empty() ? first_ : std::make_shared<scripted_path>(first_->kind));
    made_.back()->session = session;
    return made_.back();
  }
  std::vector<std::shared_ptr<scripted_path>> all() {
    std::lock_guard<std::mutex> l(m_);
    return made_;
  }
  // The n-th made (from 0), once it has been started.
  std::shared_ptr<scripted_path> started(size_t n) {
    std::shared_ptr<scripted_path> p;
    (void)v0test::holds_within([&] {
      auto a = all();
      if (a.size() > n && a[n]->started > 0) p = a[n];
      return p != nullptr;
    });
    return p;
  }

 private:
  std::mutex m_;
  std::shared_ptr<scripted_path> first_;
  std::vector<std::shared_ptr<scripted_path>> made_;
};

// Waits until cond holds (bounded), then runs f on a thread of its own. The conditions used are
// met in the session's step that also files the caller's wait, and f's answers are posted to the
// session's thread behind that step: they find the caller waiting.
template <class Cond, class F>
std::thread when(Cond cond, F f) {
  return std::thread([cond, f] {
    (void)holds_within(cond, 5s);
    f();
  });
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    iot_ = std::make_shared<scripted_iot>();
    lan_ = std::make_shared<scripted_lan>();
    turn_ = std::make_shared<scripted_path>(CALL_BY_TURN);
    stun_ = std::make_shared<scripted_path>(CALL_BY_STUN);
    turns_ = std::make_shared<made_paths>(turn_);
    stuns_ = std::make_shared<made_paths>(stun_);
    p2p_session_v0::paths p;
    p.iot = iot_;
    p.lan = lan_;
    p.turn_iot = std::make_shared<turntest::fake_iot>();  // what a relay listener's connections ask
    p.make_turn = [turns = turns_](const std::string&, const std::string&,
                                   const std::shared_ptr<p2p_session_base>& s) { return turns->make(s); };
    p.make_stun = [stuns = stuns_](const std::string&, const std::string&,
                                   const std::shared_ptr<p2p_session_base>& s) { return stuns->make(s); };
    s_ = std::make_shared<p2p_session_v0>(service_, p);
    ASSERT_EQ(s_->init(nullptr), 0);
  }
  void TearDown() override {
    s_->uninit(nullptr);
    std::this_thread::sleep_for(50ms);
    s_.reset();
    service_.stop();
  }
  // A fresh session (and fresh scripted paths) for another round of one test.
  void renew() {
    TearDown();
    SetUp();
  }
  std::string mapping(const char* protocol, uint16_t port) {
    return std::string(R"({"protocol":")") + protocol + R"(","local_port":)" + std::to_string(port) + "}";
  }
  io_service service_;
  std::shared_ptr<scripted_iot> iot_;
  std::shared_ptr<scripted_lan> lan_;
  std::shared_ptr<scripted_path> turn_, stun_;  // the first relay and punch managers
  std::shared_ptr<made_paths> turns_, stuns_;
  std::shared_ptr<p2p_session_v0> s_;
};

}  // namespace

TEST_F(Session, ConnectArgumentsAreChecked) {
  EXPECT_EQ(s_->start_connect(nullptr), jt_p2p_param_err);
  EXPECT_EQ(s_->start_connect("{not json"), jt_p2p_parse_json_err);
  EXPECT_EQ(s_->start_connect(R"({"timeout":100})"), jt_p2p_param_err);
  iot_->answer = jt_p2p_id_err;
  EXPECT_EQ(s_->start_connect(R"({"id":"A","timeout":100})"), jt_p2p_id_err);
  EXPECT_EQ(s_->start_port_mapping(nullptr), jt_p2p_param_err);
  EXPECT_EQ(s_->start_port_mapping(R"({"protocol":"http","local_port":0})"), jt_p2p_param_err);
  EXPECT_EQ(s_->start_port_mapping(R"({"local_port":80})"), jt_p2p_param_err);
  EXPECT_EQ(s_->status(nullptr), jt_p2p_fail);
}

// Each way a start_connect ends: online, offline, a failed path that does not end it, the
// time-out (a timeout under 2000 ms is raised to 2000), and a stop.
TEST_F(Session, ConnectEndsOnTheFirstDecidingAnswer) {
  auto t = when([&] { return iot_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_success, CALL_BY_IOT, {}); });
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), 0);
  t.join();
  EXPECT_EQ(lan_->asked, 1);

  t = when([&] { return iot_->asked > 1; }, [&] {
    s_->connect_notify(jt_p2p_fail, CALL_BY_IOT, {});       // ignored
    s_->connect_notify(jt_p2p_id_offline, CALL_BY_IOT, {});  // decides
  });
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), jt_p2p_id_offline);
  t.join();

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":1})"), jt_p2p_timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);

  t = when([&] { return iot_->asked > 3; }, [&] { s_->stop_connect(nullptr); });
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), jt_p2p_app_stopped);
  t.join();
  // No shared managers are left after stop_connect.
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), jt_p2p_param_err);
  EXPECT_EQ(s_->start_port_mapping(mapping("http", 1).c_str()), jt_p2p_fail);
}

// The LAN answers first: no path race, the listener maps the chosen protocol's port.
TEST_F(Session, LanAnswerMakesAReadyMappingWithTheAutoProtocol) {
  map_info rec;
  rec.ip = "127.0.0.1";
  rec.protocols = {"media", "http"};
  rec.ports = {554, 8080};
  auto t = when([&] { return lan_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_success, CALL_BY_LAN, std::move(rec)); });
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":5000})"), 0);
  t.join();
  EXPECT_EQ(iot_->removed, 1);  // the session left the IoT manager
  EXPECT_EQ(s_->start_port_mapping(mapping("auto", free_port()).c_str()), 0);
  EXPECT_EQ(turn_->started + stun_->started, 0);
  JT_P2P_STATUS st{};
  st.proxy = 255;
  ASSERT_EQ(s_->status(&st), 0);
  EXPECT_EQ(st.proxy, 2);
  EXPECT_EQ(st.find, 2u);        // http, chosen before media
  EXPECT_EQ(st.support, 2u | 64u);
  EXPECT_EQ(st.app, 1u);         // auto
  // A protocol the device does not list, and a listener port in use.
  EXPECT_EQ(s_->start_port_mapping(mapping("https", free_port()).c_str()), jt_p2p_protocol_not_find);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(s_->start_port_mapping(mapping("http", taken.local_endpoint().port()).c_str()),
            jt_p2p_local_server_start_failed);
}

struct RaceCase {
  int stun_code, turn_code;  // 1: that path does not report
  bool stun_first;
  int result;
  int proxy;                 // 255: no path won
  int turn_stopped, stun_stopped;
};

class SessionRace : public Session, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SessionRace, FirstSuccessWinsAndBothFailuresEndTheMapping) {
  const auto c = GetParam();
  auto t = when([&] { return iot_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_success, CALL_BY_IOT, {}); });
  ASSERT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), 0);
  t.join();
  t = when([&] { return turn_->started > 0 && stun_->started > 0; }, [&] {
    auto report = [&](unsigned by, int code) {
      if (code == 1) return;
      map_info info;
      info.find_protocol = 2;
      (by == CALL_BY_STUN ? stun_ : turn_)->report(code, std::move(info));
    };
    if (c.stun_first) {
      report(CALL_BY_STUN, c.stun_code);
      report(CALL_BY_TURN, c.turn_code);
    } else {
      report(CALL_BY_TURN, c.turn_code);
      report(CALL_BY_STUN, c.stun_code);
    }
  });
  auto s = s_;
  v0test::bounded_call r([s, text = mapping("http", free_port())] { return s->start_port_mapping(text.c_str()); });
  if (c.result == jt_p2p_app_stopped) {
    // Both paths started: the mapping's wait is filed, and the stop comes after it.
    ASSERT_TRUE(holds_within([&] { return turn_->started > 0 && stun_->started > 0; }));
    s_->stop_port_mapping(nullptr);
  }
  t.join();
  EXPECT_EQ(r.result(), std::optional<int>(c.result));
  JT_P2P_STATUS st{};
  st.proxy = 255;
  ASSERT_EQ(s_->status(&st), 0);
  EXPECT_EQ(st.proxy, c.proxy);
  EXPECT_EQ(turn_->stopped_with, c.turn_stopped);
  EXPECT_EQ(stun_->stopped_with, c.stun_stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SessionRace,
    ::testing::Values(
        // the punch fails, then the relay connects: relay wins, punch stopped by CALL_BY_TURN
        RaceCase{-1, 0, true, 0, 1, -1, CALL_BY_TURN},
        // the punch connects first: the relay is stopped by CALL_BY_STUN
        RaceCase{0, 0, true, 0, 0, CALL_BY_STUN, -1},
        // both fail: the mapping ends with -1 instead of waiting for ever, and stops both
        RaceCase{-1, -1, false, jt_p2p_fail, 255, CALL_BY_STOP, CALL_BY_STOP},
        // neither reports: stop_port_mapping ends the wait with -23
        RaceCase{1, 1, true, jt_p2p_app_stopped, 255, CALL_BY_STOP, CALL_BY_STOP}));

// Offline from the IoT server first; the LAN answer that comes later is still recorded and makes
// the next mapping ready without a path race. A device listing no protocols gives -18.
TEST_F(Session, LateLanAnswerAfterOfflineIsKeptForTheMapping) {
  auto t = when([&] { return iot_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_id_offline, CALL_BY_IOT, {}); });
  EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), jt_p2p_id_offline);
  t.join();
  map_info empty;
  empty.ip = "127.0.0.1";
  s_->connect_notify(jt_p2p_success, CALL_BY_LAN, std::move(empty));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(iot_->removed, 1);
  EXPECT_EQ(s_->start_port_mapping(mapping("http", free_port()).c_str()), jt_p2p_protocol_empty);
  EXPECT_EQ(turn_->started + stun_->started, 0);
}

// ---- several threads at once -------------------------------------------------------------------

// Two to eight threads wait in start_connect on one session; whatever ends the attempt (the
// online answer, offline, the time-out, stop_connect, destroy, the end of the I/O thread) ends
// every one of them with the same code.
enum class ConnectEnd { online, offline, time_out, stop, destroy, thread_end };

struct ConcurrentConnect {
  int callers;
  ConnectEnd end;
  int result;
};

std::string connect_case_name(const ::testing::TestParamInfo<ConcurrentConnect>& i) {
  static const char* const names[] = {"online", "offline", "time_out", "stop", "destroy", "thread_end"};
  return std::to_string(i.param.callers) + "_" + names[static_cast<int>(i.param.end)];
}

class SessionConcurrentConnects : public Session, public ::testing::WithParamInterface<ConcurrentConnect> {};

TEST_P(SessionConcurrentConnects, EveryCallerGetsTheAnswer) {
  const ConcurrentConnect c = GetParam();
  const std::string text = c.end == ConnectEnd::time_out ? R"({"id":"AAz0001","timeout":2000})"
                                                         : R"({"id":"AAz0001","timeout":0})";
  auto s = s_;
  v0test::concurrent_calls calls(c.callers, [s, text](int) { return s->start_connect(text.c_str()); });
  // Every call has asked, so every one is waiting before the end comes.
  ASSERT_TRUE(holds_within([&] { return iot_->asked == c.callers; }));
  switch (c.end) {
    case ConnectEnd::online: s_->connect_notify(jt_p2p_success, CALL_BY_IOT, {}); break;
    case ConnectEnd::offline: s_->connect_notify(jt_p2p_id_offline, CALL_BY_IOT, {}); break;
    case ConnectEnd::time_out: break;
    case ConnectEnd::stop: s_->stop_connect(nullptr); break;
    case ConnectEnd::destroy: s_->uninit(nullptr); break;
    case ConnectEnd::thread_end: service_.stop(); break;
  }
  EXPECT_EQ(calls.results(10s), std::vector<int>(static_cast<size_t>(c.callers), c.result));
}

INSTANTIATE_TEST_SUITE_P(
    CallersAndEnds, SessionConcurrentConnects,
    ::testing::Values(ConcurrentConnect{2, ConnectEnd::online, 0}, ConcurrentConnect{8, ConnectEnd::online, 0},
                      ConcurrentConnect{3, ConnectEnd::offline, jt_p2p_id_offline},
                      ConcurrentConnect{8, ConnectEnd::time_out, jt_p2p_timeout},
                      ConcurrentConnect{2, ConnectEnd::stop, jt_p2p_app_stopped},
                      ConcurrentConnect{8, ConnectEnd::stop, jt_p2p_app_stopped},
                      ConcurrentConnect{5, ConnectEnd::destroy, jt_p2p_app_stopped},
                      ConcurrentConnect{8, ConnectEnd::thread_end, jt_p2p_uninitialized}),
    connect_case_name);

// A caller that joins an attempt in progress never stretches the time-out the first was given: a
// 2 s connect joined after 1 s by a 30 s one ends both at the first one's 2 s.
TEST_F(Session, JoiningConnectKeepsTheEarlierTimeOut) {
  const auto t0 = std::chrono::steady_clock::now();
  auto s = s_;
  v0test::concurrent_calls first(1, [s](int) { return s->start_connect(R"({"id":"AAz0001","timeout":2000})"); });
  ASSERT_TRUE(holds_within([&] { return iot_->asked == 1; }));
  std::this_thread::sleep_for(1s);
  v0test::concurrent_calls second(1, [s](int) { return s->start_connect(R"({"id":"AAz0001","timeout":30000})"); });
  EXPECT_EQ(first.results(10s), std::vector<int>{jt_p2p_timeout});
  EXPECT_EQ(second.results(10s), std::vector<int>{jt_p2p_timeout});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A connect's time-out belongs to its attempt. The first call (2 s) ends early, by the device's
// offline answer or refused for its id; the calls after it are ended by their own attempt, never
// by that time-out: one without a time-out by the online answer that comes after the first
// call's 2 s, one joined by a call without a time-out the same way, and one joined by a call that
// asks 3 s at that call's own time-out.
enum class FirstEnd { offline, refused };

struct OwnAttempt {
  const char* name;
  FirstEnd first;
  int joining_timeout;  // -1: nobody joins the second call
  int result;           // of the second and the joining call
};

void PrintTo(const OwnAttempt& c, std::ostream* os) { *os << c.name; }

class SessionOwnAttempt : public Session, public ::testing::WithParamInterface<OwnAttempt> {};

TEST_P(SessionOwnAttempt, EachCallIsEndedByItsOwnAttempt) {
  const OwnAttempt c = GetParam();
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  if (c.first == FirstEnd::refused) {
    iot_->answer = jt_p2p_id_err;
    EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":2000})"), jt_p2p_id_err);
    iot_->answer = 0;
  } else {
    auto t = when([&] { return iot_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_id_offline, CALL_BY_IOT, {}); });
    EXPECT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":2000})"), jt_p2p_id_offline);
    t.join();
  }
  const int asked = iot_->asked;
  auto s = s_;
  // On a thread left behind should it never return: its future does not wait for it.
  auto call = [s](int timeout) {
    auto done = std::make_shared<std::promise<std::pair<int, clock::duration>>>();
    auto f = done->get_future();
    std::thread([s, timeout, done] {
      const auto begin = clock::now();
      const std::string text = R"({"id":"AAz0001","timeout":)" + std::to_string(timeout) + "}";
      const int r = s->start_connect(text.c_str());
      done->set_value(std::make_pair(r, clock::now() - begin));
    }).detach();
    return f;
  };
  auto second = call(0);
  ASSERT_TRUE(holds_within([&] { return iot_->asked == asked + 1; }));
  std::future<std::pair<int, clock::duration>> joining;
  if (c.joining_timeout >= 0) {
    std::this_thread::sleep_for(200ms);
    joining = call(c.joining_timeout);
    ASSERT_TRUE(holds_within([&] { return iot_->asked == asked + 2; }));
  }
  std::thread answer;
  if (c.result == 0) {
    // Online, once the first call's time-out would have passed.
    answer = std::thread([&] {
      std::this_thread::sleep_until(t0 + 2600ms);
      s_->connect_notify(jt_p2p_success, CALL_BY_IOT, {});
    });
  }
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get().first, c.result);
  if (joining.valid()) {
    ASSERT_EQ(joining.wait_for(20s), std::future_status::ready);
    const auto [r, took] = joining.get();
    EXPECT_EQ(r, c.result);
    if (c.result == jt_p2p_timeout) {
      EXPECT_GE(took, std::chrono::milliseconds(c.joining_timeout - 100));
    }
  }
  if (answer.joinable()) answer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionOwnAttempt,
    ::testing::Values(OwnAttempt{"offline_then_unbounded", FirstEnd::offline, -1, 0},
                      OwnAttempt{"refused_then_unbounded", FirstEnd::refused, -1, 0},
                      OwnAttempt{"offline_then_joined_without_time_out", FirstEnd::offline, 0, 0},
                      OwnAttempt{"refused_then_joined_without_time_out", FirstEnd::refused, 0, 0},
                      OwnAttempt{"offline_then_joined_by_a_longer_one", FirstEnd::offline, 3000, jt_p2p_timeout},
                      OwnAttempt{"refused_then_joined_by_a_longer_one", FirstEnd::refused, 3000, jt_p2p_timeout}),
    [](const ::testing::TestParamInfo<OwnAttempt>& i) { return std::string(i.param.name); });

// Connects that arrive while stop_connect runs, the stop coming before any of them has asked,
// once half of them have, or once all have: each ends, with -23 when it was waiting when the stop
// came, with -6 when it came after it (the stop leaves the session no online check).
TEST_F(Session, StopRacingArrivingConnectsEndsEachOfThem) {
  bool first = true;
  for (const int callers : {2, 4, 8}) {
    for (const int asked_before_stop : {0, callers / 2, callers}) {
      if (!first) renew();  // a stopped session has no online check left
      first = false;
      auto s = s_;
      v0test::concurrent_calls calls(callers, [s](int) { return s->start_connect(R"({"id":"AAz0001","timeout":0})"); });
      ASSERT_TRUE(holds_within([&] { return iot_->asked >= asked_before_stop; }));
      s_->stop_connect(nullptr);
      const std::vector<int> got = calls.results(10s);
      ASSERT_EQ(got.size(), static_cast<size_t>(callers)) << callers << " callers, " << asked_before_stop << " asked";
      for (int r : got) EXPECT_TRUE(r == jt_p2p_app_stopped || r == jt_p2p_param_err) << r;
    }
  }
}

class SessionMappings : public Session {
 protected:
  void connected() {
    auto t = when([&] { return iot_->asked > 0; }, [&] { s_->connect_notify(jt_p2p_success, CALL_BY_IOT, {}); });
    ASSERT_EQ(s_->start_connect(R"({"id":"AAz0001","timeout":0})"), 0);
    t.join();
  }
  static map_info relay_info() {
    map_info info;
    info.find_protocol = 2;
    return info;
  }
  // A start_port_mapping for "http" on port, on a thread of its own.
  v0test::concurrent_calls map_in_background(uint16_t port) {
    auto s = s_;
    return v0test::concurrent_calls(1,
                                    [s, text = mapping("http", port)](int) { return s->start_port_mapping(text.c_str()); });
  }
  // A start_port_mapping in the background and the relay and punch managers racing for it: the
  // n-th made of each (from 0), once started (empty when they did not start).
  struct racing_mapping {
    v0test::concurrent_calls call;
    std::shared_ptr<scripted_path> turn, stun;
  };
  racing_mapping race(size_t n, uint16_t port) {
    auto call = map_in_background(port);
    auto turn = turns_->started(n);
    return {std::move(call), turn, stuns_->started(n)};
  }
  // Whether something accepts on 127.0.0.1:port now.
  static bool accepts(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }
  // Whether something accepts on 127.0.0.1:port within a few seconds.
  static bool listens(uint16_t port) {
    return holds_within([port] { return accepts(port); }, 5s);
  }
  static bool none_running(const std::vector<std::shared_ptr<scripted_path>>& paths) {
    return holds_within([&] {
      for (const auto& p : paths)
        if (p->running()) return false;
      return true;
    });
  }
};

// Two to eight threads map one session at once. It has one listener, so one mapping runs and the
// others are refused at once with -17; the one that runs gets the relay's answer and listens, or
// the stop's answer.
TEST_F(SessionMappings, OneRunsTheOthersAreRefusedAndAllReturn) {
  for (const int callers : {2, 5, 8}) {
    for (const bool stop : {false, true}) {
      if (callers != 2 || stop) renew();
      connected();
      const std::string text = mapping("http", free_port());
      auto s = s_;
      v0test::concurrent_calls calls(callers, [s, text](int) { return s->start_port_mapping(text.c_str()); });
      ASSERT_TRUE(calls.returned(callers - 1, 10s)) << callers << " callers";  // the refused ones
      ASSERT_TRUE(holds_within([&] { return turn_->started == 1; }));
      if (stop)
        s_->stop_port_mapping(nullptr);
      else
        turn_->report(jt_p2p_success, relay_info());
      std::vector<int> want(static_cast<size_t>(callers - 1), jt_p2p_already_success);
      want.push_back(stop ? jt_p2p_app_stopped : 0);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(calls.results(10s), want) << callers << " callers, " << (stop ? "stopped" : "relay answers");
    }
  }
}

// Mappings that arrive while stop_port_mapping runs: each returns; one that ran ends with -23
// whether it was waiting when the stop came or a second stop ends it.
TEST_F(SessionMappings, StopRacingArrivingMappingsEndsEachOfThem) {
  for (const int callers : {2, 8}) {
    if (callers != 2) renew();
    connected();
    const std::string text = mapping("http", free_port());
    auto s = s_;
    v0test::concurrent_calls calls(callers, [s, text](int) { return s->start_port_mapping(text.c_str()); });
    s_->stop_port_mapping(nullptr);
    ASSERT_TRUE(calls.returned(callers - 1, 10s)) << callers << " callers";
    // The one still out ran after every mapping that returned -23 (one runs at a time): its paths
    // are the next made, and once they run it waits for a stop of its own.
    const std::vector<int> before = calls.results(0ms);
    if (before.size() < static_cast<size_t>(callers)) {
      const auto ran = std::count(before.begin(), before.end(), jt_p2p_app_stopped);
      ASSERT_TRUE(turns_->started(static_cast<size_t>(ran)));
    }
    s_->stop_port_mapping(nullptr);
    const std::vector<int> got = calls.results(10s);
    ASSERT_EQ(got.size(), static_cast<size_t>(callers)) << callers << " callers";
    for (int r : got) EXPECT_TRUE(r == jt_p2p_app_stopped || r == jt_p2p_already_success) << r;
    EXPECT_GE(std::count(got.begin(), got.end(), jt_p2p_app_stopped), 1);
  }
}

// The relay answers and stop_port_mapping comes before the mapping has opened its listener: the
// mapping ends with -23 and no listener opens after the stop.
TEST_F(SessionMappings, StopBetweenTheTwoWaitsOpensNoListener) {
  connected();
  const uint16_t port = free_port();
  auto s = s_;
  v0test::concurrent_calls map(1, [s, text = mapping("http", port)](int) { return s->start_port_mapping(text.c_str()); });
  ASSERT_TRUE(holds_within([&] { return turn_->started == 1; }));
  v0test::hold_io_thread(service_.context(), 100ms);  // the answer and the stop queue together
  turn_->report(jt_p2p_success, relay_info());
  s_->stop_port_mapping(nullptr);
  EXPECT_EQ(map.results(10s), std::vector<int>{jt_p2p_app_stopped});
  // Half a second of probes: nothing listens on the port.
  const auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_FALSE(accepts(port)) << "a listener opened after the stop";
    std::this_thread::sleep_for(20ms);
  }
}

// How a mapping ended without a path.
struct EndedMapping {
  bool stopped;  // stop_port_mapping; else both paths failed
  int result;
};

class SessionMappingAfterAnEndedOne : public SessionMappings, public ::testing::WithParamInterface<EndedMapping> {};

// A mapping that ended without a path leaves none of its paths running and no result behind:
// the next one starts paths of its own, waits for them and listens once its relay answers. A
// mapping that returns without listening leaves none of the paths it started running.
TEST_P(SessionMappingAfterAnEndedOne, NextMappingWaitsForItsOwnPathsAndNothingIsLeftRunning) {
  const EndedMapping c = GetParam();
  connected();
  auto first = race(0, free_port());
  ASSERT_TRUE(first.turn && first.stun);
  if (c.stopped) {
    s_->stop_port_mapping(nullptr);
  } else {
    first.stun->report(jt_p2p_fail, relay_info());
    first.turn->report(jt_p2p_turn_error, relay_info());
  }
  EXPECT_EQ(first.call.results(10s), std::vector<int>{c.result});
  EXPECT_TRUE(none_running({first.turn, first.stun})) << "the ended mapping's paths still run";

  const uint16_t port = free_port();
  auto second = race(1, port);
  auto turn2 = second.turn, stun2 = second.stun;
  ASSERT_TRUE(turn2 && stun2);
  turn2->report(jt_p2p_success, relay_info());
  const std::vector<int> got = second.call.results(10s);
  EXPECT_EQ(got, std::vector<int>{0});
  if (got != std::vector<int>{0}) {
    EXPECT_TRUE(none_running({turn2, stun2}))
        << "a mapping that returned " << ::testing::PrintToString(got) << " left its paths running";
  } else {
    EXPECT_TRUE(listens(port));
  }
  EXPECT_TRUE(turn2->running());  // the winner carries the mapping
  EXPECT_EQ(stun2->stopped_with, CALL_BY_TURN);

  s_->stop_port_mapping(nullptr);
  EXPECT_TRUE(none_running(turns_->all()));
  EXPECT_TRUE(none_running(stuns_->all()));
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionMappingAfterAnEndedOne,
                         ::testing::Values(EndedMapping{true, jt_p2p_app_stopped}, EndedMapping{false, jt_p2p_fail}),
                         [](const ::testing::TestParamInfo<EndedMapping>& i) {
                           return std::string(i.param.stopped ? "stopped" : "both_paths_failed");
                         });

// After a successful mapping the next one does not wait for a path and opens its own listener;
// the earlier mapping's paths, which nothing would stop any more, are stopped.
TEST_F(SessionMappings, MappingAfterASuccessfulOneListensAtOnceAndStopsTheEarlierPaths) {
  connected();
  const uint16_t port1 = free_port();
  auto first = race(0, port1);
  ASSERT_TRUE(first.turn && first.stun);
  first.turn->report(jt_p2p_success, relay_info());
  EXPECT_EQ(first.call.results(10s), std::vector<int>{0});
  EXPECT_TRUE(listens(port1));

  const uint16_t port2 = free_port();
  EXPECT_EQ(s_->start_port_mapping(mapping("http", port2).c_str()), 0);  // no path answers
  EXPECT_TRUE(listens(port2));
  EXPECT_TRUE(none_running({first.turn, first.stun})) << "the first mapping's paths still run";
  EXPECT_EQ(turns_->all().size(), 2u);

  s_->stop_port_mapping(nullptr);
  EXPECT_TRUE(none_running(turns_->all()));
  EXPECT_TRUE(none_running(stuns_->all()));
}

// A listener of the session that is not its current one reports -24 (it cannot listen, and is
// stopped before it has reported) while the mapping waits for its own listener: the mapping
// still gets its own listener's answer. The report goes out from the step that makes the
// mapping's listener and files its wait, so it comes after that filing and before the new
// listener can report.
TEST_F(SessionMappings, AnotherListenersLateReportDoesNotSettleTheMapping) {
  connected();
  auto other = std::make_shared<io_service>();
  ASSERT_TRUE(other->start());
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto stale = std::make_shared<local_tcp_server>("AAz0001", s_, CALL_BY_TURN, std::vector<_ip_addr_info_>{}, *other);
  stale->set_ip_and_port("127.0.0.1", taken.local_endpoint().port());
  auto hook = std::make_shared<v0test::line_hook>("<local_tcp_server> create", [stale, other] {
    stale->start();
    stale->stop_sync();  // its report is queued to the session by now
  });
  v0test::hooked_log log(hook);

  const uint16_t port = free_port();
  auto map = map_in_background(port);
  ASSERT_TRUE(holds_within([&] { return turn_->started == 1; }));
  turn_->report(jt_p2p_success, relay_info());
  EXPECT_EQ(map.results(10s), std::vector<int>{0});
  EXPECT_TRUE(hook->fired());
  EXPECT_TRUE(listens(port));
  hook->disarm();
  s_->stop_port_mapping(nullptr);
}

// A path of a stopped mapping reports late (a stopped punch session reports its close as a
// failure), once the next mapping races paths of its own; then the next mapping's own paths
// report in order.
struct StaleReport {
  const char* name;
  unsigned stale_kind;  // CALL_BY_TURN or CALL_BY_STUN of the stopped mapping
  int stale_code;
  std::vector<std::pair<unsigned, int>> own;  // the next mapping's paths' reports, in order
  int result;
  unsigned winner;  // the next mapping's winning path; 0: none
};

class SessionStaleReport : public SessionMappings, public ::testing::WithParamInterface<StaleReport> {};

TEST_P(SessionStaleReport, StoppedMappingsPathDoesNotDecideTheNextMapping) {
  const StaleReport c = GetParam();
  connected();
  auto first = race(0, free_port());
  ASSERT_TRUE(first.turn && first.stun);
  s_->stop_port_mapping(nullptr);
  EXPECT_EQ(first.call.results(10s), std::vector<int>{jt_p2p_app_stopped});

  auto second = race(1, free_port());
  auto turn2 = second.turn, stun2 = second.stun;
  ASSERT_TRUE(turn2 && stun2);
  // Started from the step that files the second mapping's wait: every report below is queued
  // behind that step, the stale one first.
  (c.stale_kind == CALL_BY_STUN ? first.stun : first.turn)->report(c.stale_code, relay_info());
  for (const auto& [kind, code] : c.own) (kind == CALL_BY_STUN ? stun2 : turn2)->report(code, relay_info());
  EXPECT_EQ(second.call.results(10s), std::vector<int>{c.result});

  JT_P2P_STATUS st{};
  st.proxy = 255;
  ASSERT_EQ(s_->status(&st), 0);
  EXPECT_EQ(st.proxy, c.winner == CALL_BY_TURN ? 1 : c.winner == CALL_BY_STUN ? 0 : 255);
  if (c.winner == 0) {
    EXPECT_EQ(turn2->stopped_with, CALL_BY_STOP);
    EXPECT_EQ(stun2->stopped_with, CALL_BY_STOP);
  } else {
    auto won = c.winner == CALL_BY_TURN ? turn2 : stun2, lost = c.winner == CALL_BY_TURN ? stun2 : turn2;
    EXPECT_TRUE(won->running());
    EXPECT_EQ(lost->stopped_with, static_cast<int>(c.winner));
  }
  s_->stop_port_mapping(nullptr);
  EXPECT_TRUE(none_running(turns_->all()));
  EXPECT_TRUE(none_running(stuns_->all()));
}

INSTANTIATE_TEST_SUITE_P(
    Reports, SessionStaleReport,
    ::testing::Values(
        // the old punch's failure does not count as the new punch's: the new relay's failure
        // leaves the new punch racing, and it wins
        StaleReport{"punch_failed", CALL_BY_STUN, jt_p2p_fail,
                    {{CALL_BY_TURN, jt_p2p_turn_error}, {CALL_BY_STUN, 0}}, 0, CALL_BY_STUN},
        StaleReport{"relay_failed", CALL_BY_TURN, jt_p2p_turn_error,
                    {{CALL_BY_STUN, jt_p2p_fail}, {CALL_BY_TURN, 0}}, 0, CALL_BY_TURN},
        // a stopped path's late success is not the new mapping's path
        StaleReport{"punch_connected", CALL_BY_STUN, 0,
                    {{CALL_BY_TURN, jt_p2p_turn_error}, {CALL_BY_STUN, jt_p2p_fail}}, jt_p2p_fail, 0},
        StaleReport{"relay_connected", CALL_BY_TURN, 0, {{CALL_BY_STUN, 0}}, 0, CALL_BY_STUN}),
    [](const ::testing::TestParamInfo<StaleReport>& i) { return std::string(i.param.name); });

// stop_connect while a mapping races its paths: a LAN answer the multicast manager had already
// queued belongs to the stopped search and does not turn the mapping into a LAN one.
TEST_F(SessionMappings, LanAnswerAfterStopConnectDoesNotDecideTheMapping) {
  connected();
  const uint16_t port = free_port();
  auto map = map_in_background(port);
  ASSERT_TRUE(holds_within([&] { return turn_->started == 1 && stun_->started == 1; }));
  s_->stop_connect(nullptr);
  map_info rec;
  rec.ip = "127.0.0.1";
  rec.protocols = {"http"};
  rec.ports = {8080};
  s_->connect_notify(jt_p2p_success, CALL_BY_LAN, std::move(rec));
  turn_->report(jt_p2p_success, relay_info());
  EXPECT_EQ(map.results(10s), std::vector<int>{0});
  JT_P2P_STATUS st{};
  st.proxy = 255;
  ASSERT_EQ(s_->status(&st), 0);
  EXPECT_EQ(st.proxy, 1);
  EXPECT_TRUE(turn_->running());
  EXPECT_EQ(stun_->stopped_with, CALL_BY_TURN);
  EXPECT_TRUE(listens(port));
  s_->stop_port_mapping(nullptr);
}
