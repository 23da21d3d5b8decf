#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "http_peers.h"
#include "v1/common/global_config.h"
#include "v1/common/client_net_tcp.h"
#include "v1/common/session_https.h"

using namespace wz_p2p_v1;
using namespace std::chrono_literals;

namespace {

struct result {
  int code = -1;
  std::string text;
  int calls = 0;
};

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(httptest::certs().ok);
    work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
    thread_ = std::thread([this] { ctx_.ctx.run(); });
    global_config::instance().set_ca_file(httptest::certs().ca_cert);
  }
  void TearDown() override {
    if (last_)
      last_->stop();
    global_config::instance().set_ca_file({});
    work_.reset();
    thread_.join();
  }
  httptest::Peer server(const std::string &mode, const std::string &cert, const std::string &key) {
    return httptest::start_fault_server(mode, dir_.file("requests.log"), cert, key);
  }
  httptest::Peer named(const std::string &mode) {
    return server(mode, httptest::certs().named_cert, httptest::certs().named_key);
  }
  // Runs one GET and waits for its report (or for wait to pass without one).
  result get(const std::string &host, uint16_t port, const std::string &target,
             std::chrono::milliseconds timeout = 15000ms, std::chrono::milliseconds wait = 20000ms) {
    auto s = std::make_shared<session_https>(ctx_);
    s->set_timeout(timeout);
    auto r = std::make_shared<result>();
    auto done = std::make_shared<std::promise<void>>();
    s->start(host, port, target,
             [r, done](session_https *, int code, std::string_view text) {
               r->code = code;
               r->text = std::string(text);
               if (++r->calls == 1) done->set_value();
             },
             0);
    done->get_future().wait_for(wait);
    last_ = s;
    return *r;
  }
  io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  httptest::TempDir dir_;
  std::shared_ptr<session_https> last_;
};

}  // namespace

TEST_F(Https, OkDeliversTheBody) {
  auto peer = named("ok");
  ASSERT_TRUE(peer.ok()) << peer.error;
  const auto r = get("localhost", peer.port, "/out");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "ok:");
  last_->stop();
}

TEST_F(Https, RequestCarriesExactlyHostAndUserAgent) {
  auto peer = named("headers");
  ASSERT_TRUE(peer.ok()) << peer.error;
  const auto r = get("localhost", peer.port, "/platform/regions.json");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "GET /platform/regions.json HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Boost.Beast/266\r\n\r\n");
}

TEST_F(Https, NotFoundAndRedirectAreFailures) {
  for (auto [mode, code] : {std::pair<const char *, int>{"notfound", 404}, {"redirect", 302}}) {
    auto peer = named(mode);
    ASSERT_TRUE(peer.ok()) << peer.error;
    const auto r = get("localhost", peer.port, "/x");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "http_res_not_200, code:" + std::to_string(code));
  }
}

TEST_F(Https, WrongNameAndUntrustedServersFailTheHandshake) {
  auto wrong = server("ok", httptest::certs().wrong_name_cert, httptest::certs().wrong_name_key);
  ASSERT_TRUE(wrong.ok()) << wrong.error;
  auto r = get("localhost", wrong.port, "/");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;

  // No CA file: the system store, which does not know the test CA. Never "verify none".
  global_config::instance().set_ca_file({});
  auto peer = named("ok");
  ASSERT_TRUE(peer.ok());
  r = get("localhost", peer.port, "/");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;

  // A CA file that cannot be read trusts nothing.
  global_config::instance().set_ca_file(dir_.file("missing.pem"));
  r = get("localhost", peer.port, "/");
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;
}

TEST_F(Https, AddressLiteralIsCheckedAgainstTheIpSan) {
  auto named_peer = named("ok");
  ASSERT_TRUE(named_peer.ok());
  auto r = get("127.0.0.1", named_peer.port, "/");  // certificate names only "localhost"
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;

  global_config::instance().set_ca_file(httptest::certs().device_cert);  // self-signed, IP:127.0.0.1
  auto ip_peer = server("ok", httptest::certs().device_cert, httptest::certs().device_key);
  ASSERT_TRUE(ip_peer.ok());
  r = get("127.0.0.1", ip_peer.port, "/");
  EXPECT_EQ(r.code, 200) << r.text;
}

TEST_F(Https, SilenceTimesOutOnceAndBigBodiesFailTheRead) {
  auto silent = named("silent");
  ASSERT_TRUE(silent.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get("localhost", silent.port, "/", 400ms);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "tiemout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);

  auto big = named("big");  // 9 MiB, over the 8 MiB limit
  ASSERT_TRUE(big.ok());
  r = get("localhost", big.port, "/");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("read_err"), std::string::npos) << r.text.substr(0, 200) << " size " << r.text.size();
}

TEST_F(Https, RefusedConnectionAndBadNameFail) {
  const uint16_t port = httptest::free_port();
  auto r = get("127.0.0.1", port, "/");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("connect_err"), std::string::npos) << r.text;
  r = get("::1", port, "/");  // IPv4 addresses only: an IPv6 literal does not resolve (no DNS query)
  EXPECT_NE(r.text.find("resolve_err"), std::string::npos) << r.text;
}

TEST_F(Https, AfterSuccessTheTimeoutReportsNothing) {
  auto peer = named("ok");
  ASSERT_TRUE(peer.ok());
  auto s = std::make_shared<session_https>(ctx_);
  s->set_timeout(300ms);
  auto calls = std::make_shared<std::atomic<int>>(0);
  s->start("localhost", peer.port, "/", [calls](session_https *, int, std::string_view) { ++*calls; }, 0);
  for (int i = 0; i < 200 && *calls == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(*calls, 1);
}

TEST_F(Https, StopDuringTheDelayPreventsRequestAndReport) {
  auto peer = named("ok");
  ASSERT_TRUE(peer.ok());
  auto s = std::make_shared<session_https>(ctx_);
  auto calls = std::make_shared<std::atomic<int>>(0);
  s->start("localhost", peer.port, "/", [calls](session_https *, int, std::string_view) { ++*calls; }, 3000);
  std::this_thread::sleep_for(100ms);
  s->stop();
  s->stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(httptest::count_lines(dir_.file("requests.log"), "GET"), 0);
}

namespace {
class tls_probe : public client_net_tcp {
 public:
  explicit tls_probe(io_context &ctx) : client_net_tcp(ctx, "AAz1234", "tls_probe", {}, false) {}
  std::atomic<int> last_status{0};

 protected:
  int packer(buffer &out) override { return out.append("GET /x HTTP/1.1\r\n\r\n", 19); }
  int packer_heart_beat(buffer &) override { return 0; }
  int unpacker(buffer &in, bool &live) override {
    in.update_read_index(in.readable_bytes());
    live = true;
    return 0;
  }
  int handle_net_status(uint32_t s) override {
    last_status = static_cast<int>(s);
    return 0;
  }
};
}  // namespace

TEST_F(Https, TcpClientOverTlsChecksTheServer) {
  auto good = named("ok");
  ASSERT_TRUE(good.ok());
  auto c = std::make_shared<tls_probe>(ctx_);
  c->set_host("localhost", good.port);
  c->enable_tls("localhost");
  c->start("test", 0);
  for (int i = 0; i < 500 && c->last_status != client_status::success; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->last_status, client_status::success);
  c->stop("done", {}, 0, true);

  auto wrong = server("ok", httptest::certs().wrong_name_cert, httptest::certs().wrong_name_key);
  ASSERT_TRUE(wrong.ok());
  auto w = std::make_shared<tls_probe>(ctx_);
  w->set_host("localhost", wrong.port);
  w->enable_tls("localhost");
  w->start("test", 0);
  for (int i = 0; i < 500 && !w->is_stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w->is_stopped());
  EXPECT_EQ(w->last_status, client_status::close);  // never reached success
}
