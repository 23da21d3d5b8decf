// A v0 port mapping won by the punched path in the NAT bed: the client in its LAN behind NAT A,
// the v0 STUN server in the WAN, devsim's punch end and web API in the device LAN behind NAT B.
// With port-keeping NATs the punch opens and curl reaches the web API through the mapped port
// over pseudo-TCP v0 channels; with fully random (symmetric) NATs on both sides no punch can
// open, and the path must not claim one.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>

#include "../bed_curl.h"
#include "NatBed.h"
#include "NsIoThread.h"
#include "PunchFixture.h"
#include "StunV0Sim.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_v0.h"

using namespace punchtest;
using namespace wz_p2p;
using netbed::NatBed;
using Side = NatBed::Side;

namespace {

constexpr char kUuid[] = "bed-uuid-1";
constexpr uint16_t kStunPort = 3488;

using v0test::read_file;

// An I/O context whose thread lives in one namespace of the bed.
struct ns_loop {
  boost::asio::io_context io;
  netbed::NsIoThread thread;
  ns_loop(const NatBed& bed, Side side) : thread(bed, side, io) {}
  void stop() { thread.stop(); }
};

// Ends a loop when it goes: declared after what the loop's handlers use, it stops the loop before
// that is destroyed.
struct stop_before {
  ns_loop& loop;
  ~stop_before() { loop.stop(); }
};

// The IoT side: every punch request is answered with the bed's punch data.
struct bed_iot : iot_stun_service {
  std::atomic<int> reports{0};
  int get_stun_server_addr(std::shared_ptr<iot_stun_requester> m, std::string, uint16_t) override {
    iot_punch::PunchRep rep = punch_rep(kUuid, {{NatBed::clientAddr(), 9}, {"192.168.20.100", 9}},
                                        {{NatBed::stunAddr(1), kStunPort}});
    m->handle_iot_response(std::move(rep));
    return 0;
  }
  void report_stun_log(iot_punch::PunchState&&, std::string) override { ++reports; }
  void remove_session_stun(uint32_t, std::string) override {}
};

struct online : online_check {
  int get_id_online(std::shared_ptr<p2p_session_base> p, std::string, int) override {
    p->connect_notify(jt_p2p_success, CALL_BY_IOT, map_info{});
    return 0;
  }
  void remove_session_base(uint32_t, std::string) override {}
};

struct no_lan : lan_search {
  void search_one_id(std::shared_ptr<p2p_session_base>, std::string, int) override {}
  void remove_session_base(uint32_t, std::string) override {}
};

uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class PunchBed : public ::testing::TestWithParam<NatBed::Variant> {};

TEST_P(PunchBed, MappingThroughThePunchedPath) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  const bool opens = GetParam() == NatBed::Variant::PortPreserving;
  NatBed bed(GetParam());
  ASSERT_TRUE(bed.ok()) << bed.error();
  ns_loop wan(bed, Side::Wan);
  std::unique_ptr<p2psim::StunV0Sim> stun;
  {
    auto g = bed.enter(Side::Wan);
    stun = std::make_unique<p2psim::StunV0Sim>(wan.io, boost::asio::ip::make_address(NatBed::stunAddr(1)), kStunPort);
  }
  const stop_before wan_ends{wan};
  const std::string devlog = v0test::temp_path("punchbed_devsim.txt");
  auto devsim = bed.startDevsim({"--protocols", "webapi,p2pv0punch", "--devices", "1", "--set",
                                 std::string("p2pv0punch.stun=") + NatBed::stunAddr(1) + ":" + std::to_string(kStunPort),
                                 "--set", std::string("p2pv0punch.uuid=") + kUuid},
                                std::chrono::seconds(30), devlog);
  ASSERT_GT(devsim.pid(), 0) << "devsim did not start";

  // The v0 I/O thread, and so every socket of the mapping, lives in the client's LAN.
  auto in = bed.enter(Side::Client);
  ASSERT_TRUE(in.ok());
  io_service svc;
  ASSERT_TRUE(svc.start());
  auto iot = std::make_shared<bed_iot>();
  p2p_session_v0::paths paths;
  paths.iot = std::make_shared<online>();
  paths.lan = std::make_shared<no_lan>();
  paths.make_stun = [&svc, iot](const std::string& id, const std::string& protocol,
                                const std::shared_ptr<p2p_session_base>& s) {
    return std::static_pointer_cast<mapping_path>(std::make_shared<client_manager_stun>(id, iot, protocol, s, svc));
  };
  auto session = std::make_shared<p2p_session_v0>(svc, paths);
  ASSERT_EQ(session->init(nullptr), 0);
  ASSERT_EQ(session->start_connect(R"({"id":"AAz0001","timeout":5000})"), 0);

  const uint16_t port = free_port();
  const std::string req = R"({"protocol":"auto","local_port":)" + std::to_string(port) + "}";
  std::promise<int> mapped;
  std::thread mapper([&] { mapped.set_value(session->start_port_mapping(req.c_str())); });
  auto fut = mapped.get_future();
  if (!opens) {
    // No port-keeping mapping on either side: the punch cannot open and must not claim it did.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
    EXPECT_GT(stun->requests(), 0);
    session->stop_port_mapping(nullptr);
    mapper.join();
    EXPECT_NE(fut.get(), 0);
  } else {
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << read_file(devlog);
    mapper.join();
    ASSERT_EQ(fut.get(), 0) << read_file(devlog);
    const std::string out = v0test::temp_path("punchbed_curl.txt");
    for (int i = 0; i < 2; ++i) {  // two connections: two channels on the one punched path
      EXPECT_EQ(v0test::curl_login_range(bed, port, out, std::chrono::seconds(15)), 0);
      EXPECT_TRUE(v0test::is_login_range(read_file(out))) << read_file(out) << "\n" << read_file(devlog);
    }
    // A large request body (under the web API's 1 MiB limit; it answers only once the whole body
    // is read): many segments, the channel's flow control, one buffer per writable report.
    const std::string body = v0test::temp_path("punchbed_body.json");
    {
      std::ofstream f(body);
      f << "{\"pad\":\"" << std::string(900 << 10, 'p') << "\"}";
    }
    EXPECT_EQ(bed.run(Side::Client,
                      {"curl", "-s", "--max-time", "30", "-H", "Expect:", "-X", "POST", "--data-binary", "@" + body,
                       "http://127.0.0.1:" + std::to_string(port) + "/API/Login/Range"},
                      std::chrono::seconds(40), out),
              0);
    EXPECT_TRUE(v0test::is_login_range(read_file(out))) << read_file(out);
    EXPECT_GE(stun->acks(), 1);
    EXPECT_EQ(iot->reports.load(), 1);
    session->stop_port_mapping(nullptr);
  }
  session->uninit(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session.reset();
  svc.stop();
}

INSTANTIATE_TEST_SUITE_P(Variants, PunchBed,
                         ::testing::Values(NatBed::Variant::PortPreserving, NatBed::Variant::FullyRandom),
                         [](const auto& i) { return std::string(NatBed::variantName(i.param)); });

}  // namespace
