/*
 * Checks a pool-backed byte buffer through its read and write indexes, its capacity and the
 * address of its block. The helper shape brings a buffer to a chosen state with counting bytes, a
 * test then reserves, appends, consumes or moves, and holds_counting tells whether the readable
 * bytes came through unchanged. An unchanged block address is the proof that data was compacted in
 * place or handed over rather than reallocated. Expected capacities are size classes of the pool,
 * so a change to those classes shows up in the buffer tests too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "jt_p2p_error_code.h"
#include "v1/common/buffer.h"
#include "v1/common/buffer_pool.h"

using wz_p2p_v1::buffer;
using wz_p2p_v1::buffer_pool;

namespace {

// Fills a buffer so that it holds read index r, write index w (bytes r..w-1 are 0..w-r-1).
void shape(buffer &b, size_t first_need, size_t r, size_t w) {
  // A failed ASSERT in here leaves only this helper; the calling test runs on with the failure
  // recorded.
  ASSERT_EQ(b.ensure_writable_bytes(first_need), 0);
  std::vector<uint8_t> bytes(w);
  // The part to be consumed is filled with 0xEE, so a compaction that copies from the wrong offset
  // cannot pass for the counting bytes.
  for (size_t i = 0; i < w; ++i) bytes[i] = static_cast<uint8_t>(i >= r ? i - r : 0xEE);
  ASSERT_EQ(b.append(bytes.data(), bytes.size()), 0);
  // The argument is a count to consume, not a position. A non-zero r must stay below w: consuming
  // everything rewinds both indexes to 0 and the two checks below would fail.
  b.update_read_index(r);
  ASSERT_EQ(b.read_index(), r);
  ASSERT_EQ(b.write_index(), w);
}

// Counterpart of shape: exactly n readable bytes, counting up from 0 and wrapping at 256.
bool holds_counting(const buffer &b, size_t n) {
  if (b.readable_bytes() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (b.peek()[i] != static_cast<uint8_t>(i)) return false;
  return true;
}

}  // namespace

TEST(V1BufferPool, SizeClassesPickTheFirstClassThatFits) {
  struct Case {
    size_t need, block;
  };
  // Most rows sit one byte past a class and so expect the next one, such as 129 giving 192. Above
  // the largest class, 1048576, the need comes back unrounded.
  const Case cases[] = {{0, 128},        {1, 128},         {5, 128},           {128, 128},
                        {129, 192},      {193, 256},       {385, 512},         {513, 1024},
                        {1025, 2048},    {2049, 3072},     {3073, 4096},       {4097, 8192},
                        {8193, 12288},   {12289, 16384},   {16385, 24576},     {24577, 32768},
                        {32769, 49152},  {49153, 65536},   {65537, 98304},     {98305, 131072},
                        {131073, 196608}, {196609, 262144}, {262145, 393216},  {393217, 524288},
                        {524289, 786432}, {786433, 1048576}, {1048576, 1048576}, {1048577, 1048577}};
  for (const auto &c : cases) EXPECT_EQ(buffer_pool::block_size_for(c.need), c.block) << c.need;
}

// alloc refuses 0 even though block_size_for maps 0 to the 128 class.
TEST(V1BufferPool, RefusesZeroAndOneGibibyte) {
  auto &pool = buffer_pool::instance();
  EXPECT_EQ(pool.alloc(0), nullptr);
  EXPECT_EQ(pool.alloc(size_t{1} << 30), nullptr);
  void *p = pool.alloc(1);
  ASSERT_NE(p, nullptr);
  pool.free(p);
}

// No block is taken from the pool until something is reserved or appended.
TEST(V1Buffer, NewBufferIsEmptyWithAnyEndpoint) {
  buffer b;
  EXPECT_EQ(b.block(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.readable_bytes(), 0u);
  EXPECT_EQ(b.writeable_bytes(), 0u);
  EXPECT_TRUE(b.log_text.empty());
  EXPECT_EQ(b.endpoint.address().to_string(), "0.0.0.0");
  EXPECT_TRUE(b.endpoint.address().is_v4());
  EXPECT_EQ(b.endpoint.port(), 0);
}

TEST(V1Buffer, FirstReservationTakesTheFittingClass) {
  const std::pair<size_t, size_t> cases[] = {{5, 128}, {129, 192}, {1048577, 1048577}};
  for (auto [need, cap] : cases) {
    buffer b;
    ASSERT_EQ(b.ensure_writable_bytes(need), 0);
    EXPECT_EQ(b.capacity(), cap);
    EXPECT_EQ(b.writeable_bytes(), cap);
  }
}

TEST(V1Buffer, CompactsWhenConsumedFrontMakesRoom) {
  buffer b;
  shape(b, 5, 100, 120);
  const uint8_t *block = b.block();
  ASSERT_EQ(b.capacity(), 128u);
  // Only 128 - 120 = 8 bytes are free behind the write index, but 20 readable + 50 = 70 fit the
  // block, so the 20 bytes move to its front.
  ASSERT_EQ(b.ensure_writable_bytes(50), 0);
  EXPECT_EQ(b.block(), block);
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_EQ(b.read_index(), 0u);
  EXPECT_EQ(b.write_index(), 20u);
  EXPECT_TRUE(holds_counting(b, 20));
}

TEST(V1Buffer, GrowsByReadableBytesPlusNeed) {
  buffer b;
  shape(b, 5, 100, 120);
  // 220 does not fit in 128 even after compaction, so a larger block is taken, and the copy starts
  // at index 0 without the consumed front.
  ASSERT_EQ(b.ensure_writable_bytes(200), 0);
  EXPECT_EQ(b.capacity(), 256u);  // 20 + 200 = 220, not 128 + 200
  EXPECT_EQ(b.read_index(), 0u);
  EXPECT_EQ(b.write_index(), 20u);
  EXPECT_TRUE(holds_counting(b, 20));
}

TEST(V1Buffer, EnoughRoomChangesNothing) {
  buffer b;
  shape(b, 5, 10, 20);
  // 108 is exactly 128 - 20, the largest need that fits without touching the 10 consumed bytes in
  // front.
  ASSERT_EQ(b.ensure_writable_bytes(108), 0);
  EXPECT_EQ(b.read_index(), 10u);
  EXPECT_EQ(b.write_index(), 20u);
  EXPECT_EQ(b.capacity(), 128u);
}

TEST(V1Buffer, ConsumingAllRewindsToTheStart) {
  buffer b;
  ASSERT_EQ(b.append("abcdef", 6), 0);
  b.update_read_index(4);
  EXPECT_EQ(b.read_index(), 4u);
  // 4 + 2 reaches the write index 6, which sends both indexes back to 0 and makes the whole block
  // writable again.
  b.update_read_index(2);
  EXPECT_EQ(b.read_index(), 0u);
  EXPECT_EQ(b.write_index(), 0u);
  ASSERT_EQ(b.append("xy", 2), 0);
  EXPECT_EQ(b.peek(), b.block());
  EXPECT_EQ(std::memcmp(b.block(), "xy", 2), 0);
}

TEST(V1Buffer, AppendOfNothingLeavesTheBufferAlone) {
  buffer empty;
  // A null source counts as nothing to append whatever its length, and succeeds without taking a
  // block.
  EXPECT_EQ(empty.append(nullptr, 10), 0);
  EXPECT_EQ(empty.append("abc", 0), 0);
  EXPECT_EQ(empty.block(), nullptr);
  EXPECT_EQ(empty.capacity(), 0u);

  buffer b;
  ASSERT_EQ(b.append("abc", 3), 0);
  EXPECT_EQ(b.append(nullptr, 3), 0);
  EXPECT_EQ(b.readable_bytes(), 3u);
}

TEST(V1Buffer, DirectHeadWriteThenCommit) {
  buffer b;
  ASSERT_EQ(b.ensure_writable_bytes(5), 0);
  const uint8_t head[5] = {1, 4, 0, 0, 0};
  // Writing through begin_write moves no index, so room must be reserved first and the bytes
  // become readable only through update_write_index.
  std::memcpy(b.begin_write(), head, 5);
  b.update_write_index(5);
  ASSERT_EQ(b.append("body", 4), 0);
  ASSERT_EQ(b.readable_bytes(), 9u);
  // The literal is split because the b of body would otherwise be read as another hex digit of the
  // last escape.
  EXPECT_EQ(std::memcmp(b.peek(), "\x01\x04\x00\x00\x00" "body", 9), 0);
}

TEST(V1Buffer, MoveHandsOverTheBlockAndCopiesLabels) {
  buffer a;
  ASSERT_EQ(a.append("hello", 5), 0);
  a.log_text = "label";
  a.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 9000};
  const uint8_t *block = a.block();

  buffer b(std::move(a));
  // The same address shows that the move took over the block instead of copying the bytes.
  EXPECT_EQ(b.block(), block);
  EXPECT_EQ(b.readable_bytes(), 5u);
  EXPECT_EQ(b.log_text, "label");
  EXPECT_EQ(b.endpoint.port(), 9000);
  EXPECT_EQ(a.block(), nullptr);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.readable_bytes(), 0u);
  EXPECT_EQ(a.read_index(), 0u);

  // The moved-from buffer fills again.
  ASSERT_EQ(a.append("again", 5), 0);
  EXPECT_EQ(a.capacity(), 128u);

  buffer c;
  ASSERT_EQ(c.append("old", 3), 0);
  // The target already owns a block here; the assignment has to replace its contents, not append
  // to them.
  c = std::move(b);
  EXPECT_EQ(c.block(), block);
  EXPECT_EQ(std::memcmp(c.peek(), "hello", 5), 0);
  EXPECT_EQ(b.block(), nullptr);

  wz_p2p_v1::buffer_queue q;
  q.push_back(std::move(c));
  EXPECT_EQ(q.front().block(), block);
}

TEST(V1Buffer, OversizedNeedFailsAndChangesNothing) {
  buffer none;
  EXPECT_EQ(none.ensure_writable_bytes(size_t{1} << 30), jt_p2p_alloc_error);
  EXPECT_EQ(none.block(), nullptr);
  EXPECT_EQ(none.capacity(), 0u);

  buffer b;
  shape(b, 5, 2, 12);
  const uint8_t *block = b.block();
  // The limit covers readable bytes plus need: 10 + 2^30 - 5 passes 1 GiB although the need alone
  // does not.
  EXPECT_EQ(b.ensure_writable_bytes((size_t{1} << 30) - 5), jt_p2p_alloc_error);
  // The source block has just 128 bytes, so the refusal must come before any copying.
  EXPECT_EQ(b.append(block, (size_t{1} << 30) - 10 + 1), jt_p2p_alloc_error);  // 10 + that >= 1 GiB
  EXPECT_EQ(b.ensure_writable_bytes(~size_t{0}), jt_p2p_alloc_error);         // no wrap-around
  EXPECT_EQ(b.block(), block);
  EXPECT_EQ(b.read_index(), 2u);
  EXPECT_EQ(b.write_index(), 12u);
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_TRUE(holds_counting(b, 10));
}
