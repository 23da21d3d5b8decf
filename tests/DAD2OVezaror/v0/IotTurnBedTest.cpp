// A v0 port mapping end to end through the flat API in the NAT test bed: the route server, the
// IoT server, the relay and the STUN server in the WAN; devsim behind NAT B logged in to the IoT
// server, with its relay and punch ends and its web API; the library in the client LAN. The
// session learns from the IoT server that the device is online, gets the relay list or the punch
// data from it, maps through the relay (UDP dropped) or the punched path (port-keeping NATs), and
// curl reaches the device's web API through the mapped loopback port.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <future>
#include <initializer_list>
#include <optional>
#include <thread>

#include "IotSimV0.h"
#include "LocatorSim.h"
#include "NatBed.h"
#include "StunV0Sim.h"
#include "V0RelaySim.h"
#include "bed_curl.h"
#include "http_peers.h"
#include "jt_p2p_agent.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v1/common/global_config.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace iot_turn_bed_test {

using namespace std::chrono_literals;
using netbed::NatBed;

namespace {

constexpr uint16_t kRelayPort = 3491;
constexpr uint16_t kStunPort = 3489;
constexpr uint16_t kIotPort = 4443;
constexpr uint16_t kRoutePort = 4444;
constexpr int kLocalPort = 18093;
const char* const kId = "kqh0001";
const char* const kPunchUuid = "iot-bed-punch";

// The IoT server's relay list: the WAN relay.
void offer_relay(p2psim::IotV0Options& o) {
  auto* server = o.turn.add_server_list();
  server->set_ip(NatBed::relayAddr());
  server->set_port(kRelayPort);
  server->set_time(1);
}

// The IoT server's punch data: the WAN STUN server and the device's candidates.
void offer_punch(p2psim::IotV0Options& o, std::initializer_list<const char*> candidates) {
  o.punch.set_uuid(kPunchUuid);
  o.punch.set_fast_syn(1);
  for (const char* ip : candidates) {
    auto* e = o.punch.mutable_cand()->add_endpoint();
    e->set_ip(ip);
    e->set_port(9);
  }
  auto* host = o.punch.mutable_stun()->add_host();
  host->set_ip(NatBed::stunAddr(1));
  host->set_port(kStunPort);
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

class IotBedFlow : public ::testing::Test {
 protected:
  void TearDown() override {
    jt_p2p_agent_uninit(nullptr);
    if (devsim_.pid() > 0) devsim_.stop();
    if (wan_.joinable()) {
      // Connections of the servers may still wait for bytes: stop the loop rather than drain it.
      work_.reset();
      wan_io_.stop();
      wan_.join();
    }
    relay_.reset();
    stun_.reset();
    iot_.reset();
    route_.reset();
    if (!logs_.empty()) std::system(("rm -rf '" + logs_ + "'").c_str());
  }

  // The servers in the WAN: the relay and STUN server, the IoT server answering with o's relay
  // list and punch data, and the route server naming the IoT server.
  void start_wan(NatBed& bed, p2psim::IotV0Options o) {
    ASSERT_TRUE(httptest::certs().ok);
    ASSERT_TRUE(wan_cert(dir_));
    auto in = bed.enter(NatBed::Side::Wan);
    ASSERT_TRUE(in.ok());
    relay_ = std::make_unique<p2psim::V0RelaySim>(wan_io_, boost::asio::ip::make_address(NatBed::relayAddr()),
                                                  kRelayPort);
    stun_ = std::make_unique<p2psim::StunV0Sim>(wan_io_, boost::asio::ip::make_address(NatBed::stunAddr(1)),
                                                kStunPort);
    o.listen = NatBed::iotAddr();
    o.port = kIotPort;
    o.cert = dir_.file("wan.pem");
    o.key = dir_.file("wan.key");
    iot_ = std::make_unique<p2psim::IotSimV0>(wan_io_, o);
    ASSERT_TRUE(iot_->start());
    p2psim::LocatorOptions l;
    l.listen = NatBed::httpsAddr();
    l.port = kRoutePort;
    l.cert = o.cert;
    l.key = o.key;
    l.v0_routes = {std::string("{\"id\":1,\"kq\":\"") + NatBed::iotAddr() + "\"}"};
    route_ = std::make_unique<p2psim::LocatorSim>(wan_io_, l);
    ASSERT_TRUE(route_->start());
    wan_ = std::thread([this] { wan_io_.run(); });
  }

  // devsim with its web API, logged in to the IoT server, with its relay and punch ends.
  void start_devsim(NatBed& bed) {
    devsim_ = bed.startDevsim(
        {"--protocols", "webapi,p2pv0relay,p2pv0punch,p2pv0iot", "--devices", "1", "--set",
         std::string("p2pv0relay.relay=") + NatBed::relayAddr() + ":" + std::to_string(kRelayPort), "--set",
         "p2pv0relay.uuid=tok", "--set", std::string("p2pv0relay.id=") + kId, "--set",
         std::string("p2pv0punch.stun=") + NatBed::stunAddr(1) + ":" + std::to_string(kStunPort), "--set",
         std::string("p2pv0punch.uuid=") + kPunchUuid, "--set",
         std::string("p2pv0iot.server=") + NatBed::iotAddr() + ":" + std::to_string(kIotPort), "--set",
         "p2pv0iot.ca=" + httptest::certs().ca_cert, "--set", std::string("p2pv0iot.id=") + kId});
    ASSERT_GT(devsim_.pid(), 0) << "devsim did not start";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (iot_->frames().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(iot_->frames().empty()) << "devsim did not log in";
  }

  // The library's threads, and so every socket it makes, live in the client LAN.
  void init_library(NatBed& bed) {
    char tmpl[] = "/tmp/p2pv0bedXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    logs_ = tmpl;
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    auto in = bed.enter(NatBed::Side::Client);
    ASSERT_TRUE(in.ok());
    const std::string init = "{\"log_name\":\"" + logs_ + "/p2p.txt\",\"ca_file\":\"" + httptest::certs().ca_cert +
                             "\",\"v0 route host\":\"" + NatBed::httpsAddr() +
                             "\",\"v0 route port\":" + std::to_string(kRoutePort) +
                             ",\"v0 iot port\":" + std::to_string(kIotPort) + "}";
    ASSERT_EQ(jt_p2p_agent_init(init.c_str()), 0);
  }

  // Connects and maps through the flat API; the session's status record afterwards.
  void map_and_curl(NatBed& bed, uint8_t want_proxy) {
    wz_p2p_v1::global_config::instance().set_learned_version_0(kId);
    void* s = jt_p2p_agent_create_session((std::string("{\"id\":\"") + kId + "\"}").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(jt_p2p_agent_start_connect(s, (std::string("{\"id\":\"") + kId + "\",\"timeout\":15000}").c_str()), 0);
    ASSERT_EQ(jt_p2p_agent_start_port_mapping(
                  s, ("{\"protocol\":\"auto\",\"local_port\":" + std::to_string(kLocalPort) + "}").c_str()),
              0);
    JT_P2P_STATUS st{};
    ASSERT_EQ(jt_p2p_agent_status(s, &st), 0);
    EXPECT_EQ(st.proxy, want_proxy);
    for (int i = 0; i < 2; ++i) {
      const std::string out = logs_ + "/curl" + std::to_string(i) + ".txt";
      EXPECT_EQ(v0test::curl_login_range(bed, kLocalPort, out, 15s), 0);
      EXPECT_TRUE(v0test::is_login_range(v0test::read_file(out))) << v0test::read_file(out);
    }
    EXPECT_EQ(jt_p2p_agent_stop_port_mapping(s, nullptr), 0);
    EXPECT_EQ(jt_p2p_agent_destroy_session(s), 0);
  }

  int frames(const std::string& to, uint32_t type) {
    int n = 0;
    for (const auto& f : iot_->frames()) n += f.to == to && f.type == type;
    return n;
  }
  template <class P>
  bool eventually(P p) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!p() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return p();
  }

  httptest::TempDir dir_;
  boost::asio::io_context wan_io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(wan_io_)};
  std::thread wan_;
  std::unique_ptr<p2psim::V0RelaySim> relay_;
  std::unique_ptr<p2psim::StunV0Sim> stun_;
  std::unique_ptr<p2psim::IotSimV0> iot_;
  std::unique_ptr<p2psim::LocatorSim> route_;
  netbed::Process devsim_;
  std::string logs_;
};

}  // namespace

TEST_F(IotBedFlow, FlatApiMapsThroughIotServerAndRelayWithUdpDropped) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(bed.ok()) << bed.error();
  p2psim::IotV0Options o;
  offer_relay(o);
  o.turn.set_uuid("tok");
  o.turn.set_report_log(true);
  ASSERT_NO_FATAL_FAILURE(start_wan(bed, o));
  ASSERT_NO_FATAL_FAILURE(start_devsim(bed));
  ASSERT_NO_FATAL_FAILURE(init_library(bed));
  ASSERT_NO_FATAL_FAILURE(map_and_curl(bed, 1));  // the relay path

  // The IoT server was asked once about the device and for relays three times (the session's
  // relay, and each curl connection's own), and got the session's relay record.
  EXPECT_EQ(frames("iot", 1), 1);
  EXPECT_EQ(frames("turn", 0), 3);
  ASSERT_TRUE(eventually([&] { return iot_->turn_logs().size() == 1; }));
  EXPECT_TRUE(iot_->turn_logs()[0].success());
  EXPECT_EQ(iot_->turn_logs()[0].iotid(), kId);
}

TEST_F(IotBedFlow, FlatApiMapsThroughIotServerAndThePunchedPath) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::PortPreserving);
  ASSERT_TRUE(bed.ok()) << bed.error();
  p2psim::IotV0Options o;
  // No relay servers: only the punched path can win.
  o.turn.set_uuid("tok");
  offer_punch(o, {NatBed::clientAddr(), "192.168.20.100"});
  o.punch.set_report_log(true);
  ASSERT_NO_FATAL_FAILURE(start_wan(bed, o));
  ASSERT_NO_FATAL_FAILURE(start_devsim(bed));
  ASSERT_NO_FATAL_FAILURE(init_library(bed));
  ASSERT_NO_FATAL_FAILURE(map_and_curl(bed, 0));  // the punched path

  EXPECT_EQ(frames("punch", 1), 1);
  // The punch record reached the IoT server under the punch uuid.
  ASSERT_TRUE(eventually([&] { return iot_->punch_states().size() == 1; }));
  EXPECT_EQ(iot_->punch_states()[0].uuid(), kPunchUuid);
  EXPECT_EQ(iot_->punch_states()[0].iotid(), kId);
}

TEST_F(IotBedFlow, SymmetricNatsBlockThePunchAndTheRelayCarriesTheMapping) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::FullyRandom);
  ASSERT_TRUE(bed.ok()) << bed.error();
  p2psim::IotV0Options o;
  offer_relay(o);
  o.turn.set_uuid("tok");
  o.turn_after_punch = 300;  // the relay starts a little after the punch
  offer_punch(o, {"192.168.20.100"});
  ASSERT_NO_FATAL_FAILURE(start_wan(bed, o));
  ASSERT_NO_FATAL_FAILURE(start_devsim(bed));
  ASSERT_NO_FATAL_FAILURE(init_library(bed));
  ASSERT_NO_FATAL_FAILURE(map_and_curl(bed, 1));  // the relay path won the race
  EXPECT_EQ(frames("punch", 1), 1);               // the punch was tried
}

}  // namespace iot_turn_bed_test
