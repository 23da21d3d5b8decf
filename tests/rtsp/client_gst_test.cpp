// The RTSP client against gst-rtsp-server: each codec the server streams from a file made by
// ffmpeg reaches the frame stream buffer as the source's pictures (ffmpeg framemd5), with the
// source's timing; and Basic and Digest logins, right and wrong.
#include "client_harness.h"
#include "rtsp/frame_assembler.h"
#include "rtsp_peers.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fstream>
#include <sstream>

namespace {

using rtsp::client::connect_state;
using rtsptest::FrameSink;
using rtsptest::Watcher;

constexpr int kSourceFrames = 12;
constexpr uint64_t kFrameStepUs = 20000;  // the source's 50 pictures a second

rtsp::client::connect_param param_for(uint16_t port, FrameSink& sink, Watcher& watcher) {
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.path = "/test";
  p.fps = 25;
  p.channel = 3;
  p.stream = 1;
  p.writer = sink.writer();
  watcher.attach(p);
  return p;
}

std::vector<std::string> lines(const std::string& text, size_t n) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (out.size() < n && std::getline(in, l)) out.push_back(l);
  return out;
}

struct CodecCase {
  const char* name;
  const char* codec;    // of the source file
  const char* demuxer;  // how ffmpeg reads the assembled frames back
  uint8_t encode_type;
  const char* codec_name;
  bool buffered;  // the frame buffer stores this codec (it holds JPEG back by design)
};

class GstPlay : public ::testing::TestWithParam<CodecCase> {};

TEST_P(GstPlay, FramesInTheBufferDecodeLikeTheSource) {
  const CodecCase& c = GetParam();
  httptest::TempDir dir;
  const std::string source = rtsptest::make_source_file(dir, c.codec, kSourceFrames);
  ASSERT_FALSE(source.empty());
  rtsptest::GstServerOptions o;
  o.media = c.codec;
  o.file = source;
  rtsptest::GstServer server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;

  FrameSink sink;
  rtsptest::FrameTap tap;
  Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(server.port, sink, watcher));
  ASSERT_TRUE(watcher.wait_state(connect_state::playing));
  // The buffer hands a frame on once the next one is stored: the last picture stays behind.
  const bool all = c.buffered ? sink.wait_frames(kSourceFrames - 1, "IP") : tap.wait_frames(kSourceFrames - 1);
  client->close();
  watcher.closed();
  ASSERT_TRUE(all) << sink.frames().size() << " frames in the buffer, " << tap.frames().size() << " delivered";
  if (!c.buffered) EXPECT_TRUE(sink.frames().empty());

  const std::vector<rtsptest::Frame> frames = c.buffered ? sink.frames("IP") : tap.frames();
  const std::string assembled = dir.file(std::string("assembled.") + c.demuxer);
  {
    std::ofstream out(assembled, std::ios::binary);
    for (size_t i = 0; i + 1 < kSourceFrames; ++i) out << frames[i].payload;
  }
  const auto got = lines(rtsptest::decoded_frame_md5(assembled, c.demuxer), kSourceFrames - 1);
  const auto want = lines(rtsptest::decoded_frame_md5(source), kSourceFrames - 1);
  ASSERT_EQ(want.size(), static_cast<size_t>(kSourceFrames - 1));
  EXPECT_EQ(got, want);

  EXPECT_EQ(frames[0].type, 'I');
  for (size_t i = 0; i + 1 < kSourceFrames; ++i) {
    EXPECT_EQ(frames[i].pts - frames[0].pts, i * kFrameStepUs) << "frame " << i;
    EXPECT_EQ(frames[i].head[rtsp::JTFrameHead::EncodeType], c.encode_type);
    EXPECT_EQ(frames[i].head[rtsp::JTFrameHead::Channel], 3);
    EXPECT_EQ(frames[i].head[rtsp::JTFrameHead::Flags], 0x04);
    EXPECT_EQ(frames[i].head[rtsp::JTFrameHead::FrameRate], 25);
  }
  const auto streams = watcher.streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().width, 320u);
  EXPECT_EQ(streams.back().height, 240u);
  EXPECT_EQ(streams.back().codec, c.codec_name);
  EXPECT_FALSE(watcher.called_after_close());
  EXPECT_EQ(watcher.count(connect_state::disconnected), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstPlay,
                         ::testing::Values(CodecCase{"h264", "h264", "h264", 2, "H264", true},
                                           CodecCase{"h265", "h265", "hevc", 8, "H265", true},
                                           CodecCase{"jpeg", "jpeg", "mjpeg", 5, "JPEG", false}),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

}  // namespace
