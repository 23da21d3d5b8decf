// A v0 LAN port mapping end to end in the NAT test bed: the device (devsim's web API) beside the
// client on one LAN, the mapping listener on the client's loopback, curl through the mapped port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "NatBed.h"
#include "bed_curl.h"
#include "idle_session.h"
#include "v0/local/local_tcp_server.h"
#include "v0/session/call_by.h"

using namespace std::chrono_literals;
using namespace wz_p2p;
using netbed::NatBed;

namespace {

class quiet_session : public v0test::idle_session {
 public:
  std::atomic<int> report{1};
  void local_server_notify(jt_p2p_error_code code, unsigned, uint32_t) override { report = code; }
};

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

  const std::string out = v0test::temp_path("lanbed_curl.txt");
  EXPECT_EQ(v0test::curl_login_range(bed, 18080, out, 10s), 0);
  EXPECT_TRUE(v0test::is_login_range(v0test::read_file(out))) << v0test::read_file(out);
  srv->stop(CALL_BY_STOP);
  std::this_thread::sleep_for(100ms);
  io_service_pool::instance().get_io_service().stop();
}
