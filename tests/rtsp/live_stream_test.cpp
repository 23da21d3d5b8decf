// The ONVIF live-stream object against gst-rtsp-server streaming a file made by ffmpeg: frames
// reach the caller's frame callback as the 40-byte frame head and its payload, and decode like
// the source (ffmpeg framemd5); status changes reach the status callback; after stop returns no
// callback runs. Playback reports its own codes and marks the end of the recording.
#include "device.h"
#include "hl/strand.h"
#include "media_util.h"
#include "rtsp/client_types.h"
#include "rtsp/frame_assembler.h"
#include "rtsp_live.h"
#include "rtsp_peers.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kSourceFrames = 12;

// What the caller's callbacks saw.
struct Caller {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> frames;  // head and payload as handed over
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> codes;
  int end_marks = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};

  void frame(const void* data, uint32_t length) {
    if (stopped) ++late;
    std::lock_guard<std::mutex> lock(mutex);
    if (!data) {
      ++end_marks;
    } else {
      frames.emplace_back(static_cast<const char*>(data), length);
      lengths.push_back(length);
    }
    cv.notify_all();
  }
  void status(uint32_t code) {
    if (stopped) ++late;
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    cv.notify_all();
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 8s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  bool has_code(uint32_t c) const { return std::find(codes.begin(), codes.end(), c) != codes.end(); }
};

long live_frame(void* frame, unsigned long length, unsigned long user) {
  reinterpret_cast<Caller*>(user)->frame(frame, static_cast<uint32_t>(length));
  return 0;
}
void live_status(unsigned long code, unsigned long user) { reinterpret_cast<Caller*>(user)->status(static_cast<uint32_t>(code)); }
bool play_frame(const void* data, uint32_t length, void* user) {
  static_cast<Caller*>(user)->frame(data, length);
  return true;
}
void play_status(int32_t code, void* user) { static_cast<Caller*>(user)->status(static_cast<uint32_t>(code)); }

// A device object as a play-by-address request leaves it: address, port and credentials set.
std::shared_ptr<wz_onvifs::device> device_at(uint16_t port, const std::string& password) {
  auto dev = std::make_shared<wz_onvifs::device>();
  Onvif_rtsp_live_ req{};
  req.ip = "127.0.0.1";
  req.port = port;
  req.user = "alice";
  req.password = password.c_str();
  dev->play_rtsp(&req);
  dev->stop_rtsp();
  return dev;
}

JTNetPreviewParam live_record(Caller& caller, int channel, uint8_t stream_type) {
  JTNetPreviewParam p{};
  wz_onvifs::preview_fields f;
  f.channel = channel;
  f.stream_type = stream_type;
  f.frame_callback = reinterpret_cast<uintptr_t>(&live_frame);
  f.user = reinterpret_cast<uintptr_t>(&caller);
  wz_onvifs::write_preview(p, f);
  p.value7 = reinterpret_cast<uintptr_t>(&live_status);
  return p;
}

class LiveStream : public ::testing::Test {
 protected:
  // The frame buffer's arena, as the SDK's initialisation makes it.
  static void SetUpTestSuite() { jt_buffer::init(64ul << 20, {}); }
  void SetUp() override {
    source_ = rtsptest::make_source_file(dir_, "h264", kSourceFrames);
    ASSERT_FALSE(source_.empty());
  }
  rtsptest::GstServer serve(const std::string& auth = "none") {
    rtsptest::GstServerOptions o;
    o.file = source_;
    o.auth = auth;
    return rtsptest::start_gst_rtsp_server(o);
  }
  httptest::TempDir dir_;
  std::string source_;
};

}  // namespace

TEST_F(LiveStream, FramesAndStatesReachTheCallerUntilStopReturns) {
  auto server = serve("digest");
  ASSERT_TRUE(server.ok()) << server.error;
  auto dev = device_at(server.port, "s3cret");
  Caller caller;
  auto live = std::make_shared<wz_onvifs::rtsp_live>(dev, dev->seq());
  ASSERT_TRUE(live->start(live_record(caller, 5, 1), "rtsp://127.0.0.1:" + std::to_string(server.port) + "/test"));
  // The buffer hands a frame on once the next one is stored: the last picture stays behind.
  ASSERT_TRUE(caller.wait([](Caller& c) { return c.frames.size() >= kSourceFrames - 1; }))
      << caller.frames.size() << " frames";
  live->stop();
  caller.stopped = true;

  std::ofstream(dir_.file("live.h264"), std::ios::binary) << [&] {
    std::string s;
    for (size_t i = 0; i + 1 < kSourceFrames; ++i) s += caller.frames[i].substr(rtsp::JTFrameHead::size);
    return s;
  }();
  EXPECT_EQ(rtsptest::first_lines(rtsptest::decoded_frame_md5(dir_.file("live.h264"), "h264"), kSourceFrames - 1),
            rtsptest::first_lines(rtsptest::decoded_frame_md5(source_), kSourceFrames - 1));
  for (size_t i = 0; i < caller.frames.size(); ++i) {
    rtsp::JTFrameHead head;
    std::memcpy(head.bytes.data(), caller.frames[i].data(), rtsp::JTFrameHead::size);
    EXPECT_EQ(caller.lengths[i], head.get32(rtsp::JTFrameHead::FrameSize) + rtsp::JTFrameHead::size);
    EXPECT_EQ(head.bytes[rtsp::JTFrameHead::Channel], 5);
    EXPECT_EQ(head.bytes[rtsp::JTFrameHead::Flags] & 0x04, 0x04);
  }
  EXPECT_EQ(caller.frames[0][rtsp::JTFrameHead::FrameType], 'I');
  ASSERT_GE(caller.codes.size(), 3u);
  EXPECT_EQ(caller.codes[0], 201u);  // about to connect to a given address
  EXPECT_TRUE(caller.has_code(202));  // playing
  EXPECT_TRUE(caller.has_code(209));  // stream description
  EXPECT_FALSE(caller.has_code(203));
  // Nothing after stop returned: every callback runs on the global thread, so one queued there
  // before would have run by the time a marker queued now has.
  auto marker = std::make_shared<std::promise<void>>();
  hl::strand::basic<hl::strand::__global_tag>().post([marker] { marker->set_value(); });
  ASSERT_TRUE(testwait::within(marker->get_future())) << "the global thread did not run a marker";
  EXPECT_EQ(caller.late.load(), 0);
}

TEST_F(LiveStream, RefusedCredentialsAndBadAddressesAreReported) {
  auto server = serve("basic");
  ASSERT_TRUE(server.ok()) << server.error;
  auto dev = device_at(server.port, "wrong");
  struct Case {
    const char* what;
    std::string url;
    uint32_t code;
  } cases[] = {
      {"wrong password", "rtsp://127.0.0.1:" + std::to_string(server.port) + "/test", 104},
      {"not an RTSP address", "http://127.0.0.1/test", 203},
      {"a host name where an address belongs", "rtsp://camera.example/test", 203},
      {"a line break in the path", "rtsp://127.0.0.1/te\r\nst", 203},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Caller caller;
    auto live = std::make_shared<wz_onvifs::rtsp_live>(dev, dev->seq());
    (void)live->start(live_record(caller, 0, 0), c.url);
    EXPECT_TRUE(caller.wait([&](Caller& k) { return k.has_code(c.code); })) << c.code;
    live->stop();
    EXPECT_TRUE(caller.frames.empty());
  }
}

TEST_F(LiveStream, PlaybackDeliversFramesAndMarksTheEndOnce) {
  auto server = serve();
  ASSERT_TRUE(server.ok()) << server.error;
  auto dev = device_at(server.port, "s3cret");
  // A recording that stops sending ends the session by the watchdog (shortened here).
  const rtsp::client::timing saved = rtsp::client::get_timing();
  rtsp::client::timing t = saved;
  t.idle_tick = 50ms;
  t.reconnect_delay = 60s;
  rtsp::client::set_timing(t);
  Caller caller;
  JTNetRecordPlayParamEx p{};
  p.channel = 1;
  p.data_callback = &play_frame;
  p.status_callback = &play_status;
  p.user = &caller;
  auto live = std::make_shared<wz_onvifs::rtsp_live>(dev, dev->seq());
  ASSERT_TRUE(live->start(p, "rtsp://127.0.0.1:" + std::to_string(server.port) + "/test"));
  const bool ended = caller.wait([](Caller& c) { return c.end_marks > 0; });
  live->stop();
  caller.stopped = true;
  rtsp::client::set_timing(saved);
  ASSERT_TRUE(ended) << caller.frames.size() << " frames";
  EXPECT_GE(caller.frames.size(), static_cast<size_t>(kSourceFrames - 1));
  EXPECT_EQ(caller.end_marks, 1);
  ASSERT_FALSE(caller.codes.empty());
  EXPECT_EQ(caller.codes.front(), 304u);
  EXPECT_TRUE(caller.has_code(324));
  EXPECT_EQ(caller.codes.back(), 305u);
  EXPECT_EQ(caller.late.load(), 0);
}

TEST_F(LiveStream, SetCommandOnlyAnswersWhetherTheStreamRuns) {
  auto dev = device_at(1, "s3cret");
  auto live = std::make_shared<wz_onvifs::rtsp_live>(dev, dev->seq());
  const auto* control = reinterpret_cast<const rtsp_play_control*>(&dev);
  EXPECT_FALSE(live->set_command(control));
  Caller caller;
  ASSERT_TRUE(live->start(live_record(caller, 0, 0), "rtsp://127.0.0.1:1/x"));
  EXPECT_TRUE(live->set_command(control));
  EXPECT_FALSE(live->set_command(nullptr));
  live->notify_status(false);
  EXPECT_FALSE(live->set_command(control));
}

// A restart (the device layer's notify_status) plays the kept address on the device's own
// address path; an address naming another host than the device opens a second connection to
// it, and the one that delivers first (here the device's, the other host refuses) wins.
TEST_F(LiveStream, RestartPlaysAgainAndTheFirstDeliveringConnectionWins) {
  struct Case {
    const char* what;
    const char* host;
  } cases[] = {
      {"same host as the device", "127.0.0.1"},
      {"another host", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server per case: gst-rtsp-server can abort on its own backlog check when a client leaves
    // and another comes at once.
    auto server = serve();
    ASSERT_TRUE(server.ok()) << server.error;
    auto dev = device_at(server.port, "s3cret");
    const std::string url = std::string("rtsp://") + c.host + ":" + std::to_string(server.port) + "/test";
    Caller caller;
    auto live = std::make_shared<wz_onvifs::rtsp_live>(dev, dev->seq());
    (void)live->start(live_record(caller, 0, 0), url);
    live->notify_status(true);
    EXPECT_EQ(live->url(), url);
    ASSERT_TRUE(caller.wait([](Caller& k) { return k.frames.size() >= 3; })) << caller.frames.size() << " frames";
    live->stop();
    caller.stopped = true;
    std::string codes;
    for (auto k : caller.codes) codes += std::to_string(k) + " ";
    EXPECT_TRUE(caller.has_code(202)) << codes;
    EXPECT_EQ(caller.late.load(), 0);
  }
}
