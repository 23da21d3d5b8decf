// The frame stream buffer end to end: documents and keys, start positions, fan-out to many readers,
// slow readers while the ring turns, hostile writes, the codec filter and release in any order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "allocator.h"
#include "buffer_clock.h"
#include "frame_helpers.h"

namespace {

using namespace fbtest;
using jt_buffer::write_status;

// 4 MiB, shared by the tests of this program, so one test's frames land wherever the previous test
// left the ring.
constexpr unsigned long kArena = 4UL << 20;
// The comma expression makes the arena during static initialisation, before a test can start a
// stream.
const bool g_arena = (jt_buffer::init(kArena, {}), true);

// Nanoseconds. Atomic because a test moves the time while other threads may be reading the clock.
std::atomic<int64_t> g_fake_ns{0};
int64_t fake_clock() { return g_fake_ns.load(); }

// Every test leaves the registry and the token table empty; checked after it ends.
class FrameBuffer : public ::testing::Test {
 protected:
  // Runs after the test body's locals are destroyed, so writers and readers declared there are
  // already released. The drain comes before the reports so that work they left on the buffer's
  // thread has finished and is not counted as a leftover.
  void TearDown() override {
    jt_buffer::set_clock(nullptr);
    drain(library_io());
    hl::json::document s = hl::json::document::object();
    jt_buffer::get_streams_info(s);
    EXPECT_EQ(hl::json::to_string(s), "{}") << "streams left behind";
    hl::json::document f = hl::json::document::object();
    jt_buffer::get_force_info(f);
    EXPECT_EQ(hl::json::to_string(f), R"({"readers":[]})") << "reader tokens left behind";
  }
};

// --- documents and keys ---

TEST_F(FrameBuffer, KeysFollowTypeAndIdValuesInOrder) {
  // The key is the type followed by the id's values, joined by underscores; the member names do
  // not appear in it. An empty id leaves the bare type, and a document that cannot give a key
  // yields an empty string.
  struct Case {
    const char *doc, *key;
  } cases[] = {
      {R"({"type":"av","id":{"channel":0,"streamType":1,"index":3}})", "av_0_1_3"},
      {R"({"type":"av","id":{"a":"x","b":-7}})", "av_x_-7"},
      {R"({"type":"av","id":{}})", "av"},
      {R"({"type":"dualtalk","id":{"ch":2}})", "dualtalk_2"},
      {R"({"id":{"a":1}})", ""},                   // no type
      {R"({"type":"av","id":{"a":1.5}})", ""},     // neither string nor 32-bit integer
      {R"({"type":"av","id":[1]})", ""},           // id not an object
  };
  for (const Case &c : cases) {
    hl::json::shared_value id;
    EXPECT_EQ(jt_buffer::parse(doc(c.doc), &id), c.key) << c.doc;
  }
  // The id comes back with its members in the order written, b before a; sorting them would change
  // both this text and the key.
  hl::json::shared_value id;
  jt_buffer::parse(doc(R"({"type":"av","id":{"b":-7,"a":"x"}})"), &id);
  EXPECT_EQ(id.to_string(), R"({"b":-7,"a":"x"})");
}

TEST_F(FrameBuffer, KeyBeginningChoosesTheStreamKind) {
  struct Case {
    const char *type;
    bool made;
  } cases[] = {{"avx", true}, {"x_av", false}, {"dualtalk", true}, {"video", false}};
  // Only the beginning of the type counts: avx is accepted, while x_av, which merely contains av,
  // is refused. A writer whose start failed answers not_started to a frame that is otherwise well
  // formed.
  for (const Case &c : cases) {
    jt_buffer::sync_write w;
    EXPECT_EQ(w.start(doc(std::string(R"({"type":")") + c.type + R"(","id":{"n":1}})")), c.made) << c.type;
    if (!c.made) {
      EXPECT_EQ(write_frame(w, make_frame('I', 0, 10)), write_status::not_started);
    }
  }
}

// --- start positions ---

// Frames at fixed ticks on a stream whose clock the test drives. Present time 4.5 s.
struct StoredFrame {
  char type;
  uint64_t tick;
};
// The position in this table is the frame number, and ticks are microseconds: frame 3 is the 'V'
// at 2 s and frame 5 the second 'I' at 3 s. The expected numbers in the cases below depend on this
// order.
const StoredFrame kStored[] = {{'I', 0},         {'P', 500000},  {'P', 1000000}, {'V', 2000000},
                               {'P', 2500000},   {'I', 3000000}, {'P', 3500000}};
constexpr int64_t kT0 = 1000000000;  // arbitrary clock origin, ns
// Microseconds, like the ticks: one second after the newest stored frame, so a start at the
// present time has no key frame after it.
constexpr uint64_t kPresent = 4500000;

struct PositionCase {
  const char *name;
  const char *info;
  int first;           // frame number delivered first
  // Info expected with the first frame: empty, or kHide when an 'I' frame is handed out ahead of a
  // 'V' start.
  const char *first_info;
  int second;          // -1: not checked (the next one is the newest, which waits for a later frame)
  bool needs_more;     // only served once frames 7 (I at 5 s) and 8 are stored
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of its raw bytes.
void PrintTo(const PositionCase &c, std::ostream *os) { *os << c.name; }

class StartPosition : public FrameBuffer, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(StartPosition, ReaderStartsAtTheChosenKeyFrame) {
  const PositionCase &c = GetParam();
  g_fake_ns = kT0;
  // Set before the writer starts, so that the stream's time begins at kT0 and frame 0 gets tick 0.
  jt_buffer::set_clock(&fake_clock);
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"pos":1}})")));
  uint32_t n = 0;
  for (const StoredFrame &f : kStored) {
    // Ticks are microseconds and the clock is in nanoseconds, hence the factor 1000: frame 3 is
    // written at kT0 + 2000000000.
    g_fake_ns = kT0 + static_cast<int64_t>(f.tick) * 1000;
    // Size, time and pts all carry the frame number, so frame 3 has time 7003 and pts 9003, the
    // stamps kHide expects on the frame delivered ahead of it.
    ASSERT_EQ(write_frame(w, make_frame(f.type, n, 100 + n, 2, 7000 + n, 9000 + n)), write_status::stored);
    ++n;
  }
  g_fake_ns = kT0 + static_cast<int64_t>(kPresent) * 1000;
  collector r;
  ASSERT_TRUE(r.start(reader_doc(R"({"pos":1})", c.info)));
  r.begin(2);
  // These cases ask for a key frame after a point that has none yet. Frame 7 supplies it, and
  // frame 8 is needed as well because the newest frame is withheld until a later one is stored.
  if (c.needs_more) {
    EXPECT_FALSE(r.wait_for(1, std::chrono::milliseconds(50))) << "nothing to start at yet";
    g_fake_ns = kT0 + 5000000000LL;
    ASSERT_EQ(write_frame(w, make_frame('I', 7, 107)), write_status::stored);
    g_fake_ns = kT0 + 5500000000LL;
    ASSERT_EQ(write_frame(w, make_frame('P', 8, 108)), write_status::stored);
  }
  // With second at -1 the following frame is the newest stored one, so waiting for two deliveries
  // would time out.
  ASSERT_TRUE(r.wait_for(c.second >= 0 ? 2 : 1));
  std::vector<delivered> got = r.frames();
  EXPECT_TRUE(got[0].intact);
  EXPECT_EQ(static_cast<int>(got[0].frame_no), c.first);
  EXPECT_EQ(got[0].info, c.first_info);
  if (c.second >= 0) {
    EXPECT_EQ(static_cast<int>(got[1].frame_no), c.second);
    // The info belongs to the first delivery alone; the 'V' frame that follows a hidden 'I'
    // arrives with none.
    EXPECT_EQ(got[1].info, "");
  }
}

// A 'V' start first hands out the 'I' frame stored before it, marked for decoding only and
// carrying the 'V' frame's stamps (frame 3: time 7003, pts 9003).
const char *const kHide = R"({"bHide":true,"pts":9003,"time":7003})";

// before_time is in seconds back from 4.5 s. With 2 the target is 2.5 s: the last key entry before
// it is the 'V' at 2 s, so frame 0 comes hidden and then 3, while the first one after it is the
// 'I' at 3 s, frame 5. With 3 the target is 1.5 s, giving frame 0 before and the 'V' after. With 1
// it is 3.5 s, which has no later key frame until frame 7. An index_time that equals a stored tick
// starts at that very frame, even a 'P'.
INSTANTIATE_TEST_SUITE_P(
    Table, StartPosition,
    ::testing::Values(
        PositionCase{"now_before_iframe", R"({"reader":"r","before_time":0})", 5, "", -1, false},
        PositionCase{"now_after_waits", R"({"reader":"r","before_time":0,"is_before_iframe":false})", 7, "", -1, true},
        PositionCase{"1s_before_iframe", R"({"reader":"r","before_time":1})", 5, "", -1, false},
        PositionCase{"1s_after_waits", R"({"reader":"r","before_time":1,"is_before_iframe":false})", 7, "", -1, true},
        PositionCase{"2s_before_is_v", R"({"reader":"r","before_time":2})", 0, kHide, 3, false},
        PositionCase{"2s_after_iframe", R"({"reader":"r","before_time":2,"is_before_iframe":false})", 5, "", -1, false},
        PositionCase{"3s_before_iframe", R"({"reader":"r","before_time":3})", 0, "", 1, false},
        PositionCase{"3s_after_v", R"({"reader":"r","before_time":3,"is_before_iframe":false})", 0, kHide, 3, false},
        PositionCase{"3s_non_boolean_counts_true", R"({"reader":"r","before_time":3,"is_before_iframe":0})", 0, "", 1, false},
        PositionCase{"3s_string_false_counts_true", R"({"reader":"r","before_time":3,"is_before_iframe":"false"})", 0, "", 1, false},
        PositionCase{"older_than_stream", R"({"reader":"r","before_time":100})", 0, "", 1, false},
        PositionCase{"non_integer_before_is_now", R"({"reader":"r","before_time":"3"})", 5, "", -1, false},
        PositionCase{"index_time_on_p", R"({"reader":"r","index_time":1000000})", 2, "", 3, false},
        PositionCase{"index_time_on_v", R"({"reader":"r","index_time":2000000})", 0, kHide, 3, false},
        PositionCase{"index_time_between", R"({"reader":"r","index_time":2200000})", 5, "", -1, false},
        PositionCase{"index_time_wins", R"({"reader":"r","index_time":500000,"before_time":0})", 1, "", 2, false}),
    [](const ::testing::TestParamInfo<PositionCase> &i) { return std::string(i.param.name); });

TEST_F(FrameBuffer, SingleFrameIsServedOnceASecondIsStored) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"s":1}})")));
  ASSERT_EQ(write_frame(w, make_frame('I', 0, 64)), write_status::stored);
  collector r;
  ASSERT_TRUE(r.start(reader_doc(R"({"s":1})", R"({"reader":"0"})")));
  r.begin(1);
  // A time-out is the expected result here: the only stored frame is also the newest, so it is
  // held back until frame 1 arrives.
  EXPECT_FALSE(r.wait_for(1, std::chrono::milliseconds(50)));
  ASSERT_EQ(write_frame(w, make_frame('P', 1, 64)), write_status::stored);
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_EQ(r.frames()[0].frame_no, 0u);
}

TEST_F(FrameBuffer, VFrameBeforeAnyIFrameStartsAlone) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"s":2}})")));
  ASSERT_EQ(write_frame(w, make_frame('V', 0, 64)), write_status::stored);
  ASSERT_EQ(write_frame(w, make_frame('P', 1, 64)), write_status::stored);
  // The third frame is there to release frame 1, the second delivery the test waits for.
  ASSERT_EQ(write_frame(w, make_frame('P', 2, 64)), write_status::stored);
  collector r;
  // Ten seconds reach back beyond the stream's beginning, so the start falls on its oldest key
  // entry, here the 'V' frame. With no 'I' stored before it, nothing is handed out first and its
  // info stays empty.
  ASSERT_TRUE(r.start(reader_doc(R"({"s":2})", R"({"reader":"0","before_time":10})")));
  r.begin(2);
  ASSERT_TRUE(r.wait_for(2));
  EXPECT_EQ(r.frames()[0].frame_no, 0u);
  EXPECT_EQ(r.frames()[0].info, "");
  EXPECT_EQ(r.frames()[1].frame_no, 1u);
}

TEST_F(FrameBuffer, DualtalkReaderStartsAtTheNewestFrame) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"dualtalk","id":{"c":0}})")));
  // Type 'A' throughout: this kind of stream needs no key frame to start from.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(write_frame(w, make_frame('A', i, 32, 1)), write_status::stored);
  collector r;
  // Written out in full because reader_doc fixes the type to av.
  ASSERT_TRUE(r.start(R"({"type":"dualtalk","id":{"c":0},"info":{"reader":"t"}})"));
  r.begin(2);
  // Frame 3 releases frame 2 and frame 4 releases frame 3, which makes up the two deliveries
  // awaited below.
  ASSERT_EQ(write_frame(w, make_frame('A', 3, 32, 1)), write_status::stored);
  ASSERT_EQ(write_frame(w, make_frame('A', 4, 32, 1)), write_status::stored);
  ASSERT_TRUE(r.wait_for(2));
  EXPECT_EQ(r.frames()[0].frame_no, 2u);
  EXPECT_EQ(r.frames()[1].frame_no, 3u);
}

// --- fan-out ---

// n readers named prefix0, prefix1, ... on the stream with this id, all reading.
std::vector<std::unique_ptr<collector>> start_readers(const std::string &id, int n, const std::string &prefix) {
  // Held by pointer because a collector cannot be moved: it owns a mutex, and its pending request
  // refers to its address.
  std::vector<std::unique_ptr<collector>> rs;
  for (int i = 0; i < n; ++i) {
    rs.push_back(std::make_unique<collector>());
    EXPECT_TRUE(rs.back()->start(reader_doc(id, "{\"reader\":\"" + prefix + std::to_string(i) + "\"}")));
    // No limit is given, so each reader keeps asking until it is destroyed.
    rs.back()->begin();
  }
  return rs;
}

// The reader got frames 0 to n-1 in order, whole and unchanged, without loss notices.
void expect_every_frame(collector &r, uint32_t n) {
  // Only for readers started before frame 0 was stored, since delivery i is compared with frame
  // number i. A failed ASSERT leaves this helper, not the calling test.
  ASSERT_TRUE(r.wait_for(n));
  std::vector<delivered> got = r.frames();
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].locked && got[i].intact) << i;
    ASSERT_EQ(got[i].frame_no, i);
    ASSERT_EQ(got[i].info, "");
  }
}

class FanOut : public FrameBuffer, public ::testing::WithParamInterface<int> {};

TEST_P(FanOut, EveryReaderGetsEveryFrameInOrderByteForByte) {
  const int readers = GetParam();
  constexpr uint32_t kFrames = 300;  // about 2 MiB: stays inside one lap of the arena
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < kFrames; ++i) {
    // Frame 0 and each 25th after it are key frames. Of the rest, those with remainder 3 modulo 7,
    // such as 3 and 10, are 'A' frames, so readers get a mixture of types.
    const char type = i % 25 == 0 ? 'I' : i % 7 == 3 ? 'A' : 'P';
    // The product wraps at 32 bits and spreads the sizes over 1000 to 12999 bytes: i = 1 gives
    // 2654435761 % 12000 = 11761, so 12761. Even 300 frames of the largest size stay below the 4
    // MiB arena, so a late reader still finds its frames.
    frames.push_back(make_frame(type, i, 1000 + (i * 2654435761u) % 12000));
  }
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"fan":1}})")));
  std::vector<std::unique_ptr<collector>> rs = start_readers(R"({"fan":1})", readers, "");
  // Writes from a thread of its own without waiting for the readers; they may fall behind because
  // the whole run fits in the arena.
  testwait::bounded_thread writer([&] {
    for (auto &f : frames) EXPECT_EQ(write_frame(w, f), write_status::stored);
  }, "the writer");
  writer.join();
  // The newest frame is handed out only after a later one: all but the last arrive.
  for (auto &r : rs) {
    expect_every_frame(*r, kFrames - 1);
    // The wait above proves at least this many frames; the exact count also shows that there was
    // no duplicate and that the newest frame was held back.
    EXPECT_EQ(r->count(), kFrames - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, FanOut, ::testing::Values(1, 8, 64));

// --- slow readers while the ring turns ---

TEST_F(FrameBuffer, SlowReadersNeverHoldUpOthersAndNeverSeeReusedBytes) {
  // 2400 x 16 KiB is 37.5 MiB, or about 9.4 times the arena, before block headers are counted.
  constexpr uint32_t kFrames = 2400;    // 16 KiB each: more than 9 laps of the 4 MiB arena
  constexpr uint32_t kWindow = 32;      // fast readers stay within 512 KiB of the writer
  constexpr int kFast = 3;
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"ring":1}})")));

  // Fast readers on the buffer's thread; the writer waits only for them.
  std::vector<std::unique_ptr<collector>> fast = start_readers(R"({"ring":1})", kFast, "f");
  // A reader that holds its first frame in its callback until the writer is done, on its own thread.
  boost::asio::io_context slow_io;
  // Keeps run() from returning while no handler is queued; without it the thread could end before
  // the slow reader has been served.
  auto guard = boost::asio::make_work_guard(slow_io);
  testwait::bounded_thread slow_thread([&] { slow_io.run(); }, "the slow reader's thread");
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. The two results below are written in the hook, which runs before the collector
  // records the frame, so waiting for the slow reader's deliveries makes them visible to this
  // thread.
  bool writer_done = false;
  bool held_intact_at_end = false;
  uint32_t held_no = 0;
  // Owned by pointer so that it can be destroyed while slow_thread still runs its handlers.
  auto slow_owner = std::make_unique<collector>(slow_io);
  collector &slow = *slow_owner;
  ASSERT_TRUE(slow.start(reader_doc(R"({"ring":1})", R"({"reader":"slow"})")));
  bool first = true;  // touched on the slow thread only
  // Installed before begin, because the slow thread reads the hook once frames arrive.
  slow.hook = [&](const jt_buffer::weak_buffer &wb) {
    if (!first) return;
    first = false;
    // This strong reference is what keeps the ring from reusing the block while the writer goes
    // round.
    boost::shared_ptr<char> held = wb.data.lock();
    ASSERT_TRUE(held);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return writer_done; }))
        << "the writer was not done within 60 s";
    __JT_FRAME_S__ h;
    // Checked after the writer has lapped the arena repeatedly, so one reused byte in the held
    // block would break the pattern.
    held_intact_at_end = frame_intact(held.get(), wb.size, &h);
    held_no = h.frame_no;
  };
  slow.begin(3);
  // A reader that takes one frame, then stops asking until the writer is done.
  collector idle;
  ASSERT_TRUE(idle.start(reader_doc(R"({"ring":1})", R"({"reader":"idle"})")));
  // With a limit of one, the reader stops asking after its first frame and holds no reference to
  // it, unlike the slow reader.
  idle.begin(1);

  for (uint32_t i = 0; i < kFrames; ++i) {
    if (i >= kWindow) {
      // Holds the writer back until each fast reader is at most the window behind: before frame
      // 100 is written, each must have 68 frames. Without this they could be overrun and get loss
      // notices. The slow and idle readers are left out on purpose, as they must not delay the
      // writer.
      for (auto &r : fast) ASSERT_TRUE(r->wait_for(i - kWindow)) << "fast reader stalled at " << i;
    }
    ASSERT_EQ(write_frame(w, make_frame(i % 20 == 0 ? 'I' : 'P', i, 16 * 1024)), write_status::stored) << i;
  }
  hl::json::document info = hl::json::document::object();
  jt_buffer::get_buffer_info(info);
  // The slow reader still holds its frame at this point, so a lap has to step over it and count
  // its bytes.
  EXPECT_GT(info["cur_force_size"].GetUint64(), 0u) << "the held frame was skipped, not reused";
  {
    std::lock_guard<std::mutex> lock(m);
    // Changed under the mutex so that the slow thread cannot test the flag, miss the notification
    // and then sleep on.
    writer_done = true;
  }
  cv.notify_all();

  for (auto &r : fast) expect_every_frame(*r, kFrames - 1);
  ASSERT_TRUE(slow.wait_for(3));
  EXPECT_TRUE(held_intact_at_end) << "a frame held by a reader was overwritten";
  EXPECT_EQ(held_no, 0u);
  std::vector<delivered> s = slow.frames();
  // Its next request finds its place gone: moved to a key frame, told frames were lost.
  EXPECT_EQ(s[1].info, R"({"over":true})");
  EXPECT_TRUE(s[1].intact);
  EXPECT_EQ(s[1].type, 'I');
  // A loose bound: the arena holds fewer than 256 frames of 16 KiB, so what survives 2400 writes
  // is from the last few hundred.
  EXPECT_GT(s[1].frame_no, 1000u);
  // The loss is reported once, with the frame the reader was moved to; from there on frames follow
  // in sequence.
  EXPECT_EQ(s[2].info, "");
  EXPECT_TRUE(s[2].intact);
  EXPECT_EQ(s[2].frame_no, s[1].frame_no + 1);

  ASSERT_TRUE(idle.wait_for(1));
  // The limit is a total, so 2 asks for one frame beyond the one already taken.
  idle.begin(2);
  ASSERT_TRUE(idle.wait_for(2));
  delivered after = idle.frames()[1];
  EXPECT_EQ(after.info, R"({"over":true})");
  EXPECT_TRUE(after.intact);
  EXPECT_EQ(after.type, 'I');

  // The order matters: the collector's destructor posts its release to slow_io and waits for it,
  // so the thread must still be running. Only then may the guard go, which lets run() return and
  // the join finish.
  slow_owner.reset();
  guard.reset();
  slow_thread.join();
}

// --- hostile writes ---

struct HostileCase {
  const char *name;
  // Makes the bad write on a started writer and returns its status, so each case is free to build
  // its views as it likes.
  std::function<write_status(jt_buffer::sync_write &)> write;
  write_status want;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileWrite : public FrameBuffer, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileWrite, IsRefusedAndLeavesStoredFramesAlone) {
  const HostileCase &c = GetParam();
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"h":1}})")));
  collector r;
  ASSERT_TRUE(r.start(reader_doc(R"({"h":1})", R"({"reader":"0"})")));
  // Two good frames go in first, so there is stored data that a refused write could damage or push
  // out.
  ASSERT_EQ(write_frame(w, make_frame('I', 0, 500)), write_status::stored);
  ASSERT_EQ(write_frame(w, make_frame('P', 1, 500)), write_status::stored);
  // Standard output is captured because a write that is too large must also print a message; for
  // the other cases the text is not examined.
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.write(w), c.want);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.want == write_status::too_large) {
    EXPECT_NE(out.find("[NEW BUFFER]F:alloc_and_copy, L:110 buffer no free!!!"), std::string::npos);
  }
  // Shows that the writer still works after a refusal, and stores the later frame without which
  // frame 1 would be withheld.
  ASSERT_EQ(write_frame(w, make_frame('P', 2, 500)), write_status::stored);
  // Nothing was stored in between, and the earlier frames were not swept out of the ring.
  r.begin(2);
  ASSERT_TRUE(r.wait_for(2));
  EXPECT_EQ(r.frames()[0].frame_no, 0u);
  EXPECT_EQ(r.frames()[1].frame_no, 1u);
  EXPECT_TRUE(r.frames()[1].intact);
}

// Takes the vector by value so that cases can pass a braced list of views.
write_status write_views(jt_buffer::sync_write &w, std::vector<hl::buffer_view> v) { return w.write(v.data(), v.size()); }

// A head that claims `claimed` payload bytes, followed by `given` bytes.
std::vector<uint8_t> lying_frame(uint32_t claimed, size_t given) {
  std::vector<uint8_t> f = make_frame('P', 9, given);
  // Overwrites the length in the finished head, so that it disagrees with the bytes that follow:
  // lying_frame(1000, 500) announces 1000 and carries 500.
  wznet::store_le32(f.data() + 12, claimed);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileWrite,
    ::testing::Values(
        HostileCase{"no_views", [](jt_buffer::sync_write &w) { return w.write(nullptr, 1); }, write_status::empty},
        HostileCase{"zero_count",
                    [](jt_buffer::sync_write &w) {
                      hl::buffer_view v;
                      return w.write(&v, 0);
                    },
                    write_status::empty},
        HostileCase{"zero_length_views", [](jt_buffer::sync_write &w) { return write_views(w, {{"", 0}, {"", 0}}); },
                    write_status::empty},
        HostileCase{"null_data_with_size", [](jt_buffer::sync_write &w) { return write_views(w, {{nullptr, 64}}); },
                    write_status::empty},
        HostileCase{"shorter_than_head",
                    [](jt_buffer::sync_write &w) {
                      // A complete frame without payload is 40 bytes; the view passes on just 20
                      // of them.
                      auto f = make_frame('P', 9, 0);
                      return write_views(w, {{f.data(), 20}});
                    },
                    write_status::bad_length},
        HostileCase{"head_claims_more", [](jt_buffer::sync_write &w) { return write_frame(w, lying_frame(1000, 500)); },
                    write_status::bad_length},
        HostileCase{"head_claims_less", [](jt_buffer::sync_write &w) { return write_frame(w, lying_frame(10, 500)); },
                    write_status::bad_length},
        HostileCase{"larger_than_arena",
                    [](jt_buffer::sync_write &w) { return write_frame(w, make_frame('I', 9, kArena)); },
                    write_status::too_large},
        HostileCase{"sum_past_32_bits",
                    [](jt_buffer::sync_write &w) {
                      // The three sizes add up to 4294967360, that is 2^32 + 64. Summed in 32 bits
                      // they would come to 64, a believable frame length, so the total has to be
                      // kept in a wider type.
                      static const char byte = 0;
                      // Never read: refused on the sizes alone.
                      return write_views(w, {{&byte, 0x80000000u}, {&byte, 0x80000000u}, {&byte, 64}});
                    },
                    write_status::too_large}),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

TEST_F(FrameBuffer, ControlFrameAndSplitHeadAreStored) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"c":1}})")));
  // A control frame is a head with no payload, so 40 bytes are a whole frame and must not be
  // refused as too short.
  __JT_FRAME_S__ ctl = wznet::jt_control_frame(1);
  uint8_t head[40];
  wznet::jt_frame_head_encode(ctl, head);
  EXPECT_EQ(write_views(w, {{head, 40}}), write_status::stored);
  // A head spread over two views: the short first view is reported and the frame still stored.
  auto f = make_frame('I', 1, 300);
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_views(w, {{f.data(), 39}, {f.data() + 39, f.size() - 39}}), write_status::stored);
  // An exact comparison: the 39-byte first view causes this one line and nothing else.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[NEW BUFFER]F:filde_mjpeg, L:326 first data size < 40\n");
}

// --- codec filter and its report ---

TEST_F(FrameBuffer, MjpegFramesAreHeldBackAndReportedOnce) {
  std::mutex m;
  std::vector<std::pair<std::string, bool>> reports;
  jt_buffer::init_callback([&](const hl::json::shared_value &info, bool ok) {
    // The lock covers the vector in case the report comes from a thread other than the test's.
    std::lock_guard<std::mutex> lock(m);
    reports.emplace_back(info.to_string(), ok);
  });
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"channel":3}})")));
  struct Step {
    uint8_t codec;
    // Reports mark a change, not each frame: 2 is stored silently, 4 is filtered and reports
    // false, 5 and 3 change nothing, 8 is stored and reports true, and 6 reports false again.
    write_status want;
  } steps[] = {{2, write_status::stored},   {4, write_status::filtered}, {5, write_status::filtered},
               {3, write_status::filtered}, {8, write_status::stored},   {6, write_status::filtered}};
  for (const Step &s : steps) EXPECT_EQ(write_frame(w, make_frame('I', 0, 64, s.codec)), s.want) << int(s.codec);
  // Removed before the captured locals go out of scope. The next write goes from filtered back to
  // stored, which would have been reported, so the list must still hold three entries.
  jt_buffer::init_callback({});
  EXPECT_EQ(write_frame(w, make_frame('I', 0, 64, 2)), write_status::stored) << "no callback installed";
  std::vector<std::pair<std::string, bool>> want = {
      {R"({"channel":3})", false}, {R"({"channel":3})", true}, {R"({"channel":3})", false}};
  EXPECT_EQ(reports, want);
}

// --- requests, latest frames, capture and reports ---

TEST_F(FrameBuffer, SecondRequestWhileOneIsPendingIsIgnored) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"q":1}})")));
  jt_buffer::asyn_read r;
  ASSERT_TRUE(r.start(doc(reader_doc(R"({"q":1})", R"({"reader":"rq"})"))));
  std::atomic<int> calls{0};
  // The stream is empty, so this request stays pending and the next one meets it.
  EXPECT_TRUE(r.read([&](const jt_buffer::weak_buffer &) { ++calls; }));
  testing::internal::CaptureStdout();
  // Adding 100 would make a wrongly kept second callback show up in the final count.
  EXPECT_FALSE(r.read([&](const jt_buffer::weak_buffer &) { calls += 100; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[NEW BUFFER]F:read, L:399 rq call read again before first callback invoked\n");
  EXPECT_FALSE(r.read({})) << "an empty callback is refused";
  hl::json::document info = hl::json::document::object();
  jt_buffer::get_streams_info(info);
  EXPECT_TRUE(info["av_1"]["rq"]["is_reading"].GetBool());
  ASSERT_EQ(write_frame(w, make_frame('I', 0, 64)), write_status::stored);
  // Releases frame 0 to the pending request, which was made before anything was stored.
  ASSERT_EQ(write_frame(w, make_frame('P', 1, 64)), write_status::stored);
  // The callback runs on the buffer's thread; after this it has run, so the count is final.
  drain(library_io());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FrameBuffer, LatestFramesEncodeInfoAndCapture) {
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"l":1}})")));
  jt_buffer::asyn_read r;
  ASSERT_TRUE(r.start(doc(reader_doc(R"({"l":1})", R"({"reader":"lr"})"))));
  EXPECT_TRUE(r.read_latest_frame().data.expired()) << "empty stream";
  const char types[] = {'I', 'A', 'P', 'V', 'P', 'A', 'P'};
  // By number the frames are I0, A1, P2, V3, P4, A5 and P6. Each has its own payload size, so a
  // block of the wrong size fails the intact check.
  for (uint32_t i = 0; i < sizeof types; ++i) ASSERT_EQ(write_frame(w, make_frame(types[i], i, 50 + i)), write_status::stored);
  // Gives -1 when the reference has expired or the frame is damaged, a value no stored frame can
  // have.
  auto no_of = [](const jt_buffer::weak_buffer &wb) -> int {
    boost::shared_ptr<char> p = wb.data.lock();
    __JT_FRAME_S__ h;
    return p && frame_intact(p.get(), wb.size, &h) ? static_cast<int>(h.frame_no) : -1;
  };
  // Unlike read, this hands out the newest frame without waiting for a later one.
  EXPECT_EQ(no_of(r.read_latest_frame()), 6);
  // Finds the newest frame of any listed type: the 'V' at 3 is later than the 'I' at 0.
  EXPECT_EQ(no_of(r.read_latest_frame({'I', 'V'})), 3);
  EXPECT_EQ(no_of(r.read_latest_frame({'A'})), 5);
  EXPECT_EQ(no_of(r.read_latest_frame({'J'})), -1);

  jt_buffer::encode_info e = r.get_encode_info();
  __JT_FRAME_S__ h;
  ASSERT_TRUE(frame_intact(e.key_frame.data(), e.key_frame.size(), &h));
  // The key frame is the 'I' at 0 although a 'V' was stored later, while the audio frame is the
  // newest 'A', not the first.
  EXPECT_EQ(h.frame_no, 0u);
  ASSERT_TRUE(frame_intact(e.audio_frame.data(), e.audio_frame.size(), &h));
  EXPECT_EQ(h.frame_no, 5u);

  // The last key entry is a 'V': capture hands out its 'I' frame first, then the 'V'.
  boost::container::vector<jt_buffer::weak_buffer, void, void> cap;
  jt_buffer::capture(doc(reader_doc(R"({"l":1})", R"({"reader":"snap"})")), cap);
  ASSERT_EQ(cap.size(), 2u);
  EXPECT_EQ(no_of(cap[0]), 0);
  EXPECT_EQ(no_of(cap[1]), 3);

  hl::json::document force = hl::json::document::object();
  jt_buffer::get_force_info(force);
  // The count for a name is the number of live references to its token: one for the reader itself,
  // and one for each of the two captured frames.
  EXPECT_EQ(hl::json::to_string(force), R"({"readers":[{"lr":1},{"snap":2}]})");
  // Gives back both of the snapshot's tokens before the vector is reused.
  cap.clear();
  // The type video names no stream kind, so the capture adds nothing.
  jt_buffer::capture(doc(R"({"type":"video","id":{},"info":{"reader":"x"}})"), cap);
  EXPECT_TRUE(cap.empty());
}

TEST_F(FrameBuffer, StreamsReportListsReadersByName) {
  g_fake_ns = kT0;
  jt_buffer::set_clock(&fake_clock);
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"r":2}})")));
  // Started in the order b, a, dup, whereas the report lists a before b and shows the shared name
  // a once.
  jt_buffer::asyn_read b, a, dup;
  ASSERT_TRUE(b.start(doc(reader_doc(R"({"r":2})", R"({"reader":"b"})"))));
  ASSERT_TRUE(a.start(doc(reader_doc(R"({"r":2})", R"({"reader":"a"})"))));
  ASSERT_TRUE(dup.start(doc(reader_doc(R"({"r":2})", R"({"reader":"a"})"))));
  // The first frame is written 2 ms after the stream began, to show from which moment each
  // reported time is counted.
  g_fake_ns = kT0 + 2000000;
  ASSERT_EQ(write_frame(w, make_frame('I', 0, 64)), write_status::stored);
  g_fake_ns = kT0 + 5000000;
  ASSERT_EQ(write_frame(w, make_frame('P', 1, 64)), write_status::stored);
  g_fake_ns = kT0 + 7000000;
  EXPECT_TRUE(a.read([](const jt_buffer::weak_buffer &) {}));
  hl::json::document info = hl::json::document::object();
  jt_buffer::get_streams_info(info);
  // Times are microseconds. now_tick_time is 7000, the 7 ms since kT0, but write_tick_time is 3000
  // because frames count from the first one: 5 ms less 2 ms. The only 'I' is that first frame,
  // hence 0. Reader b has never asked, so its read time stays 0.
  EXPECT_EQ(hl::json::to_string(info),
            R"({"av_2":{"now_tick_time":7000,"write_tick_time":3000,"last_I_tick_time":0,)"
            R"("a":{"is_reading":false,"is_callback":false,"read_tick_time":7000},)"
            R"("b":{"is_reading":false,"is_callback":false,"read_tick_time":0}}})");
  // The second reader named "a" still reads; releasing it leaves the first one listed.
  EXPECT_TRUE(dup.read([](const jt_buffer::weak_buffer &) {}));
  // An empty document releases the reader without destroying the object.
  dup.start(hl::json::document());
  hl::json::document again = hl::json::document::object();
  jt_buffer::get_streams_info(again);
  EXPECT_TRUE(again["av_2"].HasMember("a"));
  // Lets callbacks from the two reads finish before the readers and the clock setting go.
  drain(library_io());
}

// --- release in any order ---

enum class Party { writer, waiting_reader, idle_reader, self_releasing_reader };

// Each order names all four parties once, so by the end the writer and the three readers are gone.
struct ReleaseCase {
  const char *name;
  std::vector<Party> order;
};

void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.name; }

class ReleaseOrder : public FrameBuffer, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseOrder, LeavesNothingBehind) {
  auto w = std::make_unique<jt_buffer::sync_write>();
  ASSERT_TRUE(w->start(doc(R"({"type":"av","id":{"rel":1}})")));
  auto waiting = std::make_unique<jt_buffer::asyn_read>();
  auto idle = std::make_unique<jt_buffer::asyn_read>();
  auto self = std::make_unique<jt_buffer::asyn_read>();
  ASSERT_TRUE(waiting->start(doc(reader_doc(R"({"rel":1})", R"({"reader":"w"})"))));
  ASSERT_TRUE(idle->start(doc(reader_doc(R"({"rel":1})", R"({"reader":"i"})"))));
  ASSERT_TRUE(self->start(doc(reader_doc(R"({"rel":1})", R"({"reader":"s"})"))));
  // Kept past its reader's release: a frame reference outlives the reader and then goes too.
  std::mutex m;
  std::condition_variable cv;
  // Filled from the self-releasing reader's callback and read after the drain; m guards it and the
  // flag until then.
  jt_buffer::weak_buffer kept;
  bool self_gone = false;
  // Nothing is stored yet, so the request stays open and is either served by later frames or
  // dropped with its reader.
  ASSERT_TRUE(waiting->read([](const jt_buffer::weak_buffer &) {}));
  bool self_released = false;
  for (Party p : GetParam().order) {
    switch (p) {
      case Party::writer:
        ASSERT_EQ(write_frame(*w, make_frame('I', 0, 64)), write_status::stored);
        // The second frame is what lets a pending request receive the first one.
        ASSERT_EQ(write_frame(*w, make_frame('P', 1, 64)), write_status::stored);
        w.reset();
        break;
      case Party::waiting_reader:
        waiting.reset();
        break;
      case Party::idle_reader:
        idle.reset();
        break;
      case Party::self_releasing_reader: {
        // Ownership passes to the callback, which deletes the reader; the unique_ptr must not
        // delete it again.
        jt_buffer::asyn_read *raw = self.release();
        // Releases itself from its own callback, once a frame arrives (or at once if none will).
        self_released = raw->read([&, raw](const jt_buffer::weak_buffer &wb) {
          // The closure goes on using its captures after this line, so the buffer has to keep the
          // callback alive until it returns, even though its reader is gone.
          delete raw;
          std::lock_guard<std::mutex> lock(m);
          kept = wb;
          self_gone = true;
          cv.notify_all();
        });
        ASSERT_TRUE(self_released);
        // With the writer gone, its two frames are still in the stream that this reader keeps
        // open, so the request is served from them. Otherwise this branch's counterpart must write
        // frames to trigger the callback.
        if (!w) {
          std::unique_lock<std::mutex> lock(m);
          ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return self_gone; }));
        } else {
          ASSERT_EQ(write_frame(*w, make_frame('I', 0, 64)), write_status::stored);
          ASSERT_EQ(write_frame(*w, make_frame('P', 1, 64)), write_status::stored);
          std::unique_lock<std::mutex> lock(m);
          ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return self_gone; }));
        }
        break;
      }
    }
  }
  drain(library_io());
  hl::json::document force = hl::json::document::object();
  jt_buffer::get_force_info(force);
  // The other readers' tokens have gone with them; s remains at one because the copied weak_buffer
  // carries the token along with the frame reference.
  EXPECT_EQ(hl::json::to_string(force), R"({"readers":[{"s":1}]})") << "the kept frame holds its reader's token";
  // Gives up the last token, since TearDown expects an empty reader list.
  kept = jt_buffer::weak_buffer();
}

// Both branches of the self-releasing step are covered: the writer goes before that reader in
// writer_first, readers_first and writer_between, and after it in the other two.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseOrder,
    ::testing::Values(
        ReleaseCase{"writer_first", {Party::writer, Party::waiting_reader, Party::idle_reader, Party::self_releasing_reader}},
        ReleaseCase{"readers_first", {Party::waiting_reader, Party::idle_reader, Party::writer, Party::self_releasing_reader}},
        ReleaseCase{"self_first", {Party::self_releasing_reader, Party::idle_reader, Party::writer, Party::waiting_reader}},
        ReleaseCase{"writer_between", {Party::idle_reader, Party::writer, Party::self_releasing_reader, Party::waiting_reader}},
        ReleaseCase{"self_then_writer", {Party::self_releasing_reader, Party::writer, Party::waiting_reader, Party::idle_reader}}),
    [](const ::testing::TestParamInfo<ReleaseCase> &i) { return std::string(i.param.name); });

TEST_F(FrameBuffer, ReadersComeAndGoWhileTheWriterRuns) {
  // Readers made, asked and dropped from several threads, some from their own callbacks, while
  // one writer writes at full speed: the sanitizer builds look for races and leaks here.
  std::atomic<bool> stop{false};
  jt_buffer::sync_write w;
  ASSERT_TRUE(w.start(doc(R"({"type":"av","id":{"churn":1}})")));
  testwait::bounded_thread writer([&] {
    // Frame numbers start at 0 with a key frame every ten, so newly made readers soon find a place
    // to start.
    for (uint32_t i = 0; !stop; ++i) write_frame(w, make_frame(i % 10 == 0 ? 'I' : 'P', i, 2048));
  }, "the writer");
  std::atomic<int> delivered_frames{0};
  std::vector<testwait::bounded_thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      // Four threads make 150 readers each, 600 in all; a third of them, 200, delete themselves.
      for (int k = 0; k < 150; ++k) {
        auto *r = new jt_buffer::asyn_read;
        // Names are unique across threads because k stays below 1000: thread 2 at k = 7 uses 2007.
        r->start(doc(reader_doc(R"({"churn":1})", "{\"reader\":\"" + std::to_string(t * 1000 + k) + "\"}")));
        if (k % 3 == 0) {
          // Drops itself from its callback.
          if (!r->read([r, &delivered_frames](const jt_buffer::weak_buffer &) {
                // Counted before the delete, so the callback touches nothing of its own once the
                // reader is gone.
                ++delivered_frames;
                delete r;
              }))
            delete r;
        } else {
          // The callback captures the counter and not the reader, because the reader is deleted
          // just below and the call may still be on its way.
          r->read([&delivered_frames](const jt_buffer::weak_buffer &) { ++delivered_frames; });
          if (k % 3 == 1) std::this_thread::yield();
          delete r;
        }
      }
    });
  }
  for (auto &t : churn) t.join();
  // Self-releasing readers still waiting are served by the next frames.
  const int64_t deadline = jt_buffer::steady_ns() + 20000000000LL;
  for (;;) {
    drain(library_io());
    hl::json::document info = hl::json::document::object();
    jt_buffer::get_streams_info(info);
    // A stream's entry has three time fields plus one member for each reader name, so a count of 3
    // means that no reader is left.
    if (info["av_1"].MemberCount() == 3 || jt_buffer::steady_ns() > deadline) break;
    std::this_thread::yield();
  }
  // Stopped only after the loop, because self-releasing readers still waiting need new frames in
  // order to be called and deleted.
  stop = true;
  writer.join();
  w.stop();
  // Runs any callback still queued while the counter it refers to exists.
  drain(library_io());
  EXPECT_GT(delivered_frames.load(), 0);
}

}  // namespace
