/*
 * Exercises the router channel, the manager and the token pools without a router. Some tests build
 * frames by hand and feed them straight to a channel; others go through the shared manager and
 * sessions. Channel and pool state is touched on the network pool's loop, so tests reach it
 * through on_loop, which also waits for earlier posted work. Calls that block until a state
 * arrives run in a bounded_call while the test supplies that state. The manager, pool and log are
 * singletons, so the fixture starts and stops them around each test.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "v1/common/call_param.h"
#include "v1/common/complex_stun.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "v1/common/iot_info.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"
#include "session_fakes.h"

using namespace wz_p2p_v1;
using namespace std::chrono_literals;

namespace {

// Takes both lengths from the strings, so the framing stays valid even when the JSON is broken on
// purpose. The head must stay under 65536 bytes or the cast would cut its length.
std::string frame(const std::string &head, const std::string &body) {
  uint8_t h[8];
  net_head nh;
  nh.json_len = static_cast<uint16_t>(head.size());
  nh.body_len = static_cast<uint32_t>(body.size());
  nh.encode(h);
  return std::string(reinterpret_cast<char *>(h), 8) + head + body;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return f();
}

// The library's pool and the manager, started for each test; channels connect in clear text to a
// closed loopback port (no router is needed for the dispatcher and the pools).
class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    log::instance().start("", 20, 3, {std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true)});
    // Set before the manager starts, so that no channel is made with TLS.
    iot_info::set_plain_connections_for_tests(true);
    ASSERT_TRUE(net_pool::instance().start());
    mng().start("test", "test");
    for (const char *r : {"z", "m", "a", "x"}) {
      const std::string loc = std::string("p2p") + r + ".test/out";
      // Giving each region an address list here means a channel has no need to fetch one.
      domain_search::instance().add(loc);
      (void)domain_search::instance().update_from_json(loc, R"({"ip_list":["127.0.0.1"],"port":9})", false);
    }
  }
  void TearDown() override {
    // The manager stops while the pool still runs, because its work lives on the pool's loop. The
    // log goes last, before the stream it writes to is destroyed with the fixture.
    mng().stop("test", false);
    session_p2p::set_online_query(nullptr);
    net_pool::instance().stop(std::chrono::milliseconds(500));
    iot_info::set_plain_connections_for_tests(false);
    log::instance().release();
  }
  static session_iot_mng &mng() { return session_iot_mng::instance(); }
  template <typename F>
  auto on_loop(F f) {
    // Blocks until f has run and passes its result back, so f may capture the test's locals by
    // reference.
    return v0test::run_on(net_pool::instance().get().ctx, std::move(f));
  }
  std::shared_ptr<session_p2p> session(const std::string &did) {
    auto s = std::make_shared<session_p2p>(net_pool::instance().get(), did, nullptr);
    EXPECT_EQ(s->start_outside(), 0);
    return s;
  }
  // A running session whose failed punching attempt waits for a complex punching notice.
  std::shared_ptr<session_p2p> held(const std::string &did) {
    // The fake is in place only for this one attempt. It reports notify_fail as soon as it starts,
    // so start_port_mapping returns jt_p2p_fail while the session itself keeps running, which is
    // the state the pacing test needs.
    path_factory::install(nullptr, [](io_context &c, const std::string &d, std::weak_ptr<client_base> owner,
                                      uint32_t id, const std::string &protocol, uint32_t index, bool easy) {
      auto m = std::make_shared<p2p_test::scripted_stun>(c, d, owner, id, protocol, index, easy);
      m->report_on_start = notify_fail;  // black time 0: wait for the notice
      return m;
    });
    auto s = session(did);
    EXPECT_EQ(s->start_port_mapping(R"({"protocol":"auto"})"), jt_p2p_fail);
    // The attempt has already returned, so the fakes can go; left installed, they would serve
    // later tests too.
    path_factory::install(nullptr, nullptr);
    return s;
  }
  // Ends logging before it reads the stream, so call it after the last action whose log lines
  // matter.
  std::string log_text() {
    log::instance().release();
    return out_.str();
  }
  std::ostringstream out_;
};

}  // namespace

// Eight zero bytes are a heartbeat and return 0. A head without "ret" is a parameter error, broken
// JSON is a parse error, and a frame with a body but no JSON head is accepted.
TEST_F(Router, DispatcherRefusesBadHeadsAndTakesHeartbeats) {
  iot_info ch("AAz", "p2pz.test/out", {});
  EXPECT_EQ(ch.handle_session_iot_msg(nullptr, 0), jt_p2p_fail);
  const std::string hb(8, '\0');
  EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(hb.data()), 8), 0);
  const std::string no_ret = frame(R"({"msg":"/x","act":"rsp"})", "");
  EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(no_ret.data()), no_ret.size()),
            jt_p2p_json_head_param_error);
  const std::string bad = frame("{not json", "");
  EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(bad.data()), bad.size()), jt_p2p_parse_json_err);
  const std::string body_only = frame("", "{}");
  EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(body_only.data()), body_only.size()), 0);
  // Values of the wrong type are read as absent instead of throwing: the object in msg logs as an
  // empty url and the text in via as sequence 0.
  const std::string odd = frame(R"({"msg":{"a":1},"act":"rsp","ret":"ok","via":["x"]})", "");  // wrong types
  EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(odd.data()), odd.size()),
            jt_p2p_json_head_param_error);
  EXPECT_NE(log_text().find("json_head_param_error, url:, act:rsp, ret:ok, seq_0"), std::string::npos);
}

// A reply belongs to the call whose number is last in via, and an ordinary call is forgotten after
// one reply. A punch call stays until it has had two.
TEST_F(Router, RepliesMatchTheLastViaAndPunchCallsGetTwo) {
  int calls9 = 0, punch = 0;
  std::string body9;
  on_loop([&] {
    auto *unused = mng().channel("none");
    (void)unused;
    iot_info ch("AAz", "p2pz.test/out", {});
    call_param c;
    c.msg = "/iot/p2p/relay";
    c.cb = [&](const sess_callback_info &i) {
      ++calls9;
      body9.assign(i.body, i.body_len);
      EXPECT_EQ(i.seq, 9u);
    };
    ch.call(9, c, net_pool::instance().get());
    call_param p;
    p.msg = "/iot/p2p/punch";
    p.cb = [&](const sess_callback_info &) { ++punch; };
    ch.call(11, p, net_pool::instance().get());
    // The via list [5,9] must reach call 9, not 5. The same frame is sent twice; the repeat finds
    // no call, returns 0 and runs no callback.
    const std::string r9 = frame(R"({"msg":"/iot/p2p/relay","act":"rsp","ret":"ok","via":[5,9]})", R"({"k":1})");
    EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(r9.data()), r9.size()), 0);
    EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(r9.data()), r9.size()), 0);  // no call left
    const std::string r11 = frame(R"({"msg":"/iot/p2p/punch","act":"rsp","ret":"ok","via":[11]})", "{}");
    // Three replies for a call that takes two: the third is dropped, which leaves punch at 2.
    for (int i = 0; i < 3; ++i)
      ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(r11.data()), r11.size());
    // Cancelled before its reply arrives, so this call must not raise punch.
    ch.call(12, p, net_pool::instance().get());
    ch.cancel(12);
    const std::string r12 = frame(R"({"msg":"/iot/p2p/punch","act":"rsp","ret":"ok","via":[12]})", "{}");
    ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(r12.data()), r12.size());
    EXPECT_EQ(ch.waiting_calls(), 0u);
    // Clears the channel on the loop, before it goes out of scope there.
    ch.clear();
    return 0;
  });
  EXPECT_EQ(calls9, 1);
  EXPECT_EQ(body9, R"({"k":1})");
  EXPECT_EQ(punch, 2);
}

TEST_F(Router, StatePushesTellSubscribersOfChangesOnly) {
  auto online = session("AAz0001");
  auto zero = session("AA90002");
  // Each connect asks for its id's state once it waits for the answer.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The comma expression counts the query and returns 0, so start_connect goes on to wait for a
  // pushed state.
  session_p2p::set_online_query([asked](const std::string &, std::weak_ptr<session_p2p>) { return ++*asked, 0; });
  v0test::bounded_call waiting([online] { return online->start_connect(nullptr); });
  v0test::bounded_call waiting_zero([zero] { return zero->start_connect(nullptr); });
  ASSERT_TRUE(eventually([&] { return *asked == 2; }, 20s));
  on_loop([&] {
    iot_info ch("AAm", "p2pm.test/out", {});
    // jt_p2p_uninitialized here means the subscription is stored but the state is not known yet.
    EXPECT_EQ(ch.subscribe_did("AAz0001", online->unique_id(), online, net_pool::instance().get(), 1), jt_p2p_uninitialized);
    EXPECT_EQ(ch.subscribe_did("AA90002", zero->unique_id(), zero, net_pool::instance().get(), 1), jt_p2p_uninitialized);
    // Four entries, of which two count: the second entry for AAz0001 is ignored because the first
    // wins, and the entry with an empty did is skipped.
    const std::string push = frame(R"({"msg":"/usr/sub_dev_state","act":"req","ret":"ok"})",
                                   R"([{"did":"AAz0001","online":1},{"did":"AAz0001","online":0},{"did":"AA90002","online":1},{"did":"","online":1}])");
    EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(push.data()), push.size()), 0);
    EXPECT_EQ(ch.did_status("AAz0001"), 0);  // the first entry of a repeated id wins
    // Known now: a new subscriber is answered at once.
    EXPECT_EQ(ch.subscribe_did("AAz0001", 777, {}, net_pool::instance().get(), 1), 0);
    const std::string two = frame(R"({"msg":"/usr/sub_dev_state","act":"req","ret":"ok"})", R"([{"did":"AAz0001","online":2}])");
    ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(two.data()), two.size());
    EXPECT_EQ(ch.did_status("AAz0001"), jt_p2p_id_offline);  // 2 counts as offline
    const std::string not_ok = frame(R"({"msg":"/usr/sub_dev_state","act":"req","ret":"err"})", "[]");
    ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(not_ok.data()), not_ok.size());
    ch.clear();
    return 0;
  });
  EXPECT_EQ(waiting.result(), std::optional<int>(0));
  EXPECT_EQ(waiting_zero.result(), std::optional<int>(0));
  EXPECT_EQ(mng().get_sub_three("AA90002"), "AAm");  // a zero id online on AAm learns that region
  const std::string log = log_text();
  // One entry for each id, sorted, each with the value that won.
  EXPECT_NE(log.find("dids:[AA90002, 1] [AAz0001, 1] "), std::string::npos);
  EXPECT_NE(log.find("sub_dev_state_ret_is_not_ok"), std::string::npos);
  online->stop_outside();
  zero->stop_outside();
}

// The second argument is how many regions must answer and the third says which one did. With 2
// expected, reports from 100 and 100 leave the wait open; 101 completes it.
TEST_F(Router, OfflineInEveryRegionEndsTheWait) {
  auto s = session("AB91234");
  auto asked = std::make_shared<std::atomic<int>>(0);
  session_p2p::set_online_query([asked](const std::string &, std::weak_ptr<session_p2p>) { return ++*asked, 0; });
  v0test::bounded_call waiting([s] { return s->start_connect(nullptr); });
  ASSERT_TRUE(eventually([&] { return *asked == 1; }, 20s));
  s->handle_id_online_status(jt_p2p_id_offline, 2, 100);
  s->handle_id_online_status(jt_p2p_id_offline, 2, 100);  // the same region twice counts once
  EXPECT_TRUE(waiting.pending(100ms));
  s->handle_id_online_status(jt_p2p_id_offline, 2, 101);
  EXPECT_EQ(waiting.result(), std::optional<int>(jt_p2p_id_offline));
  s->stop_outside();
}

TEST_F(Router, CallsAreNumberedAndUnroutableOnesFail) {
  // Shared with the callback, which may run on the loop after call() has returned.
  auto err = std::make_shared<std::promise<std::string>>();
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.did = "AC95555";  // zero id without a learned region
  c.cb = [err](const sess_callback_info &i) { err->set_value(i.error ? i.error : ""); };
  // A call that cannot be routed still gets a number; the failure arrives through the callback as
  // an error name. The next call therefore gets a + 1.
  const uint32_t a = mng().call(std::move(c));
  EXPECT_GE(a, 1u);
  auto said = err->get_future();
  EXPECT_EQ(v0test::within(said), std::optional<std::string>("jt_p2p_fail"));
  call_param d;
  d.did = "ACz5555";
  EXPECT_EQ(mng().call(std::move(d)), a + 1);
  mng().stop("test", false);
  call_param e;
  EXPECT_EQ(mng().call(std::move(e)), 0u);  // not running: no number, no call
  EXPECT_EQ(mng().cancel("ACz5555", a), jt_p2p_app_stopped);
}

// The domain is given at start, hence the restart. With an empty one there is no router to ask, so
// the subscription fails at once, the connect returns that error instead of waiting, and no
// channel is made.
TEST_F(Router, SubscriptionsWithoutRouterDomainAreAnsweredAtOnce) {
  mng().stop("test", false);
  mng().start("test", "");
  auto s = session("AAz7777");
  session_p2p::set_online_query([](const std::string &did, std::weak_ptr<session_p2p> w) {
    // Cannot be null here, since the test holds the session for the whole connect.
    auto sp = w.lock();
    return mng().subscribe_did(did, sp->unique_id(), sp);
  });
  EXPECT_EQ(s->start_connect(nullptr), jt_p2p_iot_router_empty);
  EXPECT_EQ(on_loop([&] { return mng().channel_count(); }), 0u);
  s->stop_outside();
}

// Requests are served in the order they came, and a return hands the freed token to the next one
// waiting. A callback takes its token by returning 0 and declines it with another value.
TEST_F(Router, TokenPoolsServeInOrderAndRefundDeclines) {
  std::vector<uint32_t> served;
  std::mutex m;
  auto take = [&](token_callback_info &r) {
    std::lock_guard<std::mutex> l(m);
    served.push_back(r.id);
    return 0;
  };
  // The easy pool holds 32 tokens, so ids 1 to 32 are served and 33 waits.
  for (uint32_t id = 1; id <= 33; ++id) mng().borrow_token({take, {}, id}, true);
  EXPECT_EQ(on_loop([&] { return mng().easy_free(); }), 0u);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(served.size(), 32u);
  }
  mng().return_token(999, true);  // holds none: frees nothing, still serves
  // Runs on the loop after the return was handled: 999 held no token, so request 33 is still
  // waiting.
  EXPECT_EQ(on_loop([&] { return served.size(); }), 32u);
  mng().return_token(5, true);
  EXPECT_EQ(on_loop([&] { return served.size(); }), 33u);
  EXPECT_EQ(served.back(), 33u);

  // Complex pool: one token; a decline gives it back and the next waiting request gets it.
  mng().borrow_token({take, {}, 100}, false);
  // Waits behind 100. When 100 returns the token, this request declines it with -23 and it passes
  // straight on to 102, which leaves none free.
  mng().borrow_token({[&](token_callback_info &) { return -23; }, {}, 101}, false);
  mng().borrow_token({take, {}, 102}, false);
  mng().return_token(100, false);
  EXPECT_EQ(on_loop([&] { return served.back(); }), 102u);
  EXPECT_EQ(on_loop([&] { return mng().complex_free(); }), 0u);
  // Sets the free count anew instead of subtracting: 5 are free although 32 easy tokens are still
  // out.
  mng().update_stun_parallel_count(5, 30);
  EXPECT_EQ(on_loop([&] { return mng().easy_free(); }), 5u);
}

// The clock is replaced by a variable, so the 60 s interval is tested without waiting. Time since
// the last complex punching runs 30 s (refused), 60 s (allowed, exactly at the limit), then 59 s
// (refused) and 60 s (allowed).
TEST_F(Router, ComplexPunchingIsPacedByTheInterval) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = t0;
  mng().set_clock([&] { return now; });
  mng().update_stun_parallel_count(32, 60);
  // Puts the last punching 30 s before the test's clock, so the first pass is half an interval
  // early.
  complex_stun::instance().save_at(t0 - 30s);
  auto a = held("AAz0010"), b = held("AAz0011");
  mng().add_complex_stun(a->unique_id(), a);
  mng().add_complex_stun(a->unique_id(), a);  // queued once
  mng().add_complex_stun(b->unique_id(), b);
  EXPECT_EQ(on_loop([&] { return mng().complex_waiting(); }), 2u);
  on_loop([&] { mng().pace_complex_stun(); return 0; });  // 30 s since the last: too early
  EXPECT_EQ(on_loop([&] { return mng().complex_waiting(); }), 2u);
  now = t0 + 30s;
  on_loop([&] { mng().pace_complex_stun(); return 0; });
  EXPECT_EQ(on_loop([&] { return mng().complex_waiting(); }), 1u);  // one per interval
  // The pass records its own time, and the next interval is counted from there.
  EXPECT_EQ(complex_stun::instance().last(), now);
  now += 59s;
  on_loop([&] { mng().pace_complex_stun(); return 0; });
  EXPECT_EQ(on_loop([&] { return mng().complex_waiting(); }), 1u);
  now += 1s;
  b->stop_outside();  // a stopped session declines and is dropped in the same pass
  on_loop([&] { mng().pace_complex_stun(); return 0; });
  EXPECT_EQ(on_loop([&] { return mng().complex_waiting(); }), 0u);
  // The earlier clock refers to a local variable, so it must be replaced before this function
  // returns.
  mng().set_clock([] { return std::chrono::system_clock::now(); });
  a->stop_outside();
}

// With true as its second argument, stop brings the manager up again, so it is running when the
// call returns; false leaves it stopped.
TEST_F(Router, StopBeforeStartAndRestart) {
  mng().stop("test", true);
  EXPECT_TRUE(mng().running());
  EXPECT_EQ(on_loop([&] { return mng().channel_count(); }), 0u);
}

// A router pushing states of ids nobody asked for adds nothing; the tables of ids keep at most
// the cap, the entry set longest ago going first.
TEST_F(Router, ServerFilledIdTablesStayBounded) {
  const size_t cap = kDeviceIdTableCap;
  // Adding 100000 keeps the ids distinct and equal in length.
  auto id = [](size_t i) { return "AA9" + std::to_string(100000 + i); };
  on_loop([&] {
    iot_info ch("AA9", "p2pz.test/out", {});
    EXPECT_EQ(ch.subscribe_did("AAz0001", 1, {}, net_pool::instance().get(), 1), jt_p2p_uninitialized);
    std::string body = "[";
    // Sends three times the cap of ids nobody subscribed to, with the subscribed one last. It must
    // still be updated, which shows that the strangers neither took slots nor pushed it out.
    for (size_t i = 0; i < 3 * cap; ++i) body += std::string(i ? "," : "") + R"({"did":")" + id(i) + R"(","online":1})";
    body += R"(,{"did":"AAz0001","online":1}])";
    const std::string push = frame(R"({"msg":"/usr/sub_dev_state","act":"req","ret":"ok"})", body);
    EXPECT_EQ(ch.handle_session_iot_msg(reinterpret_cast<const uint8_t *>(push.data()), push.size()), 0);
    EXPECT_EQ(ch.did_status("AAz0001"), 0);
    for (size_t i : {size_t{0}, cap, 3 * cap - 1}) EXPECT_EQ(ch.did_status(id(i)), jt_p2p_not_found) << id(i);
    ch.clear();
    return 0;
  });
  EXPECT_EQ(mng().get_sub_three(id(0)), "");  // no region learnt for an id not asked for

  // Wraps each table in a fill and a lookup, so one loop can check the same eviction rule for all
  // four.
  struct Table {
    const char *name;
    std::function<void(const std::string &)> fill;
    std::function<bool(const std::string &)> holds;
  };
  auto ch = std::make_shared<iot_info>("AA9", "p2pz.test/out", std::weak_ptr<iot_session_owner>{});
  // Each lookup compares with the value its fill wrote, which must differ from what a missing id
  // returns; otherwise an evicted entry would look as if it were kept.
  const std::vector<Table> tables = {
      {"subscriptions",
       [&](const std::string &d) {
         on_loop([&] { return ch->subscribe_did(d, 1, {}, net_pool::instance().get(), 1); });
       },
       [&](const std::string &d) { return on_loop([&] { return ch->did_status(d); }) != jt_p2p_not_found; }},
      {"zero id regions", [](const std::string &d) { mng().set_sub_three(d, "AAm"); },
       [](const std::string &d) { return mng().get_sub_three(d) == "AAm"; }},
      {"learned versions", [](const std::string &d) { global_config::instance().set_learned_version_0("kq" + d); },
       [](const std::string &d) { return global_config::instance().learned_version("kq" + d) == 0; }},
      {"alternation", [](const std::string &d) { global_config::instance().set_alternation_version("kq" + d, 1); },
       [](const std::string &d) { return global_config::instance().alternation_version("kq" + d) == 1; }},
  };
  for (const auto &t : tables) {
    // Five entries over the cap push out exactly the five oldest: 0 to 4 are gone, while 5 (now
    // the oldest) up to cap + 4 (the newest) remain.
    for (size_t i = 0; i < cap + 5; ++i) t.fill(id(i));
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(t.holds(id(i))) << t.name << " kept " << id(i);
    for (size_t i : {size_t{5}, cap, cap + 4}) EXPECT_TRUE(t.holds(id(i))) << t.name << " lost " << id(i);
  }
  // Emptied on the loop, where its subscriptions were added, before the last reference is dropped.
  on_loop([&] {
    ch->clear();
    return 0;
  });
}
