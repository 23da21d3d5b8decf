// The arena's block arithmetic, ring reuse and lap figures, and the token table. This binary never
// initialises the process-wide arena, so it also sees the reports of an unused buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "allocator.h"
#include "jt_buffer.h"

namespace {

using jt_buffer::allocator;

uint64_t block_of(const boost::shared_ptr<char> &p) {
  return reinterpret_cast<const jt_buffer::block_header *>(p.get() - jt_buffer::kBlockHeaderSize)->size;
}

TEST(FrameArena, BlockSizesCountTheHeaderAndRoundToEight) {
  struct Case {
    uint64_t n, block;
  } cases[] = {{0, 32}, {1, 40}, {8, 40}, {9, 48}, {100, 136}, {300, 336}};
  for (const Case &c : cases) {
    allocator a;
    ASSERT_TRUE(a.init(4096));
    boost::shared_ptr<char> p = a.allocate(c.n);
    ASSERT_TRUE(p) << c.n;
    EXPECT_EQ(block_of(p), c.block) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 8, 0u);
  }
}

TEST(FrameArena, InitOnceWithinLimits) {
  allocator none;
  EXPECT_FALSE(none.init(0));
  EXPECT_FALSE(none.init((1UL << 30) + 1));
  EXPECT_FALSE(none.allocate(1)) << "no arena, no block";
  allocator a;
  EXPECT_TRUE(a.init(1000));
  EXPECT_FALSE(a.init(5000)) << "an arena is never resized";
  EXPECT_EQ(a.total_size(), 1000u);
}

TEST(FrameArena, RingReusesReleasedBlocksAndSkipsHeldOnes) {
  allocator a;
  ASSERT_TRUE(a.init(1000));
  boost::shared_ptr<char> first = a.allocate(300);
  boost::shared_ptr<char> second = a.allocate(300);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second.get() - first.get(), 336);
  std::memset(first.get(), 0xAB, 300);
  boost::weak_ptr<char> first_weak = first;
  // Both earlier frames held: the third wraps, finds nothing, and the held bytes stay untouched.
  EXPECT_FALSE(a.allocate(300));
  EXPECT_EQ(static_cast<unsigned char>(first.get()[299]), 0xAB);
  EXPECT_FALSE(a.is_fresh(first_weak)) << "the cursor has examined it";
  // Releasing the first frame lets the next lap reuse its block; the old reference is dead.
  char *const where = first.get();
  first.reset();
  boost::shared_ptr<char> third = a.allocate(300);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get(), where);
  EXPECT_FALSE(first_weak.lock()) << "a reused block never revives the frame that lived there";
  EXPECT_TRUE(a.is_fresh(third));
}

TEST(FrameArena, HeldFrameIsCountedAsSkippedAndReusedAfterRelease) {
  allocator a;
  ASSERT_TRUE(a.init(800));
  boost::shared_ptr<char> held = a.allocate(200);  // 232
  char *const where = held.get();
  a.allocate(200);                                  // 232, released at once
  a.allocate(200);                                  // 232, released; 104 left
  // Next lap: the held block is skipped (232 counted as forced) and the next one is taken.
  boost::shared_ptr<char> p = a.allocate(200);
  ASSERT_TRUE(p);
  EXPECT_EQ(p.get(), where + 232);
  p.reset();
  a.allocate(200);
  a.allocate(200);  // wraps: lap 2 ends
  allocator::counters c = a.get_counters();
  EXPECT_EQ(c.cur_force_size, 232u);
  held.reset();
  boost::shared_ptr<char> again;
  for (int i = 0; i < 4 && !again; ++i) {
    boost::shared_ptr<char> q = a.allocate(200);
    if (q.get() == where) again = q;
  }
  EXPECT_TRUE(again) << "the block is reused once its holder let go";
}

TEST(FrameArena, FreeNeighboursMergeWhenTheCursorPasses) {
  allocator a;
  ASSERT_TRUE(a.init(200));
  std::vector<boost::shared_ptr<char>> four;
  for (int i = 0; i < 4; ++i) four.push_back(a.allocate(8));  // 4 x 40 bytes, 40 left
  boost::shared_ptr<char> tail = a.allocate(8);                // the last 40, held
  ASSERT_TRUE(four[3] && tail);
  char *const start = four[0].get();
  four.clear();
  // The four free 40-byte blocks merge into one run of 160; 100 bytes take 136 of it. The 24 bytes
  // left cannot carry a 32-byte header of their own, so they stay with the block.
  boost::shared_ptr<char> p = a.allocate(100);
  ASSERT_TRUE(p);
  EXPECT_EQ(p.get(), start);
  EXPECT_EQ(block_of(p), 160u);
  EXPECT_FALSE(a.allocate(0)) << "everything is held";
}

TEST(FrameArena, RemainderLargeEnoughForAHeaderBecomesAFreeBlock) {
  allocator a;
  ASSERT_TRUE(a.init(1000));
  boost::shared_ptr<char> p = a.allocate(300);
  boost::shared_ptr<char> q = a.allocate(300);
  ASSERT_TRUE(q);
  // 1000 - 2 x 336 = 328 bytes left: a block of 300 more bytes does not fit, one of 296 does.
  boost::shared_ptr<char> r = a.allocate(296);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get() - q.get(), 336);
  EXPECT_EQ(block_of(r), 328u);
}

TEST(FrameArena, LapFigureAddsUsedAndSkippedPercentages) {
  // A lap of a 1000-byte arena in which 600 bytes were allocated and 56 skipped as held gives
  // 60 + 5 = 65, a new minimum and one lap at or below 70.
  allocator a;
  ASSERT_TRUE(a.init(1000));
  boost::shared_ptr<char> held = a.allocate(24);  // 56 bytes, held throughout
  ASSERT_TRUE(a.allocate(912));                   // 944: the first lap is full
  ASSERT_TRUE(a.allocate(568));                   // second lap: skips the held block, takes 600
  EXPECT_EQ(a.get_counters().min_use_size, 100u);
  ASSERT_TRUE(a.allocate(400));                   // wraps: the second lap ends
  allocator::counters c = a.get_counters();
  EXPECT_EQ(c.cur_use_size, 600u);
  EXPECT_EQ(c.cur_force_size, 56u);
  EXPECT_EQ(c.min_use_size, 65u);
  EXPECT_EQ(c.less_limit_count, 1u);
}

TEST(FrameArena, OversizedRequestLeavesFramesFresh) {
  allocator a;
  ASSERT_TRUE(a.init(4096));
  boost::shared_ptr<char> p = a.allocate(100);
  boost::weak_ptr<char> w = p;
  EXPECT_FALSE(a.allocate(5000));
  EXPECT_TRUE(a.is_fresh(w)) << "a hopeless request must not sweep the ring";
}

TEST(FrameBufferReports, UnusedBufferReportsZerosAndNoReaders) {
  hl::json::document d = hl::json::document::object();
  jt_buffer::get_buffer_info(d);
  EXPECT_EQ(hl::json::to_string(d),
            R"({"total_size":0,"cur_use_size":0,"cur_force_size":0,"min_use_size":0,"less_limit_count":0})");
  hl::json::document f = hl::json::document::object();
  jt_buffer::get_force_info(f);
  EXPECT_EQ(hl::json::to_string(f), R"({"readers":[]})");
}

TEST(TokenTable, EntriesCountLiveReferencesAndAreReusedByName) {
  auto &t = jt_buffer::force_shared_manager::instance();
  boost::shared_ptr<char> a = t.add("a");
  boost::shared_ptr<char> a2 = a;
  boost::shared_ptr<char> b = t.add("b");
  auto snap = t.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0], std::make_pair(std::string("a"), 2L));
  EXPECT_EQ(snap[1], std::make_pair(std::string("b"), 1L));
  a.reset();
  a2.reset();
  // The freed entry is reused by the next name; a late release of another "b" clears only its own.
  boost::shared_ptr<char> c = t.add("c");
  boost::shared_ptr<char> b_second = t.add("b");
  b.reset();
  snap = t.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "c");
  EXPECT_EQ(snap[1].first, "b");
  c.reset();
  b_second.reset();
  EXPECT_TRUE(t.snapshot().empty());
}

}  // namespace
