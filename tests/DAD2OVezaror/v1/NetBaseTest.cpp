/*
 * Checks the order in which net_base calls its hooks, through a small subclass that logs each call
 * as text. The fixture runs one event loop on a thread of its own. A test starts or stops a probe,
 * waits for the loop to catch up, then compares the whole log with the expected sequence. The loop
 * thread writes the log and the test thread reads it, so both go through one mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "v0/concurrent_stops.h"
#include "v1/common/client_base.h"

using namespace wz_p2p_v1;
using namespace std::chrono_literals;

namespace {

// Records what the base calls, in order.
class probe : public net_base {
 public:
  probe(io_context &ctx, int connecting_result = 0, uint32_t id = 0)
      : net_base(ctx, "AAz1234", "probe", {}, id, false), connecting_result_(connecting_result) {}

  // Returns a copy made under the lock, so a test can compare it while the loop thread may still
  // append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  using net_base::process_net_status;

 protected:
  void start_in_loop() override { note("start_in_loop"); }
  void stop_in_loop() override { note("stop_in_loop"); }
  int handle_net_status(uint32_t s) override {
    note(std::string("status:") + client_status_name(s));
    // Only connecting can be made to fail; close and the other statuses still return 0.
    return s == connecting ? connecting_result_ : 0;
  }

 private:
  void note(std::string s) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(std::move(s));
  }
  int connecting_result_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

class NetBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard must exist before the thread starts: run() returns at once when nothing is
    // pending, and later posts would then never run.
    work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
    thread_ = std::thread([this] { ctx_.ctx.run(); });
  }
  void TearDown() override {
    // Released before the join, because run() does not return while the guard lives and the join
    // would hang.
    work_.reset();
    thread_.join();
  }
  // Waits until everything posted so far has run.
  void drain() {
    // One thread runs the loop, so an empty function queued last finishes after the earlier ones.
    // A delayed start still on its timer is not waited for.
    v0test::run_on(ctx_.ctx, [] {});
  }
  template <typename F>
  void on_loop(F f) {
    v0test::run_on(ctx_.ctx, std::move(f));
  }

  io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

using V = std::vector<std::string>;

}  // namespace

// An id of 0 means "take the next number". If a gets 1, b keeps 500 but still uses up 2, so c gets
// 3.
TEST_F(NetBase, UniqueIdsCountUpAcrossObjectsAndAGivenIdStillAdvances) {
  auto a = std::make_shared<probe>(ctx_);
  auto b = std::make_shared<probe>(ctx_, 0, 500);
  auto c = std::make_shared<probe>(ctx_);
  EXPECT_EQ(b->unique_id(), 500u);
  EXPECT_EQ(c->unique_id(), a->unique_id() + 2);
}

// The status handler runs before the matching loop hook, on the way up and on the way down. The
// second stop adds nothing, so the log stays at four entries.
TEST_F(NetBase, StartProcessesConnectingThenStartsAndStopCloses) {
  auto p = std::make_shared<probe>(ctx_);
  p->start("test", 0);
  drain();
  EXPECT_TRUE(p->is_running());
  EXPECT_EQ(p->status(), connecting);
  p->stop("test", {}, 0, true);
  drain();
  EXPECT_EQ(p->calls(), (V{"status:connecting", "start_in_loop", "status:close", "stop_in_loop"}));
  EXPECT_EQ(p->status(), connecting);  // the stop leaves the stored status
  p->stop("again", {}, 0, true);
  drain();
  EXPECT_EQ(p->calls().size(), 4u);
}

// Neither call is followed by a drain until both are made. The stop marks the object even though
// it never ran, and since there was nothing to close, no hook is logged.
TEST_F(NetBase, StopBeforeStartPreventsTheStart) {
  auto p = std::make_shared<probe>(ctx_);
  p->stop("early", {}, 0, true);
  p->start("late", 0);
  drain();
  EXPECT_TRUE(p->is_stopped());
  EXPECT_FALSE(p->is_running());
  EXPECT_TRUE(p->calls().empty());
}

TEST_F(NetBase, SecondStartDoesNothing) {
  auto p = std::make_shared<probe>(ctx_);
  p->start("one", 0);
  p->start("two", 0);
  drain();
  EXPECT_EQ(p->calls(), (V{"status:connecting", "start_in_loop"}));
  p->stop_post("end", true);
  drain();
}

// The handler runs only for a changed status on an object that is not stopped; otherwise the call
// returns 0 without it.
TEST_F(NetBase, UnchangedStatusOrStoppedObjectCallsNoHandler) {
  auto p = std::make_shared<probe>(ctx_);
  p->start("s", 0);
  drain();
  on_loop([&] { EXPECT_EQ(p->process_net_status(connecting), 0); });
  EXPECT_EQ(p->calls().size(), 2u);
  on_loop([&] { EXPECT_EQ(p->process_net_status(send_ready), 0); });
  EXPECT_EQ(p->calls().back(), "status:send_ready");
  p->stop("s", {}, 0, true);
  drain();
  // Taken after the drain, so it already includes the close and stop_in_loop entries.
  const size_t n = p->calls().size();
  on_loop([&] { EXPECT_EQ(p->process_net_status(success), 0); });
  EXPECT_EQ(p->calls().size(), n);
}

// The -1 from the connecting handler stops the object before the start goes on, and the start does
// not look again. A subclass's start_in_loop can therefore run after its stop_in_loop.
TEST_F(NetBase, FailedConnectingStopsButStartInLoopStillRuns) {
  auto p = std::make_shared<probe>(ctx_, -1);
  p->start("s", 0);
  drain();
  EXPECT_EQ(p->calls(), (V{"status:connecting", "status:close", "stop_in_loop", "start_in_loop"}));
  EXPECT_TRUE(p->is_stopped());
}

TEST_F(NetBase, DelayedStartCancelledByStopNeverStarts) {
  auto p = std::make_shared<probe>(ctx_);
  p->start("delayed", 3000);
  std::this_thread::sleep_for(100ms);
  // Called on the loop itself, so both stop hooks have run when it returns and no drain is needed.
  on_loop([&] { p->stop("on loop", {}, 0, false); });
  EXPECT_EQ(p->calls(), (V{"status:close", "stop_in_loop"}));
}

TEST_F(NetBase, DelayedStartRunsAfterItsDelay) {
  auto p = std::make_shared<probe>(ctx_);
  const auto t0 = std::chrono::steady_clock::now();
  p->start("delayed", 50);
  // Polls for up to 10 s (2000 times 5 ms). Only the lower bound of 50 ms is checked, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 2000 && p->calls().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(p->calls(), (V{"status:connecting", "start_in_loop"}));
  p->stop("x", {}, 0, true);
}

TEST_F(NetBase, ForeignStopReturnsAfterRunningIsCleared) {
  auto p = std::make_shared<probe>(ctx_);
  p->start("s", 0);
  drain();
  p->stop("foreign", boost::asio::error::operation_aborted, -1, true);
  // Checked without a drain: the stop from another thread must have cleared the running flag
  // before it returned.
  EXPECT_FALSE(p->is_running());
  EXPECT_TRUE(p->is_stopped());
  drain();
  EXPECT_EQ(p->calls().back(), "stop_in_loop");
}

TEST_F(NetBase, SetMsgJoinsTheIdentity) {
  auto p = std::make_shared<probe>(ctx_);
  const std::string before = p->identity();
  EXPECT_NE(before.find("did:AAz1234, type:probe, unique_id:"), std::string::npos);
  // The literal word "empty" counts as no message, just like an empty string.
  p->set_msg("empty");
  p->set_msg("");
  EXPECT_EQ(p->identity(), before);
  p->set_msg("abc");
  EXPECT_EQ(p->identity(), before + ", abc");
}
