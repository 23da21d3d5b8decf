#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "NetBed.h"

using namespace std::chrono_literals;

namespace {

bool nsExists(const std::string& ns) { return access(("/var/run/netns/" + ns).c_str(), F_OK) == 0; }

#define REQUIRE_BED()                                   \
  do {                                                  \
    std::string why;                                    \
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why; \
  } while (0)

TEST(NetBed, MulticastCrossesTheVethAndNothingElse) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  ASSERT_TRUE(nsExists(bed.toolNs()));
  ASSERT_TRUE(nsExists(bed.deviceNs()));

  int rx = -1;
  {
    auto in = bed.enterDevice();
    ASSERT_TRUE(in.ok());
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9555);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  {
    auto in = bed.enterTool();
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(9555);
    inet_pton(AF_INET, "239.255.255.250", &g.sin_addr);
    ASSERT_EQ(sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&g), sizeof g), 2);
    close(tx);
  }
  char buf[16];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), bed.toolAddr());
  close(rx);
}

TEST(NetBed, RunsCommandsOnEachSideAndReportsExitCodes) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  EXPECT_EQ(bed.runInTool({"/bin/sh", "-c", "ip -4 addr show dev " + bed.toolIf() +
                                              " | grep -q 10.77.0.1/16"}),
            0);
  EXPECT_EQ(bed.runInDevice({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(bed.runInTool({"/nonexistent/program"}), 127);
  // A command that does not end in time is killed and reported as -1.
  EXPECT_EQ(bed.runInDevice({"/bin/sleep", "30"}, 100ms), -1);
}

TEST(NetBed, TornDownOnDestructionWithItsProcesses) {
  REQUIRE_BED();
  std::string tool, dev;
  pid_t child = -1;
  {
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    tool = bed.toolNs();
    dev = bed.deviceNs();
    auto p = bed.startInDevice({"/bin/sleep", "60"});
    child = p.pid();
    ASSERT_GT(child, 0);
    p = netbed::Process();  // stopped here; the bed's own teardown covers what is left
  }
  EXPECT_FALSE(nsExists(tool));
  EXPECT_FALSE(nsExists(dev));
  EXPECT_NE(kill(child, 0), 0);
}

// The owner dies without running any destructor (crash, timeout kill): the guard cleans up.
TEST(NetBed, TornDownWhenTheOwnerIsKilled) {
  REQUIRE_BED();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    auto* bed = new netbed::NetBed;  // never deleted
    std::string ns = bed->ok() ? bed->toolNs() : std::string("-");
    ssize_t n = write(p[1], ns.data(), ns.size());
    (void)n;
    close(p[1]);
    pause();
    _exit(0);
  }
  close(p[1]);
  char buf[64] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  ASSERT_GT(n, 1);
  std::string ns(buf);
  ASSERT_TRUE(nsExists(ns));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100 && nsExists(ns); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(nsExists(ns));
}

}  // namespace
