// JPEG header rebuilding for RTP/JPEG (RFC 2435): pictures payloaded by GStreamer's rtpjpegpay
// (from its jpegenc and from libjpeg's cjpeg with restart markers) are rebuilt and must decode
// in ffmpeg to the same pixels (framemd5) as the source file.
#include "rtsp/jpeg_header.h"

#include "http_peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// rtpstreampay output: each packet behind a 16-bit big-endian length (RFC 4571).
std::vector<Packet> read_packets(const std::string& file) {
  const std::string s = httptest::read_file(file);
  std::vector<Packet> out;
  size_t at = 0;
  // Goes on only while a whole length prefix is left, so an empty file gives no packets.
  while (at + 2 <= s.size()) {
    // The casts keep bytes above 0x7f from turning negative. The bytes 0x01 0x90 give 400.
    const size_t n = (static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]);
    // A packet cut off at the end of the file is dropped instead of being read past the data.
    if (at + 2 + n > s.size()) break;
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at + 2), s.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
  }
  return out;
}

// Skips the 12 fixed bytes, four for each CSRC entry counted in the low four bits, and an
// extension if its bit is set. The extension has a 4-byte head whose last two bytes give its
// length in 32-bit words. Two CSRC entries and a three-word extension give 12 + 8 + 4 + 12 = 36.
// The packet must hold the complete RTP header, as sizes are not checked here.
size_t rtp_payload_offset(const Packet& p) {
  size_t off = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
  return off;
}

// The picture rebuilt from its packets; empty when a packet is refused.
std::string rebuild(const std::vector<Packet>& packets) {
  std::string jpeg;
  for (const Packet& p : packets) {
    rtsp::jpeg_packet jp;
    if (!rtsp::read_jpeg_packet(p.data(), p.size(), rtp_payload_offset(p), jp)) return {};
    // Only the fragment at offset 0 gets a header built. Assigning instead of appending starts the
    // picture afresh, so the packets must be in order and belong to one picture.
    if (jp.fragment_offset == 0) {
      if (!jp.jpeg_header) return {};
      jpeg.assign(reinterpret_cast<const char*>(jp.jpeg_header.get()), jp.jpeg_header_length);
    }
    jpeg.append(reinterpret_cast<const char*>(p.data()) + jp.payload_offset, p.size() - jp.payload_offset);
  }
  // A JPEG must end with the EOI marker FF D9, which is added if the last fragment did not bring
  // it. The size test comes first so that size() - 2 cannot wrap around.
  if (jpeg.size() < 2 || jpeg.compare(jpeg.size() - 2, 2, "\xff\xd9") != 0) jpeg += "\xff\xd9";
  return jpeg;
}

// The same packets as a sender that leaves the tables out sends them: Q 1..99 and no table header.
// Also hands back the tables the packet carried.
std::vector<Packet> as_q_form(std::vector<Packet> packets, int q, std::string& carried) {
  // The packets came in by value, so the caller's copy stays as it was. Only the first one is
  // changed, since it alone carries the tables.
  Packet& first = packets.front();
  size_t at = rtp_payload_offset(first);
  // Byte 4 of the JPEG main header is the type; from 64 on, a 4-byte restart header stands between
  // the 8-byte main header and the table header.
  const bool restart = first[at + 4] >= 64;
  first[at + 5] = static_cast<uint8_t>(q);
  at += 8 + (restart ? 4 : 0);
  // The table header is four bytes long, with the length of the tables in its last two.
  const size_t length = (first[at + 2] << 8) | first[at + 3];
  carried.assign(reinterpret_cast<const char*>(first.data()) + at + 4, length);
  // Removes the table header along with the tables: 132 bytes for two 64-byte tables.
  first.erase(first.begin() + static_cast<std::ptrdiff_t>(at), first.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
  return packets;
}

// Only builds the command, so that many decodes can be put in one shell script; framemd5() reads
// the result later from the file with ".md5" added.
std::string framemd5_command(const std::string& file) {
  return "ffmpeg -nostdin -loglevel error -y -i '" + file + "' -f framemd5 '" + file + ".md5'";
}

// The frame lines of a picture's framemd5, without the comment head.
std::string framemd5(const std::string& file) {
  const std::string all = httptest::read_file(file + ".md5");
  std::string lines;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    // A last line without a newline still counts; every kept line gets one, so results compare
    // equal either way.
    if (end == std::string::npos) end = all.size();
    if (all[at] != '#') lines += all.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return lines;
}

}  // namespace

TEST(JpegRebuild, DecodesToTheSourcePixels) {
  httptest::TempDir dir;
  // Made before the batch, because both cjpeg cases read this picture.
  ASSERT_TRUE(httptest::sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=160x96:rate=1 -frames:v 1 '" +
                           dir.file("src.ppm") + "'"));
  struct Case {
    const char* name;
    std::string make_source;  // writes src-<name>.jpg
    // Must equal the quality named in make_source: the test computes its own tables from this
    // number and compares them with those the encoder wrote.
    int quality;
    int type;
  } cases[] = {
      {"420", "gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width=320,height=240 ! jpegenc quality=75 ! filesink location=", 75, 1},
      {"422", "gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=ball ! video/x-raw,format=Y42B,width=320,height=240 ! jpegenc quality=50 ! filesink location=", 50, 0},
      {"420-q20", "gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width=176,height=144 ! jpegenc quality=20 ! filesink location=", 20, 1},
      {"422-q95", "gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=Y42B,width=176,height=144 ! jpegenc quality=95 ! filesink location=", 95, 0},
      // Restart markers: types 64 (4:2:2) and 65 (4:2:0).
      {"422-restart", "cjpeg -quality 60 -restart 1 -sample 2x1 '" + dir.file("src.ppm") + "' > ", 60, 64},
      {"420-restart", "cjpeg -quality 35 -restart 2 -sample 2x2 '" + dir.file("src.ppm") + "' > ", 35, 65},
  };
  // Sources, their packets and their decodes first, then every rebuilt picture's decode: each
  // batch runs at once, as the tools start slowly and run briefly.
  std::string script;
  // Each case is a subshell in the background, its steps joined by && so that a failed one stops
  // the rest. make_source ends where the output path belongs. The small mtu forces several packets
  // per picture, which the test relies on below.
  for (const auto& c : cases) {
    const std::string src = dir.file(std::string("src-") + c.name + ".jpg");
    script += "(" + c.make_source + "'" + src + "' && gst-launch-1.0 -q filesrc location='" + src +
              "' ! jpegparse ! rtpjpegpay mtu=400 ! rtpstreampay ! filesink location='" +
              dir.file(std::string(c.name) + ".rtp") + "' && " + framemd5_command(src) + ") & ";
  }
  // The exit status is not looked at; a failed tool shows up later as missing packets or an empty
  // checksum.
  httptest::sh(script + "wait");
  // Without this the second batch would run all the source commands again.
  script.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = read_packets(dir.file(std::string(c.name) + ".rtp"));
    ASSERT_GT(packets.size(), 1u);
    const Packet& first = packets.front();
    EXPECT_EQ(first[rtp_payload_offset(first) + 4], c.type);

    // Tables in the packet (Q 255).
    const std::string a = rebuild(packets);
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(dir.write(std::string(c.name) + "-inband.jpg", a));

    // Tables from Q: libjpeg's quality scaling is RFC 2435's, so the carried tables must be ours.
    std::string carried;
    const auto qform = as_q_form(packets, c.quality, carried);
    uint8_t luma[64], chroma[64];
    rtsp::make_quant_tables(c.quality, luma, chroma);
    // Two tables of 64 one-byte entries, luma first and then chroma.
    ASSERT_EQ(carried.size(), 128u);
    EXPECT_EQ(carried.substr(0, 64), std::string(reinterpret_cast<char*>(luma), 64));
    EXPECT_EQ(carried.substr(64), std::string(reinterpret_cast<char*>(chroma), 64));
    const std::string b = rebuild(qform);
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(dir.write(std::string(c.name) + "-q.jpg", b));
    for (const char* form : {"-inband.jpg", "-q.jpg"})
      script += "(" + framemd5_command(dir.file(std::string(c.name) + form)) + ") & ";
  }
  httptest::sh(script + "wait");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = framemd5(dir.file(std::string("src-") + c.name + ".jpg"));
    // Two failed decodes would both give an empty string and compare equal, so the reference must
    // have content.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(framemd5(dir.file(std::string(c.name) + "-inband.jpg")), want);
    EXPECT_EQ(framemd5(dir.file(std::string(c.name) + "-q.jpg")), want);
  }
}

namespace {

// Builds the 8-byte RTP/JPEG main header: a zero type-specific byte, the fragment offset in 24
// bits, type, Q, and the size in units of 8 pixels. Offset 1000 becomes the bytes 0, 3, 0xe8, and
// 40 by 30 means 320x240.
Packet main_header(uint32_t fragment, uint8_t type, uint8_t q, uint8_t w8, uint8_t h8) {
  return {0, static_cast<uint8_t>(fragment >> 16), static_cast<uint8_t>(fragment >> 8), static_cast<uint8_t>(fragment),
          type, q, w8, h8};
}

// Offset of a marker segment in a built header; npos when absent.
size_t find_marker(const uint8_t* h, size_t n, uint8_t marker) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (h[i] == 0xff && h[i + 1] == marker) return i;
  return std::string::npos;
}

}  // namespace

TEST(JpegRebuild, HeaderFormsAndRefusals) {
  struct {
    const char* name;
    Packet packet;
    bool ok;
    // Horizontal factor in the high four bits, vertical in the low four: 0x21 is 4:2:2 and 0x22 is
    // 4:2:0.
    uint8_t luma_sampling;
    int dqt_count;
    // The restart interval expected in the DRI segment; 0 means that no such segment may appear.
    uint16_t restart;
  } cases[] = {
      {"type 0 Q50", main_header(0, 0, 50, 40, 30), true, 0x21, 2, 0},
      {"type 1 Q90", main_header(0, 1, 90, 40, 30), true, 0x22, 2, 0},
      {"type 64 is 4:2:2", [] { auto p = main_header(0, 64, 50, 4, 4); p.insert(p.end(), {0, 8, 0xff, 0xff}); return p; }(), true, 0x21, 2, 8},
      {"type 65 interval 8", [] { auto p = main_header(0, 65, 50, 4, 4); p.insert(p.end(), {0, 8, 0xc0, 0}); return p; }(), true, 0x22, 2, 8},
      {"Q255 one table", [] { auto p = main_header(0, 1, 255, 4, 4); p.insert(p.end(), {0, 0, 0, 64}); p.resize(p.size() + 64, 9); return p; }(), true, 0x22, 1, 0},
      {"Q0", main_header(0, 1, 0, 4, 4), false, 0, 0, 0},
      {"Q100", main_header(0, 1, 100, 4, 4), false, 0, 0, 0},
      {"type 128", main_header(0, 128, 50, 4, 4), false, 0, 0, 0},
      {"type 2 has no layout", main_header(0, 2, 50, 4, 4), false, 0, 0, 0},
      {"short main header", Packet{0, 0, 0, 0, 1, 50, 4}, false, 0, 0, 0},
      {"short restart header", [] { auto p = main_header(0, 65, 50, 4, 4); p.insert(p.end(), {0, 8}); return p; }(), false, 0, 0, 0},
      {"short table header", [] { auto p = main_header(0, 1, 255, 4, 4); p.insert(p.end(), {0, 0, 0}); return p; }(), false, 0, 0, 0},
      {"table length over 128", [] { auto p = main_header(0, 1, 255, 4, 4); p.insert(p.end(), {0, 0, 0, 192}); p.resize(p.size() + 192); return p; }(), false, 0, 0, 0},
      {"tables past the packet", [] { auto p = main_header(0, 1, 255, 4, 4); p.insert(p.end(), {0, 0, 0, 128}); p.resize(p.size() + 100); return p; }(), false, 0, 0, 0},
      {"no tables", [] { auto p = main_header(0, 1, 255, 4, 4); p.insert(p.end(), {0, 0, 0, 0}); return p; }(), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtsp::jpeg_packet jp;
    // These packets have no RTP header in front, hence offset 0.
    ASSERT_EQ(rtsp::read_jpeg_packet(c.packet.data(), c.packet.size(), 0, jp), c.ok);
    if (!c.ok) continue;
    ASSERT_TRUE(jp.jpeg_header);
    const uint8_t* h = jp.jpeg_header.get();
    const size_t n = jp.jpeg_header_length;
    EXPECT_LE(n, 611u);
    // No case carries scan data, so the payload starts right at the packet's end.
    EXPECT_EQ(jp.payload_offset, c.packet.size());
    const size_t sof = find_marker(h, n, 0xc0);
    ASSERT_NE(sof, std::string::npos);
    // In the frame header the component entries start 10 bytes after the marker, three bytes each:
    // id, sampling, table number. So 11 is the luma sampling and 15 the table of the second
    // component, which has to fall back to table 0 when only one was sent.
    EXPECT_EQ(h[sof + 11], c.luma_sampling);
    EXPECT_EQ(h[sof + 15], c.dqt_count == 2 ? 1 : 0);  // chroma table
    EXPECT_EQ(jp.width, c.packet[6] * 8);
    int dqt = 0;
    // Counts up to the frame header only, since the quantization tables are expected ahead of it.
    for (size_t i = 0; i + 1 < sof; ++i)
      if (h[i] == 0xff && h[i + 1] == 0xdb) ++dqt;
    EXPECT_EQ(dqt, c.dqt_count);
    const size_t dri = find_marker(h, n, 0xdd);
    if (c.restart) {
      ASSERT_NE(dri, std::string::npos);
      // The interval follows the two marker bytes and the two length bytes.
      EXPECT_EQ((h[dri + 4] << 8) | h[dri + 5], c.restart);
    } else {
      EXPECT_EQ(dri, std::string::npos);
    }
  }

  // Q 50 keeps the standard tables; DQT lists them in zigzag order (T.81 table K.1: 16 11 12 14 ...).
  uint8_t luma[64], chroma[64];
  rtsp::make_quant_tables(50, luma, chroma);
  EXPECT_EQ(std::vector<uint8_t>(luma, luma + 6), (std::vector<uint8_t>{16, 11, 12, 14, 12, 10}));
  EXPECT_EQ(std::vector<uint8_t>(chroma, chroma + 6), (std::vector<uint8_t>{17, 18, 18, 24, 21, 24}));
  rtsp::make_quant_tables(90, luma, chroma);
  EXPECT_EQ(luma[0], 3);  // (16 * 20 + 50) / 100

  // A later fragment builds nothing and reports its own size.
  const Packet later = [] { auto p = main_header(1000, 1, 255, 20, 10); p.push_back(0xab); return p; }();
  rtsp::jpeg_packet jp;
  ASSERT_TRUE(rtsp::read_jpeg_packet(later.data(), later.size(), 0, jp));
  EXPECT_FALSE(jp.jpeg_header);
  EXPECT_EQ(jp.jpeg_header_length, 0u);
  EXPECT_EQ(jp.width, 160);
  EXPECT_EQ(jp.height, 80);
  EXPECT_EQ(jp.payload_offset, 8u);
  // An offset beyond the packet, here 10 in a packet of 9 bytes, must be refused.
  EXPECT_FALSE(rtsp::read_jpeg_packet(later.data(), later.size(), later.size() + 1, jp));
}
