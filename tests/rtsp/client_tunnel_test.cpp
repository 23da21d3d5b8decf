// The RTSP client over the HTTP tunnel end to end: gst-rtsp-server streaming a file made by
// ffmpeg, reached through its own tunnel support (kind 1) or through stunnel4 (kind 2); the
// frames that reach the frame stream buffer decode like the source (ffmpeg framemd5). A TLS
// server whose key differs from its pin never gets a session, and the client keeps to TLS.
#include "client_harness.h"
#include "jt_common/tls_pin_store.h"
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

struct TunnelCase {
  uint32_t kind;        // 1: tunnel over TCP, 2: tunnel in TLS
  const char* codec;    // of the source file
  const char* demuxer;  // how ffmpeg reads the assembled frames back
  bool buffered;        // the frame buffer stores this codec (it holds JPEG back by design)
};

class ClientTunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(ClientTunnel, FramesInTheBufferDecodeLikeTheSource) {
  const TunnelCase& c = GetParam();
  const uint32_t kind = c.kind;
  httptest::TempDir dir;
  wznet::tls_pin_store::instance().set_path(dir.file("pins"));
  const auto& certs = httptest::certs();
  ASSERT_TRUE(certs.ok);
  const std::string source = rtsptest::make_source_file(dir, c.codec, kSourceFrames);
  ASSERT_FALSE(source.empty());
  rtsptest::GstServerOptions o;
  o.media = c.codec;
  o.file = source;
  auto server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;
  httptest::Peer stunnel;
  if (kind == 2) {
    stunnel = rtsptest::start_stunnel(dir, server.port, certs.device_cert, certs.device_key);
    ASSERT_TRUE(stunnel.ok()) << stunnel.error;
  }

  FrameSink sink;
  rtsptest::FrameTap tap;
  Watcher watcher;
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(kind == 2 ? stunnel.port : server.port);
  p.path = "/test";
  p.transport = kind;
  p.fps = 25;
  p.writer = sink.writer();
  watcher.attach(p);
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(p);
  ASSERT_TRUE(watcher.wait_state(connect_state::playing));
  // The buffer hands a frame on once the next one is stored: the last picture stays behind.
  const bool all = c.buffered ? sink.wait_frames(kSourceFrames - 1, "IP") : tap.wait_frames(kSourceFrames - 1);
  client->close();
  watcher.closed();
  ASSERT_TRUE(all) << sink.frames().size() << " frames in the buffer, " << tap.frames().size() << " delivered";

  const std::vector<rtsptest::Frame> frames = c.buffered ? sink.frames("IP") : tap.frames();
  const std::string assembled = dir.file(std::string("assembled.") + c.demuxer);
  {
    std::ofstream out(assembled, std::ios::binary);
    for (size_t i = 0; i + 1 < kSourceFrames; ++i) out << frames[i].payload;
  }
  const auto want = rtsptest::first_lines(rtsptest::decoded_frame_md5(source), kSourceFrames - 1);
  ASSERT_EQ(want.size(), static_cast<size_t>(kSourceFrames - 1));
  EXPECT_EQ(rtsptest::first_lines(rtsptest::decoded_frame_md5(assembled, c.demuxer), kSourceFrames - 1), want);
  EXPECT_EQ(watcher.count(connect_state::disconnected), 0u);
  EXPECT_FALSE(watcher.called_after_close());
  if (kind == 2) {
    EXPECT_EQ(wznet::tls_pin_store::instance().pinned(wznet::tls_pin_key("127.0.0.1", stunnel.port)).value_or(""),
              rtsptest::openssl_spki(certs.device_cert));
  }
}

INSTANTIATE_TEST_SUITE_P(KindsAndCodecs, ClientTunnel,
                         ::testing::Values(TunnelCase{1, "h264", "h264", true}, TunnelCase{2, "h264", "h264", true},
                                           TunnelCase{1, "h265", "hevc", true}, TunnelCase{2, "h265", "hevc", true},
                                           TunnelCase{1, "jpeg", "mjpeg", false}, TunnelCase{2, "jpeg", "mjpeg", false}),
                         [](const ::testing::TestParamInfo<TunnelCase>& i) {
                           return std::string(i.param.kind == 1 ? "Http_" : "HttpInTls_") + i.param.codec;
                         });

// The pin is one of an older pin file, kept for the address alone: it guards every port there.
TEST(ClientTunnelPin, ChangedKeyEndsEveryAttemptAndNeverFallsBackToClearText) {
  httptest::TempDir dir;
  wznet::tls_pin_store::instance().set_path(dir.file("pins"));
  const auto& certs = httptest::certs();
  ASSERT_TRUE(certs.ok);
  ASSERT_TRUE(wznet::tls_pin_store::instance().pin("127.0.0.1", rtsptest::openssl_spki(certs.device_cert)));
  auto server = rtsptest::start_gst_rtsp_server();
  ASSERT_TRUE(server.ok()) << server.error;
  std::string log;
  auto stunnel = rtsptest::start_stunnel(dir, server.port, certs.other_cert, certs.other_key, &log);
  ASSERT_TRUE(stunnel.ok()) << stunnel.error;

  rtsptest::FastTiming fast(std::chrono::milliseconds(100));
  FrameSink sink;
  Watcher watcher;
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(stunnel.port);
  p.path = "/test";
  p.transport = 2;
  p.user = "alice";
  p.password = "s3cret";
  p.writer = sink.writer();
  watcher.attach(p);
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(p);
  // Two failed attempts, the second again over TLS to the same server: stunnel saw both.
  ASSERT_TRUE(watcher.wait_state(connect_state::disconnected, 2));
  EXPECT_GE(httptest::wait_lines(log, "accepted connection", 2), 2);
  client->close();
  watcher.closed();
  EXPECT_EQ(watcher.count(connect_state::playing), 0u);
  EXPECT_TRUE(sink.frames().empty());
  EXPECT_EQ(wznet::tls_pin_store::instance().pinned("127.0.0.1").value_or(""), rtsptest::openssl_spki(certs.device_cert));
  EXPECT_FALSE(watcher.called_after_close());
}

}  // namespace
