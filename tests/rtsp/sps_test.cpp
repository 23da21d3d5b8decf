// Picture sizes from sequence parameter sets, checked against ffprobe on streams that ffmpeg
// makes at several sizes, profiles and layouts; hand-built sets for the edges and hostile input.
#include "rtsp/sps.h"

#include "http_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Encoded {
  std::string sps;  // NAL unit with header
  int width = 0, height = 0;
};

// First SPS of an Annex B stream.
std::string first_sps(const std::string& es, bool h265) {
  size_t at = 0;
  for (;;) {
    at = es.find(std::string("\0\0\1", 3), at);
    if (at == std::string::npos) return {};
    at += 3;
    const int type = h265 ? (static_cast<uint8_t>(es[at]) >> 1) & 0x3f : es[at] & 0x1f;
    if (type == (h265 ? 33 : 7)) {
      size_t end = es.find(std::string("\0\0\1", 3), at);
      if (end == std::string::npos) end = es.size();
      while (end > at && es[end - 1] == 0) --end;  // a four-byte start code's leading zero
      return es.substr(at, end - at);
    }
  }
}

// The shell command that encodes one stream and has ffprobe report its size.
std::string encode_command(const httptest::TempDir& dir, const std::string& name, const std::string& size,
                           const std::string& args, bool h265) {
  const std::string out = dir.file(name + (h265 ? ".hevc" : ".h264"));
  return "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 1 " + args +
         (h265 ? " -f hevc '" : " -f h264 '") + out + "' && ffprobe -v error -select_streams v:0 -show_entries " +
         "stream=width,height -of csv=p=0 '" + out + "' > '" + dir.file(name + ".probe") + "'";
}

Encoded encoded(const httptest::TempDir& dir, const std::string& name, bool h265) {
  Encoded e;
  const std::string wh = httptest::read_file(dir.file(name + ".probe"));
  e.width = std::atoi(wh.c_str());
  const size_t comma = wh.find(',');
  if (comma != std::string::npos) e.height = std::atoi(wh.c_str() + comma + 1);
  e.sps = first_sps(httptest::read_file(dir.file(name + (h265 ? ".hevc" : ".h264"))), h265);
  return e;
}

// RBSP bit writer for hand-built sets.
class BitWriter {
 public:
  void bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void bit(int b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
  std::string rbsp() {
    BitWriter c = *this;
    c.bit(1);
    while (c.n_ % 8) c.bit(0);
    return std::string(c.bytes_.begin(), c.bytes_.end());
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t n_ = 0;
};

// Emulation prevention as an encoder applies it: 00 00 0x (x <= 3) becomes 00 00 03 0x.
std::string escape(const std::string& rbsp) {
  std::string out;
  int zeros = 0;
  for (char c : rbsp) {
    const auto b = static_cast<uint8_t>(c);
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += c;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

bool size_of(const std::string& nal, bool h265, uint16_t& w, uint16_t& h) {
  return rtsp::sps_picture_size(reinterpret_cast<const uint8_t*>(nal.data()), nal.size(), h265, w, h);
}

}  // namespace

TEST(SpsSize, MatchesFfprobeOnEncodedStreams) {
  httptest::TempDir dir;
  std::string cqm8;
  for (int i = 0; i < 64; ++i) cqm8 += (i ? "," : "") + std::to_string(8 + i);
  struct Case {
    const char* name;
    const char* size;
    std::string args;
    bool h265;
  } cases[] = {
      {"baseline", "320x240", "-c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p", false},
      {"hd", "1920x1080", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", false},
      {"crop", "202x122", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", false},
      // High 4:4:4 Predictive (profile 244) carries chroma_format_idc 3.
      {"444", "320x240", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p", false},
      {"444crop", "202x118", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p", false},
      {"422", "176x138", "-c:v libx264 -preset ultrafast -pix_fmt yuv422p", false},
      {"10bit", "320x240", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le", false},
      {"scaling", "320x184",
       "-c:v libx264 -preset ultrafast -profile:v high -pix_fmt yuv420p -x264-params "
       "8x8dct=1:cqm4i=6,12,18,24,12,18,24,30,18,24,30,36,24,30,36,42:cqm8i=" + cqm8,
       false},
      {"interlaced", "352x276", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1",
       false},
      {"hevc", "320x240", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p", true},
      {"hevc-crop", "202x122", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p", true},
      {"hevc-hd", "1920x1080", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p", true},
      {"hevc-10bit", "352x200", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le", true},
      {"hevc-444", "202x118", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv444p", true},
  };
  // The encoders start slowly and run briefly: all at once.
  std::string script;
  for (const auto& c : cases) script += "(" + encode_command(dir, c.name, c.size, c.args, c.h265) + ") & ";
  httptest::sh(script + "wait");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encoded(dir, c.name, c.h265);
    ASSERT_FALSE(e.sps.empty());
    ASSERT_GT(e.width, 0);
    uint16_t w = 0, h = 0;
    ASSERT_TRUE(size_of(e.sps, c.h265, w, h));
    EXPECT_EQ(w, e.width);
    EXPECT_EQ(h, e.height);
    // Every cut of the set is refused or read within its bytes (the sanitizer build checks the latter).
    for (size_t n = 0; n < e.sps.size(); ++n) {
      const std::vector<uint8_t> cut(e.sps.begin(), e.sps.begin() + static_cast<std::ptrdiff_t>(n));
      uint16_t cw = 1, ch = 1;
      if (!rtsp::sps_picture_size(cut.data(), cut.size(), c.h265, cw, ch)) {
        EXPECT_EQ(cw, 1);
        EXPECT_EQ(ch, 1);
      }
    }
  }
}

TEST(SpsSize, H264EdgesAndEmulationPrevention) {
  // profile 66, level 30, id 0; poc type 1 with an offset whose code is a long run of zeros.
  const auto build = [](uint32_t width_mbs_minus1, uint32_t height_minus1, int frame_mbs_only, bool crop,
                        int64_t offset) {
    BitWriter b;
    b.bits(66, 8);
    b.bits(0, 8);
    b.bits(30, 8);
    b.ue(0);
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(1);  // pic_order_cnt_type
    b.bit(0);
    b.se(offset);  // offset_for_non_ref_pic
    b.se(0);
    b.ue(1);
    b.se(-3);
    b.ue(1);  // max_num_ref_frames
    b.bit(0);
    b.ue(width_mbs_minus1);
    b.ue(height_minus1);
    b.bit(frame_mbs_only);
    if (!frame_mbs_only) b.bit(0);
    b.bit(1);
    b.bit(crop);
    if (crop) {
      b.ue(0);
      b.ue(0);
      b.ue(0);
      b.ue(4);
    }
    b.bit(0);  // no VUI
    return std::string("\x67") + escape(b.rbsp());
  };
  uint16_t w = 0, h = 0;
  ASSERT_TRUE(size_of(build(119, 67, 1, true, 5), false, w, h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  ASSERT_TRUE(size_of(build(21, 8, 0, false, 5), false, w, h));
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);  // field pairs: map units count double
  w = h = 7;
  EXPECT_FALSE(size_of(build(0, 8, 1, false, 5), false, w, h));  // 16 pixels wide gives no size
  EXPECT_EQ(w, 7);

  // An offset of 2^30 codes as 31 zeros, a one and 31 zeros: the encoder must escape it, and the
  // size after it is read only when the escapes are taken out again.
  const std::string escaped = build(39, 29, 1, false, int64_t{1} << 30);
  ASSERT_NE(escaped.find(std::string("\0\0\3", 3)), std::string::npos);
  ASSERT_TRUE(size_of(escaped, false, w, h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

TEST(SpsSize, H265EdgesAndHostileSets) {
  const auto build = [](int luma_minus8, int chroma_minus8, uint32_t width, uint32_t height, bool window,
                        uint32_t bottom) {
    BitWriter b;
    b.bits(0, 4);
    b.bits(0, 3);
    b.bit(1);
    b.bits(0, 2);
    b.bit(0);
    b.bits(1, 5);
    b.bits(0x60000000, 32);
    b.bits(0x900000000000ull, 48);
    b.bits(93, 8);
    b.ue(0);  // sps id
    b.ue(1);  // 4:2:0
    b.ue(width);
    b.ue(height);
    b.bit(window);
    if (window) {
      b.ue(0);
      b.ue(0);
      b.ue(0);
      b.ue(bottom);
    }
    b.ue(static_cast<uint32_t>(luma_minus8));
    b.ue(static_cast<uint32_t>(chroma_minus8));
    b.bits(0, 40);  // the rest of a real set
    return std::string("\x42\x01", 2) + escape(b.rbsp());
  };
  uint16_t w = 0, h = 0;
  ASSERT_TRUE(size_of(build(0, 0, 1920, 1088, true, 4), true, w, h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  w = h = 9;
  EXPECT_FALSE(size_of(build(2, 0, 1920, 1088, false, 0), true, w, h));  // 10-bit luma, 8-bit chroma
  EXPECT_FALSE(size_of(build(0, 0, 1920, 1088, true, 600), true, w, h)); // window larger than the picture
  EXPECT_FALSE(size_of(build(0, 0, 70000, 1088, false, 0), true, w, h)); // wider than a 16-bit size
  const std::string short_set = build(0, 0, 64, 64, false, 0).substr(0, 2 + 19);
  EXPECT_FALSE(size_of(short_set, true, w, h));
  EXPECT_EQ(w, 9);
  EXPECT_EQ(h, 9);

  // Random and all-zero bodies: refused or read within bounds, never a crash.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 64);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    rtsp::sps_picture_size(junk.data(), junk.size(), i % 2 == 0, w, h);
  }
  const std::vector<uint8_t> zeros(64, 0);
  EXPECT_FALSE(rtsp::sps_picture_size(zeros.data(), zeros.size(), false, w, h));
  EXPECT_FALSE(rtsp::sps_picture_size(zeros.data(), zeros.size(), true, w, h));
}
