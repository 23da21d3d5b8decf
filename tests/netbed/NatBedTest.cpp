/*
 * Checks the NAT bed with plain sockets opened inside its namespaces. udpIn enters a namespace
 * just long enough to create and bind a socket, which then stays there, so one test thread can
 * play client, device and server in turn. Reflector answers from the WAN on a thread of its own,
 * and reflect reads back the address the NAT gave a socket, which the mapping and punching tests
 * compare. Tests skip themselves where the bed is unavailable. Each declares its bed before the
 * sockets and processes that use it, so those are destroyed first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "NatBed.h"

using namespace std::chrono_literals;
using netbed::NatBed;
using Side = NatBed::Side;

namespace {

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; in a
// helper it would leave the helper alone and the test would go on.
#define REQUIRE_NAT()                                           \
  do {                                                          \
    std::string why;                                            \
    if (!NatBed::available(&why)) GTEST_SKIP() << why;          \
  } while (0)

// Owns one descriptor, with -1 for none. The declared move constructor leaves it without
// assignment, so tests that fill one later set `fd` directly.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
};

// Takes the port in host byte order. The address must be a dotted IPv4 literal, as no name is
// resolved here.
sockaddr_in addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The "ip:port" form is what the reflector sends as its answer, so the prefix checks and split()
// in the tests depend on it.
std::string text(const sockaddr_in& a) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket bound in the namespace of `side` (port 0: any).
Fd udpIn(const NatBed& bed, Side side, const std::string& ip, uint16_t port) {
  // A socket keeps the network namespace it was created in, so it goes on working there after this
  // guard has moved the thread back.
  auto in = bed.enter(side);
  if (!in.ok()) return Fd();
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = addr(ip, port);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// Tells which port the kernel chose for a socket bound to port 0.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Gives nullopt on timeout or error, while an empty datagram still counts as received. Text beyond
// 256 bytes is cut off.
std::optional<std::pair<std::string, sockaddr_in>> recvFor(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  char buf[256];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return std::nullopt;
  return std::make_pair(std::string(buf, static_cast<size_t>(n)), from);
}

// True means the local kernel took the whole datagram, not that it arrived.
bool sendTo(int fd, const std::string& ip, uint16_t port, const std::string& msg) {
  sockaddr_in a = addr(ip, port);
  return sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(msg.size());
}

// A STUN-like reflector: answers each datagram with the address it came from.
class Reflector {
 public:
  Reflector(const NatBed& bed, const std::string& ip, uint16_t port) : sock_(udpIn(bed, Side::Wan, ip, port)) {
    // Started in the body, when stop_ has been initialised: loop() reads it, and it is declared
    // after sock_. Without a bound socket no thread runs, and ok() tells the test.
    if (sock_.fd >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~Reflector() {
    stop_ = true;
    // Joined before the members go, so sock_ is not closed under a running loop.
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return sock_.fd >= 0; }

 private:
  void loop() {
    while (!stop_) {
      // The short wait bounds how long the destructor blocks: loop() looks at stop_ again after 50
      // ms at the latest when nothing arrives.
      auto got = recvFor(sock_.fd, 50ms);
      if (!got) continue;
      std::string t = text(got->second);
      sendto(sock_.fd, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&got->second), sizeof got->second);
    }
  }
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The public address one socket shows to a reflector (empty when nothing comes back).
std::string reflect(int fd, const std::string& ip, uint16_t port) {
  // A datagram may get lost, so it asks up to three times; silence therefore costs three seconds.
  // A refused send ends it at once.
  for (int i = 0; i < 3; ++i) {
    if (!sendTo(fd, ip, port, "?")) return {};
    if (auto r = recvFor(fd, 1s)) return r->first;
  }
  return {};
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct MappingCase {
  NatBed::Variant variant;
  bool keepsPort;        // the public port equals the local one
  bool sameForBothServers;
};

class NatMapping : public ::testing::TestWithParam<MappingCase> {};

// What a client learns from two STUN addresses, per NAT kind.
TEST_P(NatMapping, ReflectedAddressesShowTheNatKind) {
  REQUIRE_NAT();
  const auto c = GetParam();
  NatBed bed(c.variant);
  ASSERT_TRUE(bed.ok()) << bed.error();
  Reflector s1(bed, NatBed::stunAddr(1), 3478), s2(bed, NatBed::stunAddr(2), 3479);
  ASSERT_TRUE(s1.ok() && s2.ok());
  // One socket must ask both servers: comparing the two answers says something about the NAT just
  // because the local address and port are the same.
  Fd cl = udpIn(bed, Side::Client, "0.0.0.0", 0);
  ASSERT_GE(cl.fd, 0);
  const std::string a = reflect(cl.fd, NatBed::stunAddr(1), 3478);
  const std::string b = reflect(cl.fd, NatBed::stunAddr(2), 3479);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string pub = std::string(NatBed::natAWan()) + ":";
  EXPECT_EQ(a.rfind(pub, 0), 0u) << a;
  EXPECT_EQ(b.rfind(pub, 0), 0u) << b;
  EXPECT_EQ(a == pub + std::to_string(localPort(cl.fd)), c.keepsPort) << a;
  EXPECT_EQ(a == b, c.sameForBothServers) << a << " " << b;
}

// The suffix comes from variantName, giving "port" and "random"; gtest accepts just letters,
// digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Variants, NatMapping,
                         ::testing::Values(MappingCase{NatBed::Variant::PortPreserving, true, true},
                                           MappingCase{NatBed::Variant::FullyRandom, false, false}),
                         [](const auto& i) { return std::string(NatBed::variantName(i.param.variant)); });

// Each side learns its public address, then both send to the other's at once: through
// port-preserving NATs the holes open; a symmetric NAT maps the peer flow to a port nobody learned.
struct PunchCase {
  NatBed::Variant variant;
  bool opens;
};
class NatPunch : public ::testing::TestWithParam<PunchCase> {};

TEST_P(NatPunch, SimultaneousSendsOpenTheHolesOnlyThroughConeNats) {
  REQUIRE_NAT();
  NatBed bed(GetParam().variant);
  ASSERT_TRUE(bed.ok()) << bed.error();
  Reflector s1(bed, NatBed::stunAddr(1), 3478);
  ASSERT_TRUE(s1.ok());
  Fd cl = udpIn(bed, Side::Client, "0.0.0.0", 40001);
  Fd dv = udpIn(bed, Side::Device, "0.0.0.0", 40002);
  ASSERT_GE(cl.fd, 0);
  ASSERT_GE(dv.fd, 0);
  // The learned ports belong to these two sockets, so the punching below has to send from the same
  // ones.
  const std::string pc = reflect(cl.fd, NatBed::stunAddr(1), 3478);
  const std::string pd = reflect(dv.fd, NatBed::stunAddr(1), 3478);
  ASSERT_FALSE(pc.empty());
  ASSERT_FALSE(pd.empty());
  auto split = [](const std::string& s) {
    auto colon = s.find(':');
    return std::make_pair(s.substr(0, colon), static_cast<uint16_t>(std::stoi(s.substr(colon + 1))));
  };
  auto [cip, cport] = split(pc);
  auto [dip, dport] = split(pd);
  EXPECT_EQ(dip, NatBed::natBWan());
  bool clientGot = false, deviceGot = false;
  // A first datagram can reach the far NAT before that side has sent anything and be dropped, so
  // the exchange repeats. When nothing gets through, five rounds with two waits of 300 ms take
  // about three seconds.
  for (int i = 0; i < 5 && !(clientGot && deviceGot); ++i) {
    sendTo(cl.fd, dip, dport, "from-client");
    sendTo(dv.fd, cip, cport, "from-device");
    // The text is compared because a late reflector answer could also be waiting on this socket.
    if (auto r = recvFor(dv.fd, 300ms)) deviceGot |= r->first == "from-client";
    if (auto r = recvFor(cl.fd, 300ms)) clientGot |= r->first == "from-device";
  }
  EXPECT_EQ(clientGot, GetParam().opens);
  EXPECT_EQ(deviceGot, GetParam().opens);
}

INSTANTIATE_TEST_SUITE_P(Variants, NatPunch,
                         ::testing::Values(PunchCase{NatBed::Variant::PortPreserving, true},
                                           PunchCase{NatBed::Variant::FullyRandom, false}),
                         [](const auto& i) { return std::string(NatBed::variantName(i.param.variant)); });

TEST(NatBed, UnsolicitedWanTrafficNeverEntersALan) {
  REQUIRE_NAT();
  NatBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  Fd dv = udpIn(bed, Side::Device, "0.0.0.0", 40010);
  Fd wan = udpIn(bed, Side::Wan, NatBed::routerAddr(), 0);
  ASSERT_GE(dv.fd, 0);
  ASSERT_GE(wan.fd, 0);
  // The device has sent nothing yet, so NAT B holds no mapping that could lead this datagram to
  // port 40010.
  sendTo(wan.fd, NatBed::natBWan(), 40010, "knock");
  EXPECT_FALSE(recvFor(dv.fd, 500ms));
  // The private addresses have no route on the WAN.
  EXPECT_FALSE(sendTo(wan.fd, bed.deviceAddr(), 40010, "direct") && recvFor(dv.fd, 500ms));
}

TEST(NatBed, UdpDroppedVariantStillCarriesTcp) {
  REQUIRE_NAT();
  NatBed bed(NatBed::Variant::UdpDropped);
  ASSERT_TRUE(bed.ok()) << bed.error();
  Reflector s1(bed, NatBed::stunAddr(1), 3478);
  Fd cl = udpIn(bed, Side::Client, "0.0.0.0", 0);
  ASSERT_GE(cl.fd, 0);
  EXPECT_EQ(reflect(cl.fd, NatBed::stunAddr(1), 3478), "");
  // TCP through NAT A to a listener on the HTTPS address; the listener sees NAT A's address.
  Fd lst;
  {
    // The guard lives in a block of its own so that the thread is back home before it enters the
    // client's namespace; the listener is declared outside and outlives it.
    auto in = bed.enter(Side::Wan);
    lst.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr(NatBed::httpsAddr(), 8443);
    ASSERT_EQ(bind(lst.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst.fd, 4), 0);
  }
  Fd con;
  {
    auto in = bed.enter(Side::Client);
    con.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in to = addr(NatBed::httpsAddr(), 8443);
  // One thread can connect before it accepts, as the kernel completes the handshake into the
  // listen backlog.
  ASSERT_EQ(connect(con.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  Fd acc(accept4(lst.fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC));
  ASSERT_GE(acc.fd, 0);
  EXPECT_EQ(text(peer).rfind(std::string(NatBed::natAWan()) + ":", 0), 0u) << text(peer);
}

TEST(NatBed, SameLanPutsDeviceBesideTheClientWithMulticast) {
  REQUIRE_NAT();
  NatBed bed(NatBed::Variant::SameLan);
  ASSERT_TRUE(bed.ok()) << bed.error();
  Fd dv = udpIn(bed, Side::Device, "0.0.0.0", 9555);
  ASSERT_GE(dv.fd, 0);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  // imr_interface stays zero, which is INADDR_ANY, so the kernel picks the interface itself.
  ASSERT_EQ(setsockopt(dv.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  Fd cl = udpIn(bed, Side::Client, "0.0.0.0", 0);
  ASSERT_TRUE(sendTo(cl.fd, "239.255.255.250", 9555, "search"));
  auto r = recvFor(dv.fd, 2s);
  ASSERT_TRUE(r);
  // Seeing the client's private address and its own port shows that no NAT sits between the two.
  EXPECT_EQ(text(r->second), std::string(NatBed::clientAddr()) + ":" + std::to_string(localPort(cl.fd)));
  ASSERT_TRUE(sendTo(dv.fd, NatBed::clientAddr(), localPort(cl.fd), "here"));
  auto back = recvFor(cl.fd, 2s);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->second), std::string(bed.deviceAddr()) + ":9555");
}

TEST(NatBed, ProcessesResolveTheBedsNames) {
  REQUIRE_NAT();
  NatBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  const std::string out = ::testing::TempDir() + std::to_string(::getpid()) + "_natbed_names.txt";
  ASSERT_TRUE(bed.addHost("p2p7.example.test", NatBed::routerAddr()));
  // A name with a slash has to be refused.
  EXPECT_FALSE(bed.addHost("bad/name", NatBed::routerAddr()));
  EXPECT_EQ(bed.run(Side::Client, {"getent", "hosts", "https.p2p.test", "stun2.p2p.test", "p2p7.example.test"},
                    10s, out),
            0);
  const std::string got = readFile(out);
  EXPECT_NE(got.find(std::string(NatBed::httpsAddr()) + " "), std::string::npos) << got;
  EXPECT_NE(got.find(std::string(NatBed::stunAddr(2)) + " "), std::string::npos) << got;
  EXPECT_NE(got.find(std::string(NatBed::routerAddr()) + " "), std::string::npos) << got;
  EXPECT_EQ(bed.run(Side::Device, {"getent", "hosts", "iot.p2p.test"}, 10s), 0);
  // getent exits with 2 when a key isn't found, which tells an unknown name from a command that
  // failed to run.
  EXPECT_EQ(bed.run(Side::Device, {"getent", "hosts", "nothing.p2p.test"}, 10s), 2);
}

TEST(NatBed, TornDownWithItsHostsFiles) {
  REQUIRE_NAT();
  std::string c, w;
  {
    NatBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    c = bed.ns(Side::Client);
    w = bed.ns(Side::Wan);
    // Checked while the bed is up, so that the absence tested after the block really shows a
    // teardown.
    ASSERT_EQ(access(("/var/run/netns/" + w).c_str(), F_OK), 0);
    ASSERT_EQ(access(("/etc/netns/" + c + "/hosts").c_str(), F_OK), 0);
    auto p = bed.start(Side::Wan, {"sleep", "60"});
    ASSERT_GT(p.pid(), 0);
    // Assigning an empty Process stops the sleep, so nothing runs in the namespace when the bed
    // goes at the closing brace.
    p = netbed::Process();
  }
  // No polling is needed, as the bed's destructor has already waited for the guard to finish.
  EXPECT_NE(access(("/var/run/netns/" + w).c_str(), F_OK), 0);
  EXPECT_NE(access(("/var/run/netns/" + c).c_str(), F_OK), 0);
  EXPECT_NE(access(("/etc/netns/" + c).c_str(), F_OK), 0);
}

}  // namespace
