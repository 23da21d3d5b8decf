// The RTSP client against gst-rtsp-server: each codec the server streams from a file made by
// ffmpeg reaches the frame stream buffer as the source's pictures (ffmpeg framemd5), with the
// source's timing; and Basic and Digest logins, right and wrong.
#include "client_harness.h"
#include "jt_common/tls_pin_store.h"
#include "rtsp/frame_assembler.h"
#include "rtsp_peers.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fstream>

namespace {

using rtsp::client::connect_state;
using rtsptest::FrameSink;
using rtsptest::Watcher;

constexpr int kSourceFrames = 12;
constexpr uint64_t kFrameStepUs = 20000;  // the source's 50 pictures a second

rtsp::client::connect_param param_for(uint16_t port, FrameSink& sink, Watcher& watcher) {
  return rtsptest::loopback_param(port, watcher, sink.writer());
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
  if (!c.buffered) { EXPECT_TRUE(sink.frames().empty()); }

  const std::vector<rtsptest::Frame> frames = c.buffered ? sink.frames("IP") : tap.frames();
  const std::string assembled = dir.file(std::string("assembled.") + c.demuxer);
  {
    std::ofstream out(assembled, std::ios::binary);
    for (size_t i = 0; i + 1 < kSourceFrames; ++i) out << frames[i].payload;
  }
  const auto got = rtsptest::first_lines(rtsptest::decoded_frame_md5(assembled, c.demuxer), kSourceFrames - 1);
  const auto want = rtsptest::first_lines(rtsptest::decoded_frame_md5(source), kSourceFrames - 1);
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

// Over interleaved TCP (0), the HTTP tunnel (1) and the tunnel inside TLS through stunnel (2).
class GstAudio : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GstAudio, AudioPayloadsReachTheBufferAsTheSourceSamples) {
  const uint32_t kind = GetParam();
  httptest::TempDir dir;
  wznet::tls_pin_store::instance().set_path(dir.file("pins"));
  // The video outlasts the audio, so the buffer, which hands a frame on once the next one is
  // stored, hands on every audio frame.
  const std::string video = rtsptest::make_source_file(dir, "h264", 25);
  const std::string wav = dir.file("tone.wav");
  const std::string raw = dir.file("tone.ulaw");
  ASSERT_TRUE(httptest::sh("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.3 -ac 1 "
                           "-c:a pcm_mulaw -y '" + wav + "' && ffmpeg -nostdin -v error -i '" + wav +
                           "' -f mulaw -c:a copy -y '" + raw + "'"));
  const std::string samples = httptest::read_file(raw);
  ASSERT_EQ(samples.size(), 2400u);
  rtsptest::GstServerOptions o;
  o.media = "h264+pcmu";
  o.file = video;
  o.audio_file = wav;
  rtsptest::GstServer server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;
  httptest::Peer stunnel;
  if (kind == 2) {
    const auto& certs = httptest::certs();
    ASSERT_TRUE(certs.ok);
    stunnel = rtsptest::start_stunnel(dir, server.port, certs.device_cert, certs.device_key);
    ASSERT_TRUE(stunnel.ok()) << stunnel.error;
  }

  FrameSink sink;
  rtsptest::FrameTap tap;
  Watcher watcher;
  auto p = param_for(kind == 2 ? stunnel.port : server.port, sink, watcher);
  p.transport = kind;
  p.audio = 1;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(p);
  ASSERT_TRUE(watcher.wait_state(connect_state::playing));
  // All the samples, and a picture after the last of them so that the buffer hands it on.
  const auto complete = [&] {
    size_t n = 0;
    const auto frames = tap.frames();
    for (const auto& f : frames)
      if (f.type == 'A') n += f.payload.size() - 4;
    return n >= samples.size() && frames.back().type != 'A';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!complete() && tap.wait_frames(tap.frames().size() + 1) && std::chrono::steady_clock::now() < deadline) {
  }
  client->close();
  watcher.closed();

  std::string joined;
  uint64_t sample_count = 0;
  std::vector<rtsptest::Frame> delivered;
  for (const auto& f : tap.frames())
    if (f.type == 'A') delivered.push_back(f);
  ASSERT_FALSE(delivered.empty());
  for (const auto& f : delivered) {
    const std::string body = f.payload.substr(4);
    EXPECT_EQ(f.payload[0], 0);
    EXPECT_EQ(f.payload[1], 1);
    EXPECT_EQ(static_cast<uint8_t>(f.payload[2]) | (static_cast<uint8_t>(f.payload[3]) << 8), body.size() / 2);
    EXPECT_EQ(f.pts - delivered[0].pts, sample_count * 125) << "audio clock taken as 8000 Hz";
    rtsp::JTFrameHead h;
    std::copy(f.head.begin(), f.head.end(), h.bytes.begin());
    EXPECT_EQ(h.get32(rtsp::JTFrameHead::SampleRate), 8000u);
    EXPECT_EQ(f.head[rtsp::JTFrameHead::Channel], 3) << "the channel, not the frame rate, is stamped on audio";
    sample_count += body.size();
    joined += body;
  }
  EXPECT_EQ(joined, samples);
  // The buffer's readers start at a key frame: every audio frame from the first picture on was
  // handed out by the frame buffer, unchanged.
  std::vector<std::string> after_key;
  bool keyed = false;
  for (const auto& f : tap.frames()) {
    keyed = keyed || f.type == 'I';
    if (keyed && f.type == 'A') after_key.push_back(f.payload);
  }
  ASSERT_FALSE(after_key.empty());
  EXPECT_TRUE(sink.wait_frames(after_key.size(), "A"));
  std::vector<std::string> buffered;
  for (const auto& f : sink.frames("A")) buffered.push_back(f.payload);
  EXPECT_EQ(buffered, after_key);
  EXPECT_FALSE(sink.frames("IP").empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, GstAudio, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return std::string(i.param == 0 ? "Tcp" : i.param == 1 ? "Http" : "HttpInTls");
                         });

// A one-second session gets a GET_PARAMETER every third of a second; the server's replies, mixed
// into the media, are passed over and the stream plays on for seconds. (gst-rtsp-server keeps a
// session on a TCP connection alive by itself; the expiry is shown by the scripted server.)
TEST(GstKeepAlive, KeepAliveRepliesAmidMediaLeaveTheStreamPlaying) {
  rtsptest::GstServerOptions o;
  o.session_timeout = 1;
  rtsptest::GstServer server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;
  FrameSink sink;
  Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(server.port, sink, watcher));
  ASSERT_TRUE(watcher.wait_state(connect_state::playing));
  const auto span = [&] {
    const auto frames = sink.frames("IP");
    return frames.size() < 2 ? uint64_t{0} : frames.back().pts - frames.front().pts;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (span() < 3000000 && std::chrono::steady_clock::now() < deadline)
    sink.wait_frames(sink.frames("IP").size() + 1, "IP", std::chrono::milliseconds(500));
  client->close();
  watcher.closed();
  EXPECT_GE(span(), 3000000u) << "pictures stopped after " << span() << " us";
  EXPECT_EQ(watcher.states(), std::vector<connect_state>{connect_state::playing});
}

struct LoginCase {
  const char* name;
  const char* auth;  // what the server asks for
  const char* password;
  uint8_t allow_any_digest;
  uint8_t digest_only;
  connect_state want;
};

class GstLogin : public ::testing::TestWithParam<LoginCase> {};

// A 401 is answered once; refused credentials end the client's work with one report and no
// further attempt; the password reaches neither standard output nor standard error.
TEST_P(GstLogin, AnswersOneChallengeAndNeverLogsTheSecret) {
  const LoginCase& c = GetParam();
  // Quick retries, but a stall limit of 3 s: a busy machine can hold the server's media for
  // half a second, and a dropped session would add states this test does not expect.
  rtsptest::FastTiming fast(std::chrono::milliseconds(50), std::chrono::milliseconds(300));
  rtsptest::GstServerOptions o;
  o.auth = c.auth;
  o.password = "s3cret-pass";
  rtsptest::GstServer server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;

  FrameSink sink;
  Watcher watcher;
  auto p = param_for(server.port, sink, watcher);
  p.user = "alice";
  p.password = c.password;
  p.allow_any_digest = c.allow_any_digest;
  p.digest_only = c.digest_only;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(p);
  const bool reached = watcher.wait_state(c.want);
  if (c.want == connect_state::playing) {
    EXPECT_TRUE(sink.wait_frames(2, "IP"));
  } else {
    // Ten reconnect delays: a retry loop would have shown by now.
    EXPECT_FALSE(watcher.wait_state(connect_state::disconnected, 1, std::chrono::milliseconds(500)));
  }
  client->close();
  watcher.closed();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reached);
  EXPECT_EQ(watcher.states(), std::vector<connect_state>{c.want});
  EXPECT_EQ(out.find(c.password), std::string::npos) << out;
  EXPECT_EQ(out.find("YWxpY2U6"), std::string::npos) << "base64 of \"alice:\" " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Logins, GstLogin,
    ::testing::Values(LoginCase{"basic", "basic", "s3cret-pass", 1, 0, connect_state::playing},
                      // Only a SHA-256 Digest challenge is answered unless other challenges are allowed.
                      LoginCase{"basic_not_allowed", "basic", "s3cret-pass", 0, 0, connect_state::auth_unsupported},
                      LoginCase{"digest", "digest", "s3cret-pass", 1, 0, connect_state::playing},
                      LoginCase{"basic_and_digest", "both", "s3cret-pass", 1, 0, connect_state::playing},
                      LoginCase{"basic_wrong_password", "basic", "wrong", 1, 0, connect_state::auth_failed},
                      LoginCase{"digest_wrong_password", "digest", "wrong", 1, 0, connect_state::auth_failed},
                      LoginCase{"md5_digest_not_allowed", "digest", "s3cret-pass", 0, 0, connect_state::auth_unsupported},
                      // Digest only: Basic is refused before the credentials go; any Digest is answered.
                      LoginCase{"basic_digest_only", "basic", "s3cret-pass", 1, 1, connect_state::auth_unsupported},
                      LoginCase{"digest_digest_only", "digest", "s3cret-pass", 1, 1, connect_state::playing},
                      LoginCase{"basic_and_digest_digest_only", "both", "s3cret-pass", 1, 1, connect_state::playing}),
    [](const ::testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

}  // namespace
