// The HTTPS locator client from a LAN behind NAT, against the simulator's locators, lighttpd,
// openssl s_server and a silent peer in the WAN namespace of the NAT test bed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "NatBed.h"
#include "http_peers.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "v1/common/iot_info.h"
#include "v1/common/io_context.h"
#include "v1/common/session_https.h"

using namespace wz_p2p_v1;
using namespace std::chrono_literals;
using netbed::NatBed;

namespace {

// A server certificate with one IP SAN, signed by the test CA.
bool ip_cert(const httptest::TempDir &dir, const std::string &name, const std::string &ip) {
  const auto &c = httptest::certs();
  const std::string d = dir.path();
  // The CA key lies beside its certificate under the same stem: the last four characters, such as
  // ".pem", are replaced by ".key".
  const std::string ca_key = c.ca_cert.substr(0, c.ca_cert.size() - 4) + ".key";
  // Makes key and request, writes the SAN to an extension file, then signs. The SAN goes in at the
  // signing step through -extfile. The && chain stops at the first failure and returns false, and
  // the serial file is kept in the test's own directory rather than beside the shared CA.
  return httptest::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
                      ".key -out " + d + "/" + name + ".csr -subj /CN=" + name + " 2>/dev/null") &&
         dir.write(name + ".ext", "subjectAltName=IP:" + ip + "\n") &&
         httptest::sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + c.ca_cert + " -CAkey " + ca_key +
                      " -CAcreateserial -CAserial " + d + "/ca.srl -days 2 -extfile " + d + "/" + name + ".ext -out " +
                      d + "/" + name + ".pem 2>/dev/null");
}

// A server certificate with one DNS SAN, signed by the test CA.
bool dns_cert(const httptest::TempDir &dir, const std::string &name) {
  // Works like ip_cert, but the one name serves as file stem, subject and DNS SAN, so the files
  // for "p2pz.wantest" are p2pz.wantest.pem and p2pz.wantest.key.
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

// A code of -1 means that no callback came in time. The tests expect 0 with an error text for
// failures the session reports itself, so the two cases stay apart.
struct result {
  int code = -1;
  std::string text;
};

class WanHttps : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT leaves this function early, yet TearDown still runs. That is why
  // TearDown checks last_ and whether the thread was ever started.
  void SetUp() override {
    std::string why;
    if (!NatBed::available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(httptest::certs().ok);
    bed_.emplace();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
    global_config::instance().set_ca_file(httptest::certs().ca_cert);
    // A new thread inherits the network namespace of the thread that creates it, so the loop
    // thread has to be started while this guard is alive.
    auto in = bed_->enter(NatBed::Side::Client);  // the loop thread and its sockets live in the LAN
    ASSERT_TRUE(in.ok());
    work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
    thread_ = std::thread([this] { ctx_.ctx.run(); });
  }
  void TearDown() override {
    // The last session goes first, because its pending timer would keep run() from returning. The
    // CA file is cleared as well, since the configuration outlives the test.
    if (last_) last_->stop();
    global_config::instance().set_ca_file({});
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // The simulator's HTTPS locators on addr:443 in the WAN, with a certificate for `san`.
  netbed::Process locator(const std::string &name, const std::string &addr, const std::string &san) {
    // An empty Process stands for any failure; callers check for pid() > 0 and print the output
    // file. The address served and the address in the certificate are separate arguments so that a
    // test can make them differ.
    if (!ip_cert(dir_, name, san)) return {};
    const std::string out = dir_.file(name + ".out");
    auto p = bed_->start(NatBed::Side::Wan,
                         {P2PSIM_PATH, "--port", "0", "--listen", addr, "--cert", dir_.file(name + ".pem"), "--key",
                          dir_.file(name + ".key"), "--https-port", "443", "--regions", "z,m"},
                         out);
    // Returns only after the simulator has printed "ready", so the first request cannot come
    // before the port is open.
    if (httptest::wait_lines(out, "ready", 1, 10s) < 1) return {};
    return p;
  }
  // True once something accepts TCP on addr:443 inside the WAN.
  bool wan_listening(const std::string &addr, std::chrono::seconds limit = 15s) {
    // The probing sockets are created on this thread, so it has to be inside the WAN namespace
    // while they are.
    auto in = bed_->enter(NatBed::Side::Wan);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each attempt takes a new socket, because one whose connect failed cannot portably be used
      // again. The successful probe is closed at once, so the server sees one connection that
      // carries no data.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(443);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // lighttpd over HTTPS on addr:443 in the WAN with a certificate for the IP `san`; its
  // document root holds hello.txt.
  netbed::Process lighttpd(const std::string &name, const std::string &addr, const std::string &san) {
    // Certificate, document root and page must all exist before the server starts; the first one
    // that fails yields an empty Process.
    if (!ip_cert(dir_, name, san) || !httptest::sh("mkdir -p " + dir_.file(name + "-www")) || !dir_.write(name + "-www/hello.txt", "hello over the WAN\n")) return {};
    const std::string conf = "server.document-root = \"" + dir_.file(name + "-www") + "\"\n" +
                             "server.bind = \"" + addr + "\"\nserver.port = 443\n" +
                             "server.modules = (\"mod_openssl\")\n"
                             "server.errorlog = \"" + dir_.file(name + "-error.log") + "\"\n" +
                             "ssl.engine = \"enable\"\n"
                             "ssl.pemfile = \"" + dir_.file(name + ".pem") + "\"\n" +
                             "ssl.privkey = \"" + dir_.file(name + ".key") + "\"\n";
    if (!dir_.write(name + ".conf", conf)) return {};
    // The -D option keeps lighttpd in the foreground, so the started process is the server itself.
    // It has no ready line to wait for, so the port is probed instead.
    auto p = bed_->start(NatBed::Side::Wan, {"lighttpd", "-D", "-f", dir_.file(name + ".conf")}, dir_.file(name + ".out"));
    if (!wan_listening(addr)) return {};
    return p;
  }
  // Turns the session's callback, which comes on the loop thread, into a plain return value. A
  // promise can be set only once and would throw the second time, so the flag lets the first
  // callback through and ignores later ones.
  result get(const std::string &host, const std::string &target, std::chrono::milliseconds timeout = 15000ms) {
    auto s = std::make_shared<session_https>(ctx_);
    s->set_timeout(timeout);
    std::promise<result> done;
    auto once = std::make_shared<std::once_flag>();
    s->start(host, 443, target,
             [&done, once](session_https *, int code, std::string_view text) {
               std::call_once(*once, [&] { done.set_value({code, std::string(text)}); });
             },
             0);
    auto f = done.get_future();
    if (last_) last_->stop();  // its time-out timer would hold the loop up at the end
    // Kept so that the next get() or TearDown can stop this session.
    last_ = s;
    // Waits 10 s beyond the session's own limit, so that its time-out report arrives first: with
    // 600 ms the wait is 10.6 s.
    if (f.wait_for(timeout + 10s) != std::future_status::ready) return {};
    return f.get();
  }
  std::optional<NatBed> bed_;
  io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  httptest::TempDir dir_;
  std::shared_ptr<session_https> last_;
};

}  // namespace

TEST_F(WanHttps, LocatorBehindNatAnswersAndUnknownPathsAre404) {
  auto sim = locator("loc", NatBed::httpsAddr(), NatBed::httpsAddr());
  ASSERT_GT(sim.pid(), 0) << httptest::read_file(dir_.file("loc.out"));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get(NatBed::httpsAddr(), "/platform/regions.json");
  EXPECT_EQ(r.code, 200) << r.text;
  // Well under the session's 15 s limit, so the answer cannot have been produced by the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(r.text.find("\"refresh_time\""), std::string::npos) << r.text;
  const auto t1 = std::chrono::steady_clock::now();
  r = get(NatBed::httpsAddr(), "/nothing");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
  // A status other than 200 is reported as a failure: the code becomes 0 and the HTTP status
  // appears only in the text.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "http_res_not_200, code:404");
}

TEST_F(WanHttps, CertificateForAnotherAddressFailsTheHandshake) {
  // The certificate is signed by the test CA and the TCP connect succeeds, so the address mismatch
  // is the only reason left for the handshake to fail.
  auto sim = locator("other", NatBed::iotAddr(), NatBed::httpsAddr());  // IP SAN names .7, served on .6
  ASSERT_GT(sim.pid(), 0) << httptest::read_file(dir_.file("other.out"));
  auto r = get(NatBed::iotAddr(), "/platform/regions.json");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;
}

TEST_F(WanHttps, SilentServerTimesOutOnce) {
  int lst = -1;
  {
    auto in = bed_->enter(NatBed::Side::Wan);
    // A socket stays in the namespace it was created in, so this one goes on listening in the WAN
    // after the guard's block ends and the request starts from the LAN.
    lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, NatBed::httpsAddr(), &a.sin_addr);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 4), 0);  // the kernel completes the TCP handshake; nobody answers TLS
  }
  // Taken before the session exists, so the 600 ms below are a true lower bound.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get(NatBed::httpsAddr(), "/out", 600ms);
  EXPECT_EQ(r.code, 0);
  // Compared as a whole, so it must match the session's spelling letter for letter.
  EXPECT_EQ(r.text, "tiemout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  ::close(lst);
}

TEST_F(WanHttps, UnreachableServerFailsTheConnect) {
  // Nothing listens on the router address: the WAN answers with a reset through the NAT.
  auto r = get(NatBed::routerAddr(), "/out", 5000ms);
  EXPECT_EQ(r.code, 0);
  // A time-out gives code 0 too; only this text shows that the connect itself failed, before the 5
  // s ran out.
  EXPECT_NE(r.text.find("connect_err"), std::string::npos) << r.text;
}

TEST_F(WanHttps, LighttpdServesFilesAndAnswers404) {
  auto web = lighttpd("web", NatBed::httpsAddr(), NatBed::httpsAddr());
  ASSERT_GT(web.pid(), 0) << httptest::read_file(dir_.file("web.out"))
                          << httptest::read_file(dir_.file("web-error.log"));
  auto r = get(NatBed::httpsAddr(), "/hello.txt");
  EXPECT_EQ(r.code, 200) << r.text;
  // The body must arrive unchanged, including its final line break.
  EXPECT_EQ(r.text, "hello over the WAN\n");
  r = get(NatBed::httpsAddr(), "/missing.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "http_res_not_200, code:404");
}

TEST_F(WanHttps, LighttpdWithAnotherAddressInItsCertificateFails) {
  // Repeats the address mismatch with another TLS server, so the refusal does not hang on how the
  // simulator behaves.
  auto web = lighttpd("wrong", NatBed::iotAddr(), NatBed::httpsAddr());  // IP SAN names .7, served on .6
  ASSERT_GT(web.pid(), 0) << httptest::read_file(dir_.file("wrong.out"))
                          << httptest::read_file(dir_.file("wrong-error.log"));
  auto r = get(NatBed::iotAddr(), "/hello.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.text.find("handshake_err"), std::string::npos) << r.text;
}

// The router channel's ClientHello crosses the NAT with extension 65330 carrying "C".
TEST_F(WanHttps, RouterClientHelloCarriesItsExtensionThroughTheNat) {
  // An invented name: its address comes from the cache entry filled below, and the certificate has
  // to name it as a DNS SAN.
  const std::string host = "p2pz.wantest";
  ASSERT_TRUE(dns_cert(dir_, host));
  const std::string out = dir_.file("s_server.out");
  // With -msg the server dumps each handshake message in hex to the output file, which is the
  // test's only view of what crossed the NAT.
  auto srv = bed_->start(NatBed::Side::Wan,
                         {"openssl", "s_server", "-accept", std::string(NatBed::routerAddr()) + ":443", "-cert",
                          dir_.file(host + ".pem"), "-key", dir_.file(host + ".key"), "-msg", "-quiet"},
                         out);
  ASSERT_TRUE(wan_listening(NatBed::routerAddr())) << httptest::read_file(out);
  domain_search::instance().add(host + "/out");
  ASSERT_TRUE(domain_search::instance().update_from_json(
      host + "/out", std::string(R"({"ip_list":[")") + NatBed::routerAddr() + R"("],"port":443})", false));

  // The owner pointer is empty, so no manager hears of status or frames; the test judges by the
  // server's trace alone.
  auto info = std::make_shared<iot_info>("AAz", host + "/out", std::weak_ptr<iot_session_owner>{});
  std::promise<int> started;
  // The subscription is made on the loop thread, where the session's handlers run. The test waits
  // for the call to return but ignores its result, since the handshake in the trace is what
  // counts.
  ctx_.post([&] { started.set_value(info->subscribe_did("AAz0042", 1, {}, ctx_, 1)); });
  auto f = started.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  (void)f.get();
  // The subscription frame follows a completed handshake: both Finished messages are dumped.
  EXPECT_GE(httptest::wait_lines(out, "Finished", 2, 15s), 2) << httptest::read_file(out).substr(0, 3000);
  // Read only after the wait for both Finished lines, by which time the ClientHello, the first
  // message of the handshake, has been dumped.
  const std::string trace = httptest::read_file(out);
  EXPECT_NE(trace.find("ClientHello"), std::string::npos) << trace.substr(0, 3000);
  // Extension 65330 (ff 32), length 1, "C" (43), as s_server -msg dumps the ClientHello.
  EXPECT_NE(trace.find("ff 32 00 01 43"), std::string::npos) << trace.substr(0, 3000);
  // get() was not used here, so TearDown has no session to stop. The channel is cleared on the
  // loop thread instead, and waited for, because the lambda refers to locals of this test.
  std::promise<void> cleared;
  ctx_.post([&] {
    info->clear();
    cleared.set_value();
  });
  EXPECT_EQ(cleared.get_future().wait_for(10s), std::future_status::ready);
}
