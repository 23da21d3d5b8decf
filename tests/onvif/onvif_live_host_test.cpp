// A live view through the facade of a logged-in simulated device whose stream address names
// another host (127.0.0.2) than the device's own address (127.0.0.1): the stream object also
// connects there, and the device's password reaches that host by Digest only. A host that asks
// for Basic, or for nothing, sees no credentials, and the caller is told (309); the device's own
// address still plays with Basic, and the other host plays with Digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hl/http_digest.h"
#include "media_util.h"
#include "onvif_device_test_util.h"
#include "rtsp_peers.h"
#include "scripted_server.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_dev_test::Connection;
using onvif_dev_test::Recorder;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kPlaying = 202;
constexpr uint32_t kAuthUnsupported = 309;

// What the live view's callbacks saw.
class LiveCaller {
 public:
  static long on_frame(void *, unsigned long, unsigned long user) {
    auto *c = reinterpret_cast<LiveCaller *>(user);
    std::lock_guard<std::mutex> l(c->m_);
    ++c->frames_;
    c->cv_.notify_all();
    return 0;
  }
  static void on_status(unsigned long code, unsigned long user) {
    auto *c = reinterpret_cast<LiveCaller *>(user);
    std::lock_guard<std::mutex> l(c->m_);
    c->codes_.push_back(static_cast<uint32_t>(code));
    c->cv_.notify_all();
  }
  // Channel 0, main profile, with both callbacks.
  JTNetPreviewParam record() {
    JTNetPreviewParam p{};
    wz_onvifs::preview_fields f;
    f.frame_callback = reinterpret_cast<uintptr_t>(&on_frame);
    f.user = reinterpret_cast<uintptr_t>(this);
    wz_onvifs::write_preview(p, f);
    p.value7 = reinterpret_cast<uintptr_t>(&on_status);
    return p;
  }
  bool wait(uint32_t code, int frames, std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      return std::find(codes_.begin(), codes_.end(), code) != codes_.end() && frames_ >= frames;
    });
  }
  bool has(uint32_t code) {
    std::lock_guard<std::mutex> l(m_);
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }
  std::string codes() {
    std::lock_guard<std::mutex> l(m_);
    std::string s;
    for (auto c : codes_) s += std::to_string(c) + " ";
    return s;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint32_t> codes_;
  int frames_ = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// How the scripted host on 127.0.0.2 answers a request that carries no credentials.
enum class Refusal { basic_at_options, bare_401_at_options, basic_at_describe, none };

rtsptest::ScriptedAnswer refuse(const rtsptest::ScriptedRequest &r, Refusal how, uint16_t port) {
  const bool credentials = lower(r.text).find("\r\nauthorization:") != std::string::npos;
  const bool challenge_here = how == Refusal::basic_at_describe ? r.method == "DESCRIBE" : how != Refusal::none;
  if (credentials || !challenge_here) return rtsptest::standard_answer(r, port);
  rtsptest::ScriptedAnswer a;
  a.bytes = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.cseq + "\r\n" +
            (how == Refusal::bare_401_at_options ? "" : "WWW-Authenticate: Basic realm=\"cam\"\r\n") + "\r\n";
  return a;
}

class OnvifLiveHost : public ::testing::Test {
 protected:
  void SetUp() override { onvif_dev_test::fast_layer(); }

  // A device on 127.0.0.1 whose stream addresses name host:port; logged in through the facade.
  void login(const std::string &host, uint16_t port) {
    OnvifDeviceConfig cfg;
    cfg.stream_host = host;
    cfg.stream_port = port;
    device_ = std::make_unique<OnvifDevice>(cfg);
    ASSERT_TRUE(device_->start());
    recorder_ = std::make_unique<Recorder>();
    connection_ = std::make_unique<Connection>(*recorder_, *device_);
    ASSERT_TRUE(recorder_->wait_code(101));
  }
  int start(LiveCaller &caller) {
    JTNetPreviewParam p = caller.record();
    return RURarizItartPreview(connection_->handle(), &p);
  }
  bool stop(int id) { return RURarizItopPreview(connection_->handle(), id); }
  const OnvifDeviceConfig &config() const { return device_->config(); }

  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<OnvifDevice> device_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace

// The other host asks for Basic (at OPTIONS or DESCRIBE), answers 401 without a challenge, or
// asks for nothing: no request it receives carries credentials; the caller learns that the host
// was refused, or (asked for nothing) the stream plays without them.
TEST_F(OnvifLiveHost, AnotherHostAskingForNoDigestGetsNoPassword) {
  struct Case {
    const char *what;
    Refusal how;
  } cases[] = {
      {"Basic only", Refusal::basic_at_options},
      {"401 without a challenge", Refusal::bare_401_at_options},
      {"Basic only, asked at DESCRIBE", Refusal::basic_at_describe},
      {"no credentials asked for", Refusal::none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = 0;
    rtsptest::ScriptedRtspServer other([&](const rtsptest::ScriptedRequest &r) { return refuse(r, c.how, port); },
                                       "127.0.0.2");
    port = other.port();
    ASSERT_NE(port, 0);
    login("127.0.0.2", port);
    LiveCaller caller;
    const int id = start(caller);
    ASSERT_GT(id, 0);
    // Refused: the caller is told. Asked for nothing: the session goes on to PLAY.
    const bool ended = c.how == Refusal::none ? other.wait([&] { return other.count("PLAY") > 0; }, 15s)
                                              : caller.wait(kAuthUnsupported, 0);
    ASSERT_TRUE(stop(id));
    EXPECT_TRUE(ended) << caller.codes();
    EXPECT_EQ(caller.has(kAuthUnsupported), c.how != Refusal::none) << caller.codes();
    const auto requests = other.requests();
    ASSERT_FALSE(requests.empty());
    const std::string basic = *hl::http_auth::basic_authorization(config().user, config().password);
    for (const auto &r : requests) {
      EXPECT_EQ(lower(r.text).find("authorization:"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(basic.substr(6)), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(config().password), std::string::npos) << r.text;
    }
    // One connection: a refused host is not tried again.
    EXPECT_EQ(other.connections(), 1);
    connection_.reset();
    device_.reset();
  }
}

// Where the credentials may go, the stream plays: Basic on the device's own address, Digest (or
// Basic and Digest, answered by Digest) on the other host. gst-rtsp-server checks the answers.
TEST_F(OnvifLiveHost, DeviceAddressPlaysWithBasicAndAnotherHostWithDigest) {
  struct Case {
    const char *what;
    const char *host;
    const char *auth;
  } cases[] = {
      {"the device's own address, Basic", "127.0.0.1", "basic"},
      {"another host, Digest", "127.0.0.2", "digest"},
      {"another host, Basic and Digest", "127.0.0.2", "both"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rtsptest::GstServerOptions o;
    o.address = c.host;
    o.auth = c.auth;
    o.user = OnvifDeviceConfig().user;
    o.password = OnvifDeviceConfig().password;
    o.mount = "/Profile_101";
    rtsptest::GstServer server = rtsptest::start_gst_rtsp_server(o);
    ASSERT_TRUE(server.ok()) << server.error;
    login(c.host, server.port);
    LiveCaller caller;
    const int id = start(caller);
    ASSERT_GT(id, 0);
    const bool played = caller.wait(kPlaying, 3);
    ASSERT_TRUE(stop(id));
    EXPECT_TRUE(played) << caller.codes();
    EXPECT_FALSE(caller.has(kAuthUnsupported)) << caller.codes();
    connection_.reset();
    device_.reset();
  }
}
