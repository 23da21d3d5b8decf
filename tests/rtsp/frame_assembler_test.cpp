// Frame assembly from interleaved RTP: hand-built packets for the unit forms, the frame ends,
// the failures and the buffer keeping; the frame head's layout.
#include "rtsp/frame_assembler.h"
#include "rtsp/session_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rtsp::frame_assembler;
using rtsp::JTFrameHead;

namespace {

using Bytes = std::string;

// A packet with the bare 12-byte RTP header: version 2, no padding, extension or CSRC, then the
// timestamp high byte first, so 9000 goes out as 00 00 23 28. The sequence number is 1 in every
// packet built here, so these tests say nothing about gaps or reordering.
Bytes rtp(const Bytes& payload, bool marker = false, uint32_t ts = 9000, uint8_t pt = 96) {
  Bytes p = {'\x80', static_cast<char>((marker ? 0x80 : 0) | pt), 0, 1};
  for (int i = 3; i >= 0; --i) p += static_cast<char>(ts >> (8 * i));
  p += Bytes("\x11\x22\x33\x44", 4);
  return p + payload;
}

// The four bytes in front are a dollar sign, the channel and the packet length, high byte first
// and not counting themselves: a 15-byte packet on channel 0 starts with 24 00 00 0f. The packet
// must stay below 65536 bytes, or its length is cut.
Bytes interleave(uint8_t channel, const Bytes& packet) {
  return Bytes{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8), static_cast<char>(packet.size())} +
         packet;
}

Bytes b64(const char* text) {
  std::string s = text;
  EXPECT_TRUE(rtsp::client::base64_decode_in_place(s));
  return s;
}

// A 320x240 H.264 SPS and PPS and an H.265 VPS, SPS (320x240) and PPS, as gst-rtsp-server sent them.
const Bytes kSps264 = b64("Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwCkeLF1");
const Bytes kPps264 = b64("aM48gA==");
const Bytes kVps265 = b64("QAEMAf//AWAAAAMAkAAAAwAAAwA/ugJA");
const Bytes kSps265 = b64("QgEBAWAAAAMAkAAAAwAAAwA/oAoIDxZbpKTC//AAEAAWoMDAwIAAAAMAgAAABQQ=");
const Bytes kPps265 = b64("RAHAcYMS");

struct Frame {
  JTFrameHead head;
  Bytes payload;
};

// Plays the receive loop: it owns the buffer and repeats assemble until no more frames come. held,
// taken and changed carry over from call to call, so each stream needs its own Feeder, and held
// isn't updated after an error.
class Feeder {
 public:
  explicit Feeder(const rtsp::client::session_fields& f, bool audio = true) { a.prime(f, audio); }

  // Appends bytes and runs the assembler until it wants more; the frames it gave.
  std::vector<Frame> push(const Bytes& more, int32_t* error = nullptr) {
    // Only the first held bytes still count, since the assembler has moved them to the front; new
    // bytes must follow them without a gap.
    buf.resize(held);
    buf += more;
    std::vector<Frame> out;
    for (;;) {
      std::vector<hl::buffer_view> pieces;
      const int32_t r = a.assemble(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), pieces, taken, changed);
      // The result has three meanings: a negative value is an error, with empty pieces it is the
      // number of bytes to keep, and with pieces a frame is ready. The error is tested first, or
      // the cast below would turn it into a huge size.
      if (r < 0) {
        if (error) *error = r;
        return out;
      }
      if (pieces.empty()) {
        held = static_cast<size_t>(r);
        return out;
      }
      Frame f;
      // The first piece is the frame head, the others are the payload in order. They are only
      // views, so the bytes are copied before assemble runs again.
      std::memcpy(f.head.bytes.data(), pieces[0].data, JTFrameHead::size);
      for (size_t i = 1; i < pieces.size(); ++i) f.payload.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
      out.push_back(std::move(f));
      taken = true;
    }
  }

  frame_assembler a;
  Bytes buf;
  size_t held = 0;
  bool taken = true;
  bool changed = false;
};

rtsp::client::session_fields h264_fields() {
  rtsp::client::session_fields f;
  f.video_codec = "H264";
  f.sps = kSps264;
  f.pps = kPps264;
  f.audio_codec = 2;
  f.audio_rate = 8000;
  f.audio_bits = 16;
  return f;
}

// The length is given because the text begins with a zero byte; as a plain C string it would be
// empty.
const Bytes kStart("\0\0\0\1", 4);

}  // namespace

// The low five bits of a unit's first byte are its type: 0x06 is an SEI (6), 0x65 an IDR slice
// (5), 0x41 another slice (1). The SEI waits for the picture after it and shares its frame, and
// the unit on channel 1 adds nothing.
TEST(FrameAssembler, H264SingleUnitsAndParameterSets) {
  Feeder f(h264_fields());
  EXPECT_EQ(f.a.width(), 320);
  EXPECT_EQ(f.a.height(), 240);
  const Bytes sei = "\x06\x05\x01\xaa";
  const Bytes idr = "\x65\x88\x84\x00\x33";
  const Bytes slice = "\x41\x9a\x02";
  auto frames = f.push(interleave(0, rtp(sei)) + interleave(0, rtp(idr, true, 90000)) + interleave(1, rtp("rtcp-ish")) +
                       interleave(0, rtp(slice, true, 93600)));
  ASSERT_EQ(frames.size(), 2u);
  const auto& i = frames[0];
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(i.head.bytes.data()), 4), "WZFm");
  EXPECT_EQ(i.head.bytes[JTFrameHead::FrameType], 'I');
  EXPECT_EQ(i.head.bytes[JTFrameHead::EncodeType], 2);
  EXPECT_EQ(i.head.get32(JTFrameHead::FrameNo), 0u);
  // Video timestamps run at 90 kHz and the head holds microseconds: 90000 ticks are one second.
  EXPECT_EQ(i.head.get64(JTFrameHead::Pts), 1000000u);
  EXPECT_EQ(i.head.get16(JTFrameHead::Width), 320);
  EXPECT_EQ(i.head.get16(JTFrameHead::Height), 240);
  EXPECT_EQ(i.payload, kStart + kSps264 + kStart + kPps264 + kStart + sei + kStart + idr);
  EXPECT_EQ(i.head.get32(JTFrameHead::FrameSize), i.payload.size());
  const auto& p = frames[1];
  EXPECT_EQ(p.head.bytes[JTFrameHead::FrameType], 'P');
  EXPECT_EQ(p.head.get32(JTFrameHead::FrameNo), 1u);
  EXPECT_EQ(p.payload, kStart + slice);
  EXPECT_EQ(p.head.get32(JTFrameHead::FrameSize), p.payload.size());
}

// In FU-A the first byte 0x7c has type 28, and the second holds the start bit 0x80, the end bit
// 0x40 and the type of the whole unit: 0x85 opens an IDR slice, 0x05 continues it, 0x45 closes it.
// The end of the SEI, 0x46, must not pass for the end of a picture.
TEST(FrameAssembler, OnlyTheEndOfAFragmentedSliceEndsAFrame) {
  Feeder f(h264_fields());
  // A fragmented SEI (FU-A of type 6), then an IDR slice in three fragments.
  const Bytes sei_start = Bytes("\x7c\x86", 2) + "sei-";
  const Bytes sei_end = Bytes("\x7c\x46", 2) + "end";
  const Bytes idr1 = Bytes("\x7c\x85", 2) + "AAAA";
  const Bytes idr2 = Bytes("\x7c\x05", 2) + "BBBB";
  const Bytes idr3 = Bytes("\x7c\x45", 2) + "CCCC";
  auto frames = f.push(interleave(0, rtp(sei_start)) + interleave(0, rtp(sei_end)));
  EXPECT_TRUE(frames.empty());
  frames = f.push(interleave(0, rtp(idr1)) + interleave(0, rtp(idr2)) + interleave(0, rtp(idr3, true)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.bytes[JTFrameHead::FrameType], 'I');
  // Each unit's first byte is rebuilt from the top three bits of 0x7c and the type in the second
  // byte: 0x60 with 6 gives 0x66, with 5 gives 0x65. The SEI from the earlier push is still there.
  EXPECT_EQ(frames[0].payload,
            kStart + kSps264 + kStart + kPps264 + kStart + "\x66" + "sei-end" + kStart + "\x65" + "AAAABBBBCCCC");
  EXPECT_EQ(frames[0].head.get32(JTFrameHead::FrameSize), frames[0].payload.size());
}

// No packet here sets the marker, so the slice units themselves end the four frames. The fields
// bring no parameter sets either, which leaves the in-band ones as the only source of the picture
// size.
TEST(FrameAssembler, H265PicturesOfEveryVclTypeEndFrames) {
  rtsp::client::session_fields fields;
  fields.video_codec = "H265";
  Feeder f(fields);
  // The type sits in bits 1 to 6 of the first of two head bytes, so type 21 becomes 0x2a.
  const auto nal = [](int type, const Bytes& body) {
    return Bytes{static_cast<char>(type << 1), 1} + body;
  };
  // In-band parameter sets, then a CRA picture (21), a RASL (8) and a TSA (2) one, and a CRA in
  // fragments (type 49, FU type 21).
  auto frames = f.push(interleave(0, rtp(kVps265)) + interleave(0, rtp(kSps265)) + interleave(0, rtp(kPps265)) +
                       interleave(0, rtp(nal(39, "sei"))) + interleave(0, rtp(nal(21, "cra"))) +
                       interleave(0, rtp(nal(8, "rasl"))) + interleave(0, rtp(nal(2, "tsa"))) +
                       interleave(0, rtp(Bytes{static_cast<char>(49 << 1), 1, static_cast<char>(0x80 | 21)} + "f1")) +
                       interleave(0, rtp(Bytes{static_cast<char>(49 << 1), 1, static_cast<char>(0x40 | 21)} + "f2")));
  EXPECT_TRUE(f.changed);
  EXPECT_EQ(f.a.width(), 320);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].head.bytes[JTFrameHead::FrameType], 'I');
  EXPECT_EQ(frames[0].head.bytes[JTFrameHead::EncodeType], 8);
  EXPECT_EQ(frames[0].payload,
            kStart + kVps265 + kStart + kSps265 + kStart + kPps265 + kStart + nal(39, "sei") + kStart + nal(21, "cra"));
  EXPECT_EQ(frames[1].head.bytes[JTFrameHead::FrameType], 'P');
  EXPECT_EQ(frames[1].payload, kStart + nal(8, "rasl"));
  EXPECT_EQ(frames[2].payload, kStart + nal(2, "tsa"));
  EXPECT_EQ(frames[3].head.bytes[JTFrameHead::FrameType], 'I');
  // The sets were sent only once, before the first picture, yet this one has them in front too:
  // the assembler remembers them.
  EXPECT_EQ(frames[3].payload,
            kStart + kVps265 + kStart + kSps265 + kStart + kPps265 + kStart + nal(21, "f1f2"));
  for (const auto& fr : frames) EXPECT_EQ(fr.head.get32(JTFrameHead::FrameSize), fr.payload.size());
}

// Some rows replace the first header byte. 0x40 has the version bits 01. 0xa0 sets the padding
// bit, so the last byte, 2, takes away both payload bytes. 0x90 announces a header extension, and
// the four zero bytes are just that, an extension of length 0, so no audio remains.
TEST(FrameAssembler, FailuresTable) {
  struct {
    const char* name;
    const char* codec;
    Bytes bytes;
    int32_t want;
  } cases[] = {
      {"junk", "H264", "GARBAGE!", frame_assembler::unexpected_data},
      {"12-byte RTP", "H264", interleave(0, rtp("")), frame_assembler::bad_rtp_header},
      {"version 1", "H264", interleave(0, "\x40" + rtp("\x65x").substr(1)), frame_assembler::bad_rtp_header},
      {"padding empties payload", "H264", interleave(0, "\xa0" + rtp(Bytes("\x65\x02", 2)).substr(1)),
       frame_assembler::bad_rtp_header},
      {"STAP-A", "H264", interleave(0, rtp("\x18\x00\x02\x65\x00")), frame_assembler::bad_payload},
      {"FU-B", "H264", interleave(0, rtp("\x1d\x85xx")), frame_assembler::bad_payload},
      {"unreadable in-band SPS", "H264", interleave(0, rtp(Bytes("\x67\x42\x00\x1e\xff", 5))), frame_assembler::bad_payload},
      {"H.265 aggregation", "H265", interleave(0, rtp(Bytes{static_cast<char>(48 << 1), 1, 0, 2, 2, 2})),
       frame_assembler::bad_payload},
      {"JPEG Q 0", "JPEG", interleave(0, rtp(Bytes("\0\0\0\0\1\0\x14\x0f", 8) + "scan", true, 0, 26)),
       frame_assembler::bad_payload},
      {"back channel", "H264", interleave(4, rtp("\x65x")), frame_assembler::other_channel},
      {"empty audio", "H264", interleave(2, "\x90" + rtp(Bytes("\0\0\0\0", 4)).substr(1)), frame_assembler::bad_payload},
  };
  for (const auto& c : cases) {
    rtsp::client::session_fields fields;
    fields.video_codec = c.codec;
    Feeder f(fields);
    int32_t error = 0;
    const auto frames = f.push(c.bytes, &error);
    EXPECT_EQ(error, c.want) << c.name;
  }
}

TEST(FrameAssembler, WaitsForWholeUnitsAndKeepsOnlyWhatIsNeeded) {
  Feeder f(h264_fields());
  // A unit head that ends exactly at the end of the bytes waits, even with length 0.
  EXPECT_TRUE(f.push(Bytes("$\0\0\0", 4)).empty());
  EXPECT_EQ(f.held, 4u);
  // With one byte more it is a whole unit, too short for an RTP header.
  int32_t error = 0;
  EXPECT_TRUE(f.push(Bytes("\x80", 1), &error).empty());
  EXPECT_EQ(error, frame_assembler::bad_rtp_header);

  // A unit arriving in pieces is read once it is whole.
  Feeder g(h264_fields());
  const Bytes unit = interleave(0, rtp("\x41\x9a\x02", true));
  // The unit has 4 + 12 + 3 = 19 bytes: 18 pushes of one byte give nothing, the nineteenth gives
  // the frame.
  for (size_t i = 0; i + 1 < unit.size(); ++i) EXPECT_TRUE(g.push(unit.substr(i, 1)).empty());
  EXPECT_EQ(g.push(unit.substr(unit.size() - 1)).size(), 1u);
}

// The Content-Length of 10 has to be counted off across two pushes, five bytes in each; otherwise
// the rest of the body would be taken for the start of a unit.
TEST(FrameAssembler, SkipsRepliesInTheStreamWithTheirBodies) {
  Feeder f(h264_fields());
  const Bytes slice = "\x41\x9a\x02";
  const Bytes reply = "RTSP/1.0 200 OK\r\nCSeq: 6\r\nContent-Length: 10\r\n\r\n";
  // The body arrives later, split; the slice after it is read once it is through.
  auto frames = f.push(interleave(0, rtp(slice, true)) + reply + "01234");
  ASSERT_EQ(frames.size(), 1u);
  frames = f.push("56789" + interleave(0, rtp(slice, true, 12345)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, kStart + slice);
  EXPECT_EQ(f.held, 0u);
}

// The audio unit lies between two fragments of one picture. It comes out first, although the
// picture began earlier, and must not disturb the fragments already collected.
TEST(FrameAssembler, AudioFramesAndVideoAroundThem) {
  Feeder f(h264_fields());
  const Bytes idr1 = Bytes("\x7c\x85", 2) + "AA";
  const Bytes idr2 = Bytes("\x7c\x45", 2) + "BB";
  const Bytes audio = "12345";  // odd length
  auto frames = f.push(interleave(0, rtp(idr1)) + interleave(2, rtp(audio, false, 800, 0)) + interleave(0, rtp(idr2, true)));
  ASSERT_EQ(frames.size(), 2u);
  const auto& a = frames[0];
  EXPECT_EQ(a.head.bytes[JTFrameHead::FrameType], 'A');
  EXPECT_EQ(a.head.bytes[JTFrameHead::EncodeType], 2);
  EXPECT_EQ(a.payload, Bytes("\0\1\2\0", 4) + audio);
  EXPECT_EQ(a.head.get32(JTFrameHead::FrameSize), 9u);
  EXPECT_EQ(a.head.get16(JTFrameHead::PackLen), 9u);
  EXPECT_EQ(a.head.get32(JTFrameHead::SampleRate), 8000u);
  EXPECT_EQ(a.head.bytes[JTFrameHead::BitsPerSample], 16);
  // Audio timestamps count at the sample rate: 800 at 8000 Hz are 0.1 s, or 100000 microseconds.
  EXPECT_EQ(a.head.get64(JTFrameHead::Pts), 100000u);
  // The picture whose fragments straddle the audio frame comes out whole.
  EXPECT_EQ(frames[1].payload, kStart + kSps264 + kStart + kPps264 + kStart + "\x65" + "AABB");

  // Without audio the channel is passed over.
  Feeder quiet(h264_fields(), false);
  EXPECT_TRUE(quiet.push(interleave(2, rtp(audio))).empty());
}

// What is left after the frame is a unit with the first fragment of a slice, 4 + 12 + 4 = 20
// bytes, and half a unit head, so 22 bytes are held. The fragment's picture isn't finished, so it
// has to survive the move.
TEST(FrameAssembler, CompactsUpToTheLastFrame) {
  Feeder f(h264_fields());
  const Bytes slice = "\x41\x9a\x02";
  const Bytes frag = Bytes("\x7c\x81", 2) + "XY";
  const Bytes whole = interleave(0, rtp(slice, true));
  const Bytes pending = interleave(0, rtp(frag));
  auto frames = f.push(whole + pending + Bytes("$\0", 2));
  ASSERT_EQ(frames.size(), 1u);
  // Everything after the delivered frame stays, moved to the front.
  EXPECT_EQ(f.held, pending.size() + 2);
  EXPECT_EQ(f.buf.substr(0, f.held), pending + Bytes("$\0", 2));
  const Bytes last = rtp(Bytes("\x7c\x41", 2) + "Z", true);
  // The dollar sign and the channel were pushed before; these are the missing length bytes, 00 0f
  // for the 15-byte packet that closes the slice.
  frames = f.push(Bytes{0, static_cast<char>(last.size())} + last);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, kStart + "\x61" + "XYZ");
}
