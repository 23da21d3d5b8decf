// libFuzzer target of the RTSP readers that take server bytes: byte 0 picks the message-head
// parser (reply or request form, fed in two pieces), the SDP reader with the Session header,
// the H.264 or H.265 SPS reader, the RTP/JPEG packet reader, or the frame assembler over an
// interleaved stream (H.264, H.265 or JPEG, fed in two pieces); the rest is the input, copied to
// a buffer of its exact size so that a read past it shows under the address sanitizer.
#include "rtsp/frame_assembler.h"
#include "rtsp/header_parser.h"
#include "rtsp/jpeg_header.h"
#include "rtsp/session_context.h"
#include "rtsp/sps.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

volatile uint8_t g_sink;

void touch(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    std::cout.setstate(std::ios::failbit);  // base64 errors print a line each
    return true;
  }();
  (void)quiet;
  const uint8_t pick = data[0];
  const std::vector<uint8_t> in(data + 1, data + size);
  const uint8_t* p = in.empty() ? nullptr : in.data();
  switch (pick % 6) {
    case 0: {
      rtsp::helper::header_parser parser;
      const size_t split = in.empty() ? 0 : pick % in.size();
      const bool reply = pick & 0x80;
      auto r = parser.parse(p, split, reply);
      if (r.done == rtsp::helper::tribool::undecided && p) r = parser.parse(p + split, in.size() - split, reply);
      for (const auto& [k, v] : parser.fields()) g_sink = static_cast<uint8_t>(k.size() + v.size());
      break;
    }
    case 1: {
      rtsp::client::connect_param param;
      param.host = "127.0.0.1";
      param.port = "554";
      param.path = "/s";
      rtsp::client::session_context ctx(param);
      if (ctx.parse_reply(p, in.size()) > 0) {
        ctx.parse_sdp();
        ctx.parse_session_header();
        (void)ctx.check_options_reply();
        (void)ctx.match_cseq();
        if (ctx.build_request(rtsp::method_type::setup_video, false))
          touch(reinterpret_cast<const uint8_t*>(ctx.request_text.data()), ctx.request_text.size());
      }
      ctx.body.assign(in.begin(), in.end());
      ctx.parse_sdp();
      break;
    }
    case 2:
    case 3: {
      uint16_t w = 0, h = 0;
      (void)rtsp::sps_picture_size(p, in.size(), pick % 6 == 3, w, h);
      break;
    }
    case 5: {
      static const char* const codecs[] = {"H264", "H265", "JPEG"};
      rtsp::client::session_fields f;
      f.video_codec = codecs[(pick >> 3) % 3];
      rtsp::frame_assembler a;
      a.prime(f, pick & 0x40);
      // The receive buffer: bytes kept by the assembler, then what arrives.
      std::vector<uint8_t> buf;
      bool taken = true, changed = false;
      const size_t split = in.empty() ? 0 : (pick * 7u) % in.size();
      size_t held = 0;
      for (int round = 0; round < 2; ++round) {
        const size_t from = round == 0 ? 0 : split, to = round == 0 ? split : in.size();
        buf.resize(held);
        buf.insert(buf.end(), in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(to));
        buf.shrink_to_fit();
        for (int frames = 0; frames < 1000; ++frames) {
          std::vector<hl::buffer_view> pieces;
          const int32_t r = a.assemble(buf.data(), buf.size(), pieces, taken, changed);
          if (r < 0) return 0;
          if (pieces.empty()) {
            if (static_cast<size_t>(r) > buf.size()) __builtin_trap();
            held = static_cast<size_t>(r);
            break;
          }
          for (const auto& piece : pieces) touch(static_cast<const uint8_t*>(piece.data), piece.size);
          taken = true;
        }
      }
      break;
    }
    default: {
      rtsp::jpeg_packet jp;
      const size_t offset = in.empty() ? 0 : (pick >> 3) % (in.size() + 1);
      if (rtsp::read_jpeg_packet(p, in.size(), offset, jp)) {
        if (jp.jpeg_header) touch(jp.jpeg_header.get(), jp.jpeg_header_length);
        if (jp.payload_offset > in.size()) __builtin_trap();
        touch(p + jp.payload_offset, in.size() - jp.payload_offset);
      }
      break;
    }
  }
  return 0;
}
