#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "http_peers.h"
#include "v0/concurrent_stops.h"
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
  for (int i = 0; i < 1000 && *calls == 0; ++i) std::this_thread::sleep_for(10ms);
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
  std::atomic<bool> saw_success{false};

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
    if (s == client_status::success)
      saw_success = true;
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

#include "v1/common/domain_search.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"

namespace {

// A server certificate for name, signed by the test CA, in dir.
bool router_cert(const httptest::TempDir &dir, const std::string &name) {
  const auto &c = httptest::certs();
  const std::string d = dir.path();
  const std::string ca_key = c.ca_cert.substr(0, c.ca_cert.size() - 4) + ".key";
  return httptest::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
                      ".key -out " + d + "/" + name + ".csr -subj /CN=" + name + " 2>/dev/null") &&
         dir.write(name + ".ext", "subjectAltName=DNS:" + name + "\n") &&
         httptest::sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + c.ca_cert + " -CAkey " + ca_key +
                      " -CAcreateserial -CAserial " + d + "/ca.srl -days 2 -extfile " + d + "/" + name + ".ext -out " +
                      d + "/" + name + ".pem 2>/dev/null");
}

}  // namespace

// The router connection over TLS against openssl s_server: SNI and the name "p2p<r>.<domain>"
// are checked, and the ClientHello carries extension 65330 with "C".
TEST_F(Https, RouterChannelSpeaksTlsWithItsExtension) {
  work_.reset();  // this test runs on the library's own loop
  thread_.join();
  work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
  thread_ = std::thread([this] { ctx_.ctx.run(); });
  ASSERT_TRUE(router_cert(dir_, "p2pz.tlstest"));
  ASSERT_TRUE(router_cert(dir_, "p2pq.other"));
  ASSERT_TRUE(wz_p2p_v1::net_pool::instance().start());
  auto &mng = session_iot_mng::instance();
  mng.start("test", "tlstest");

  struct run {
    httptest::Peer peer;
    std::string out;
  };
  auto s_server = [&](const std::string &name) {
    run r;
    r.out = dir_.file(name + ".out");
    r.peer = httptest::start_on_free_port(
        [&](uint16_t port) {
          return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                          "-cert", dir_.file(name + ".pem"), "-key", dir_.file(name + ".key"),
                                          "-msg", "-quiet"};
        },
        r.out);
    return r;
  };
  auto good = s_server("p2pz.tlstest");
  ASSERT_TRUE(good.peer.ok()) << good.peer.error;
  domain_search::instance().add("p2pz.tlstest/out");
  ASSERT_TRUE(domain_search::instance().update_from_json(
      "p2pz.tlstest/out", R"({"ip_list":["127.0.0.1"],"port":)" + std::to_string(good.peer.port) + "}", false));

  auto s = std::make_shared<session_p2p>(wz_p2p_v1::net_pool::instance().get(), "AAz0042", nullptr);
  ASSERT_EQ(s->start_outside(), 0);
  ASSERT_EQ(mng.subscribe_did("AAz0042", s->unique_id(), s), 0);
  // The subscription frame arrives once the handshake is through.
  EXPECT_GE(httptest::wait_lines(good.out, "Finished", 2, 10s), 2) << httptest::read_file(good.out);
  const std::string trace = httptest::read_file(good.out);
  EXPECT_NE(trace.find("ClientHello"), std::string::npos) << trace.substr(0, 3000);
  // Extension 65330 (ff 32), length 1, "C" (43), as s_server -msg dumps the ClientHello.
  EXPECT_NE(trace.find("ff 32 00 01 43"), std::string::npos) << trace.substr(0, 2000);

  // A router whose certificate names another host fails its handshake: the channel reconnects.
  auto other = s_server("p2pq.other");
  ASSERT_TRUE(other.peer.ok()) << other.peer.error;
  domain_search::instance().add("p2pq.tlstest/out");
  ASSERT_TRUE(domain_search::instance().update_from_json(
      "p2pq.tlstest/out", R"({"ip_list":["127.0.0.1"],"port":)" + std::to_string(other.peer.port) + "}", false));
  ASSERT_EQ(mng.subscribe_did("AAq0042", s->unique_id() + 1000, s), 0);
  EXPECT_GE(httptest::wait_lines(other.out, "alert", 1, 10s), 1) << httptest::read_file(other.out).substr(0, 2000);
  EXPECT_EQ(httptest::count_lines(other.out, "/usr/sub_dev_state"), 0);

  s->stop_outside();
  mng.stop("test", false);
  wz_p2p_v1::net_pool::instance().stop(std::chrono::milliseconds(500));
}

// The tick bounds the TLS handshake as a connect phase and the silence after it: a server that
// accepts but never answers the ClientHello ends in the connect time-out (16 ticks), openssl
// s_server that completes the handshake and then says nothing in the receive time-out (26 ticks).
TEST_F(Https, TlsPhasesAreBoundedByTheTick) {
  auto mute = httptest::start_fault_server("silent", dir_.file("mute.log"));  // clear text, never answers
  ASSERT_TRUE(mute.ok()) << mute.error;
  auto c = std::make_shared<tls_probe>(ctx_);
  c->set_tick_interval(20ms);
  c->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), mute.port});
  c->enable_tls("localhost");
  auto t0 = std::chrono::steady_clock::now();
  c->start("test", 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(v0test::run_on(ctx_.ctx, [&] {  // still handshaking: a send is dropped, not queued
              send_item item;
              (void)item.buf.append("early", 5);
              c->send_in_loop(std::move(item));
              return c->queued();
            }),
            0u);
  for (int i = 0; i < 500 && !c->is_stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c->is_stopped());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 16 * 20ms);
  EXPECT_EQ(c->last_status, client_status::close);

  const auto &certs = httptest::certs();
  auto quiet = httptest::start_on_free_port(
      [&](uint16_t port) {
        return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                        certs.named_cert, "-key", certs.named_key, "-rev"};  // no stdin
      },
      dir_.file("quiet.out"));
  ASSERT_TRUE(quiet.ok()) << quiet.error;
  auto r = std::make_shared<tls_probe>(ctx_);
  r->set_tick_interval(20ms);
  r->heartbeat_ms = 1000000;  // no heartbeats in this test
  r->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), quiet.port});
  r->enable_tls("localhost");
  r->start("test", 0);
  for (int i = 0; i < 500 && !r->saw_success; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r->saw_success) << httptest::read_file(dir_.file("quiet.out"));
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 500 && !r->is_stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(r->is_stopped());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20 * 20ms);  // about 26 ticks after the last receipt
  EXPECT_EQ(r->last_status, client_status::close);
}
