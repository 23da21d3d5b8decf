// A v0 port mapping end to end through the flat API in the NAT test bed with UDP dropped: the
// route server, the IoT server and the relay in the WAN; devsim behind NAT B logged in to the IoT
// server, registered at the relay, serving its web API; the library in the client LAN. The
// session learns from the IoT server that the device is online, gets the relay list from it, pairs
// at the relay, and curl reaches the device's web API through the mapped loopback port.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "IotSimV0.h"
#include "LocatorSim.h"
#include "NatBed.h"
#include "V0RelaySim.h"
#include "http_peers.h"
#include "jt_p2p_agent.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v1/common/global_config.h"

using namespace std::chrono_literals;
using netbed::NatBed;

namespace {

constexpr uint16_t kRelayPort = 3491;
constexpr uint16_t kIotPort = 4443;
constexpr uint16_t kRoutePort = 4444;
constexpr int kLocalPort = 18093;
const char* const kId = "kqh0001";

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A server certificate for the WAN addresses of the IoT and route servers, signed by the test CA.
bool wan_cert(const httptest::TempDir& dir) {
  const auto& c = httptest::certs();
  const std::string d = dir.path();
  const std::string ca_key = c.ca_cert.substr(0, c.ca_cert.size() - 4) + ".key";
  return httptest::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                      "/wan.key -out " + d + "/wan.csr -subj /CN=wan 2>/dev/null") &&
         dir.write("wan.ext", std::string("subjectAltName=IP:") + NatBed::iotAddr() + ",IP:" + NatBed::httpsAddr() +
                                  "\n") &&
         httptest::sh("openssl x509 -req -in " + d + "/wan.csr -CA " + c.ca_cert + " -CAkey " + ca_key +
                      " -CAserial " + d + "/ca.srl -CAcreateserial -days 2 -extfile " + d + "/wan.ext -out " + d +
                      "/wan.pem 2>/dev/null");
}

}  // namespace

TEST(IotTurnBed, FlatApiMapsThroughIotServerAndRelayWithUdpDropped) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(httptest::certs().ok);
  httptest::TempDir dir;
  ASSERT_TRUE(wan_cert(dir));
  NatBed bed(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(bed.ok()) << bed.error();

  boost::asio::io_context wan_io;
  auto wan_work = boost::asio::make_work_guard(wan_io);
  std::unique_ptr<p2psim::V0RelaySim> relay;
  std::unique_ptr<p2psim::IotSimV0> iot;
  std::unique_ptr<p2psim::LocatorSim> route;
  {
    auto in = bed.enter(NatBed::Side::Wan);
    ASSERT_TRUE(in.ok());
    relay = std::make_unique<p2psim::V0RelaySim>(wan_io, boost::asio::ip::make_address(NatBed::relayAddr()),
                                                 kRelayPort);
    p2psim::IotV0Options o;
    o.listen = NatBed::iotAddr();
    o.port = kIotPort;
    o.cert = dir.file("wan.pem");
    o.key = dir.file("wan.key");
    auto* server = o.turn.add_server_list();
    server->set_ip(NatBed::relayAddr());
    server->set_port(kRelayPort);
    server->set_time(1);
    o.turn.set_uuid("tok");
    o.turn.set_report_log(true);
    iot = std::make_unique<p2psim::IotSimV0>(wan_io, o);
    ASSERT_TRUE(iot->start());
    p2psim::LocatorOptions l;
    l.listen = NatBed::httpsAddr();
    l.port = kRoutePort;
    l.cert = o.cert;
    l.key = o.key;
    l.v0_routes = {std::string("{\"id\":1,\"kq\":\"") + NatBed::iotAddr() + "\"}"};
    route = std::make_unique<p2psim::LocatorSim>(wan_io, l);
    ASSERT_TRUE(route->start());
  }
  std::thread wan([&] { wan_io.run(); });

  auto devsim = bed.startDevsim(
      {"--protocols", "webapi,p2pv0relay,p2pv0iot", "--devices", "1", "--set",
       std::string("p2pv0relay.relay=") + NatBed::relayAddr() + ":" + std::to_string(kRelayPort), "--set",
       "p2pv0relay.uuid=tok", "--set", std::string("p2pv0relay.id=") + kId, "--set",
       std::string("p2pv0iot.server=") + NatBed::iotAddr() + ":" + std::to_string(kIotPort), "--set",
       "p2pv0iot.ca=" + httptest::certs().ca_cert, "--set", std::string("p2pv0iot.id=") + kId});
  ASSERT_GT(devsim.pid(), 0) << "devsim did not start";

  // The library's threads, and so every socket it makes, live in the client LAN.
  char tmpl[] = "/tmp/p2pv0bedXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string logs = tmpl;
  wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
  {
    auto in = bed.enter(NatBed::Side::Client);
    ASSERT_TRUE(in.ok());
    const std::string init = "{\"log_name\":\"" + logs + "/p2p.txt\",\"ca_file\":\"" + httptest::certs().ca_cert +
                             "\",\"v0 route host\":\"" + NatBed::httpsAddr() +
                             "\",\"v0 route port\":" + std::to_string(kRoutePort) +
                             ",\"v0 iot port\":" + std::to_string(kIotPort) + "}";
    ASSERT_EQ(jt_p2p_agent_init(init.c_str()), 0);
  }
  // The device logs in to the IoT server before the client asks.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (iot->frames().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(iot->frames().empty()) << "devsim did not log in";

  wz_p2p_v1::global_config::instance().set_learned_version_0(kId);
  void* s = jt_p2p_agent_create_session((std::string("{\"id\":\"") + kId + "\"}").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(jt_p2p_agent_start_connect(s, (std::string("{\"id\":\"") + kId + "\",\"timeout\":15000}").c_str()), 0);
  EXPECT_EQ(jt_p2p_agent_start_port_mapping(
                s, ("{\"protocol\":\"auto\",\"local_port\":" + std::to_string(kLocalPort) + "}").c_str()),
            0);
  JT_P2P_STATUS st{};
  ASSERT_EQ(jt_p2p_agent_status(s, &st), 0);
  EXPECT_EQ(st.proxy, 1);  // the relay path

  const std::string out = logs + "/curl.txt";
  EXPECT_EQ(bed.run(NatBed::Side::Client,
                    {"curl", "-s", "--max-time", "15", "-X", "POST", "-d", "{}",
                     "http://127.0.0.1:" + std::to_string(kLocalPort) + "/API/Login/Range"},
                    30s, out),
            0);
  EXPECT_NE(read_file(out).find("\"default_username\""), std::string::npos) << read_file(out);

  // The IoT server was asked once about the device and for relays twice (the session's relay, and
  // the curl connection's own), and got the session's relay record.
  int asks = 0, relays = 0;
  for (const auto& f : iot->frames()) {
    asks += f.to == "iot" && f.type == 1;
    relays += f.to == "turn" && f.type == 0;
  }
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(relays, 2);
  const auto until_log = std::chrono::steady_clock::now() + 10s;
  while (iot->turn_logs().empty() && std::chrono::steady_clock::now() < until_log) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(iot->turn_logs().size(), 1u);
  EXPECT_TRUE(iot->turn_logs()[0].success());
  EXPECT_EQ(iot->turn_logs()[0].iotid(), kId);

  EXPECT_EQ(jt_p2p_agent_stop_port_mapping(s, nullptr), 0);
  EXPECT_EQ(jt_p2p_agent_destroy_session(s), 0);
  EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  devsim.stop();
  boost::asio::post(wan_io, [&] {
    relay.reset();
    iot.reset();
    route.reset();
  });
  wan_work.reset();
  wan_io.stop();
  wan.join();
  std::system(("rm -rf '" + logs + "'").c_str());
}
