// libFuzzer target of the RTSP receive path. The input is a script from which an interleaved
// stream is built, so that the fuzzer reaches the depacketisers quickly: RTP packets whose
// version, padding, CSRC count and extension come from the input (padding may claim more than
// the packet), H.264/H.265 single units, aggregates and fragments in whatever order the input
// gives, JPEG fragments at any offset, audio, RTCP, keep-alive replies with any Content-Length,
// interleaved heads whose length lies, and raw bytes. The stream reaches the frame assembler in
// pieces as the session's receive loop hands it over (the bytes kept by the assembler first),
// each time in a buffer of its exact size so that any read past it shows under the address
// sanitizer. Every frame's pieces are read whole and must add up to the length in its head.
#include "rtsp/frame_assembler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile uint8_t g_sink;

class script {
 public:
  script(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool done() const { return at_ >= n_; }
  uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  void bytes(std::string& out, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(done() ? i * 37 : u8()));
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}

// The media part of one video packet, in the codec's payload format.
std::string video_payload(script& in, uint32_t codec) {
  std::string p;
  const uint8_t kind = in.u8();
  const size_t body = in.u8();
  if (codec == rtsp::frame_assembler::h264) {
    static const uint8_t types[] = {1, 5, 7, 8, 6, 24, 28, 28, 28, 0, 31};
    const uint8_t type = types[kind % sizeof types];
    p.push_back(static_cast<char>(0x60 | type));
    if (type == 28) {
      p.push_back(static_cast<char>((kind & 0xc0) | (in.u8() & 0x1f)));  // S and E bits as given
    } else if (type == 24) {
      for (int i = 0, n = kind >> 6; i <= n; ++i) {
        const uint16_t len = (kind & 0x20) ? in.u16() : in.u8() % 16;  // may claim more than follows
        put16(p, len);
        p.push_back(static_cast<char>(0x60 | (in.u8() % 24)));
        in.bytes(p, len % 16);
      }
    }
  } else if (codec == rtsp::frame_assembler::h265) {
    static const uint8_t types[] = {1, 19, 32, 33, 34, 39, 48, 49, 49, 49, 50, 63};
    const uint8_t type = types[kind % sizeof types];
    p.push_back(static_cast<char>(type << 1));
    p.push_back(1);
    if (type == 49) {
      p.push_back(static_cast<char>((kind & 0xc0) | (in.u8() % 32)));
    } else if (type == 48) {
      for (int i = 0, n = kind >> 6; i <= n; ++i) {
        put16(p, (kind & 0x20) ? in.u16() : in.u8() % 16);
        p.push_back(static_cast<char>((in.u8() % 40) << 1));
        p.push_back(1);
      }
    }
  } else {
    // RFC 2435 head: type-specific, 24-bit fragment offset, type, Q, width/8, height/8.
    p.push_back(0);
    const uint32_t offset = (kind & 0x80) ? in.u16() : 0;
    p.push_back(static_cast<char>(offset >> 16));
    put16(p, static_cast<uint16_t>(offset));
    p.push_back(static_cast<char>(in.u8() % 130));  // types 64.. carry restart markers
    const uint8_t q = (kind & 0x40) ? static_cast<uint8_t>(128 + in.u8() % 128) : 50;
    p.push_back(static_cast<char>(q));
    p.push_back(static_cast<char>(in.u8()));
    p.push_back(static_cast<char>(in.u8()));
    if (q >= 128 && offset == 0) {  // quantisation tables in band, length as given
      p.push_back(0);
      p.push_back(static_cast<char>(in.u8() & 1));
      put16(p, (kind & 0x20) ? in.u16() : 128);
    }
  }
  in.bytes(p, body);
  return p;
}

// One RTP packet with the header bits the script chooses.
std::string rtp_packet(script& in, const std::string& payload, uint32_t& ts, uint16_t& seq) {
  const uint8_t flags = in.u8();
  std::string r;
  const uint8_t version = (flags & 0x01) ? static_cast<uint8_t>(in.u8() & 3) : 2;
  const bool padding = flags & 0x02, extension = flags & 0x04, marker = flags & 0x08;
  const uint8_t csrc = (flags & 0x10) ? static_cast<uint8_t>(in.u8() & 0x0f) : 0;
  r.push_back(static_cast<char>(version << 6 | padding << 5 | extension << 4 | csrc));
  r.push_back(static_cast<char>((marker ? 0x80 : 0) | 96));
  put16(r, seq++);
  if (flags & 0x20) ts += 3600;
  put32(r, ts);
  put32(r, 0x1234);
  for (int i = 0; i < csrc && !(flags & 0x40); ++i) put32(r, i);
  if (extension) {
    put16(r, 0xbede);
    const uint16_t words = (flags & 0x80) ? in.u16() : 1;  // may claim more than the packet has
    put16(r, words);
    if (!(flags & 0x80)) put32(r, 0);
  }
  r += payload;
  if (padding) {
    const uint8_t pad = in.u8();  // the count may run past the start of the packet
    r.append(pad % 4, '\0');
    r.push_back(static_cast<char>(pad));
  }
  return r;
}

void interleave(std::string& stream, uint8_t channel, const std::string& unit, bool lie, script& in) {
  stream.push_back('$');
  stream.push_back(static_cast<char>(channel));
  put16(stream, lie ? in.u16() : static_cast<uint16_t>(unit.size()));
  stream += unit;
}

std::string build_stream(script& in, uint32_t codec) {
  std::string s;
  uint32_t ts = 0;
  uint16_t seq = 0;
  while (!in.done() && s.size() < 65536) {
    const uint8_t op = in.u8();
    const bool lie = (op & 0xe0) == 0xe0;
    switch (op % 7) {
      case 0:
      case 1:
      case 2:
        interleave(s, 0, rtp_packet(in, video_payload(in, codec), ts, seq), lie, in);
        break;
      case 3: {
        std::string audio;
        in.bytes(audio, in.u8());
        interleave(s, 2, rtp_packet(in, audio, ts, seq), lie, in);
        break;
      }
      case 4: {  // an RTCP report or a channel nobody set up
        std::string unit;
        in.bytes(unit, in.u8() % 64);
        interleave(s, static_cast<uint8_t>(1 + 2 * (in.u8() % 3)), unit, lie, in);
        break;
      }
      case 5: {  // the answer to a keep-alive, mixed into the media
        const uint32_t length = (op & 0x80) ? (uint32_t{in.u16()} << 8 | in.u8()) : in.u8() % 32;
        s += "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        in.bytes(s, length % 64);
        break;
      }
      default:
        in.bytes(s, in.u8() % 32);
        break;
    }
  }
  return s;
}

void touch(const void* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= static_cast<const uint8_t*>(p)[i];
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const codecs[] = {"H264", "H265", "JPEG"};
  const uint8_t setup = data[0];
  const uint8_t chunking = data[1];
  script in(data + 2, size - 2);
  rtsp::client::session_fields f;
  f.video_codec = codecs[setup % 3];
  f.has_audio = (setup & 0x04) ? 1 : 0;
  f.audio_rate = 8000;
  f.audio_bits = 16;
  rtsp::frame_assembler a;
  a.prime(f, f.has_audio);
  const std::string stream = build_stream(in, a.codec_kind());

  // The receive loop: what the assembler kept, then the next read, in a buffer of exact size.
  std::vector<uint8_t> kept;
  bool taken = true, changed = false;
  size_t at = 0;
  uint32_t step = chunking | 1u;
  while (at < stream.size()) {
    step = step * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(stream.size() - at, 1 + (step >> 16) % (chunking < 16 ? 7 : 1500));
    std::vector<uint8_t> buf(kept);
    buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
               stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    for (int frames = 0;; ++frames) {
      if (frames > 4096) __builtin_trap();  // no progress: the loop would spin
      std::vector<hl::buffer_view> pieces;
      const int32_t r = a.assemble(buf.data(), buf.size(), pieces, taken, changed);
      if (r < 0) return 0;  // the session ends here
      if (pieces.empty()) {
        if (static_cast<size_t>(r) > buf.size()) __builtin_trap();
        kept.assign(buf.begin(), buf.begin() + r);
        break;
      }
      if (pieces[0].size != rtsp::JTFrameHead::size) __builtin_trap();
      rtsp::JTFrameHead head;
      std::memcpy(head.bytes.data(), pieces[0].data, rtsp::JTFrameHead::size);
      uint64_t payload = 0;
      for (size_t i = 1; i < pieces.size(); ++i) {
        touch(pieces[i].data, pieces[i].size);
        payload += pieces[i].size;
      }
      // The frame buffer refuses a frame whose head disagrees with its bytes.
      if (payload != head.get32(rtsp::JTFrameHead::FrameSize)) __builtin_trap();
      taken = true;
    }
  }
  return 0;
}
