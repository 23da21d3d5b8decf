// Frames assembled from what gst-rtsp-server streams after PLAY: the pictures written out as an
// elementary stream (or one JPEG per frame) must decode in ffmpeg, at the size ffprobe reports.
#include "http_peers.h"
#include "rtsp/frame_assembler.h"
#include "rtsp/session_context.h"
#include "rtsp_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using rtsp::method_type;

namespace {

// Plays a short video stream from a local gst-rtsp-server, assembles whole frames from the
// received bytes, and lets ffmpeg and ffprobe judge the result. play() walks through DESCRIBE,
// SETUP and PLAY on one session context, primes the assembler with the stream description gained
// there, then feeds it from the pipe until enough frames are in. Failures come back in
// Played::error, so the test must check it before the counts. The test then writes Played::stream
// to a file and compares size and frame count with the tools' findings.
struct Played {
  std::string stream;  // the video frames' payloads back to back
  int frames = 0;
  int key_frames = 0;
  uint16_t width = 0, height = 0;
  std::string error;
};

// Running out of time is not reported as an error: the result then just holds fewer frames than
// want_frames, so the caller has to check both error and frames.
Played play(const std::string& media, const std::string& size, int want_frames) {
  Played out;
  rtsptest::GstServerOptions o;
  o.media = media;
  o.size = size;
  auto server = rtsptest::start_gst_rtsp_server(o);
  if (!server.ok()) {
    out.error = server.error;
    return out;
  }
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(server.port);
  p.path = "/test";
  rtsptest::RtspPipe pipe(server.port);
  rtsp::client::session_context ctx(p);
  // The order matters: each request is built from what the context kept of the replies before it,
  // so a reply must be parsed and checked before the next request is built.
  for (method_type m : {method_type::describe, method_type::setup_video, method_type::play}) {
    if (!ctx.build_request(m, false) || !pipe.send(ctx.request_text)) {
      out.error = "send";
      return out;
    }
    // The server prepares its encoder on the first request: seconds, and many more when loaded.
    const std::string reply = pipe.read_reply(std::chrono::seconds(60));
    if (ctx.parse_reply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()) < 0) {
      out.error = "reply: " + reply;
      return out;
    }
    // All three steps are mapped to 0 for accepted. PLAY has no check of its own here, so only
    // status 200 passes.
    const int check = m == method_type::describe ? ctx.check_describe_reply()
                      : m == method_type::setup_video ? ctx.check_setup_reply()
                                                      : (ctx.reply_status() == "200" ? 0 : 1);
    if (check != 0) {
      out.error = "refused: " + reply;
      return out;
    }
  }

  rtsp::frame_assembler assembler;
  assembler.prime(ctx.stream_info, false);
  std::vector<uint8_t> buffer(204800);
  // Counts the unconsumed bytes at the front of buffer; the next read is appended behind them.
  size_t held = 0;
  bool taken = true, changed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (out.frames < want_frames && std::chrono::steady_clock::now() < deadline) {
    const std::string more = pipe.read_some();
    if (more.empty()) continue;
    // Grows only when needed: 200000 held bytes and 10000 new ones exceed the initial 204800, so
    // the buffer becomes 210000.
    if (held + more.size() > buffer.size()) buffer.resize(held + more.size());
    std::copy(more.begin(), more.end(), buffer.begin() + static_cast<std::ptrdiff_t>(held));
    const size_t total = held + more.size();
    for (;;) {
      std::vector<hl::buffer_view> pieces;
      // A negative result is an error. No pieces means more data is needed, and the result is then
      // the number of bytes to keep. Otherwise a frame is ready, and the call is repeated with the
      // same total, as one read may complete several frames.
      const int32_t r = assembler.assemble(buffer.data(), total, pieces, taken, changed);
      if (r < 0) {
        out.error = "assemble " + std::to_string(r);
        return out;
      }
      if (pieces.empty()) {
        held = static_cast<size_t>(r);
        break;
      }
      const auto* head = static_cast<const uint8_t*>(pieces[0].data);
      // A decoder starts at a key frame; what comes before the first is left out.
      if (head[rtsp::JTFrameHead::FrameType] == 'I' || out.frames > 0) {
        ++out.frames;
        out.key_frames += head[rtsp::JTFrameHead::FrameType] == 'I';
        // Piece 0 is the frame head, which is no part of the elementary stream, so copying starts
        // at 1.
        for (size_t i = 1; i < pieces.size(); ++i) out.stream.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
      }
      taken = true;
      // One read may bring more frames than are wanted (a slow reader gets bigger chunks).
      if (out.frames >= want_frames) break;
    }
  }
  out.width = assembler.width();
  out.height = assembler.height();
  return out;
}

}  // namespace

TEST(GstRtspStream, AssembledFramesDecode) {
  httptest::TempDir dir;
  struct {
    const char* media;
    const char* size;
    const char* file;
    const char* format;
  } cases[] = {
      {"h264", "200x120", "out.h264", "h264"},
      {"h265", "320x240", "out.hevc", "hevc"},
      {"jpeg", "176x144", "out.mjpeg", "mjpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    const Played p = play(c.media, c.size, 12);
    ASSERT_TRUE(p.error.empty()) << p.error;
    ASSERT_EQ(p.frames, 12);
    EXPECT_GE(p.key_frames, 1);
    EXPECT_EQ(std::to_string(p.width) + "x" + std::to_string(p.height), c.size);
    ASSERT_TRUE(dir.write(c.file, p.stream));
    const std::string file = dir.file(c.file);
    ASSERT_TRUE(httptest::sh(std::string("ffmpeg -nostdin -v error -f ") + c.format + " -i '" + file +
                             "' -f null - 2> '" + file + ".err'"));
    // With only errors logged, a clean decode leaves this file empty; the text shows decode errors
    // even where ffmpeg still exits with 0.
    EXPECT_EQ(httptest::read_file(file + ".err"), "");
    ASSERT_TRUE(httptest::sh(std::string("ffprobe -v error -f ") + c.format + " -count_frames -select_streams v:0 "
                             "-show_entries stream=width,height,nb_read_frames -of csv=p=0 '" + file + "' > '" + file + ".probe'"));
    const std::string probe = httptest::read_file(file + ".probe");
    std::string size = c.size;
    // ffprobe prints width, height and frame count as "200,120,12", so "200x120" becomes "200,120"
    // to serve as the expected prefix. Skipping that prefix and one comma leaves "12" for atoi.
    size[size.find('x')] = ',';
    EXPECT_EQ(probe.rfind(size + ",", 0), 0u) << probe;
    EXPECT_EQ(std::atoi(probe.c_str() + size.size() + 1), p.frames) << probe;
  }
}
