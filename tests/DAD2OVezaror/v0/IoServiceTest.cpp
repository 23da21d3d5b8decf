/*
 * Checks how work reaches the thread of an io_service and what the caller gets back. From another
 * thread, sync_call waits for the result or its time-out; on the service's own thread it runs the
 * work directly, and with no thread running it returns an error. post_call only queues. The
 * fixture starts a fresh service for each test and stops it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "concurrent_stops.h"
#include "v0/common/io_service.h"

using namespace wz_p2p;
using namespace std::chrono_literals;

namespace {
std::atomic<uint32_t> g_calls{0};

class IoService : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(svc_.start()); }
  void TearDown() override { svc_.stop(); }
  io_service svc_;
  std::shared_ptr<void> obj_ = std::make_shared<int>(1);
};
}  // namespace

TEST(IoServicePool, AlwaysOneServiceHandedToEveryone) {
  auto &a = io_service_pool::instance(8);
  // The requested count has no effect: asking for 8 or 0 gives the same pool of one.
  auto &b = io_service_pool::instance(0);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(&a.get_io_service(), &a.get_io_service());
}

TEST_F(IoService, SyncCallFromOutsideWaitsForTheWork) {
  std::thread::id ran_on;
  // The lambda writes to a local by reference, which relies on sync_call not returning before the
  // work is done.
  const int rc = sync_call(svc_, obj_, g_calls, __func__, __LINE__, [&] {
    std::this_thread::sleep_for(50ms);
    ran_on = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(rc, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // A finished call leaves no entry behind in the time-out log.
  EXPECT_EQ(timeout_log::instance().pending(), 0u);
}

TEST_F(IoService, SyncCallOnTheThreadRunsAtOnce) {
  std::promise<std::pair<int, bool>> done;
  boost::asio::post(svc_.context(), [&] {
    bool inline_run = false;
    // Waiting here for queued work would deadlock, since this handler occupies the only thread
    // that could run it.
    const int rc = sync_call(svc_, obj_, g_calls, __func__, __LINE__, [&] {
      inline_run = true;
      return 7;
    });
    done.set_value({rc, inline_run});
  });
  auto ran = done.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  auto [rc, inline_run] = ran.get();
  EXPECT_EQ(rc, 7);
  EXPECT_TRUE(inline_run);
}

TEST_F(IoService, PostCallOnTheThreadRunsAfterTheCurrentHandler) {
  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  boost::asio::post(svc_.context(), [&, order] {
    // Were the work run inline, the order would be 2, 1.
    post_call(svc_, obj_, g_calls, __func__, __LINE__, [&, order] {
      order->push_back(2);
      done.set_value(*order);
    });
    order->push_back(1);
  });
  auto ran = done.get_future();
  EXPECT_EQ(v0test::within(ran), (std::optional<std::vector<int>>({1, 2})));
}

TEST_F(IoService, SyncCallGivesUpAfterItsTimeout) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  post_call(svc_, obj_, g_calls, __func__, __LINE__, [gate] { gate.wait(); });  // keeps the thread busy
  const auto t0 = std::chrono::steady_clock::now();
  // The work cannot start while the gate holds the thread, so the caller gets the time-out code
  // and not 1.
  const int rc = sync_call(svc_, obj_, g_calls, __func__, __LINE__, [] { return 1; }, 100ms);
  EXPECT_EQ(rc, jt_p2p_timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  release.set_value();  // the late work runs against its own event, not the returned caller's
}

TEST(IoServiceStopped, SyncCallWithoutThreadReturnsAtOnce) {
  io_service svc;
  auto obj = std::make_shared<int>(1);
  // Nothing would ever run the work, so the call reports that instead of waiting.
  EXPECT_EQ(sync_call(svc, obj, g_calls, __func__, __LINE__, [] { return 1; }), jt_p2p_uninitialized);
  EXPECT_TRUE(svc.start());
  // A second start is refused but leaves the running service usable, as the 5 below shows.
  EXPECT_FALSE(svc.start());
  EXPECT_EQ(sync_call(svc, obj, g_calls, __func__, __LINE__, [] { return 5; }), 5);
  EXPECT_TRUE(svc.stop());
  EXPECT_FALSE(svc.stop());
  EXPECT_TRUE(svc.start());  // a later start runs the context again
  EXPECT_EQ(sync_call(svc, obj, g_calls, __func__, __LINE__, [] { return 6; }), 6);
}
