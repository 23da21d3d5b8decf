/*
 * Checks selectors, option parsing and the device table in the test's own process, then runs
 * devsim as a separate process and talks to it over UDP. The first tests walk tables of cases. The
 * last one is skipped where no network bed is available; it sends one datagram to each device and
 * tallies the replies by source address, which shows both who answered and from where.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "DeviceTable.h"
#include "NetBed.h"
#include "Options.h"
#include "Selector.h"

namespace {

TEST(DevsimSelector, ParsesEveryForm) {
  struct Case {
    const char* text;
    bool ok;
    std::set<uint32_t> in;  // among 0..11
  };
  // %K takes the multiples of K and %K+R the indexes that leave remainder R, so %4+1 takes 1, 5
  // and 9. R must be below K, hence %3+3 is refused. Empty text and empty items are errors, while
  // none is a valid empty set.
  const Case cases[] = {
      {"all", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"none", true, {}},
      {"3", true, {3}},
      {"2-4,9", true, {2, 3, 4, 9}},
      {"%4", true, {0, 4, 8}},
      {"%4+1", true, {1, 5, 9}},
      {"4-2", false, {}},
      {"%0", false, {}},
      {"%3+3", false, {}},
      {"x", false, {}},
      {"", false, {}},
      {"1,,2", false, {}},
  };
  for (const auto& c : cases) {
    devsim::Selector s;
    ASSERT_EQ(devsim::Selector::parse(c.text, &s), c.ok) << c.text;
    if (!c.ok) continue;
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(s.contains(i), c.in.count(i) == 1) << c.text << " " << i;
  }
}

// A bad command line must both return false and set an error text. The case with 300 devices has
// values that are each valid alone, but host part 1 plus 300 exceeds the 255 of a /24.
TEST(DevsimOptions, RefusesBadValues) {
  const std::vector<std::vector<const char*>> bad = {
      {"devsim", "--devices", "0"},
      {"devsim", "--devices", "x"},
      {"devsim", "--base-ip", "10.1.2"},
      {"devsim", "--base-mac", "02:00:00:00:00"},
      {"devsim", "--drop", "7-1"},
      {"devsim", "--protocols", "nosuch"},
      {"devsim", "--devices", "300", "--base-ip", "10.0.0.1", "--prefix", "24"},
      {"devsim", "--frobnicate"},
  };
  for (auto argv : bad) {
    devsim::Options o;
    std::string err;
    bool help;
    EXPECT_FALSE(devsim::parseOptions(static_cast<int>(argv.size()), const_cast<char**>(argv.data()),
                                      &o, &err, &help))
        << argv[1];
    EXPECT_FALSE(err.empty());
  }
  std::vector<const char*> good = {"devsim", "--devices", "1000", "--drop", "%10", "--set",
                                   "echo.port=7100"};
  devsim::Options o;
  std::string err;
  bool help;
  ASSERT_TRUE(devsim::parseOptions(static_cast<int>(good.size()), const_cast<char**>(good.data()), &o,
                                   &err, &help))
      << err;
  EXPECT_EQ(o.deviceCount, 1000u);
  // %10 selects multiples of 10, so 20 is dropped and 21 is not.
  EXPECT_TRUE(o.misbehaviour.applies(devsim::Fault::Drop, 20));
  EXPECT_FALSE(o.misbehaviour.applies(devsim::Fault::Drop, 21));
  EXPECT_EQ(o.settingInt("echo.port", 0), 7100);
}

// --activated activates every device, --activated-devices the selected ones; only those get a
// password.
TEST(DevsimOptions, ActivatedDevicesFollowTheirSelector) {
  const struct {
    std::vector<const char*> argv;
    std::vector<bool> activated;
  } cases[] = {
      {{"devsim", "--devices", "4"}, {false, false, false, false}},
      {{"devsim", "--devices", "4", "--activated"}, {true, true, true, true}},
      {{"devsim", "--devices", "4", "--activated-devices", "%2"}, {true, false, true, false}},
      {{"devsim", "--devices", "4", "--activated-devices", "1-2"}, {false, true, true, false}},
  };
  for (const auto& c : cases) {
    devsim::Options o;
    std::string err;
    bool help;
    ASSERT_TRUE(devsim::parseOptions(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()), &o,
                                     &err, &help))
        << err;
    // Goes through fromOptions because that is where the selector becomes the activated flag and
    // the password.
    const auto devices = devsim::DeviceTable::fromOptions(o).snapshot();
    ASSERT_EQ(devices.size(), c.activated.size());
    for (size_t i = 0; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i].activated, c.activated[i]) << c.argv.back() << " device " << i;
      EXPECT_EQ(devices[i].password.empty(), !c.activated[i]) << c.argv.back() << " device " << i;
    }
  }
  std::vector<const char*> bad = {"devsim", "--activated-devices", "x"};
  devsim::Options o;
  std::string err;
  bool help;
  EXPECT_FALSE(devsim::parseOptions(static_cast<int>(bad.size()), const_cast<char**>(bad.data()), &o, &err, &help));
}

// Every device answers from its own address; faults apply to the selected devices only.
TEST(DevsimEcho, EachDeviceAnswersFromItsOwnAddress) {
  std::string why;
  if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  const int n = 20;
  auto sim = bed.startDevsim({"--devices", std::to_string(n), "--protocols", "echo", "--drop", "3",
                              "--duplicate", "5", "--wrong-source", "7"});
  ASSERT_GT(sim.pid(), 0);

  auto in = bed.enterTool();
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  for (int i = 0; i < n; ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7007);
    to.sin_addr.s_addr = htonl(0x0a4d0101u + static_cast<uint32_t>(i));
    ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  }
  std::map<uint32_t, int> count;  // source address -> replies
  std::map<uint32_t, std::string> text;
  // One reply per request, less the dropped one, plus the duplicate. Once that many are in, a
  // short quiet spell catches any extra; until then a loaded machine gets ample time.
  const int expected = n - 1 + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int got = 0;
  for (;;) {
    const bool all = got >= expected;
    if (!all && std::chrono::steady_clock::now() >= deadline) break;
    // The receive timeout is 300 ms once the expected replies are in and 1 s before that. A
    // timeout therefore ends the loop in the first case and only leads to another deadline check
    // in the second.
    const timeval tv = all ? timeval{0, 300000} : timeval{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[128];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t r = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (r <= 0) {
      if (all) break;
      continue;
    }
    ++got;
    uint32_t src = ntohl(from.sin_addr.s_addr) - 0x0a4d0101u;
    ++count[src];
    text[src] = std::string(buf, static_cast<size_t>(r));
  }
  close(s);
  EXPECT_EQ(count.count(3), 0u);  // dropped
  EXPECT_EQ(count[5], 2);         // duplicated
  EXPECT_EQ(count[8], 2);         // its own reply plus device 7's, sent from device 8's address
  // Absent devices are looked up with count(), as operator[] would insert an entry and change the
  // size checked below.
  EXPECT_EQ(count.count(7), 0u);
  // The reply is the device's serial, a space and the request; serial base 1000000 is padded to
  // ten digits.
  EXPECT_EQ(text[0], "JT0001000000 ping");
  // Devices 3 and 7 are missing as sources, which leaves 18 of the 20.
  EXPECT_EQ(count.size(), static_cast<size_t>(n - 2));
}

}  // namespace
