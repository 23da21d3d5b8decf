/*
 * Checks how hl::shared_buffer owns its memory: raw bytes are copied into a block of its own,
 * copies of a buffer share one block, and a size of zero or a null source leaves it empty. Release
 * is observed from outside, through a weak pointer that expires or a deleter that counts its
 * calls. That counter is global, so the test reading it sets it to zero first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <boost/weak_ptr.hpp>

#include "hl/shared_buffer.h"

namespace {
int g_pool_returns = 0;
void pool_return(char *p) {
  ++g_pool_returns;
  delete[] p;
}
}  // namespace

TEST(SharedBuffer, CopyOfNothingIsEmpty) {
  const char bytes[] = "abc";
  hl::shared_buffer zero(bytes, 0);
  hl::shared_buffer null(static_cast<const void *>(nullptr), 10);
  for (const auto *b : {&zero, &null}) {
    EXPECT_TRUE(b->empty());
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->data(), nullptr);
  }
}

TEST(SharedBuffer, CopyConstructionOwnsItsOwnBytes) {
  char bytes[] = "abcdef";
  hl::shared_buffer b(bytes, 6);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_NE(b.data(), bytes);
  bytes[0] = 'z';
  EXPECT_EQ(std::memcmp(b.data(), "abcdef", 6), 0);
}

TEST(SharedBuffer, ResetWithSizeZeroDropsTheBlock) {
  hl::shared_buffer b("xy", 2);
  // A weak pointer does not keep the block alive, so it expires as soon as the buffer lets go.
  boost::weak_ptr<char> old = b.ptr();
  b.reset(boost::shared_ptr<char>(new char[4], [](char *p) { delete[] p; }), 0);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(old.expired());
}

TEST(SharedBuffer, AllocateZeroEmptiesAHeldBuffer) {
  hl::shared_buffer b("xy", 2);
  EXPECT_EQ(b.allocate(0), nullptr);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.size(), 0u);
}

TEST(SharedBuffer, AllocateGivesAWritableBlockOfThatSize) {
  hl::shared_buffer b("xy", 2);
  boost::weak_ptr<char> old = b.ptr();
  char *p = b.allocate(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_TRUE(old.expired());
  std::memset(p, 0x5A, 100);
  EXPECT_EQ(static_cast<unsigned char>(b.data()[99]), 0x5A);
}

TEST(SharedBuffer, CopiesShareTheBlockUntilTheLastGoes) {
  g_pool_returns = 0;
  {
    hl::shared_buffer a(boost::shared_ptr<char>(new char[8], pool_return), 8);
    std::memcpy(a.data(), "12345678", 8);
    hl::shared_buffer b = a;
    EXPECT_EQ(a.data(), b.data());
    a.reset();
    EXPECT_EQ(g_pool_returns, 0);
    EXPECT_EQ(std::memcmp(b.data(), "12345678", 8), 0);
    hl::shared_buffer c;
    c = b;
    b.reset();
    EXPECT_EQ(g_pool_returns, 0);
  }
  // Leaving the scope destroyed c, the last holder, so the deleter has run exactly once.
  EXPECT_EQ(g_pool_returns, 1);
}
