#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "http_peers.h"
#include "v0/concurrent_stops.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "v1/common/iot_info.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"
#include "v1/common/zero_id_area_list.h"

using namespace wz_p2p_v1;
using namespace std::chrono_literals;

namespace {

// A server certificate for name (and the extra DNS names), signed by the test CA.
bool router_cert(const httptest::TempDir &dir, const std::string &name, const std::string &extra_san = {}) {
  const auto &c = httptest::certs();
  const std::string d = dir.path();
  const std::string ca_key = c.ca_cert.substr(0, c.ca_cert.size() - 4) + ".key";
  return httptest::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
                      ".key -out " + d + "/" + name + ".csr -subj /CN=" + name + " 2>/dev/null") &&
         dir.write(name + ".ext", "subjectAltName=DNS:" + name + extra_san + "\n") &&
         httptest::sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + c.ca_cert + " -CAkey " + ca_key +
                      " -CAserial " + d + "/ca.srl -CAcreateserial -days 2 -extfile " + d + "/" + name +
                      ".ext -out " + d + "/" + name + ".pem 2>/dev/null");
}

class RouterSimBed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(httptest::certs().ok);
    ASSERT_TRUE(router_cert(dir_, "p2pz.simtest", ",DNS:p2pm.simtest,DNS:p2pa.simtest,DNS:p2px.simtest"));
    global_config::instance().set_ca_file(httptest::certs().ca_cert);
    ASSERT_TRUE(net_pool::instance().start());
    session_iot_mng::instance().start("test", "simtest");
    port_ = httptest::free_port();
    // One simulated router plays the four regions.
    for (const char *r : {"z", "m", "a", "x"}) {
      const std::string loc = std::string("p2p") + r + ".simtest/out";
      domain_search::instance().add(loc);
      ASSERT_TRUE(domain_search::instance().update_from_json(
          loc, R"({"ip_list":["127.0.0.1"],"port":)" + std::to_string(port_) + "}", false));
    }
  }
  void TearDown() override {
    session_iot_mng::instance().stop("test", false);
    net_pool::instance().stop(std::chrono::milliseconds(500));
    global_config::instance().set_ca_file({});
  }
  netbed::Process sim(const std::string &record, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {P2PSIM_PATH, "--port", std::to_string(port_), "--cert",
                                     dir_.file("p2pz.simtest.pem"), "--key", dir_.file("p2pz.simtest.key"),
                                     "--record", record};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = httptest::spawn(argv, record + ".out");
    EXPECT_TRUE(httptest::wait_listening(port_, 10s));
    return p;
  }
  httptest::TempDir dir_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(RouterSimBed, OnlinePushPunchRepliesAndReconnectResendsEverything) {
  const std::string rec1 = dir_.file("rec1.txt"), rec2 = dir_.file("rec2.txt");
  auto first = sim(rec1, {"--online", "AAz0001=1,AAz0002=0", "--fault", "no_reply"});
  auto s = std::make_shared<session_p2p>(net_pool::instance().get(), "AAz0001", nullptr);
  ASSERT_EQ(s->start_outside(), 0);
  session_p2p::set_online_query([](const std::string &did, std::weak_ptr<session_p2p> w) {
    auto sp = w.lock();
    return session_iot_mng::instance().subscribe_did(did, sp->unique_id(), sp);
  });
  v0test::bounded_call connected([s] { return s->start_connect(nullptr); });
  EXPECT_EQ(connected.result(15s), std::optional<int>(0));  // pushed online by the router
  auto off = std::make_shared<session_p2p>(net_pool::instance().get(), "AAz0002", nullptr);
  ASSERT_EQ(off->start_outside(), 0);
  EXPECT_EQ(off->start_connect(nullptr), jt_p2p_id_offline);

  // A relay call that the router does not answer waits; the router goes away and comes back.
  auto relay_reply = std::make_shared<std::promise<std::string>>();
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.did = "AAz0001";
  c.body = R"({"did":"AAz0001"})";
  c.cb = [relay_reply](const sess_callback_info &i) {
    relay_reply->set_value(i.body ? std::string(i.body, i.body_len) : "error");
  };
  const uint32_t seq = session_iot_mng::instance().call(std::move(c));
  ASSERT_GE(httptest::wait_lines(rec1, "/iot/p2p/relay seq=" + std::to_string(seq), 1, 10s), 1);
  first.stop();
  std::this_thread::sleep_for(1500ms);
  auto second = sim(rec2, {"--online", "AAz0001=1,AAz0002=0"});
  auto reply = relay_reply->get_future();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_NE(reply.get().find("u-relay"), std::string::npos);
  // The new connection carried one subscription with every id and the waiting call again.
  EXPECT_GE(httptest::wait_lines(rec2, R"(/usr/sub_dev_state seq=0 did= body={"did":["AAz0001","AAz0002"]})", 1, 5s), 1)
      << httptest::read_file(rec2);
  EXPECT_EQ(httptest::count_lines(rec2, "/iot/p2p/relay seq=" + std::to_string(seq)), 1);

  // A punch call gets both replies.
  std::atomic<int> punch{0};
  call_param p;
  p.act = "req";
  p.msg = "/iot/p2p/punch";
  p.did = "AAz0001";
  p.cb = [&](const sess_callback_info &) { ++punch; };
  session_iot_mng::instance().call(std::move(p));
  for (int i = 0; i < 500 && punch < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(punch, 2);
  s->stop_outside();
  off->stop_outside();
  session_p2p::set_online_query(nullptr);
}

TEST_F(RouterSimBed, ZeroIdsAreCheckedInEveryRegion) {
  const std::string rec = dir_.file("rec.txt");
  auto router = sim(rec, {"--online", "AA90001=1,AA90002=0"});
  // A fresh region list of four regions for the domain.
  const std::string regions = R"({"regions":["z","m","a","x"],"refresh_time":24})";
  zero_id_area_list::instance().set_regions("simtest", regions.data(), regions.size(), true);
  session_p2p::set_online_query([](const std::string &did, std::weak_ptr<session_p2p> w) {
    auto sp = w.lock();
    return session_iot_mng::instance().subscribe_did(did, sp->unique_id(), sp);
  });
  auto on = std::make_shared<session_p2p>(net_pool::instance().get(), "AA90001", nullptr);
  auto off = std::make_shared<session_p2p>(net_pool::instance().get(), "AA90002", nullptr);
  auto plain = std::make_shared<session_p2p>(net_pool::instance().get(), "AAm0003", nullptr);
  ASSERT_EQ(on->start_outside(), 0);
  ASSERT_EQ(off->start_outside(), 0);
  ASSERT_EQ(plain->start_outside(), 0);
  v0test::bounded_call f_on([on] { return on->start_connect(nullptr); });
  v0test::bounded_call f_off([off] { return off->start_connect(nullptr); });
  EXPECT_EQ(f_on.result(20s), std::optional<int>(0));
  EXPECT_EQ(f_off.result(20s), std::optional<int>(jt_p2p_id_offline));  // after all four regions said so
  // The zero id online learnt the key of the region that reported it (the first to answer).
  const std::string key = session_iot_mng::instance().get_sub_three("AA90001");
  EXPECT_EQ(key.size(), 3u);
  EXPECT_EQ(key.substr(0, 2), "AA");
  // Four channels: one subscription each.
  EXPECT_GE(httptest::wait_lines(rec, "/usr/sub_dev_state", 4, 5s), 4);
  // An id of region m whose state the router does not know stays waiting.
  v0test::bounded_call f_plain([plain] { return plain->start_connect(nullptr); });
  EXPECT_TRUE(f_plain.pending(300ms));
  plain->stop_connect(nullptr);
  EXPECT_EQ(f_plain.result(), std::optional<int>(jt_p2p_app_stopped));
  on->stop_outside();
  off->stop_outside();
  plain->stop_outside();
  session_p2p::set_online_query(nullptr);
  zero_id_area_list::instance().clear();
}

TEST_F(RouterSimBed, OversizedFrameEndsTheConnectionAndWrongSequenceIsDropped) {
  const std::string rec = dir_.file("rec.txt");
  auto router = sim(rec, {"--fault", "wrong_seq"});
  std::atomic<int> replies{0};
  auto s = std::make_shared<session_p2p>(net_pool::instance().get(), "AAz0003", nullptr);
  ASSERT_EQ(s->start_outside(), 0);
  ASSERT_EQ(session_iot_mng::instance().subscribe_did("AAz0003", s->unique_id(), s), 0);  // makes the channel
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.did = "AAz0003";
  c.cb = [&](const sess_callback_info &) { ++replies; };
  const uint32_t seq = session_iot_mng::instance().call(std::move(c));
  ASSERT_GE(httptest::wait_lines(rec, "/iot/p2p/relay seq=" + std::to_string(seq), 1, 10s), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(replies, 0);  // answered under another number: not this call's reply
  router.stop();

  const std::string rec_big = dir_.file("rec_big.txt");
  auto big = sim(rec_big, {"--fault", "oversize"});
  // The waiting call goes out again on the new connection and the answer is a frame one byte too
  // long: the connection ends and reconnects, again and again, without a reply.
  EXPECT_GE(httptest::wait_lines(rec_big, "/iot/p2p/relay seq=" + std::to_string(seq), 2, 15s), 2);
  EXPECT_EQ(replies, 0);
  s->stop_outside();
}

#include <fstream>
#include <sstream>

#include "NetBed.h"
#include "hl/base64.h"
#include "v1/common/session_https.h"
#include "v1/common/session_iot.h"

namespace {
struct status_sink : iot_session_owner {
  std::atomic<int> last{-1};
  int handle_session_iot_net_status(const std::string &, uint32_t, uint32_t status) override {
    last = static_cast<int>(status);
    return 0;
  }
  int handle_session_iot_msg(const std::string &, uint32_t, const uint8_t *, size_t) override { return 0; }
};
}  // namespace

// The router address comes from the HTTPS locator on port 443, in a namespace of the test's own
// (its loopback is private, so the port is free): fetched, cached in a file, then connected.
TEST(RouterLocator, FetchesTheAddressListThenConnects) {
  std::string why;
  if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  netbed::NetBed bed;
  if (!bed.ok()) GTEST_SKIP() << bed.error();
  ASSERT_TRUE(httptest::certs().ok);
  httptest::TempDir dir;
  const auto &c = httptest::certs();
  auto sim = bed.startInTool({P2PSIM_PATH, "--port", "0", "--cert", c.named_cert, "--key", c.named_key,
                              "--https-port", "443", "--regions", "z,m", "--record", dir.file("rec.txt")},
                             dir.file("sim.out"));
  ASSERT_GE(httptest::wait_lines(dir.file("sim.out"), "ready", 1, 10s), 1) << httptest::read_file(dir.file("sim.out"));

  auto guard = bed.enterTool();  // the pool's threads start here and live in the bed
  ASSERT_TRUE(guard.ok());
  global_config::instance().set_ca_file(c.ca_cert);
  global_config::instance().set_cache_directory(dir.path());
  ASSERT_TRUE(net_pool::instance().start());

  // The region list document.
  auto regions = std::make_shared<std::promise<std::pair<int, std::string>>>();
  auto https = std::make_shared<session_https>(net_pool::instance().get());
  https->start("localhost", 443, "/platform/regions.json",
               [regions](session_https *, int code, std::string_view body) { regions->set_value({code, std::string(body)}); },
               0);
  auto fetched = regions->get_future();
  auto r = v0test::within(fetched, 20s).value_or(std::pair<int, std::string>{-1, "no answer"});
  EXPECT_EQ(r.first, 200);
  EXPECT_NE(r.second.find("\"refresh_time\""), std::string::npos) << r.second;
  https->stop();

  domain_search::instance().add("localhost/out");
  auto sink = std::make_shared<status_sink>();
  auto s = std::make_shared<session_iot>(net_pool::instance().get(), "AAz", sink);
  s->set_locator("localhost/out");
  s->enable_tls("localhost");
  s->start_private("test", 0);
  for (int i = 0; i < 1000 && sink->last != client_status::send_ready; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink->last, client_status::send_ready);
  std::ifstream cached(dir.file(hl::base64url_encode("localhost/out") + ".txt"));
  std::stringstream text;
  text << cached.rdbuf();
  EXPECT_NE(text.str().find("\"ip_list\""), std::string::npos);
  s->stop("done", {}, 0, true);
  domain_search::instance().find("localhost/out")->forbid_refresh();
  net_pool::instance().stop(std::chrono::milliseconds(500));
  global_config::instance().set_cache_directory({});
  global_config::instance().set_ca_file({});
}

// A router connection stopped while it waits to fetch the router list (as it does for a second
// after a failed fetch) takes the waiting fetch with it: nothing is left on its loop, which would
// otherwise stay busy until the fetch began. The fetch waits a minute here, so no name is looked up.
TEST(RouterLocator, StopWhileWaitingToFetchLeavesTheLoopIdle) {
  io_context ctx;
  auto sink = std::make_shared<status_sink>();
  auto s = std::make_shared<session_iot>(ctx, "AAz", sink);
  s->set_locator("p2pz.unknown-router.test/out");  // no address list: it must be fetched
  s->start_private("test", 60000);
  ASSERT_TRUE(s->fetching());
  s->stop_post("test", true);
  auto ran = std::async(std::launch::async, [&] { ctx.ctx.run(); });  // returns once nothing is pending
  const bool idle = ran.wait_for(5s) == std::future_status::ready;
  if (!idle) {
    ctx.ctx.stop();
    ran.wait();
  }
  EXPECT_TRUE(idle) << "the stopped connection's fetch still holds its loop";
  EXPECT_FALSE(s->fetching());
}
