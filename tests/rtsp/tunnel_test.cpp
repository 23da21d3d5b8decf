// The RTSP-over-HTTP tunnel: against gst-rtsp-server's own tunnel support (plain) and through
// stunnel4 in front of it (TLS, certificates made by openssl), a whole session played through
// the tunnel gives the source's pictures (ffmpeg framemd5); TLS keys are pinned on first use and
// a changed key fails clearly; scripted HTTP peers check the GET reply handling, the cookie and
// the order of the two connections.
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "rtsp/connection_http.h"
#include "rtsp/frame_assembler.h"
#include "rtsp/session_context.h"
#include "rtsp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using rtsp::client::connection_http;
using rtsp::client::tunnel_errc;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  boost::system::error_code error;
  bool failed = false;
};

// Opens a tunnel and waits for its one report. Once read from, it keeps one read of the GET
// connection outstanding for good and queues what each brings, so a wait that runs out of time
// never leaves a read behind that would swallow the next bytes.
class Tunnel {
 public:
  Tunnel(const std::string& host, uint16_t port, const std::string& path, bool tls)
      : tunnel_(boost::make_shared<connection_http>()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    result_ = promise->get_future();
    tunnel_->connect(host, std::to_string(port), path, tls,
                     [promise](const boost::system::error_code& e, bool failed) { promise->set_value({e, failed}); });
  }
  ~Tunnel() { tunnel_->stop(); }

  std::optional<Outcome> outcome(std::chrono::milliseconds timeout = 10s) {
    if (!cached_ && result_.wait_for(timeout) == std::future_status::ready) cached_ = result_.get();
    return cached_;
  }
  bool up() {
    auto o = outcome();
    return o && !o->error && !o->failed;
  }

  bool send(const std::string& text) {
    auto kept = std::make_shared<const std::string>(text);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    tunnel_->async_send(boost::asio::buffer(*kept),
                        [kept, done](const boost::system::error_code& e, size_t) { done->set_value(e); });
    return f.wait_for(10s) == std::future_status::ready && !f.get();
  }

  // Whatever the GET connection has brought since the last call, waiting up to timeout for
  // something; empty on time-out or once the connection has ended.
  std::string receive(std::chrono::milliseconds timeout = 10s) {
    if (!inbox_) {
      inbox_ = std::make_shared<Inbox>();
      read_next(tunnel_, inbox_);
    }
    std::unique_lock<std::mutex> lock(inbox_->mutex);
    inbox_->arrived.wait_for(lock, timeout, [&] { return !inbox_->bytes.empty() || inbox_->ended; });
    std::string out;
    out.swap(inbox_->bytes);
    return out;
  }

  connection_http& get() { return *tunnel_; }

 private:
  struct Inbox {
    std::vector<char> buffer = std::vector<char>(65536);
    std::mutex mutex;
    std::condition_variable arrived;
    std::string bytes;
    bool ended = false;
  };

  // The handlers hold the inbox and only a weak hold on the tunnel, so a read still pending
  // after the test has gone touches nothing freed and keeps nothing alive.
  static void read_next(const boost::weak_ptr<connection_http>& weak, const std::shared_ptr<Inbox>& inbox) {
    const auto tunnel = weak.lock();
    if (!tunnel) return;
    tunnel->async_receive(boost::asio::buffer(inbox->buffer),
                          [weak, inbox](const boost::system::error_code& e, size_t n) {
                            {
                              std::lock_guard<std::mutex> lock(inbox->mutex);
                              if (e)
                                inbox->ended = true;
                              else
                                inbox->bytes.append(inbox->buffer.data(), n);
                            }
                            inbox->arrived.notify_all();
                            if (!e) read_next(weak, inbox);
                          });
  }

  boost::shared_ptr<connection_http> tunnel_;
  std::future<Outcome> result_;
  std::optional<Outcome> cached_;
  std::shared_ptr<Inbox> inbox_;
};

// Pin file of one test, so that tests never see each other's pins.
class PinFile {
 public:
  PinFile() { wznet::tls_pin_store::instance().set_path(dir_.file("pins")); }
  std::string text() const { return httptest::read_file(dir_.file("pins")); }

 private:
  httptest::TempDir dir_;
};

struct Played {
  std::string error;
  std::string stream;  // the pictures' payloads back to back
  int frames = 0;
};

// DESCRIBE, SETUP and PLAY through the tunnel, then frames assembled until `want` have come.
Played play_through(Tunnel& t, uint16_t url_port, int want) {
  Played out;
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(url_port);
  p.path = "/test";
  p.transport = 1;
  rtsp::client::session_context ctx(p);
  std::string pending;
  for (auto m : {rtsp::method_type::describe, rtsp::method_type::setup_video, rtsp::method_type::play}) {
    if (!ctx.build_request(m, false) || !t.send(ctx.request_text)) {
      out.error = "send";
      return out;
    }
    int32_t used = -1;
    while (used <= 0) {
      used = ctx.parse_reply(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
      if (used > 0) break;
      const std::string more = t.receive();
      if (more.empty()) {
        out.error = "no reply to method " + std::to_string(static_cast<int>(m)) + ": " + pending;
        return out;
      }
      pending += more;
    }
    pending.erase(0, static_cast<size_t>(used));
    if (!ctx.match_cseq() || ctx.reply_status() != "200") {
      out.error = "refused: " + ctx.reply_status();
      return out;
    }
    if (m == rtsp::method_type::describe) ctx.parse_sdp();
    if (m == rtsp::method_type::setup_video) ctx.parse_session_header();
  }
  rtsp::frame_assembler assembler;
  assembler.prime(ctx.stream_info, false);
  std::vector<uint8_t> buffer(pending.begin(), pending.end());
  bool taken = true, changed = false;
  // A loaded server may start its stream well after its PLAY reply.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    for (;;) {
      std::vector<hl::buffer_view> pieces;
      const int32_t r = assembler.assemble(buffer.data(), buffer.size(), pieces, taken, changed);
      if (r < 0) {
        out.error = "assemble " + std::to_string(r);
        return out;
      }
      if (pieces.empty()) {
        buffer.resize(static_cast<size_t>(r));
        break;
      }
      ++out.frames;
      for (size_t i = 1; i < pieces.size(); ++i) out.stream.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
      taken = true;
      if (out.frames == want) return out;
    }
    const std::string more = t.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (more.empty()) break;
    buffer.insert(buffer.end(), more.begin(), more.end());
  }
  return out;
}

// A scripted HTTP peer on 127.0.0.1: per connection it reads a head, records it, and answers
// with the next reply of its script (then closes unless told to keep the connection); past the
// end of its script it answers nothing and keeps the connection.
class ScriptedPeer {
 public:
  struct Step {
    std::string reply;  // sent after the head; empty: close at once
    bool keep_open = true;
  };

  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) close(c);
    close(fd_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  // Waits until n heads have come in (or a connection closed by the client, with n = -1).
  bool wait_heads(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return heads_.size() >= n; });
  }
  bool wait_client_closed(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return client_closed_; });
  }

 private:
  void serve() {
    std::vector<std::string> partial;
    while (!quit_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients_.push_back(c);
          partial.emplace_back();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          client_closed_ = true;
          cv_.notify_all();
          continue;
        }
        std::string& got = partial[i - 1];
        const bool had_head = got.find("\r\n\r\n") != std::string::npos;
        got.append(buf, static_cast<size_t>(n));
        if (had_head || got.find("\r\n\r\n") == std::string::npos) continue;
        Step step;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          heads_.push_back(got.substr(0, got.find("\r\n\r\n") + 4));
          cv_.notify_all();
          if (next_ >= script_.size()) continue;
          step = script_[next_++];
        }
        if (!step.reply.empty()) (void)::send(fds[i].fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
        if (step.reply.empty() || !step.keep_open) shutdown(fds[i].fd, SHUT_RDWR);
      }
    }
  }

  std::vector<Step> script_;
  size_t next_ = 0;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::vector<int> clients_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> heads_;
  bool client_closed_ = false;
};

std::string header_value(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace

class RtspTunnelPlay : public ::testing::TestWithParam<bool> {};

TEST_P(RtspTunnelPlay, PlaysTheSourcePictures) {
  const bool tls = GetParam();
  httptest::TempDir dir;
  const auto& certs = httptest::certs();
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
  // A few frames more than are awaited: a frame is complete when the next one starts, so the
  // last awaited one never depends on how the server ends the stream.
  const std::string source = rtsptest::make_source_file(dir, "h264", 16);
  ASSERT_FALSE(source.empty());
  const auto want = rtsptest::first_lines(rtsptest::decoded_frame_md5(source), 12);
  ASSERT_EQ(want.size(), 12u);

  rtsptest::GstServerOptions o;
  o.file = source;
  PinFile pins;
  auto server = rtsptest::start_gst_rtsp_server(o);
  ASSERT_TRUE(server.ok()) << server.error;
  httptest::Peer stunnel;
  std::string stunnel_log;
  if (tls) {
    stunnel = rtsptest::start_stunnel(dir, server.port, certs.device_cert, certs.device_key, &stunnel_log);
    ASSERT_TRUE(stunnel.ok()) << stunnel.error;
  }
  // What the servers said, for a failure: a loaded machine's failure is seldom seen twice.
  const auto servers = [&] {
    return "\nserver (" + std::string(server.process.running() ? "running" : "ended") +
           "): " + httptest::read_file(server.log) + (tls ? "\nstunnel: " + httptest::read_file(stunnel_log) : "");
  };
  const uint16_t port = tls ? stunnel.port : server.port;
  Tunnel t("127.0.0.1", port, "/test", tls);
  ASSERT_TRUE(t.up()) << (t.outcome() ? t.outcome()->error.message() : "no report") << servers();
  const Played played = play_through(t, port, 12);
  ASSERT_EQ(played.error, "") << servers();
  ASSERT_EQ(played.frames, 12) << servers();
  ASSERT_TRUE(dir.write("tunnel.h264", played.stream));
  EXPECT_EQ(rtsptest::first_lines(rtsptest::decoded_frame_md5(dir.file("tunnel.h264"), "h264"), 12), want);
  if (tls) {
    EXPECT_NE(pins.text().find(wznet::tls_pin_key("127.0.0.1", port) + " " + rtsptest::openssl_spki(certs.device_cert)),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RtspTunnelPlay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

TEST(RtspTunnel, TlsKeyIsPinnedOnFirstUseAndAChangedKeyFails) {
  httptest::TempDir dir;
  const auto& certs = httptest::certs();
  ASSERT_TRUE(certs.ok);
  PinFile pins;
  auto server = rtsptest::start_gst_rtsp_server();
  ASSERT_TRUE(server.ok()) << server.error;
  auto first = rtsptest::start_stunnel(dir, server.port, certs.device_cert, certs.device_key);
  auto changed = rtsptest::start_stunnel(dir, server.port, certs.other_cert, certs.other_key);
  auto named = rtsptest::start_stunnel(dir, server.port, certs.named_cert, certs.named_key);
  ASSERT_TRUE(first.ok() && changed.ok() && named.ok());
  // The device behind `changed` was pinned with the first key; its key has changed since.
  const std::string device_spki = rtsptest::openssl_spki(certs.device_cert);
  const std::string first_key = wznet::tls_pin_key("127.0.0.1", first.port);
  const std::string changed_key = wznet::tls_pin_key("127.0.0.1", changed.port);
  const std::string named_key = wznet::tls_pin_key("127.0.0.1", named.port);
  ASSERT_TRUE(wznet::tls_pin_store::instance().pin(changed_key, device_spki));

  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::optional<tunnel_errc> error;  // none: the tunnel comes up
  } cases[] = {
      {"first use pins the key", "127.0.0.1", first.port, std::nullopt},
      {"the pinned key again", "127.0.0.1", first.port, std::nullopt},
      {"another key for the pinned address and port", "127.0.0.1", changed.port, tunnel_errc::pin_mismatch},
      {"the pinned key after the refusal", "127.0.0.1", first.port, std::nullopt},
      {"another device on another port of the address", "127.0.0.1", named.port, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tunnel t(c.host, c.port, "/test", true);
    auto o = t.outcome();
    ASSERT_TRUE(o);
    if (c.error) {
      EXPECT_EQ(o->error, rtsp::client::make_error_code(*c.error)) << o->error.message();
      EXPECT_FALSE(o->failed);
    } else {
      EXPECT_FALSE(o->error) << o->error.message();
      EXPECT_FALSE(o->failed);
    }
    EXPECT_EQ(wznet::tls_pin_store::instance().pinned(first_key).value_or(""), device_spki);
    EXPECT_EQ(wznet::tls_pin_store::instance().pinned(changed_key).value_or(""), device_spki);
  }
  EXPECT_EQ(wznet::tls_pin_store::instance().pinned(named_key).value_or(""), rtsptest::openssl_spki(certs.named_cert));

  // A named server is checked against the system's CA store, which does not know the test CA:
  // the handshake fails and nothing is pinned for the name.
  Tunnel t("localhost", named.port, "/test", true);
  auto o = t.outcome();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->error);
  EXPECT_EQ(o->error.category(), boost::asio::error::get_ssl_category()) << o->error.message();
  EXPECT_FALSE(wznet::tls_pin_store::instance().pinned("localhost"));
  EXPECT_FALSE(wznet::tls_pin_store::instance().pinned(wznet::tls_pin_key("localhost", named.port)));
}

TEST(RtspTunnel, GetReplyDecidesAndThePostConnectionFollowsIt) {
  const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<ScriptedPeer::Step> script;
    std::optional<tunnel_errc> error;
    size_t heads;  // heads the peer sees: 1 GET only, 2 GET and POST
  } cases[] = {
      {"200 in one piece", {{ok_head}, {""}}, std::nullopt, 2},
      {"404 naming 200 OK in a header", {{"HTTP/1.0 404 Not Found\r\nX-Note: 200 OK\r\n\r\n"}}, tunnel_errc::get_refused, 1},
      {"closed before a reply", {{""}}, tunnel_errc::get_closed, 1},
      {"closed within the head", {{"HTTP/1.0 200 OK\r\nServer: x", false}}, tunnel_errc::get_closed, 1},
      {"head longer than the buffer", {{"HTTP/1.0 200 OK\r\nX-Pad: " + std::string(5000, 'a') + "\r\n\r\n"}},
       tunnel_errc::head_too_long, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.script);
    ASSERT_NE(peer.port(), 0);
    Tunnel t("127.0.0.1", peer.port(), "/cam?x=1", false);
    auto o = t.outcome();
    ASSERT_TRUE(o);
    if (c.error) {
      EXPECT_EQ(o->error, rtsp::client::make_error_code(*c.error)) << o->error.message();
      EXPECT_TRUE(o->failed);
    } else {
      EXPECT_FALSE(o->error) << o->error.message();
      EXPECT_FALSE(o->failed);
    }
    ASSERT_TRUE(peer.wait_heads(c.heads));
    const auto heads = peer.heads();
    ASSERT_EQ(heads.size(), c.heads);
    EXPECT_EQ(heads[0].rfind("GET /cam?x=1 HTTP/1.0\r\n", 0), 0u) << heads[0];
    EXPECT_EQ(header_value(heads[0], "Accept"), "application/x-rtsp-tunnelled");
    const std::string cookie = header_value(heads[0], "x-sessioncookie");
    EXPECT_EQ(cookie, t.get().cookie());
    if (c.heads == 2) {
      EXPECT_EQ(heads[1].rfind("POST /cam?x=1 HTTP/1.0\r\n", 0), 0u) << heads[1];
      EXPECT_EQ(header_value(heads[1], "x-sessioncookie"), cookie);
      EXPECT_EQ(header_value(heads[1], "Content-Type"), "application/x-rtsp-tunnelled");
    }
  }
}

TEST(RtspTunnel, EachTunnelHasItsOwnVersion4Cookie) {
  connection_http a, b;
  for (const std::string& c : {a.cookie(), b.cookie()}) {
    ASSERT_EQ(c.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(c[i], '-') << c;
    EXPECT_EQ(c[14], '4') << c;
    EXPECT_NE(std::string("89ab").find(c[19]), std::string::npos) << c;
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef-"), std::string::npos) << c;
  }
  EXPECT_NE(a.cookie(), b.cookie());
}

TEST(RtspTunnel, BytesThatCameWithTheGetReplyAreReceivedFirst) {
  const std::string early = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
  ScriptedPeer peer({{"HTTP/1.0 200 OK\r\n\r\n" + early}, {""}});
  Tunnel t("127.0.0.1", peer.port(), "/s", false);
  ASSERT_TRUE(t.up());
  EXPECT_EQ(t.receive(), early);
}

TEST(RtspTunnel, NothingIsReportedAfterStop) {
  std::atomic<int> reports{0};
  auto tunnel = boost::make_shared<connection_http>();
  ScriptedPeer silent({});  // reads the GET head and never answers
  tunnel->connect("127.0.0.1", std::to_string(silent.port()), "/s", false,
                  [&reports](const boost::system::error_code&, bool) { ++reports; });
  ASSERT_TRUE(silent.wait_heads(1));
  tunnel->stop();
  ASSERT_TRUE(silent.wait_client_closed());
  // A second stop does nothing, and a report would have run by the time a posted marker runs.
  tunnel->stop();
  std::promise<void> marker;
  hl::strand::basic<hl::strand::__cpu_tag> s;
  s.post([&marker] { marker.set_value(); });
  marker.get_future().wait();
  EXPECT_EQ(reports.load(), 0);
}

TEST(RtspTunnel, GetReplyHeadIsPrintedWithCookiesMasked) {
  ScriptedPeer peer({{"HTTP/1.0 200 OK\r\nSet-Cookie: token=k33pm3s3cret\r\nServer: scripted\r\n\r\n"}, {""}});
  testing::internal::CaptureStdout();
  std::string printed;
  {
    Tunnel t("127.0.0.1", peer.port(), "/s", false);
    const bool up = t.up();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up);
  }
  EXPECT_NE(printed.find("HTTP/1.0 200 OK"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Server: scripted"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Set-Cookie: ***"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("k33pm3s3cret"), std::string::npos) << printed;
}
