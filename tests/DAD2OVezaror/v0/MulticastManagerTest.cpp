// The multicast manager without a network: requests filed while nothing runs, and a session
// that keeps failing (its interface address is not on this machine) replaced with a growing pause.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "idle_session.h"
#include "v0/multicast/client_manager_multicast.h"
#include "v0/session/call_by.h"

using namespace std::chrono_literals;
using namespace wz_p2p;

namespace {

using v0test::idle_session;

}  // namespace

TEST(MulticastManager, RequestsWaitWhileNothingRunsAndAreRemovedByIndex) {
  io_service service;
  ASSERT_TRUE(service.start());
  auto m = std::make_shared<client_manager_multicast>(service);
  auto s = std::make_shared<idle_session>();
  m->search_one_id(s, "AAz0001", 1000);
  for (int i = 0; i < 2000 && m->filed() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m->filed(), 1u);
  m->remove_session_base(s->seq_, "AAz0001");
  for (int i = 0; i < 2000 && m->filed() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m->filed(), 0u);
  service.stop();
}

TEST(MulticastManager, FailingSessionIsReplacedWithAGrowingPause) {
  io_service service;
  ASSERT_TRUE(service.start());
  auto m = std::make_shared<client_manager_multicast>(service);
  m->set_time_unit(20ms);
  // 192.0.2.55 (TEST-NET-1) is no address of this machine: every bind fails, nothing is sent.
  m->start({{boost::asio::ip::make_address_v4("192.0.2.55"), 24}});
  std::this_thread::sleep_for(700ms);
  // Pauses of 1, 2, 4, 8, 16 ticks fit about five replacements into 35 ticks; without a pause
  // there would be hundreds.
  EXPECT_GE(m->replacements(), 2u);
  EXPECT_LE(m->replacements(), 8u);
  m->stop(CALL_BY_STOP);
  std::this_thread::sleep_for(100ms);
  service.stop();
}
