// Connects under way when the application reports a network change or goes to the background, in
// the NAT bed against p2psim's router: the change drops the router connection, and the connect is
// answered once the router manager has connected again; the router then holds only the
// connection that the manager uses, and the end is not held up by any other.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "mapping_bed.h"
#include "v0/concurrent_stops.h"
#include "v1/common/io_context.h"
#include "v1/common/session_iot_mng.h"

using mappingbed::MappingBed;
using netbed::NatBed;
using namespace std::chrono_literals;

namespace {

struct router_change {
  const char *name;
  int (*call)(void *);
};

void PrintTo(const router_change &c, std::ostream *os) { *os << c.name; }

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The channels of the router manager, read on its loop.
int router_channels() {
  int n = -1;
  (void)wz_p2p_v1::net_pool::instance().get().run_and_wait(
      [&n] { n = static_cast<int>(wz_p2p_v1::session_iot_mng::instance().channel_count()); });
  return n;
}

class RouterChangeDuringConnect : public ::testing::TestWithParam<router_change> {};

// For changes 0 to 20 ms after a connect began, each with a second connect begun at that moment:
// both are answered online, and afterwards the router holds one connection per channel of the
// manager, never one left behind.
TEST_P(RouterChangeDuringConnect, IsAnsweredOnceTheManagerHasReconnected) {
  std::string why;
  if (!MappingBed::available(&why))
    GTEST_SKIP() << why;
  const router_change &change = GetParam();
  // A router that serves a connection 30 ms after it came: every change below lands while the
  // connect waits for it.
  mappingbed::Settings settings;
  settings.router_delay_ms = 30;
  MappingBed b(NatBed::Variant::PortPreserving, settings);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b.open(), 0);
  const std::string id = "{\"id\":\"" + b.settings().did + "\"}";
  for (int delay = 0; delay <= 20; delay += 2) {
    // Each connect begins with no router connection and the device's state unknown.
    (void)change.call(nullptr);
    ASSERT_TRUE(v0test::holds_within([&] { return b.router_connections() == 0; }, 10s))
        << "delay " << delay << " ms: " << b.router_connections() << " router connections before the connect";
    // The first connect begins now; at `delay` the change comes and, at the same moment, a second
    // connect that the router manager takes while it drops the first one's connection.
    jt_p2p_session_handle h1 = jt_p2p_agent_create_session(id.c_str());
    jt_p2p_session_handle h2 = jt_p2p_agent_create_session(id.c_str());
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    const auto began = std::chrono::steady_clock::now();
    const auto at = began + std::chrono::milliseconds(delay);
    auto took = std::make_shared<std::array<std::atomic<double>, 2>>();
    auto call = [h1, h2, at, began, took, change = change.call](int i) {
      if (i > 0)
        std::this_thread::sleep_until(at);
      if (i == 1)
        return change(nullptr);
      const int rc = jt_p2p_agent_start_connect(i == 0 ? h1 : h2, nullptr);
      (*took)[i == 0 ? 0 : 1] = ms_since(began);
      return rc;
    };
    v0test::concurrent_calls calls(3, call);
    const std::vector<int> answers = calls.results(20s);
    EXPECT_EQ(answers, std::vector<int>(3, 0)) << "delay " << delay << " ms: a connect was not answered online";
    // One connection per channel the manager holds, never one left behind.
    EXPECT_TRUE(v0test::holds_within([&] { return b.router_connections() == router_channels(); }, 10s))
        << "delay " << delay << " ms: " << b.router_connections() << " router connections for " << router_channels()
        << " channels";
    EXPECT_EQ(jt_p2p_agent_destroy_session(h1), 0);
    EXPECT_EQ(jt_p2p_agent_destroy_session(h2), 0);
    std::printf("%s %2d ms into the connect: answered after %.1f ms, the one begun then after %.1f ms\n",
                change.name, delay, (*took)[0].load(), (*took)[1].load());
    if (answers.size() < 3)
      break;  // a connect still waits; the bed's end answers it
  }
  // The end closes the manager's connection. (Its time is printed only: a refresh of the
  // router's address list may have begun, whose name lookup the end cannot cut short.)
  EXPECT_EQ(jt_p2p_agent_destroy_session(b.session()), 0);
  const auto ending = std::chrono::steady_clock::now();
  EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  const double end_ms = ms_since(ending);
  EXPECT_TRUE(v0test::holds_within([&] { return b.router_connections() == 0; }, 10s));
  std::printf("%s: end %.1f ms\n", change.name, end_ms);
}

INSTANTIATE_TEST_SUITE_P(Changes, RouterChangeDuringConnect,
                         ::testing::Values(router_change{"network_status_changed", jt_p2p_agent_network_status_changed},
                                           router_change{"enter_background", jt_p2p_agent_enter_background}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
