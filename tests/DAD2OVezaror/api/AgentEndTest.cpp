// The library's end against an application that keeps opening devices: sessions made from other
// threads and from the application's callback on the library's thread while the end runs, and
// connects left waiting for a router whose address list cannot be fetched. Every ending call made
// from the session's callback, alone and at once with the same call from another thread, also
// while the callback is held at its entry.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../v0/concurrent_stops.h"
#include "../v1/log_lines.h"
#include "../v1/session_fakes.h"
#include "agent_runtime.h"
#include "http_peers.h"
#include "jt_p2p_agent.h"
#include "v0/common/io_service.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/path_mng.h"
#include "v1/common/session_p2p.h"

using namespace std::chrono_literals;

namespace agent_end {

using steady = std::chrono::steady_clock;

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char *const kV1Id = R"({"id":"AAz0001"})";
const char *const kV0Id = R"({"id":"kqf0001"})";

// One create call: when it ran and what it gave.
struct create_call {
  bool v1;
  bool from_callback;
  steady::time_point began, ended;
  void *handle;
};

class made_list {
 public:
  void create(bool v1, bool from_callback) {
    create_call m{v1, from_callback, steady::now(), {}, nullptr};
    m.handle = jt_p2p_agent_create_session(v1 ? kV1Id : kV0Id);
    m.ended = steady::now();
    std::lock_guard<std::mutex> l(m_);
    all_.push_back(m);
  }
  std::vector<create_call> take() {
    std::lock_guard<std::mutex> l(m_);
    return std::move(all_);
  }

 private:
  std::mutex m_;
  std::vector<create_call> all_;
};

bool library_running() { return wz_p2p_v1::agent_runtime::instance().running(); }

// The application's path-mode callback, run on the library's v1 thread: it holds that thread
// until the end has begun and the round's deadline has passed. When told to, it opens devices
// from there, two before the end begins and four once it has.
struct app_callback {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, entered = false, end_began = false, creates = false;
  steady::time_point hold_until;
  made_list *made = nullptr;

  static void on_mode(const p2p_session_callback *c) { static_cast<app_callback *>(c->user)->run(); }

  void run() {
    std::unique_lock<std::mutex> l(m);
    if (!armed)
      return;
    armed = false;
    entered = true;
    cv.notify_all();
    const bool create = creates;
    l.unlock();
    if (create) {
      made->create(true, true);
      made->create(false, true);
    }
    l.lock();
    cv.wait_for(l, 10s, [&] { return end_began; });
    l.unlock();
    (void)v0test::holds_within([] { return !library_running(); });
    if (create)
      for (int i = 0; i < 4; ++i) made->create(i % 2 == 0, true);
    std::this_thread::sleep_until(hold_until);  // a slow application callback
  }
  void begin_end() {
    std::lock_guard<std::mutex> l(m);
    end_began = true;
    cv.notify_all();
  }
};

// Holds the v0 thread until `until` and the end has begun.
void hold_v0_thread(steady::time_point until) {
  auto entered = std::make_shared<std::promise<void>>();
  auto in = entered->get_future();
  boost::asio::post(wz_p2p::io_service_pool::instance().services().front()->context(), [entered, until] {
    entered->set_value();
    std::this_thread::sleep_until(until);
    (void)v0test::holds_within([] { return !library_running(); });
  });
  EXPECT_TRUE(v0test::within(in)) << "the v0 thread was not free";
}

class AgentEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/p2pendXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    closed_port_ = httptest::free_port();
    // The real v0 sessions; no v0 server is ever asked (its address is a closed loopback port).
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    wz_p2p_v1::session_p2p::set_online_query(nullptr);
    // Relays that succeed as soon as they start, so that a mapping is up at once and its first
    // connection reaches the application's callback.
    wz_p2p_v1::path_factory::install(
        [](wz_p2p_v1::io_context &c, const std::string &did, std::weak_ptr<wz_p2p_v1::client_base> owner, uint32_t id,
           const std::string &protocol) {
          auto m = std::make_shared<p2p_test::scripted_turn>(c, did, owner, id, protocol);
          m->report_on_start = wz_p2p_v1::notify_success;
          return m;
        },
        [](wz_p2p_v1::io_context &c, const std::string &did, std::weak_ptr<wz_p2p_v1::client_base> owner, uint32_t id,
           const std::string &protocol, uint32_t index, bool easy) {
          return std::make_shared<p2p_test::scripted_stun>(c, did, owner, id, protocol, index, easy);
        });
  }
  void TearDown() override {
    jt_p2p_agent_uninit(nullptr);
    wz_p2p_v1::session_p2p::set_callback_wait(5s);
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({}, {}, {});
    wz_p2p_v1::path_factory::install(nullptr, nullptr);
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int init(const std::string &extra = {}) {
    const std::string json = R"({"log_name":")" + dir_ + R"(/p2p.txt","v0 route host":"localhost","v0 route port":)" +
                             std::to_string(closed_port_) + R"(,"v0 iot port":)" + std::to_string(closed_port_) +
                             extra + "}";
    const int rc = jt_p2p_agent_init(json.c_str());
    wz_p2p_v1::global_config::instance().set_learned_version_0("kqf0001");
    return rc;
  }
  static double timed_uninit() {
    const auto t = steady::now();
    EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
    return ms(steady::now() - t);
  }

  struct round_result {
    double took_ms = 0;  // the end's duration
    steady::time_point end_began;
    std::vector<create_call> made;
    void *mapping = nullptr;
  };

  // One round: a mapping whose first connection calls the application, which holds the library's
  // v1 thread for `hold` (the v0 thread for half of it); then the end. With `creators`, four
  // threads open devices of both versions from then into the end, and the callback opens some too.
  round_result round(bool creators, std::chrono::milliseconds hold) {
    round_result out;
    EXPECT_EQ(init(), 0);
    made_list list;
    app_callback app;
    app.made = &list;
    app.creates = creators;
    JT_P2P_CREATE_PARAM p{};
    p.json = R"({"id":"AAz1234"})";
    p.callback = &app_callback::on_mode;
    p.user_data = &app;
    out.mapping = jt_p2p_agent_create_session_v1(&p);
    EXPECT_NE(out.mapping, nullptr);
    const uint16_t port = httptest::free_port();
    const std::string map_text = R"({"protocol":"http","local_port":)" + std::to_string(port) + "}";
    EXPECT_EQ(jt_p2p_agent_start_port_mapping(out.mapping, map_text.c_str()), 0);
    for (int i = 0; i < 4; ++i) list.create(i % 2 == 0, false);  // devices opened well before the end

    {
      std::lock_guard<std::mutex> l(app.m);
      app.armed = true;
      app.hold_until = steady::now() + hold;
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(sock, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    {
      std::unique_lock<std::mutex> l(app.m);
      EXPECT_TRUE(app.cv.wait_for(l, 30s, [&] { return app.entered; })) << "the callback never ran";
    }
    // The v0 thread is held half as long: the end reaches its v1 sessions while the callback still
    // holds their thread.
    hold_v0_thread(app.hold_until - hold / 2);

    std::atomic<bool> ending{false};
    std::atomic<int> begun{0};
    std::vector<std::thread> threads;
    if (creators) {
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
          // Two threads start with a v1 session, two with a v0 one: both kinds are in flight as the
          // end begins, each waiting for its version's held thread. Eight more each once it has.
          for (int i = t, after = 0; after < 8; ++i) {
            after += ending ? 1 : 0;
            ++begun;
            list.create(i % 2 == 0, false);
          }
        });
      EXPECT_TRUE(v0test::holds_within([&] { return begun >= 4; }));
    }
    out.end_began = steady::now();
    ending = true;
    app.begin_end();
    out.took_ms = timed_uninit();
    for (auto &t : threads) t.join();
    out.made = list.take();
    return out;
  }

  std::string dir_;
  uint16_t closed_port_ = 0;
};

// Four rounds. Each first ends the library with the callback holding its thread and nothing else
// pending, then with devices being opened throughout: the end takes as long both ways (a session
// left running would hold the v1 threads for their 3 s grace). Once the end has begun, no create
// gives a handle, nor does one that was waiting as it began; every session made before it is
// ended by it, so after the next init each handle made answers -23 at once.
TEST_F(AgentEnd, SessionsOpenedWhileTheLibraryEndsDoNotOutliveIt) {
  constexpr auto kHold = 400ms;
  for (int r = 0; r < 4; ++r) {
    const round_result quiet = round(false, kHold);
    const round_result busy = round(true, kHold);
    EXPECT_LT(busy.took_ms, quiet.took_ms + 1000) << "round " << r;

    int waited_v1 = 0, waited_v0 = 0, callback_after = 0;
    std::vector<std::pair<void *, bool>> handles{{quiet.mapping, true}, {busy.mapping, true}};
    for (const auto &m : busy.made) {
      const bool after = m.began >= busy.end_began;
      if (after && !m.from_callback) {
        EXPECT_EQ(m.handle, nullptr) << "round " << r << ": a create begun after the end began gave a handle";
      }
      if (!m.from_callback && !after && m.ended > busy.end_began) {
        ++(m.v1 ? waited_v1 : waited_v0);
        EXPECT_EQ(m.handle, nullptr) << "round " << r << ": a create waiting as the end began gave a handle";
      }
      if (m.from_callback && after) {
        ++callback_after;
        EXPECT_EQ(m.handle, nullptr) << "round " << r << ": the callback opened a device after the end began";
      }
      if (m.handle)
        handles.emplace_back(m.handle, m.v1);
    }
    // The race was run: creates of both versions were waiting as the end began, and the callback
    // opened devices during it.
    EXPECT_GE(waited_v1, 1) << "round " << r;
    EXPECT_GE(waited_v0, 1) << "round " << r;
    EXPECT_EQ(callback_after, 4) << "round " << r;

    ASSERT_EQ(init(), 0);
    JT_P2P_STATUS st{};
    for (const auto &[h, v1] : handles) {
      if (v1) {
        st.size = sizeof st;
        EXPECT_EQ(jt_p2p_agent_status(h, &st), jt_p2p_app_stopped) << "round " << r << ": a v1 session still runs";
        EXPECT_EQ(jt_p2p_agent_start_connect(h, nullptr), jt_p2p_app_stopped) << "round " << r;
      } else {
        const auto t = steady::now();
        EXPECT_EQ(jt_p2p_agent_start_connect(h, R"({"id":"kqf0001","timeout":2000})"), jt_p2p_app_stopped)
            << "round " << r << ": a v0 session still runs";
        EXPECT_LT(ms(steady::now() - t), 1000) << "round " << r;
      }
      EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
    }
    EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
    std::printf("round %d: end %.1f ms, with the callback alone %.1f ms; %zu creates, %zu handles before the end\n", r,
                busy.took_ms, quiet.took_ms, busy.made.size(), handles.size() - 2);
  }
}

// Connects wait for a router whose address list cannot be fetched: its domain's first label is too
// long for a DNS name, so each lookup fails on this machine before any query is sent, and the
// router connection fetches the list again a second later. The end does not wait for that retry:
// it takes as long as an end with nothing pending just before it.
TEST_F(AgentEnd, ConnectsWaitingForTheRouterListEndAsFastAsNothingPending) {
  const std::string router = R"(,"jt iot router":")" + std::string(64, 'a') + R"(.test")";
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(init(router), 0);
    const double idle = timed_uninit();
    auto lines = std::make_shared<p2p_test::LineSink>();
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({lines}, {}, {});
    ASSERT_EQ(init(router), 0);
    std::vector<void *> handles;
    for (const char *id : {R"({"id":"AAz0001"})", R"({"id":"AAz0002"})", R"({"id":"AAz0003"})"})
      handles.push_back(jt_p2p_agent_create_session(id));
    ASSERT_EQ(std::count(handles.begin(), handles.end(), nullptr), 0);
    v0test::concurrent_calls connects(3, [handles](int i) { return jt_p2p_agent_start_connect(handles[i], nullptr); });
    // The first fetch has failed and the second waits out its delay.
    ASSERT_TRUE(v0test::holds_within([&] { return lines->count("<domain_search>, with_new_one_begin") >= 2; }, 60s))
        << "round " << r;
    EXPECT_FALSE(connects.returned(1, 0ms)) << "round " << r << ": a connect was answered";
    const double ending = timed_uninit();
    EXPECT_LT(ending, idle + 500) << "round " << r;
    EXPECT_EQ(connects.results(10s), std::vector<int>(3, jt_p2p_uninitialized)) << "round " << r;
    for (void *h : handles) (void)jt_p2p_agent_destroy_session(h);
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({}, {}, {});
    std::printf("round %d: end %.1f ms with connects waiting for the router list, %.1f ms with nothing pending\n", r,
                ending, idle);
  }
}


// How long the first callback waits at its entry, before its own ending call: not at all; until
// the call from another thread has returned, or half a second at most (a call that waits for the
// callback under way is still waiting then); until that call has returned, with the stops' wait
// for a callback cut to kShortWait (a callback that outlasts the wait).
enum class hold { none, briefly, past_wait };

constexpr auto kShortWait = 300ms;

// The ending calls an application makes on what its session's callback reports; each that returns
// 0 ends the session's callbacks.
struct ending_case {
  const char *name;
  int (*call)(jt_p2p_session_handle);
  int from_callback;       // what it gives inside the callback when no other thread has ended first
  bool also_elsewhere;     // made at once from another thread too
  hold held = hold::none;  // the first callback, at its entry, while the other thread's call runs
};

void PrintTo(const ending_case &c, std::ostream *os) { *os << c.name; }

int stop_mapping(jt_p2p_session_handle h) { return jt_p2p_agent_stop_port_mapping(h, nullptr); }
int stop_connect(jt_p2p_session_handle h) { return jt_p2p_agent_stop_connect(h, nullptr); }
int destroy(jt_p2p_session_handle h) { return jt_p2p_agent_destroy_session(h); }
int end_library(jt_p2p_session_handle) { return jt_p2p_agent_uninit(nullptr); }

// One call of the session's callback: when it began and when it left.
struct callback_call {
  steady::time_point began, left;
};

// The session's callback: the first call makes the case's ending call (at once with another
// thread when the case says so), after the case's hold; every call is noted with its times.
struct ending_callback {
  std::mutex m;
  std::condition_variable cv;
  std::vector<callback_call> calls;
  bool entered = false, released = false, done = false;
  int result = 1, restart = 1;
  steady::time_point returned;  // of the ending call
  const ending_case *c = nullptr;
  jt_p2p_session_handle h = nullptr;

  static void on_mode(const p2p_session_callback *rec) { static_cast<ending_callback *>(rec->user)->run(); }

  void run() {
    std::unique_lock<std::mutex> l(m);
    const size_t me = calls.size();
    calls.push_back({steady::now(), {}});
    if (entered) {
      calls[me].left = steady::now();
      return;
    }
    entered = true;
    cv.notify_all();
    if (c->held != hold::none)
      (void)cv.wait_for(l, 30s, [&] { return released; });
    const jt_p2p_session_handle session = h;
    l.unlock();
    const int r = c->call(session);
    const steady::time_point at = steady::now();
    // A restart from here either runs or says it did not.
    const int again = c->call == end_library ? jt_p2p_agent_init(nullptr) : 1;
    l.lock();
    result = r;
    returned = at;
    restart = again;
    done = true;
    calls[me].left = steady::now();
    cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  std::vector<callback_call> taken() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
};

class AgentEndFromCallback : public AgentEnd, public ::testing::WithParamInterface<ending_case> {
 protected:
  // A session whose mapping is up (its relays succeed at once), and four application connections
  // on it, each of which the callback hears of.
  jt_p2p_session_handle mapped(ending_callback &cb, std::vector<boost::asio::ip::tcp::socket> &conns,
                               boost::asio::io_context &io) {
    JT_P2P_CREATE_PARAM p{};
    p.json = R"({"id":"AAz1234"})";
    p.callback = &ending_callback::on_mode;
    p.user_data = &cb;
    jt_p2p_session_handle h = jt_p2p_agent_create_session_v1(&p);
    EXPECT_NE(h, nullptr);
    {
      std::lock_guard<std::mutex> l(cb.m);
      cb.h = h;
    }
    const uint16_t port = httptest::free_port();
    const std::string map_text = R"({"protocol":"http","local_port":)" + std::to_string(port) + "}";
    EXPECT_EQ(jt_p2p_agent_start_port_mapping(h, map_text.c_str()), 0);
    // The callback may end the mapping before the later ones come: only the first must get in.
    for (int i = 0; i < 4; ++i) {
      boost::system::error_code ec;
      conns.emplace_back(io);
      conns.back().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec)
        boost::asio::write(conns.back(), boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
      EXPECT_TRUE(i > 0 || !ec) << ec.message();
    }
    return h;
  }
};

// The call returns within its bound from the callback, and from another thread at once; no
// callback begins after a call that ends them returned 0, and one under way on the library's
// thread as the other thread's call began has left when that call returns (unless it outlasts
// the stops' wait: that call then returns at the wait's end all the same); a library end or
// restart from the callback is refused with -49 (the end waits for the library's threads), and
// the application's own end and next init then work.
TEST_P(AgentEndFromCallback, ReturnsAndNoCallbackFollowsTheEnd) {
  const ending_case &c = GetParam();
  constexpr auto kBound = 10s;
  if (c.held == hold::past_wait)
    wz_p2p_v1::session_p2p::set_callback_wait(kShortWait);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(init(), 0);
    ending_callback cb;
    cb.c = &c;
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> conns;
    ASSERT_NE(mapped(cb, conns, io), nullptr);
    std::unique_lock<std::mutex> l(cb.m);
    ASSERT_TRUE(cb.cv.wait_for(l, 30s, [&] { return cb.entered; })) << "the callback never ran";
    l.unlock();
    std::optional<v0test::concurrent_calls> elsewhere;
    auto began = std::make_shared<std::atomic<steady::rep>>(0);
    auto returned = std::make_shared<std::atomic<steady::rep>>(0);
    if (c.also_elsewhere)
      elsewhere.emplace(1, [h = cb.h, call = c.call, began, returned](int) {
        *began = steady::now().time_since_epoch().count();
        const int r = call(h);
        *returned = steady::now().time_since_epoch().count();
        return r;
      });
    if (c.held == hold::briefly) {
      (void)elsewhere->returned(1, 500ms);
    } else if (c.held == hold::past_wait) {
      EXPECT_TRUE(elsewhere->returned(1, kBound)) << c.name << ": the call from another thread waited past the stops' wait";
    }
    cb.release();
    l.lock();
    ASSERT_TRUE(cb.cv.wait_for(l, kBound, [&] { return cb.done; })) << c.name << ": the call from the callback did not return";
    const int in_callback = cb.result, restart = cb.restart;
    const steady::time_point callback_returned = cb.returned;
    l.unlock();
    std::vector<int> results{in_callback};
    std::optional<int> other_result;
    if (elsewhere) {
      const auto other = elsewhere->results(kBound);
      ASSERT_EQ(other.size(), 1u) << c.name << ": the call from another thread did not return";
      other_result = other[0];
      results.push_back(other[0]);
    }
    if (c.call == destroy) {
      // One of the two destroys ends the session, the other finds no handle.
      std::sort(results.begin(), results.end());
      const std::vector<int> want =
          c.also_elsewhere ? std::vector<int>{jt_p2p_session_not_found, 0} : std::vector<int>{0};
      EXPECT_EQ(results, want) << c.name;
    } else {
      EXPECT_EQ(in_callback, c.from_callback) << c.name;
      if (other_result) {
        EXPECT_EQ(*other_result, 0) << c.name << " round " << round;
      }
    }
    if (c.call == end_library) {
      EXPECT_EQ(restart, jt_p2p_ctx_err) << c.name << ": a restart from the callback";
    }
    // After each call that returned 0 no callback begins; the other thread's also waited for the
    // callback under way, unless that outlasted the wait. (Times in ms after the call returned.)
    const auto calls = cb.taken();
    if (in_callback == 0)
      for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_LE(ms(calls[i].began - callback_returned), 0.0) << c.name << ": callback " << i << " began after the end in the callback returned";
      }
    if (other_result == 0) {
      const steady::time_point other_returned(steady::duration(returned->load()));
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_LE(ms(calls[i].began - other_returned), 0.0) << c.name << ": callback " << i << " began after the end returned";
        if (c.held != hold::past_wait || i > 0) {
          EXPECT_LE(ms(calls[i].left - other_returned), 0.0) << c.name << ": callback " << i << " ran on after the end returned";
        }
      }
      if (c.held == hold::past_wait) {
        EXPECT_GE(ms(other_returned - steady::time_point(steady::duration(began->load()))), ms(kShortWait))
            << c.name << ": the end did not wait for the callback";
      }
    }
    // The library goes on, or ends and starts again, as the application asks from its own thread.
    (void)jt_p2p_agent_destroy_session(cb.h);
    const int end = jt_p2p_agent_uninit(nullptr);
    EXPECT_TRUE(end == 0 || (c.call == end_library && c.also_elsewhere && end == jt_p2p_uninitialized)) << end;
    ASSERT_EQ(init(), 0) << c.name << ": the next init";
    ending_callback again;
    again.c = &c;
    again.entered = true;  // only notes the calls
    boost::asio::io_context io2;
    std::vector<boost::asio::ip::tcp::socket> conns2;
    jt_p2p_session_handle h = mapped(again, conns2, io2);
    EXPECT_TRUE(v0test::holds_within([&] { return !again.taken().empty(); }, 30s)) << c.name << ": no callback after the next init";
    (void)jt_p2p_agent_destroy_session(h);
    EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentEndFromCallback,
    ::testing::Values(ending_case{"stop_port_mapping", stop_mapping, 0, false},
                      ending_case{"stop_port_mapping_and_elsewhere", stop_mapping, 0, true},
                      ending_case{"stop_port_mapping_held_elsewhere", stop_mapping, 0, true, hold::briefly},
                      ending_case{"stop_port_mapping_past_the_wait", stop_mapping, 0, true, hold::past_wait},
                      ending_case{"stop_connect", stop_connect, 0, false},
                      ending_case{"stop_connect_and_elsewhere", stop_connect, 0, true},
                      ending_case{"stop_connect_held_elsewhere", stop_connect, 0, true, hold::briefly},
                      ending_case{"stop_connect_past_the_wait", stop_connect, 0, true, hold::past_wait},
                      ending_case{"destroy_session", destroy, 0, false},
                      ending_case{"destroy_session_and_elsewhere", destroy, 0, true},
                      ending_case{"destroy_session_held_elsewhere", destroy, 0, true, hold::briefly},
                      ending_case{"destroy_session_past_the_wait", destroy, 0, true, hold::past_wait},
                      ending_case{"uninit", end_library, jt_p2p_ctx_err, false},
                      ending_case{"uninit_and_elsewhere", end_library, jt_p2p_ctx_err, true},
                      ending_case{"uninit_held_elsewhere", end_library, jt_p2p_ctx_err, true, hold::briefly}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace agent_end
