// Port mappings through the flat API in the NAT test bed, against devsim's web API behind the
// device's NAT: the punching manager's NAT comparison picks the batch mode, curl reaches the web
// API through the mapped port on whichever path carries it, the relay carries it without UDP, and
// a connection on the relay moves to the punched path once punching succeeds.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "mapping_bed.h"

using mappingbed::MappingBed;
using netbed::NatBed;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 18080;
// What the device's web API answers without a login.
constexpr const char *kPath = "/API/Login/Range";
constexpr const char *kAnswer = "\"default_username\"";

#define SKIP_WITHOUT_BED()                           \
  do {                                               \
    std::string why;                                 \
    if (!MappingBed::available(&why))                \
      GTEST_SKIP() << why;                           \
  } while (0)

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// One HTTP/1.1 exchange on a kept connection: the whole answer (head and a Content-Length body).
std::string exchange(boost::asio::ip::tcp::socket &s, std::string &pending) {
  const std::string req = std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(req), ec);
  if (ec)
    return "write: " + ec.message();
  auto buf = boost::asio::dynamic_buffer(pending);
  const size_t head = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec)
    return "read: " + ec.message();
  size_t length = 0;
  const auto at = pending.find("Content-Length:");
  if (at != std::string::npos && at < head)
    length = std::stoul(pending.substr(at + 15));
  while (pending.size() < head + length && !ec) {
    char b[4096];
    const size_t n = s.read_some(boost::asio::buffer(b), ec);
    pending.append(b, n);
  }
  std::string answer = pending.substr(0, head + length);
  pending.erase(0, head + length);
  return answer;
}

}  // namespace

TEST(NatMapping, PortPreservingNatChoosesBatchFdAndCurlRidesThePunchedPath) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::PortPreserving);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  ASSERT_TRUE(b.wait_log("add_stun_successed_list", 15s)) << b.log();
  const std::string log = b.log();
  EXPECT_TRUE(has(log, "<notify_start_batch_fd>"));
  EXPECT_FALSE(has(log, "<notify_start_batch_port>"));
  const auto r = b.curl(kPath);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.body, kAnswer)) << r.body;
  EXPECT_TRUE(b.wait_log("<process_task_add>, find_stun_success", 5s));
}

TEST(NatMapping, SymmetricNatChoosesBatchPortAndTheRelayCarriesCurl) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::FullyRandom);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  ASSERT_TRUE(b.wait_log("<notify_start_batch_port>", 15s)) << b.log();
  EXPECT_FALSE(has(b.log(), "<notify_start_batch_fd>"));
  const auto r = b.curl(kPath);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.body, kAnswer)) << r.body;
  EXPECT_TRUE(has(b.log(), "find_turn_success"));
  EXPECT_FALSE(has(b.log(), "<process_task_add>, find_stun_success"));
}

// Each connection takes one relayed path; the device registers a fresh link for the next.
TEST(NatMapping, WithUdpDroppedTheRelayCarriesEveryConnection) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim());
  ASSERT_EQ(b.map(kPort), 0);
  for (int i = 0; i < 2; ++i) {
    const auto r = b.curl(kPath);
    EXPECT_EQ(r.exit_code, 0) << i;
    EXPECT_TRUE(has(r.body, kAnswer)) << i << ": " << r.body;
  }
  EXPECT_GE(b.relay_pairs(), 2);
  EXPECT_FALSE(has(b.log(), "add_stun_successed_list"));
}

// The device answers the STUN servers late: the relay carries the connection first, then the
// punched path takes it over (change request, acknowledgement, the relay's end) and the same
// connection goes on over it.
TEST(NatMapping, RelayedConnectionMovesToThePunchedPathWhenPunchingSucceedsLater) {
  SKIP_WITHOUT_BED();
  MappingBed b(NatBed::Variant::PortPreserving);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b.start_devsim({"--set", "p2pv1.stun_delay_ms=3000"}));
  ASSERT_EQ(b.map(kPort), 0);
  ASSERT_FALSE(has(b.log(), "add_stun_successed_list"));
  // The test thread lives in the client LAN (map() entered it): this socket is the application.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), kPort});
  std::string pending;
  const std::string first = exchange(s, pending);
  EXPECT_TRUE(has(first, kAnswer)) << first;
  EXPECT_TRUE(has(b.log(), "find_turn_success"));
  ASSERT_TRUE(b.wait_log("add_stun_successed_list", 20s)) << b.log();
  ASSERT_TRUE(b.wait_log("recv_change_ack", 10s)) << b.log();
  ASSERT_TRUE(b.wait_log("<stop_cache_msg> end", 10s)) << b.log();
  EXPECT_EQ(b.relay_end_requests(), 1);
  const std::string second = exchange(s, pending);
  EXPECT_TRUE(has(second, kAnswer)) << second;
  EXPECT_EQ(b.relay_end_requests(), 1);
}
