// Message head layout, the scramble, and the composition buffer.
#include <MsgHeadWrap.h>
#include <SendBuffer.h>

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

using namespace wznet;

// Pins down three building blocks of a message: the 16-byte head with its sequence counter, the
// bit scramble, and the buffer a message is composed in. Heads are compared with literal bytes, so
// encode and decode cannot agree on a shared mistake. The scramble is checked by undoing it, and
// the buffer by its sizes and contents as appends and prepends alternate.
TEST(MsgHead, EncodesLittleEndianAtTheGivenOffsets) {
  MsgHeadWrap h;
  h.flags = 0x0A;  // extension 8, protection 2
  h.ack = 0x1234;
  h.main = 10003;
  h.sub = 0xBEEF;
  h.size = 0x01020304;
  h.seq = 0xA0B0C0D0;
  uint8_t b[16];
  h.encode(b);
  // 10003 is 0x2713, so it appears as 0x13, 0x27.
  const uint8_t want[16] = {0x0A, 0,    0x34, 0x12, 0x13, 0x27, 0xEF, 0xBE,
                            0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(0, memcmp(b, want, 16));
  const MsgHeadWrap d = MsgHeadWrap::decode(want);
  EXPECT_EQ(d.ext_len(), 8u);
  EXPECT_EQ(d.prot_bits(), 2);
  EXPECT_EQ(d.main, 10003);
  EXPECT_EQ(d.size, 0x01020304u);
  EXPECT_EQ(d.seq, 0xA0B0C0D0u);
}

TEST(MsgHead, SequenceNumbersRiseFromOne) {
  const uint32_t a = next_msg_seq();
  const uint32_t b = next_msg_seq();
  // Other tests in the process may already have drawn numbers, so only a lower bound holds for the
  // first.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

TEST(Scramble, DecodeInvertsEncodeAndMovesBitsForEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 300; ++n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> s = v;
    msg_head_encode(s.data(), n);
    // A permutation of bits keeps the number of set bits.
    auto ones = [](const std::vector<uint8_t>& x) {
      return std::accumulate(x.begin(), x.end(), 0, [](int a, uint8_t c) {
        return a + __builtin_popcount(c);
      });
    };
    EXPECT_EQ(ones(s), ones(v)) << n;
    // One or two bytes may come out unchanged, so a difference is demanded only from three bytes
    // on.
    if (n >= 3) {
      EXPECT_NE(s, v) << n;
    }
    msg_head_decode(s.data(), n);
    EXPECT_EQ(s, v) << n;
  }
  msg_head_encode(nullptr, 5);  // no-ops
  uint8_t one = 0x81;
  msg_head_decode(&one, 0);
  EXPECT_EQ(one, 0x81);
}

TEST(SendBuffer, PrependsIntoTheHeadRoomAndGrowsOrCompactsOnAppend) {
  SendBuffer b;
  EXPECT_EQ(b.capacity(), SendBuffer::kInitialSize);
  EXPECT_EQ(b.read_index(), SendBuffer::kHeadRoom);
  std::vector<uint8_t> big(2000, 0x5A);
  b.append(big.data(), big.size());
  EXPECT_EQ(b.size(), 2000u);
  // Growth is exact here: the 80 bytes of head room plus 2000 appended make 2080.
  EXPECT_EQ(b.capacity(), SendBuffer::kHeadRoom + 2000);
  uint8_t pre[80];
  memset(pre, 0x11, sizeof pre);
  ASSERT_TRUE(b.prepend(pre, 80));
  EXPECT_FALSE(b.prepend(pre, 1));  // head room used up
  EXPECT_EQ(b.size(), 2080u);
  EXPECT_EQ(b.data()[0], 0x11);
  EXPECT_EQ(b.data()[80], 0x5A);

  // After a reset the buffer is reused without growing.
  b.reset();
  b.append(big.data(), 1500);
  const size_t cap = b.capacity();
  // 80 + 1500 + 500 is 2080 again, so this append just fits.
  b.append(big.data(), 500);
  EXPECT_EQ(b.capacity(), cap);
  EXPECT_EQ(b.size(), 2000u);
}

TEST(SendBuffer, AppendAfterPrependGrowsAndKeepsEveryByte) {
  SendBuffer b;
  std::vector<uint8_t> body(SendBuffer::kInitialSize - SendBuffer::kHeadRoom, 0x5A);
  b.append(body.data(), body.size());  // fills the buffer to its end
  const uint8_t pre[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                           0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  ASSERT_TRUE(b.prepend(pre, sizeof pre));
  const uint8_t tail = 0x77;
  // The prepend moved the start back by 16 but freed nothing at the end. Room must therefore be
  // judged from the read index plus the size, or this byte would land past the buffer.
  b.append(&tail, 1);
  ASSERT_EQ(b.size(), sizeof pre + body.size() + 1);
  EXPECT_LE(b.read_index() + b.size(), b.capacity());
  EXPECT_EQ(0, memcmp(b.data(), pre, sizeof pre));
  EXPECT_EQ(0, memcmp(b.data() + sizeof pre, body.data(), body.size()));
  EXPECT_EQ(b.data()[b.size() - 1], tail);
}
