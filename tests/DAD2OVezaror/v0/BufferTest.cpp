/*
 * Checks how a buffer sizes its block, compacts, refuses growth and moves, and how the frame
 * writers fill one. Two indexes bound the readable bytes, and the tests read them back after each
 * step to see what an operation kept or reset. The compaction and growth tests start from
 * laid_out, where each byte's value equals its offset, so a shifted or lost byte shows in a
 * comparison. The frame tests check the length and head bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "client_stun.pb.h"
#include "iot.pb.h"
#include "v0/common/buffer.h"
#include "v0/common/buffer_pool.h"
#include "v0/proto/frame_writer.h"

using wz_p2p::buffer;

namespace {

// Values wrap after 255. The start value gives the expected content of a partly consumed buffer:
// seq(20, 100) yields 100 to 119.
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// A buffer of capacity 128 with bytes [r, w) readable, holding r, r+1, ... at those offsets.
buffer laid_out(uint64_t r, uint64_t w) {
  buffer b;
  EXPECT_EQ(b.append(seq(w).data(), w), 0);
  // EXPECT is used because the ASSERT form returns void and would not compile in a function that
  // returns a buffer.
  EXPECT_EQ(b.capacity(), 128u);
  // Keep r below w: consuming everything resets both indexes to 0.
  EXPECT_EQ(b.update_read_index(r), 0);
  return b;
}

}  // namespace

TEST(V0Buffer, FirstBlockTakesTheSizeClass) {
  struct Case {
    uint64_t n, capacity;
  } cases[] = {{0, 128}, {200, 256}, {600, 1024}, {5000, 8192}, {1048576, 1048576}, {1048577, 1048577}};
  for (const auto& c : cases) {
    buffer b;
    // A request of 0 still takes the smallest block. 600 rounds up to 1024, while 1048577 is past
    // the last size class and gets exactly its own size.
    ASSERT_EQ(b.ensure_writable(c.n), 0);
    EXPECT_EQ(b.capacity(), c.capacity) << c.n;
    EXPECT_EQ(b.readable_bytes(), 0u);
  }
}

TEST(V0Buffer, CompactsBeforeItGrows) {
  struct Case {
    uint64_t r, w, n, capacity;
  } cases[] = {{100, 120, 50, 128}, {0, 120, 100, 256}, {10, 120, 100, 256}};
  for (const auto& c : cases) {
    buffer b = laid_out(c.r, c.w);
    // With {100, 120, 50} only 8 bytes are free at the end, but 20 readable + 50 = 70 fits in 128,
    // so the data moves to the front. With {10, 120, 100} the sum is 210, so even compacting is
    // not enough and the block becomes 256.
    ASSERT_EQ(b.ensure_writable(c.n), 0);
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.read_index(), 0u);
    ASSERT_EQ(b.readable_bytes(), c.w - c.r);
    const auto want = seq(c.w - c.r, static_cast<uint8_t>(c.r));
    EXPECT_EQ(std::memcmp(b.read_begin(), want.data(), want.size()), 0);
    EXPECT_GE(b.writeable_bytes(), c.n);
  }
}

TEST(V0Buffer, GrowthOverTheLimitFailsAndKeepsEverything) {
  buffer b = laid_out(10, 120);
  // The 110 readable bytes plus kMaxBlock exceed the limit. The read index is still 10 afterwards,
  // so a refused request does not compact either.
  EXPECT_EQ(b.ensure_writable(wz_p2p::buffer_pool::kMaxBlock), -5);
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_EQ(b.read_index(), 10u);
  EXPECT_EQ(b.write_index(), 120u);
  EXPECT_EQ(*b.read_begin(), 10);
  EXPECT_EQ(wz_p2p::buffer_pool::instance().alloc(0), nullptr);
  EXPECT_EQ(wz_p2p::buffer_pool::instance().alloc(wz_p2p::buffer_pool::kMaxBlock + 1), nullptr);
}

TEST(V0Buffer, AppendConsumeAndIndexContracts) {
  buffer b;
  // A null source or a zero length succeeds without taking a block.
  EXPECT_EQ(b.append(nullptr, 10), 0);
  EXPECT_EQ(b.append("x", 0), 0);
  EXPECT_FALSE(b.has_storage());
  ASSERT_EQ(b.append("abcdef", 6), 0);
  // The argument is a count to advance by, not a position: after 2 of 6 bytes, 4 remain.
  EXPECT_EQ(b.update_read_index(2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.read_begin()), b.readable_bytes()), "cdef");
  // More than is there is refused, not consumed past the end.
  EXPECT_EQ(b.update_read_index(5), -1);
  EXPECT_EQ(b.readable_bytes(), 4u);
  EXPECT_EQ(b.update_write_index(b.writeable_bytes() + 1), -1);
  // Consuming the last byte sends both indexes back to 0, so the whole block is writable again.
  EXPECT_EQ(b.update_read_index(4), 0);
  EXPECT_EQ(b.read_index(), 0u);
  EXPECT_EQ(b.write_index(), 0u);
}

TEST(V0Buffer, MoveLeavesAnEmptySourceAndKeepsTheMetadata) {
  buffer a;
  ASSERT_EQ(a.append("hello", 5), 0);
  a.heart_beat_ = true;
  a.destination_ = {boost::asio::ip::make_address("10.1.2.3"), 9555};
  buffer b(std::move(a));
  EXPECT_EQ(b.readable_bytes(), 5u);
  EXPECT_TRUE(b.heart_beat_);
  EXPECT_EQ(b.destination_.port(), 9555);
  EXPECT_EQ(a.readable_bytes(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.has_storage());
  EXPECT_FALSE(a.heart_beat_);
  EXPECT_EQ(a.destination_.port(), 0);
  buffer c;
  c = std::move(b);
  EXPECT_EQ(c.readable_bytes(), 5u);
}

TEST(V0Frame, WriterLaysOutHeadMessagesAndMark) {
  client_stun::Header h;
  h.add_via(std::string(36, 'v'));  // 38 bytes serialised: tag, length, 36
  client_stun::Client2Stun body;
  body.mutable_candidate();
  const size_t l1 = h.ByteSizeLong(), l2 = body.ByteSizeLong();
  buffer b;
  ASSERT_EQ(wz_p2p::packer_msg(b, 9, h, &body, false), 0);
  // Three head bytes come first: the type, then the first message's length in two bytes, low byte
  // first. A length of 38 is stored as 38, 0.
  ASSERT_EQ(b.readable_bytes(), 3 + l1 + l2);
  EXPECT_EQ(b.read_begin()[0], 9);
  EXPECT_EQ(b.read_begin()[1], static_cast<uint8_t>(l1));
  EXPECT_EQ(b.read_begin()[2], 0);
  client_stun::Header back;
  ASSERT_TRUE(back.ParseFromArray(b.read_begin() + 3, static_cast<int>(l1)));
  EXPECT_EQ(back.via(0), std::string(36, 'v'));
  EXPECT_FALSE(b.heart_beat_);

  buffer hb;
  iot::header ih;
  ASSERT_EQ(wz_p2p::packer_msg(hb, 1, ih, nullptr, true), 0);
  EXPECT_EQ(hb.readable_bytes(), 3u + ih.ByteSizeLong());
  EXPECT_TRUE(hb.heart_beat_);
  hb.heart_beat_ = true;
  ASSERT_EQ(wz_p2p::packer_msg_protocol(hb, ih), 0);
  EXPECT_TRUE(hb.heart_beat_);  // the type-0 writer leaves the mark alone
}

TEST(V0Frame, FirstMessageOverTheHeadLimitIsRefusedWithoutPartialFrame) {
  client_stun::Header big;
  big.add_via(std::string(70000, 'x'));
  buffer b;
  ASSERT_EQ(b.append("keep", 4), 0);
  // The header takes 70004 bytes, more than the 65535 that two length bytes can hold. The earlier
  // "keep" stays alone in the buffer, and the heart beat mark stays unset although true was
  // passed.
  EXPECT_EQ(wz_p2p::packer_msg(b, 9, big, nullptr, true), -14);
  EXPECT_EQ(b.readable_bytes(), 4u);
  EXPECT_FALSE(b.heart_beat_);
}
