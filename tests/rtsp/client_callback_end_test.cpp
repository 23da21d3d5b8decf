// Every callback of the RTSP client against every call that ends its connect (close, a new
// connect, dropping the client), made from inside the callback, or from inside it and from
// another thread at the same moment: each returns within its bound, and no callback of the ended
// connect begins and nothing more of it reaches the frame writer once one has returned. Frames
// flowing while another thread ends the connect stop at its return; two clients whose callbacks
// close each other at once both return.
#include "client_harness.h"
#include "rtsp/frame_assembler.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace rtsp_callback_end {
namespace {

using namespace std::chrono_literals;
using rtsp::client::connect_state;
using rtsptest::ScriptedAnswer;
using rtsptest::ScriptedRequest;
using rtsptest::ScriptedRtspServer;
using clock_type = std::chrono::steady_clock;

constexpr uint8_t kOldChannel = 3, kNewChannel = 5;
constexpr auto kBound = 1000ms;

long long ms(clock_type::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Counts the frames handed to the writers of one channel, and those after a mark.
class ChannelTap {
 public:
  explicit ChannelTap(uint8_t channel) : channel_(channel) {
    rtsp::client::set_frame_tap([this](const hl::buffer_view *pieces, size_t count) {
      if (count == 0 || pieces[0].size < rtsp::JTFrameHead::size) return;
      const uint8_t ch = static_cast<const uint8_t *>(pieces[0].data)[rtsp::JTFrameHead::Channel] & 0x7f;
      if (ch != channel_) return;
      std::lock_guard<std::mutex> l(m_);
      ++frames_;
      late_ += marked_;
      cv_.notify_all();
    });
  }
  ~ChannelTap() { rtsp::client::set_frame_tap({}); }
  void mark() {
    std::lock_guard<std::mutex> l(m_);
    marked_ = true;
  }
  bool wait_frames(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 8s, [&] { return frames_ >= n; });
  }
  int late() {
    std::lock_guard<std::mutex> l(m_);
    return late_;
  }

 private:
  const uint8_t channel_;
  std::mutex m_;
  std::condition_variable cv_;
  int frames_ = 0;
  int late_ = 0;
  bool marked_ = false;
};

// A server that plays every connect and sends pictures while asked to.
struct Bed {
  uint16_t port = 0;
  ScriptedRtspServer server{[this](const ScriptedRequest &r) { return rtsptest::standard_answer(r, port); }};
  uint16_t seq = 0;
  std::atomic<bool> hang_up_after_play{false};
  std::unique_ptr<rtsptest::Ticker> pictures;

  Bed() { port = server.port(); }
  void send_pictures(std::chrono::milliseconds every) {
    pictures = std::make_unique<rtsptest::Ticker>(every, [this] {
      const uint16_t first = seq;
      const uint16_t second = static_cast<uint16_t>(first + 1);
      if (server.push_playing(rtsptest::idr_packet(first, first * 3000u) + rtsptest::idr_packet(second, second * 3000u)))
        seq = static_cast<uint16_t>(first + 2);
      if (hang_up_after_play && seq > 6) {
        hang_up_after_play = false;
        server.hang_up();
      }
    });
  }
};

// The only reference the test keeps to a client; dropping it from any thread ends the client.
class Holder {
 public:
  explicit Holder(boost::shared_ptr<rtsp::client::client> c) : c_(std::move(c)) {}
  boost::shared_ptr<rtsp::client::client> get() {
    std::lock_guard<std::mutex> l(m_);
    return c_;
  }
  void drop() {
    boost::shared_ptr<rtsp::client::client> last;
    {
      std::lock_guard<std::mutex> l(m_);
      last.swap(c_);
    }
  }

 private:
  std::mutex m_;
  boost::shared_ptr<rtsp::client::client> c_;
};

rtsp::client::connect_param param(uint16_t port, uint8_t channel, jt_buffer::sync_write *writer) {
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.path = "/test";
  p.fps = 25;
  p.channel = channel;
  p.writer = writer;
  return p;
}

enum class Cb { Playing, Disconnected, Stream };
enum class End { Close, Connect, Destroy };

struct Row {
  Cb cb;
  End end;
  // Another thread ends the connect at the same moment. A client is dropped once: its only
  // reference then goes on the other thread while the callback is under way.
  bool beside;
};

std::string row_name(const ::testing::TestParamInfo<Row> &info) {
  static const char *const kCb[] = {"Playing", "Disconnected", "Stream"};
  static const char *const kEnd[] = {"Close", "Connect", "Destroy"};
  return std::string(kEnd[static_cast<int>(info.param.end)]) + "From" + kCb[static_cast<int>(info.param.cb)] +
         (info.param.beside ? "AndAnotherThread" : "");
}
void PrintTo(const Row &row, std::ostream *os) { *os << row_name(::testing::TestParamInfo<Row>(row, 0)); }

class ClientCallbackEnds : public ::testing::TestWithParam<Row> {};

// The row's ending in the first callback of its kind (and beside it, when asked): it returns
// within its bound; no callback of the ended connect begins and no frame of it is written once it
// has returned, while the server keeps sending; a new connect plays.
TEST_P(ClientCallbackEnds, ReturnWithinTheirBoundAndNothingFollows) {
  const Row row = GetParam();
  rtsptest::FastTiming fast(60s);
  Bed bed;
  ASSERT_NE(bed.port, 0);
  bed.hang_up_after_play = row.cb == Cb::Disconnected;
  rtsptest::FrameSink old_sink, new_sink;
  ChannelTap tap(kOldChannel);
  Holder holder(boost::make_shared<rtsp::client::client>());
  rtsptest::Watcher fresh;

  std::mutex m;
  std::condition_variable cv;
  bool acted = false, cued = false, ended = false;
  int returns = 0, late = 0;
  clock_type::duration took[2] = {};
  auto end_here = [&](int who) {
    const auto t0 = clock_type::now();
    switch (row.end) {
      case End::Close:
        if (auto c = holder.get()) c->close();
        break;
      case End::Connect:
        if (auto c = holder.get()) {
          rtsp::client::connect_param p = param(bed.port, kNewChannel, new_sink.writer());
          fresh.attach(p);
          c->connect(p);
        }
        break;
      case End::Destroy: holder.drop(); break;
    }
    const auto t = clock_type::now() - t0;
    tap.mark();
    std::lock_guard<std::mutex> l(m);
    took[who] = t;
    ended = true;
    ++returns;
    cv.notify_all();
  };
  const bool only_beside = row.end == End::Destroy && row.beside;
  auto enter = [&](Cb kind) {
    bool act = false;
    {
      std::lock_guard<std::mutex> l(m);
      late += ended;
      act = kind == row.cb && !acted;
      acted = acted || act;
      cued = cued || act;
      cv.notify_all();
    }
    if (act && !only_beside) end_here(0);
    if (act && only_beside) {
      // Under way while the other thread drops the client; it waits for that a little.
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, 300ms, [&] { return returns > 0; });
    }
  };
  rtsp::client::connect_param p = param(bed.port, kOldChannel, old_sink.writer());
  p.state_cb = boost::make_shared<boost::function<void(connect_state)>>([&](connect_state s) {
    if (s == connect_state::playing) enter(Cb::Playing);
    if (s == connect_state::disconnected) enter(Cb::Disconnected);
  });
  p.stream_cb = boost::make_shared<boost::function<void(rtsp::client::stream_param)>>(
      [&](rtsp::client::stream_param) { enter(Cb::Stream); });
  std::thread other;
  if (row.beside) other = std::thread([&] {
    {
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_for(l, 20s, [&] { return cued; })) return;
    }
    end_here(1);
  });
  const int endings = row.beside && !only_beside ? 2 : 1;
  holder.get()->connect(p);
  bed.send_pictures(5ms);
  bool done = false;
  {
    std::unique_lock<std::mutex> l(m);
    done = cv.wait_for(l, 20s, [&] { return returns == endings; });
  }
  if (other.joinable()) other.join();
  ASSERT_TRUE(acted) << "the callback never came";
  ASSERT_TRUE(done) << "an ending never returned";
  // Beside the callback, the drop waits for it (at most its 300 ms).
  EXPECT_LT(ms(took[0]), ms(kBound)) << "from the callback";
  EXPECT_LT(ms(took[1]), ms(kBound)) << "from the other thread";
  // Pictures still come to the old connection until the client has closed it.
  std::this_thread::sleep_for(300ms);
  if (row.end == End::Connect) {
    EXPECT_TRUE(fresh.wait_state(connect_state::playing)) << "the new connect does not play";
  }
  bed.pictures.reset();
  if (auto c = holder.get()) c->close();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(late, 0) << "callbacks of the ended connect after an ending returned";
  EXPECT_EQ(tap.late(), 0) << "frames of the ended connect written after an ending returned";
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (Cb cb : {Cb::Playing, Cb::Disconnected, Cb::Stream})
    for (End end : {End::Close, End::Connect, End::Destroy})
      for (bool beside : {false, true}) out.push_back({cb, end, beside});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ClientCallbackEnds, ::testing::ValuesIn(rows()), row_name);

// Pictures flow while another thread ends the connect (close, a new connect, or dropping the
// client): none of the ended connect reaches its writer once the ending has returned, so the
// caller may let the writer go. Repeated, as the pictures under way at the ending vary.
TEST(ClientEnds, NoFrameReachesTheWriterAfterTheEndingReturned) {
  rtsptest::FastTiming fast(60s);
  for (End end : {End::Close, End::Connect, End::Destroy}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("ending " + std::to_string(static_cast<int>(end)) + ", round " + std::to_string(round));
      Bed bed;
      ASSERT_NE(bed.port, 0);
      rtsptest::FrameSink sink, new_sink;
      ChannelTap tap(kOldChannel);
      auto client = boost::make_shared<rtsp::client::client>();
      rtsptest::Watcher watcher, fresh;
      rtsp::client::connect_param p = param(bed.port, kOldChannel, sink.writer());
      watcher.attach(p);
      client->connect(p);
      bed.send_pictures(1ms);
      ASSERT_TRUE(tap.wait_frames(20));
      switch (end) {
        case End::Close: client->close(); break;
        case End::Connect: {
          rtsp::client::connect_param q = param(bed.port, kNewChannel, new_sink.writer());
          fresh.attach(q);
          client->connect(q);
          break;
        }
        case End::Destroy: client.reset(); break;
      }
      tap.mark();
      watcher.closed();
      std::this_thread::sleep_for(50ms);
      bed.pictures.reset();
      if (client) client->close();
      EXPECT_EQ(tap.late(), 0);
      EXPECT_FALSE(watcher.called_after_close());
    }
  }
}

// Two clients whose callbacks, under way at once, each close the other: both closes return.
TEST(ClientEnds, CallbacksClosingEachOthersClientsBothReturn) {
  rtsptest::FastTiming fast(60s);
  Bed bed;
  ASSERT_NE(bed.port, 0);
  auto a = boost::make_shared<rtsp::client::client>();
  auto b = boost::make_shared<rtsp::client::client>();
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, closed = 0;
  auto meet_and_close = [&](const boost::shared_ptr<rtsp::client::client> &other) {
    {
      std::unique_lock<std::mutex> l(m);
      ++inside;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return inside >= 2; })) << "the two callbacks were not under way at once";
    }
    other->close();
    std::lock_guard<std::mutex> l(m);
    ++closed;
    cv.notify_all();
  };
  std::atomic<bool> a_done{false}, b_done{false};
  rtsp::client::connect_param pa = param(bed.port, 1, nullptr), pb = param(bed.port, 2, nullptr);
  pa.state_cb = boost::make_shared<boost::function<void(connect_state)>>([&](connect_state s) {
    if (s == connect_state::playing && !a_done.exchange(true)) meet_and_close(b);
  });
  pb.state_cb = boost::make_shared<boost::function<void(connect_state)>>([&](connect_state s) {
    if (s == connect_state::playing && !b_done.exchange(true)) meet_and_close(a);
  });
  a->connect(pa);
  b->connect(pb);
  bool both = false;
  {
    std::unique_lock<std::mutex> l(m);
    both = cv.wait_for(l, 20s, [&] { return closed == 2; });
  }
  ASSERT_TRUE(both) << "a close never returned";
  a->close();
  b->close();
}

}  // namespace
}  // namespace rtsp_callback_end
