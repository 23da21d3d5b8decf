// The relay manager with a scripted router and two relay simulators on loopback: settings
// reply, first winner kept and the other stopped, the end of the relay, reply faults, the log.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../loop_thread.h"
#include "RelaySim.h"
#include "v1/path/path_engines.h"
#include "v1/stun/session_stun_mng_impl.h"
#include "v1/turn/session_turn_mng_impl.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace turn_mng_test {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace wz_p2p_v1;
using sclock = std::chrono::steady_clock;

namespace {

using p2p_test::Loop;
using p2p_test::wait_for;

// Stands in for the router: calls are only recorded, under a lock because the manager's loop
// thread and the test thread both come here. Ids start at 1, so the first call is id 1, which
// reply() relies on.
struct Router : router_calls {
  uint32_t call(call_param c) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(c));
    return next++;
  }
  int cancel(const std::string &, uint32_t id) override {
    std::lock_guard<std::mutex> l(m);
    cancelled.push_back(id);
    return 0;
  }
  // Answers the first call as the router would.
  void reply(const std::string &ret, const std::string &body, int seq_delta = 0) {
    call_param c;
    {
      // The lock covers only the copy of the call. The callback runs after it is released, because
      // a further call into this router from within the callback would lock the same non-recursive
      // mutex again. at(0) throws when no call was made, so start() waits for one.
      std::lock_guard<std::mutex> l(m);
      c = calls.at(0);
    }
    const std::string head = "{\"ret\":\"" + ret + "\",\"msg\":\"/iot/p2p/relay\"}";
    sess_callback_info i;
    i.head = head.data();
    i.head_len = static_cast<uint32_t>(head.size());
    i.body = body.data();
    i.body_len = static_cast<uint32_t>(body.size());
    // With seq_delta 0 this equals the id call() gave out first. A delta of 1 makes it 2, which
    // the manager reports as "2-1".
    i.seq = 1 + static_cast<uint32_t>(seq_delta);
    c.cb(i);
  }
  std::vector<std::string> msgs() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    for (auto &c : calls) out.push_back(c.msg);
    return out;
  }
  std::mutex m;
  std::vector<call_param> calls;
  std::vector<uint32_t> cancelled;
  uint32_t next = 1;
};

// Keeps each status report for the test to read. The manager gets an empty weak_ptr for its
// client, so this override is where the outcome can be seen.
class Mng : public session_turn_mng_impl {
 public:
  using session_turn_mng_impl::session_turn_mng_impl;
  int report(notify_status_info info) override {
    std::lock_guard<std::mutex> l(m);
    reports.push_back(info);
    return 0;
  }
  std::vector<notify_status_info> got() {
    std::lock_guard<std::mutex> l(m);
    return reports;
  }
  std::mutex m;
  std::vector<notify_status_info> reports;
};

class App : public app_connection {
 public:
  void send_in_loop(buffer) override {}
  buffer_queue steal_first_cached_msg(std::string &) override { return {}; }
};

// Member order matters: both relays are built on io before the thread starts running it, and the
// destructor stops and joins that thread before relays and io are destroyed.
struct Sims {
  boost::asio::io_context io;
  p2psim::RelaySim a{io, make_address("127.0.0.1"), 0}, b{io, make_address("127.0.0.1"), 0};
  std::thread t{[this] {
    auto w = boost::asio::make_work_guard(io);
    io.run();
  }};
  ~Sims() {
    io.stop();
    t.join();
  }
};

// Writes the registration as a type byte, a four-byte little-endian length of 10, the eight bytes
// of random with the lowest first, and two flag bytes. For 4242 (0x1092) the random goes out as
// 0x92, 0x10 and six zeros.
void register_device(tcp::socket &s, uint16_t port, uint64_t random) {
  s.connect(tcp::endpoint(make_address("127.0.0.1"), port));
  std::vector<uint8_t> reg{p2psim::RelaySim::kDeviceRegister, 10, 0, 0, 0};
  for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(random >> (8 * i)));
  reg.push_back(0xFF);
  reg.push_back(0xFF);
  boost::asio::write(s, boost::asio::buffer(reg));
}

class TurnMng : public ::testing::Test {
 protected:
  std::shared_ptr<Mng> start() {
    auto m = std::make_shared<Mng>(loop.io, "did1", std::weak_ptr<client_base>(), 7, "http", router);
    m->start("test", 0);
    // reply() needs a recorded call, so the wait belongs here. It is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(wait_for([&] { return router->msgs().size() == 1; }));
    return m;
  }
  // The random 4242 must match what the devices register with, and the ports are read from the
  // simulators since the system chose them.
  std::string body(bool report_log) {
    return "{\"server_list\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sims.a.port()) +
           ",\"time\":0},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sims.b.port()) +
           ",\"time\":50}],\"uuid\":\"relay-token-1\",\"random\":4242,\"create_time\":3000,\"report_log\":" +
           (report_log ? "true" : "false") + "}";
  }
  Loop loop;
  Sims sims;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  boost::asio::io_context dev_io;
};

}  // namespace

TEST_F(TurnMng, FirstPairedRelayWinsTheOtherStopsAndTheEndIsReported) {
  tcp::socket d1(dev_io), d2(dev_io);
  // Both devices register before the manager starts, so either relay can pair. The checks below
  // therefore add up the two simulators' counters instead of naming a winner.
  register_device(d1, sims.a.port(), 4242);
  register_device(d2, sims.b.port(), 4242);
  auto m = start();
  EXPECT_EQ(router->msgs()[0], "/iot/p2p/relay");
  router->reply("ok", body(true));
  ASSERT_TRUE(wait_for([&] { return !m->got().empty(); }));
  auto r = m->got();
  EXPECT_EQ(r[0].status, 1);
  EXPECT_TRUE(r[0].is_turn);
  EXPECT_EQ(r[0].did, "did1");
  ASSERT_TRUE(wait_for([&] { return sims.a.pairs() + sims.b.pairs() >= 1; }));
  // The relay log went to the router once, with result "ok", when report_log is on.
  ASSERT_TRUE(wait_for([&] { return router->msgs().size() == 2; }));
  EXPECT_EQ(router->msgs()[1], "/iot/p2p/relay/log");
  EXPECT_EQ(loop.call([&] { return m->relay_log()["result"].asString(); }), "ok");
  EXPECT_EQ(loop.call([&] { return m->get_uuid(); }), "relay-token-1");

  task_info task;
  task.net = std::make_shared<App>();
  task.conn_id = 3;
  // Manager calls are made on its loop thread. send_end names connection 3, the conn_id the task
  // was started with.
  loop.call([&] {
    m->start_business("test", task);
    m->send_end(3, "u");
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return m->got().size() == 2; }));
  r = m->got();
  EXPECT_EQ(r[1].status, 5);
  EXPECT_EQ(r[1].msg, "all_turns_failed");
  // A sum of 1 shows that the end request went to the winning relay alone.
  EXPECT_EQ(sims.a.end_requests() + sims.b.end_requests(), 1);
  m->stop("test", {}, 0, true);
}

TEST_F(TurnMng, ReplyFaultsFailTheAttempt) {
  struct Case {
    std::string ret, body;
    int seq_delta;
    std::string want;
  };
  // The first two cases share a message prefix: one has the wrong sequence number (2 against 1),
  // the other the right number but an empty body.
  const std::vector<Case> cases = {
      {"ok", "{\"server_list\":[{\"ip\":\"127.0.0.1\",\"port\":1}]}", 1, "seq_is_not_equal:2-1"},
      {"ok", "", 0, "seq_is_not_equal:1-1, json_body_len:0"},
      {"err", "{}", 0, "get_iot_list_cb_ret_error:err"},
      {"ok", "{\"server_list\":[]}", 0, "<init_turn_info> failed"},
      {"ok", "not json", 0, "parse_json_body_error"},
  };
  for (const auto &c : cases) {
    // A new router per case restarts the ids at 1 and makes calls.at(0) this case's own call.
    router = std::make_shared<Router>();
    auto m = start();
    router->reply(c.ret, c.body, c.seq_delta);
    ASSERT_TRUE(wait_for([&] { return !m->got().empty(); })) << c.want;
    const auto r = m->got();
    EXPECT_EQ(r[0].status, 2);
    EXPECT_NE(r[0].msg.find(c.want), std::string::npos) << r[0].msg;
    // The report may be seen before the manager has finished stopping, so the state is polled, on
    // the loop thread.
    EXPECT_TRUE(wait_for([&] { return !loop.call([&] { return m->is_running(); }); }));
    EXPECT_EQ(router->msgs().size(), 1u);  // no relay log for reply errors
  }
}

TEST_F(TurnMng, AllRelaysFailingGivesOneReportAndOneFailLog) {
  // Two servers that refuse the connection.
  auto m = start();
  router->reply("ok",
                "{\"server_list\":[{\"ip\":\"127.0.0.1\",\"port\":1,\"time\":0},"
                "{\"ip\":\"127.0.0.1\",\"port\":2,\"time\":0}],\"uuid\":\"x\",\"create_time\":3000,\"report_log\":false}");
  ASSERT_TRUE(wait_for([&] { return !m->got().empty(); }));
  const auto r = m->got();
  EXPECT_EQ(r[0].status, 2);
  EXPECT_EQ(r[0].msg, "all_turns_failed");
  // The log record is still built with its result; report_log only decides whether it is sent to
  // the router.
  EXPECT_EQ(loop.call([&] { return m->relay_log()["result"].asString(); }), "fail");
  EXPECT_EQ(router->msgs().size(), 1u);  // report_log false: nothing sent
}

TEST(PathEngines, FactoryMakesThePunchingAndRelayManagers) {
  io_context io;
  install_path_engines();
  auto t = path_factory::make_turn(io, "d", {}, 1, "http");
  auto s = path_factory::make_stun(io, "d", {}, 2, "http", 0, true);
  EXPECT_NE(std::dynamic_pointer_cast<session_turn_mng_impl>(t), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<session_stun_mng_impl>(s), nullptr);
  EXPECT_TRUE(s->easy());
  // The factory's makers are shared by the whole program, so they are cleared again for the tests
  // that follow.
  path_factory::install(nullptr, nullptr);
}

}  // namespace turn_mng_test
