// A v0 port mapping over the relay end to end in the NAT test bed with UDP dropped by both NATs:
// the v0 relay simulator in the WAN, devsim's relay end and web API behind NAT B, the device
// session in the client LAN behind NAT A. The session's relay pairs, the mapping listens on the
// client's loopback, and curl reaches the device's web API through it, once per connection.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <future>

#include "../bed_curl.h"
#include "NatBed.h"
#include "V0RelaySim.h"
#include "turn_fakes.h"
#include "v0/common/io_service.h"
#include "v0/session/p2p_session_v0.h"
#include "v0/turn/client_manager_turn.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace turn_bed_test {

using namespace wz_p2p;
using namespace turntest;
using netbed::NatBed;

namespace {

constexpr uint16_t kRelayPort = 3490;
constexpr int kLocalPort = 18091;

struct no_lan : lan_search {
  void search_one_id(std::shared_ptr<p2p_session_base>, std::string, int) override {}
  void remove_session_base(uint32_t, std::string) override {}
};

}  // namespace

TEST(TurnBed, CurlReachesTheDevicesWebApiThroughTheRelayWithUdpDropped) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(bed.ok()) << bed.error();

  // The relay listens in the WAN; its sockets stay there whichever thread runs them.
  boost::asio::io_context wan_io;
  auto wan_work = boost::asio::make_work_guard(wan_io);
  std::unique_ptr<p2psim::V0RelaySim> relay;
  {
    auto in = bed.enter(NatBed::Side::Wan);
    ASSERT_TRUE(in.ok());
    relay = std::make_unique<p2psim::V0RelaySim>(wan_io, boost::asio::ip::make_address(NatBed::relayAddr()),
                                                 kRelayPort);
  }
  std::thread wan([&] { wan_io.run(); });
  auto relay_pairs = [&] { return v0test::run_on(wan_io, [&] { return relay->pairs(); }); };

  auto devsim = bed.startDevsim({"--protocols", "webapi,p2pv0relay", "--devices", "1", "--set",
                                 std::string("p2pv0relay.relay=") + NatBed::relayAddr() + ":" +
                                     std::to_string(kRelayPort),
                                 "--set", "p2pv0relay.uuid=tok", "--set", "p2pv0relay.id=AAz0001"});
  ASSERT_GT(devsim.pid(), 0) << "devsim did not start";

  // The v0 I/O thread, and so every socket of the mapping, lives in the client's LAN.
  io_service service;
  {
    auto in = bed.enter(NatBed::Side::Client);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(service.start());
  }
  auto iot = std::make_shared<fake_iot>();
  iot_turn::TurnInfo info;
  auto* server = info.add_server_list();
  server->set_ip(NatBed::relayAddr());
  server->set_port(kRelayPort);
  server->set_time(1);
  info.set_uuid("tok");
  info.set_report_log(true);
  iot->answer_with(info);

  p2p_session_v0::paths paths;
  paths.iot = iot;
  paths.lan = std::make_shared<no_lan>();
  paths.turn_iot = iot;
  paths.make_turn = [&service, iot](const std::string& id, const std::string& protocol,
                                    const std::shared_ptr<p2p_session_base>& session) {
    return std::static_pointer_cast<mapping_path>(
        std::make_shared<client_manager_turn>(id, iot, protocol, session, service));
  };
  auto session = std::make_shared<p2p_session_v0>(service, paths);
  ASSERT_EQ(session->init(nullptr), 0);
  ASSERT_EQ(session->start_connect(R"({"id":"AAz0001","timeout":5000})"), 0);
  ASSERT_EQ(session->start_port_mapping(
                (std::string(R"({"protocol":"auto","local_port":)") + std::to_string(kLocalPort) + "}").c_str()),
            0);
  JT_P2P_STATUS st{};
  ASSERT_EQ(session->status(&st), 0);
  EXPECT_EQ(st.proxy, 1);                      // the relay path
  EXPECT_EQ(st.find, p2p_session_v0::protocol_bit("http"));
  EXPECT_EQ(st.app, p2p_session_v0::protocol_bit("auto"));

  for (int i = 0; i < 2; ++i) {
    const std::string out = v0test::temp_path("turnbed_curl" + std::to_string(i) + ".txt");
    EXPECT_EQ(v0test::curl_login_range(bed, kLocalPort, out, 15s), 0);
    EXPECT_TRUE(v0test::is_login_range(v0test::read_file(out))) << v0test::read_file(out);
  }
  // The session's own relay and one per curl connection paired at the relay.
  EXPECT_GE(relay_pairs(), 3);
  // Only the device session's manager hands its record to the IoT side: once, successful.
  const auto logs = iot->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].success());
  EXPECT_EQ(logs[0].iotid(), "AAz0001");

  session->stop_port_mapping(nullptr);
  session->uninit(nullptr);
  std::this_thread::sleep_for(200ms);
  session.reset();
  service.stop();
  boost::asio::post(wan_io, [&] { relay.reset(); });
  wan_work.reset();
  wan.join();
}

}  // namespace turn_bed_test
