// The flat API's v0 branch wired to the IoT manager: a session made for a legacy id asks the
// simulated IoT server (found through the simulated route server) whether its device is online.
#include <cstdlib>

#include "IotTestBed.h"
#include "concurrent_stops.h"
#include "free_port.h"
#include "jt_p2p_agent.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/init_config.h"

using namespace iottest;

TEST(IotAgentConfig, RouteHostAndPortsComeFromTheInitText) {
  wz_p2p_v1::init_config c;
  ASSERT_EQ(wz_p2p_v1::init_config::parse(R"({"jt iot router":"example.test"})", c), 0);
  EXPECT_EQ(c.v0_route_host, "p2p%c.example.test");
  EXPECT_EQ(c.v0_route_port, 443);
  EXPECT_EQ(c.v0_iot_port, 443);
  ASSERT_EQ(wz_p2p_v1::init_config::parse(
                R"({"jt iot router":"example.test","v0 route host":"r-%c.here","v0 route port":8443,"v0 iot port":99999})", c),
            0);
  EXPECT_EQ(c.v0_route_host, "r-%c.here");
  EXPECT_EQ(c.v0_route_port, 8443);
  EXPECT_EQ(c.v0_iot_port, 443);  // out of range: the default
  ASSERT_EQ(wz_p2p_v1::init_config::parse("{}", c), 0);
  EXPECT_EQ(c.v0_route_host, "");
}

class IotAgent : public IotBed {
 protected:
  void SetUp() override {
    IotBed::SetUp();
    service_.stop();  // the library runs its own v0 I/O thread
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    char tmpl[] = "/tmp/p2pv0iotXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    jt_p2p_agent_uninit(nullptr);
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    IotBed::TearDown();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Starts the library against the simulators, with every id in ids known as a v0 device.
  void init(const std::vector<const char*>& ids) {
    const std::string text = R"({"log_name":")" + dir_ + R"(/p2p.txt","ca_file":")" + httptest::certs().ca_cert +
                             R"(","v0 route host":"localhost","v0 route port":)" + std::to_string(route_->port()) +
                             R"(,"v0 iot port":)" + std::to_string(iot_->port()) + "}";
    ASSERT_EQ(jt_p2p_agent_init(text.c_str()), 0);
    for (const char* id : ids) wz_p2p_v1::global_config::instance().set_learned_version_0(id);
  }
  std::string dir_;
};

TEST_F(IotAgent, AV0SessionAsksTheIotServerThroughTheFlatApi) {
  p2psim::IotV0Options o;
  o.online = {{"kqf0001", true}, {"kqf0002", false}};
  start_sims(o, {"{\"id\":4,\"kq\":\"localhost\"}"});
  const std::string init = R"({"log_name":")" + dir_ + R"(/p2p.txt","ca_file":")" + httptest::certs().ca_cert +
                           R"(","v0 route host":"localhost","v0 route port":)" + std::to_string(route_->port()) +
                           R"(,"v0 iot port":)" + std::to_string(iot_->port()) + "}";
  ASSERT_EQ(jt_p2p_agent_init(init.c_str()), 0);
  auto& config = wz_p2p_v1::global_config::instance();
  for (const char* id : {"kqf0001", "kqf0002"}) config.set_learned_version_0(id);

  void* on = jt_p2p_agent_create_session(R"({"id":"kqf0001"})");
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(config.get_p2p_session_version(on), 0);
  EXPECT_EQ(jt_p2p_agent_start_connect(on, R"({"id":"kqf0001","timeout":8000})"), 0);
  void* off = jt_p2p_agent_create_session(R"({"id":"kqf0002"})");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(jt_p2p_agent_start_connect(off, R"({"id":"kqf0002","timeout":8000})"), jt_p2p_id_offline);
  EXPECT_EQ(frames_of("iot", 1).size(), 2u);
  EXPECT_EQ(jt_p2p_agent_destroy_session(on), 0);
  EXPECT_EQ(jt_p2p_agent_destroy_session(off), 0);
  EXPECT_EQ(jt_p2p_agent_destroy_session(off), jt_p2p_session_not_found);
}

// Eight threads connect one handle at once: each gets the IoT server's answer, online or offline.
TEST_F(IotAgent, ConcurrentConnectsOnOneHandleEachGetTheAnswer) {
  p2psim::IotV0Options o;
  o.online = {{"kqf0001", true}, {"kqf0002", false}};
  start_sims(o, {"{\"id\":4,\"kq\":\"localhost\"}"});
  init({"kqf0001", "kqf0002"});
  for (const auto& [id, answer] : {std::pair<std::string, int>{"kqf0001", 0}, {"kqf0002", jt_p2p_id_offline}}) {
    void* h = jt_p2p_agent_create_session(("{\"id\":\"" + id + "\"}").c_str());
    ASSERT_NE(h, nullptr);
    const std::string text = R"({"id":")" + id + R"(","timeout":8000})";
    v0test::concurrent_calls calls(8, [h, text](int) { return jt_p2p_agent_start_connect(h, text.c_str()); });
    EXPECT_EQ(calls.results(20s), std::vector<int>(8, answer)) << id;
    EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
  }
}

// A connect without a time-out whose device's region is never reached, and the library ends: the
// call returns -37 instead of waiting for an I/O thread that no longer runs.
TEST_F(IotAgent, UninitEndsAConnectWithoutTimeOut) {
  start_sims({}, {"{\"id\":4,\"kq\":\"localhost\"}"}, /*wrong_name=*/true);
  init({"kqf0001"});
  void* h = jt_p2p_agent_create_session(R"({"id":"kqf0001"})");
  ASSERT_NE(h, nullptr);
  v0test::concurrent_calls calls(3, [h](int) { return jt_p2p_agent_start_connect(h, R"({"id":"kqf0001","timeout":0})"); });
  EXPECT_FALSE(calls.returned(1, 1s));  // the IoT server's name does not match: no answer comes
  EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  EXPECT_EQ(calls.results(10s), std::vector<int>(3, jt_p2p_uninitialized));
}

// The library ends while its sessions still run: a v0 connect waiting with its time-out armed or
// without one, a v0 connect and mapping waiting together, a v0 connect the device's offline answer
// ended with its time-out armed, and a v1 session left running. uninit ends every session before
// the I/O threads stop: it returns within 1 s of an uninit with nothing pending, and every call
// still waiting returns -37.
struct PendingAtUninit {
  const char* name;
  bool server_answers;  // the IoT server lists kqf0002 offline; else it is never reached
  std::vector<const char*> connects;  // connect texts left waiting (or, answered, not waiting)
  bool mapping;                       // a mapping waits beside them
  bool v1_session;                    // a v1 session left running
};

void PrintTo(const PendingAtUninit& c, std::ostream* os) { *os << c.name; }

class IotAgentUninit : public IotAgent, public ::testing::WithParamInterface<PendingAtUninit> {};

TEST_P(IotAgentUninit, EndsEverySessionAsFastAsWithNothingPending) {
  using clock = std::chrono::steady_clock;
  const PendingAtUninit c = GetParam();
  p2psim::IotV0Options o;
  o.online = {{"kqf0002", false}};
  start_sims(o, {"{\"id\":4,\"kq\":\"localhost\"}"}, /*wrong_name=*/!c.server_answers);
  init({"kqf0001", "kqf0002"});
  auto t = clock::now();
  ASSERT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  const auto idle = clock::now() - t;

  init({"kqf0001", "kqf0002"});
  void* h = jt_p2p_agent_create_session(R"({"id":"kqf0001"})");
  ASSERT_NE(h, nullptr);
  std::vector<std::unique_ptr<v0test::concurrent_calls>> waiting;
  for (const char* text : c.connects) {
    const std::string copy = text;
    if (c.server_answers) {
      EXPECT_EQ(jt_p2p_agent_start_connect(h, copy.c_str()), jt_p2p_id_offline);
      continue;
    }
    waiting.push_back(std::make_unique<v0test::concurrent_calls>(
        1, [h, copy](int) { return jt_p2p_agent_start_connect(h, copy.c_str()); }));
  }
  if (c.mapping) {
    const std::string text = R"({"protocol":"http","local_port":)" + std::to_string(v0test::free_port()) + "}";
    waiting.push_back(std::make_unique<v0test::concurrent_calls>(
        1, [h, text](int) { return jt_p2p_agent_start_port_mapping(h, text.c_str()); }));
  }
  if (c.v1_session) {
    ASSERT_NE(jt_p2p_agent_create_session(R"({"id":"AAzz0001"})"), nullptr);
  }
  for (auto& w : waiting) EXPECT_FALSE(w->returned(1, 500ms)) << "nothing answers it";

  t = clock::now();
  ASSERT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  const auto ending = clock::now() - t;
  EXPECT_LT(ending, idle + 1s) << std::chrono::duration<double>(ending).count() << " s";
  for (auto& w : waiting) EXPECT_EQ(w->results(10s), std::vector<int>{jt_p2p_uninitialized});
  std::printf("%s: uninit %.3f s, with nothing pending %.3f s\n", c.name, std::chrono::duration<double>(ending).count(),
              std::chrono::duration<double>(idle).count());
}

INSTANTIATE_TEST_SUITE_P(
    Pending, IotAgentUninit,
    ::testing::Values(
        PendingAtUninit{"v0_connect_with_time_out", false, {R"({"id":"kqf0001","timeout":10000})"}, false, false},
        PendingAtUninit{"v0_connect_without_time_out", false, {R"({"id":"kqf0001","timeout":0})"}, false, false},
        PendingAtUninit{"v0_connect_and_mapping", false, {R"({"id":"kqf0001","timeout":10000})"}, true, false},
        PendingAtUninit{"v0_connect_ended_offline", true, {R"({"id":"kqf0002","timeout":10000})"}, false, false},
        PendingAtUninit{"v1_session_left_running", true, {}, false, true}),
    [](const ::testing::TestParamInfo<PendingAtUninit>& i) { return std::string(i.param.name); });
