// PackBits coder of the motion cell grid: hand-computed packets, round trips and hostile input.
#include <gtest/gtest.h>

#include <vector>

#include "nvc_api.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Parentheses pick the constructor taking a count and a value; braces would be read as a list of
// two elements.
Bytes repeat(unsigned char b, size_t n) { return Bytes(n, b); }
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Neighbouring bytes differ by one, so the encoder finds no run in them. Values wrap after 255,
// which lets n exceed 256.
Bytes counting(size_t n, unsigned char from = 0) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(from + i));
  return b;
}

struct PackCase {
  const char *name;
  Bytes plain;
  Bytes packed;  // without the terminating zero
};

// A header of 0 to 127 announces that many literals plus one. One above 0x80, read as a signed
// byte -k, repeats the next byte k + 1 times. So 0xFE is -2 and gives three copies, and 0x81 is
// -127 and gives 128, the longest run. The first case splits into literals 01 02, three times 03
// and literal 04.
std::vector<PackCase> pack_cases() {
  return {
      {"runs and literals", {0x01, 0x02, 0x03, 0x03, 0x03, 0x04}, {0x01, 0x01, 0x02, 0xFE, 0x03, 0x00, 0x04}},
      {"a run of 130 is 128 and 2", repeat(0x07, 130), {0x81, 0x07, 0xFF, 0x07}},
      {"a trailing pair", {0x01, 0x02, 0x02}, {0x00, 0x01, 0xFF, 0x02}},
      {"letters", {'a', 'b', 'c'}, {0x02, 'a', 'b', 'c'}},
      {"a single byte", {0x5a}, {0x00, 0x5a}},
      {"a run of exactly 128", repeat(0x00, 128), {0x81, 0x00}},
      {"a run of 129 leaves a literal of one", repeat(0xff, 129), {0x81, 0xff, 0x00, 0xff}},
      {"128 literals fill one packet", counting(128), cat(Bytes{0x7f}, counting(128))},
      {"129 literals end in a literal of one", counting(129), cat(cat(Bytes{0x7f}, counting(128)), {0x00, 128})},
      {"a literal run at the end", {0x09, 0x09, 0x09, 0x01, 0x02}, {0xFE, 0x09, 0x01, 0x01, 0x02}},
      {"alternating singles and pairs", {1, 2, 2, 3, 4, 4}, {0x00, 1, 0xFF, 2, 0x00, 3, 0xFF, 4}},
  };
}

TEST(PackBits, EncodesHandComputedGridsAndDecodesThemBack) {
  for (const auto &c : pack_cases()) {
    SCOPED_TRACE(c.name);
    unsigned char out[512];
    // With the buffer filled with 0xAA, a zero at out[n] can only have been written by the
    // encoder.
    memset(out, 0xAA, sizeof out);
    int n = tiff6_PackBits(c.plain.data(), static_cast<int>(c.plain.size()), out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(c.packed.size()));
    EXPECT_EQ(Bytes(out, out + n), c.packed);
    EXPECT_EQ(out[n], 0) << "the terminating zero follows the packets";

    unsigned char back[512];
    // A null destination asks for the decoded length alone. The count n leaves out the terminating
    // zero, which would otherwise be read as a literal header without its byte.
    EXPECT_EQ(tiff6_unPackBits(c.packed.data(), n, nullptr, 0), static_cast<int>(c.plain.size()));
    int m = tiff6_unPackBits(c.packed.data(), n, back, sizeof back);
    ASSERT_EQ(m, static_cast<int>(c.plain.size()));
    EXPECT_EQ(Bytes(back, back + m), c.plain);
  }
}

TEST(PackBits, EncoderRefusesADestinationTooSmallAndNeverWritesPastIt) {
  const Bytes plain = counting(40);
  // Forty differing bytes make one header and 40 literals, 41 bytes. A capacity of 41 is still
  // refused because the terminating zero needs a 42nd.
  for (int cap : {0, 1, 10, 41}) {
    SCOPED_TRACE(cap);
    // The eight extra bytes are a guard zone. Bytes below cap are not checked, so a refused call
    // may leave part of a packet there.
    Bytes out(static_cast<size_t>(cap) + 8, 0xAA);
    EXPECT_EQ(tiff6_PackBits(plain.data(), 40, out.data(), cap), -1);
    for (size_t i = static_cast<size_t>(cap); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
  }
  unsigned char out[42];
  EXPECT_EQ(tiff6_PackBits(plain.data(), 40, out, sizeof out), 41) << "41 packet bytes and the zero fit in 42";
  // The call before left the literal header 39 in out[0], so the zero expected there comes from
  // this call.
  EXPECT_EQ(tiff6_PackBits(plain.data(), 0, out, sizeof out), 0) << "an empty grid reads no byte";
  EXPECT_EQ(out[0], 0);
}

struct HostileCase {
  const char *name;
  Bytes packed;
  int dst_size;
};

TEST(PackBits, DecoderRefusesCountsPastTheSourceOrTheDestination) {
  // Each case breaks one limit: 0x05 wants six literals where three follow, and three repeats of
  // 128 make 384 bytes, the first two filling 256 exactly.
  const std::vector<HostileCase> cases = {
      {"a literal longer than the source", {0x05, 1, 2, 3}, 256},
      {"a literal header at the very end", {0x00, 7, 0x03}, 256},
      {"a repeat header without its byte", {0xFE}, 256},
      {"a repeat past the destination", {0x81, 0x01, 0x81, 0x01, 0x81, 0x01}, 256},
      {"a literal past the destination", cat(Bytes{0x7f}, counting(128)), 100},
      {"a single byte past an empty destination", {0x00, 0x01}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The guard bytes also keep the pointer non-null when dst_size is 0, so that case is a decode
    // without room and not a length query.
    Bytes out(static_cast<size_t>(c.dst_size) + 16, 0xAA);
    EXPECT_EQ(tiff6_unPackBits(c.packed.data(), static_cast<int>(c.packed.size()), out.data(), c.dst_size), -1);
    for (size_t i = static_cast<size_t>(c.dst_size); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
  }
  // A length query does not depend on room; a source overrun is refused there too.
  const Bytes three_runs = {0x81, 0x01, 0x81, 0x01, 0x81, 0x01};
  EXPECT_EQ(tiff6_unPackBits(three_runs.data(), 6, nullptr, 0), 384);
  const Bytes short_literal = {0x05, 1, 2};
  EXPECT_EQ(tiff6_unPackBits(short_literal.data(), 3, nullptr, 0), -1);
}

TEST(PackBits, DecoderSkipsTheNoOpHeader) {
  // 0x80 uses up no byte but itself. 0x01 then copies x and y, and 0xFD, which is -3, repeats z
  // four times: six bytes in all.
  const Bytes packed = {0x80, 0x01, 'x', 'y', 0x80, 0xFD, 'z'};
  unsigned char out[16];
  int n = tiff6_unPackBits(packed.data(), static_cast<int>(packed.size()), out, sizeof out);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{'x', 'y', 'z', 'z', 'z', 'z'}));
}

TEST(PackBits, AnyGridSurvivesTheRoundTrip) {
  // Grids shaped like motion masks: runs of set and clear cells of every length up to 300.
  unsigned seed = 12345;
  for (int round = 0; round < 200; ++round) {
    Bytes plain;
    while (plain.size() < 256) {
      // Unsigned arithmetic wraps, so the sequence is the same in each execution and the round
      // number printed on failure is enough to reproduce a grid.
      seed = seed * 1103515245u + 12345u;
      // Pieces are 1 to 140 cells long, so some pass the packet limit of 128; equal neighbours
      // join into longer runs.
      size_t run = 1 + (seed >> 16) % 140;
      unsigned char b = (seed >> 8) & 1 ? 0xFF : static_cast<unsigned char>(seed >> 24);
      for (size_t i = 0; i < run && plain.size() < 256; ++i) plain.push_back(b);
    }
    // Singles alternating with pairs grow most, three bytes becoming four. That makes about 342
    // bytes for 256 cells, plus the zero.
    unsigned char packed[400];
    int n = tiff6_PackBits(plain.data(), 256, packed, sizeof packed);
    ASSERT_GT(n, 0);
    unsigned char back[256];
    ASSERT_EQ(tiff6_unPackBits(packed, n, back, sizeof back), 256);
    ASSERT_EQ(Bytes(back, back + 256), plain) << round;
  }
}

}  // namespace
