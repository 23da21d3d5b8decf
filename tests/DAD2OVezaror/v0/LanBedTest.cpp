// A v0 LAN port mapping end to end in the NAT test bed: the device (devsim's web API) beside the
// client on one LAN, the mapping listener on the client's loopback, curl through the mapped port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "NatBed.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"

using namespace std::chrono_literals;
using namespace wz_p2p;
using netbed::NatBed;

namespace {

class quiet_session : public p2p_session_base {
 public:
  std::atomic<int> report{1};
  int init(const char*) override { return 0; }
  int uninit(const char*) override { return 0; }
  int start_connect(const char*) override { return 0; }
  int stop_connect(const char*) override { return 0; }
  int start_port_mapping(const char*) override { return 0; }
  int stop_port_mapping(const char*) override { return 0; }
  int status(JT_P2P_STATUS*) override { return 0; }
  void connect_notify(jt_p2p_error_code, unsigned, map_info&&) override {}
  void map_notify(jt_p2p_error_code, unsigned, map_info&&) override {}
  void local_server_notify(jt_p2p_error_code code, unsigned) override { report = code; }
};

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(LanBed, CurlThroughTheMappedPortReachesTheDevicesWebApi) {
  std::string why;
  if (!NatBed::available(&why)) GTEST_SKIP() << why;
  NatBed bed(NatBed::Variant::SameLan);
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--protocols", "webapi", "--devices", "1"});
  ASSERT_GT(devsim.pid(), 0) << "devsim did not start";

  // The v0 I/O thread, and so every socket of the mapping, lives in the client's LAN.
  auto in = bed.enter(NatBed::Side::Client);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(io_service_pool::instance().get_io_service().start());

  auto session = std::make_shared<quiet_session>();
  auto srv = std::make_shared<local_tcp_server>("AAz0001", session, CALL_BY_LAN,
                                                std::vector<_ip_addr_info_>{{bed.deviceBase(), 80}});
  srv->set_ip_and_port("127.0.0.1", 18080);
  srv->start();
  for (int i = 0; i < 500 && session->report == 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(session->report, 0);

  const std::string out = ::testing::TempDir() + "lanbed_curl.txt";
  EXPECT_EQ(bed.run(NatBed::Side::Client,
                    {"curl", "-s", "--max-time", "10", "-X", "POST", "-d", "{}",
                     "http://127.0.0.1:18080/API/Login/Range"},
                    20s, out),
            0);
  EXPECT_NE(read_file(out).find("\"default_username\""), std::string::npos) << read_file(out);
  srv->stop(CALL_BY_STOP);
  std::this_thread::sleep_for(100ms);
  io_service_pool::instance().get_io_service().stop();
}
