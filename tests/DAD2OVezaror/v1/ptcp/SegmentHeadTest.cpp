// The segment head against hand-built bytes and an independent Python model.
#include <gtest/gtest.h>

#include "hex_text.h"
#include "shared/ptcp/segment_head.h"

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/V1Node.h"

using namespace wz_ptcp;

namespace {

// Runs the model with `input` on stdin and returns its stdout lines.
std::vector<std::string> run_model(const std::string& input) {
  // The process id keeps test processes that run side by side from overwriting each other's input.
  const std::string in_path = ::testing::TempDir() + std::to_string(::getpid()) + "_ptcp_model_in.txt";
  FILE* f = std::fopen(in_path.c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  // SEGMENT_MODEL has to be a string literal, as it is joined to its neighbours at compile time.
  const std::string cmd = "/usr/bin/python3 " SEGMENT_MODEL " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  // A failed start gives no lines, which the callers catch by comparing the line count with what
  // they asked for.
  if (!p) return lines;
  char buf[512];
  // A line longer than the buffer would be split into several entries. The longest expected here
  // is seven decimal fields with their spaces, 64 characters.
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

}  // namespace

// Nearly every byte differs, so a swapped field or a wrong byte order shows up. The two flags
// together land in byte 13 as 0x44, byte 12 is written as zero, and the window follows high byte
// first as f0 00.
TEST(SegmentHead, EncodesHandBuiltVector) {
  segment_head h{0x01020304, 0x05060708, 0x090a0b0c, FLAG_RESET | FLAG_RETRANS, 0xf000, 0x11223344,
                 0x55667788};
  uint8_t out[24];
  encode_head(h, out);
  const uint8_t want[24] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                            0x00, 0x44, 0xf0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(hex(out, 24), hex(want, 24));

  segment_head back;
  // Decodes the hand-written bytes rather than `out`, so an error mirrored in both directions
  // cannot cancel itself out.
  ASSERT_TRUE(decode_head(want, 24, back));
  EXPECT_EQ(back.conv, 0x01020304u);
  EXPECT_EQ(back.seq, 0x05060708u);
  EXPECT_EQ(back.ack, 0x090a0b0cu);
  EXPECT_EQ(back.flags, FLAG_RESET | FLAG_RETRANS);
  EXPECT_EQ(back.wnd, 0xf000);
  EXPECT_EQ(back.tsval, 0x11223344u);
  EXPECT_EQ(back.tsecr, 0x55667788u);
}

TEST(SegmentHead, ReservedByteIgnoredAndShortInputRefused) {
  uint8_t raw[24] = {};
  // Byte 12 sits just before the flags; filling it with ones shows that none of it leaks into the
  // decoded fields checked here.
  raw[12] = 0xff;
  raw[13] = FLAG_CTRL;
  segment_head h;
  ASSERT_TRUE(decode_head(raw, 24, h));
  EXPECT_EQ(h.flags, FLAG_CTRL);
  // One byte below the 24-byte head is refused, and so is a null pointer even with a sufficient
  // length.
  EXPECT_FALSE(decode_head(raw, 23, h));
  EXPECT_FALSE(decode_head(nullptr, 24, h));
}

TEST(SegmentHead, AgreesWithIndependentPythonModel) {
  std::mt19937 rng(57);
  std::vector<segment_head> heads;
  std::ostringstream enc, dec;
  for (int i = 0; i < 200; ++i) {
    // Braces evaluate their initialisers left to right, so the fixed seed gives the same heads on
    // each run. The flags are masked to the three named bits.
    segment_head h{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                   static_cast<uint8_t>(rng() & (FLAG_CTRL | FLAG_RESET | FLAG_RETRANS)),
                   static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    heads.push_back(h);
    // Without the int cast the flags byte would be printed as a character instead of a number.
    enc << "enc " << h.conv << ' ' << h.seq << ' ' << h.ack << ' ' << int(h.flags) << ' ' << h.wnd << ' '
        << h.tsval << ' ' << h.tsecr << '\n';
  }
  const auto lines = run_model(enc.str());
  ASSERT_EQ(lines.size(), heads.size()) << "python model did not run";
  for (size_t i = 0; i < heads.size(); ++i) {
    uint8_t out[24];
    encode_head(heads[i], out);
    EXPECT_EQ(hex(out, 24), lines[i]) << i;
  }

  // The other way: bytes from the model decode to the model's fields.
  std::ostringstream dec_in;
  std::vector<std::string> raws;
  for (int i = 0; i < 50; ++i) {
    uint8_t raw[30];
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    // Lengths cycle from 20 to 30: remainders 0 to 3 give 20 to 23 bytes, which are too short, 4
    // gives exactly 24, and the rest leave trailing bytes after the head.
    const size_t n = 20 + (i % 11);  // some shorter than the head
    raws.push_back(hex(raw, n));
    dec_in << "dec " << raws.back() << '\n';
  }
  const auto fields = run_model(dec_in.str());
  ASSERT_EQ(fields.size(), raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    std::vector<uint8_t> raw;
    for (size_t j = 0; j + 1 < raws[i].size(); j += 2) raw.push_back(std::stoi(raws[i].substr(j, 2), nullptr, 16));
    segment_head h;
    // When the decoder refuses, the model must say "short" too; the fields of `h` are then not
    // compared.
    if (!decode_head(raw.data(), raw.size(), h)) {
      EXPECT_EQ(fields[i], "short") << i;
      continue;
    }
    std::ostringstream mine;
    mine << h.conv << ' ' << h.seq << ' ' << h.ack << ' ' << int(h.flags) << ' ' << h.wnd << ' ' << h.tsval
         << ' ' << h.tsecr;
    EXPECT_EQ(mine.str(), fields[i]) << i;
  }
}

TEST(SegmentHead, FirstDataSegmentOfFreshEngineOpensThePeer) {
  ptcpsim::VirtualClock clock;
  ptcpsim::Pipe pipe(clock, {});
  ptcpsim::V1Node a(clock, pipe, 0, 0xabcdef01);
  // Recording has to be on before anything is sent, as only datagrams emitted while it is on are
  // kept.
  a.set_record(true);
  ASSERT_EQ(a.tcp().Connect(), 0);
  a.start_sending(1000);
  ASSERT_EQ(a.written().size(), 1u);
  const auto& d = a.written()[0].second;
  ASSERT_EQ(d.size(), 24u + 1000u);
  segment_head h;
  ASSERT_TRUE(decode_head(d.data(), d.size(), h));
  EXPECT_EQ(h.conv, 0xabcdef01u);
  EXPECT_EQ(h.seq, 0u);
  // Nothing has arrived from a peer, so there is neither data to acknowledge nor a timestamp to
  // echo.
  EXPECT_EQ(h.ack, 0u);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.wnd, 61440);
  EXPECT_EQ(h.tsecr, 0u);
  // No Sim runs here, so the clock has not moved since the segment was written and the stamp can
  // be compared exactly.
  EXPECT_EQ(h.tsval, clock.now32());
  EXPECT_EQ(d[12], 0);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(d[24 + i], ptcpsim::stream_byte(i)) << i;
}
