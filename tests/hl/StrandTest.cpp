// The strand executor: where and when a wrapped handler or a callback runs.
#include "hl/strand.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using cpu_strand = hl::strand::basic<hl::strand::__cpu_tag>;
using global_strand = hl::strand::basic<hl::strand::__global_tag>;
// An upper bound only: a wait ends as soon as its result is there, so passing tests do not take
// this long.
constexpr auto kWait = std::chrono::seconds(5);

// Runs f inside s and waits for it.
template <typename S, typename F>
void run_on(const S& s, F f) {
  // The handler shares ownership of the promise, because the waiting thread may wake and leave
  // while set_value() is still finishing on the strand.
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  s.post([&f, done] {
    f();
    done->set_value();
  });
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(ready.wait_for(kWait), std::future_status::ready);
}

TEST(Strand, BindRunsAtOnceInsideItsStrandAndLaterFromOutside) {
  cpu_strand s;
  std::promise<bool> inner_ran_inline;
  run_on(s, [&] {
    bool ran = false;
    // The wrapped handler is called on the spot, and ran is read straight afterwards, so it is
    // true only if the handler ran within that call.
    hl::strand::wrap(s, [&ran] { ran = true; })();
    inner_ran_inline.set_value(ran);
  });
  EXPECT_EQ(testwait::within(inner_ran_inline.get_future(), kWait), std::optional<bool>(true));

  // From a thread that runs no backend: the call returns first, the handler runs on the strand.
  std::promise<void> returned;
  auto on_strand = std::make_shared<std::promise<bool>>();
  auto f = on_strand->get_future();
  // The handler waits for a signal that is given only after this call returns, so running it
  // inline would block here for good. share() gives a copyable future, which keeps the lambda
  // copyable.
  hl::strand::wrap(s, [s, on_strand, go = returned.get_future().share()] {
    go.wait();  // until the caller's call has returned
    on_strand->set_value(s.running_in_this_thread());
  })();
  returned.set_value();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// Unlike a bare wrapped handler, a callback invoked inside its own strand is queued. caller_done
// is set after cb(7), so the handler can see true only if it ran once the caller had finished.
TEST(Strand, CallbackFromInsideItsStrandRunsAfterTheCaller) {
  cpu_strand s;
  std::atomic<bool> caller_done{false};
  std::promise<bool> saw_caller_done;
  hl::strand::callback<void(int)> cb(hl::strand::wrap(s, [&](int v) {
    EXPECT_EQ(v, 7);
    saw_caller_done.set_value(caller_done.load());
  }));
  run_on(s, [&] {
    cb(7);
    caller_done = true;
  });
  auto f = saw_caller_done.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Strand, AsyncCompletionOnABackendThreadRunsAtOnceWhenTheStrandIsIdle) {
  cpu_strand s;
  boost::asio::steady_timer t(s.context());  // completes on a backend thread, outside s
  std::promise<bool> inline_run;
  t.expires_after(std::chrono::milliseconds(1));
  t.async_wait([&](const boost::system::error_code&) {
    bool in_completion = true;
    // in_completion is still true only while this call is in progress, so the handler reports true
    // only if it ran inline and inside s.
    hl::strand::wrap(s, [&] { inline_run.set_value(in_completion && s.running_in_this_thread()); })();
    in_completion = false;
  });
  auto f = inline_run.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Strand, OneStrandSerialisesAndKeepsOrderTwoStrandsOverlap) {
  cpu_strand s;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex m;
  std::vector<int> order_a, order_b;
  std::promise<void> all_done;
  // Two threads with 1000 handlers each; the handler that brings this to zero reports completion.
  std::atomic<int> left{2000};
  auto make = [&](std::vector<int>& order, int i) {
    return hl::strand::wrap(s, [&, i] {
      // fetch_add() returns the count before adding, so anything but zero means another handler
      // was between this line and the matching fetch_sub().
      if (inside.fetch_add(1) != 0) ++overlaps;
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i);
      }
      inside.fetch_sub(1);
      if (--left == 0) all_done.set_value();
    });
  };
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) make(order_a, i)();
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) make(order_b, i)();
  });
  a.join();
  b.join();
  ASSERT_EQ(all_done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  // Order is checked per submitting thread, since how the two threads interleave is not fixed.
  for (const auto* order : {&order_a, &order_b}) {
    ASSERT_EQ(order->size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ((*order)[i], i);
  }

  // Two strands: each handler waits for the other, which only works if both run at once.
  cpu_strand s1, s2;
  std::mutex bm;
  std::condition_variable cv;
  int arrived = 0;
  std::promise<bool> met1, met2;
  // The wait has a limit so that a failure does not hang. If the strands ran one after the other,
  // the first handler would time out with arrived at 1 and report false.
  auto meet = [&](std::promise<bool>& met) {
    bool both = false;
    {
      std::unique_lock<std::mutex> g(bm);
      ++arrived;
      cv.notify_all();
      both = cv.wait_for(g, kWait, [&] { return arrived == 2; });
    }
    met.set_value(both);
  };
  s1.post([&] { meet(met1); });
  s2.post([&] { meet(met2); });
  // Twice the usual limit, because meet() may itself use up kWait before it sets its result.
  EXPECT_EQ(testwait::within(met1.get_future(), 2 * kWait), std::optional<bool>(true));
  EXPECT_EQ(testwait::within(met2.get_future(), 2 * kWait), std::optional<bool>(true));
}

TEST(Strand, QueuedHandlerGetsCopiesOfItsArguments) {
  cpu_strand s;
  std::promise<void> changed;
  auto seen = std::make_shared<std::promise<std::string>>();
  auto f = seen->get_future();
  std::string text = "before";
  // The handler takes a reference and is held back until text has become "after". It can see
  // "before" only if the queued call stored its own copy.
  hl::strand::wrap(s, [seen, go = changed.get_future().share()](const std::string& v) {
    go.wait();
    seen->set_value(v);
  })(text);
  text = "after";
  changed.set_value();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "before");
}

TEST(Strand, GlobalBackendRunsEveryHandlerOnOneThreadInOrder) {
  global_strand g1, g2;
  std::vector<std::pair<std::thread::id, int>> runs;  // touched on the global thread only
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    // Calls alternate between two strands of the global backend, and inside any handler both
    // report that they are running. The list needs no lock: the main thread reads it only after
    // done, which the last handler sets.
    hl::strand::callback<void(int)> cb(hl::strand::wrap(i % 2 ? g1 : g2, [&](int v) {
      EXPECT_TRUE(g1.running_in_this_thread());
      EXPECT_TRUE(g2.running_in_this_thread());
      runs.emplace_back(std::this_thread::get_id(), v);
      if (v == 99) done.set_value();
    }));
    // cb is destroyed at the end of each pass while its call may still be queued, so the queued
    // call must keep the function alive.
    cb(i);
  }
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(runs.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(runs[i].first, runs[0].first);
    EXPECT_EQ(runs[i].second, i);
  }
  EXPECT_FALSE(g1.running_in_this_thread());
}

// An exception leaving a thread's function would end the process, so it has to be caught on the
// backend. The last handler uses the same strand, which shows that the strand itself also moves
// on.
TEST(Strand, AThrowingHandlerLeavesTheBackendServing) {
  cpu_strand s;
  for (int i = 0; i < 3; ++i) s.post([] { throw std::runtime_error("handler failure"); });
  std::promise<void> later;
  s.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(Strand, PlainCallbackStaysAPlainSharedFunction) {
  int calls = 0;
  // Without a wrapped handler there is no strand: the function runs during the call, so calls can
  // be read at once as 2 + 3. Copies share one function object.
  hl::strand::callback<void(int)> cb([&](int v) { calls += v; });
  hl::strand::callback<void(int)> copy = cb;
  copy(2);
  cb(3);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(cb.function(), copy.function());
  hl::strand::callback<void(int)> none;
  EXPECT_TRUE(none.empty());
}

// A process that leaves with a backend running and whose first TLS use came after the backend
// was made, on one of its threads: that thread has ended before OpenSSL cleans up at exit.
TEST(Strand, BackendThreadsEndBeforeTheTlsLibraryIsCleanedUpAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no backend, OpenSSL not set up
  // Static, because the exit handler is a plain function pointer and can capture nothing.
  static std::atomic<long> backend_tid{0};
  // Exit code 2 means the backend never ran the handler, 3 that its thread was still alive when
  // the exit handler ran, and 0 is the expected end.
  EXPECT_EXIT(
      {
        cpu_strand s;
        std::promise<void> used;
        s.post([&used] {
          // The kernel's thread id is needed because it names the thread's directory under
          // /proc/self/task; the directory disappears when the thread ends.
          backend_tid = syscall(SYS_gettid);
          OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
          used.set_value();
        });
        if (used.get_future().wait_for(kWait) != std::future_status::ready) _exit(2);
        OPENSSL_atexit(+[] {
          const std::string task = "/proc/self/task/" + std::to_string(backend_tid.load());
          if (access(task.c_str(), F_OK) == 0) _exit(3);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
