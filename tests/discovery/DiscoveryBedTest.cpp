// Every search of the tool on test beds shaped like the networks users have: no default route,
// no route for the limited broadcast, two camera LANs at once, bursts of answers, stray and broken
// datagrams, a lost probe.
#include "DiscoveryBed.h"

#include <sys/socket.h>

#include <thread>

#include "RefusedSocketOption.h"

namespace {

using namespace discovery_test;

const std::vector<std::string> kAllProtocols = {"--protocols", "search9333,multicast,wsdd"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class EverySearch : public DiscoveryBed, public ::testing::WithParamInterface<Search> {};

// Two camera LANs, no default route, no broadcast route: each search reaches both links and
// reports each device once.
TEST_P(EverySearch, FindsTheDevicesOfBothLinksOnce) {
  makeBed(2);
  startDevices(1, with(kAllProtocols, {"--devices", "12"}));
  startDevices(2, with(kAllProtocols, {"--devices", "9"}));
  enterTool();
  auto want = addresses("10.77.1.", 12);
  const auto second = addresses("10.79.1.", 9);
  want.insert(second.begin(), second.end());
  EXPECT_EQ(run(GetParam()), want);
}

INSTANTIATE_TEST_SUITE_P(TwoLinks, EverySearch,
                         ::testing::Values(Search::Multicast, Search::Sdk, Search::Onvif, Search::Interface),
                         [](const auto& info) { return std::string(name(info.param)); });

// A kernel without arrival stamps: every search that asks for them still runs, and finds every
// device, each answer judged by when it was read.
class WithoutArrivalStamps : public DiscoveryBed, public ::testing::WithParamInterface<Search> {};

TEST_P(WithoutArrivalStamps, EverySearchFindsEveryDevice) {
  constexpr int kDevices = 12;
  makeBed(1);
  // From .2: a range search never asks .1.
  startDevices(1, with(kAllProtocols, {"--devices", std::to_string(kDevices), "--base-ip", "10.77.1.2"}));
  enterTool();
  RefusedSocketOption noStamps(SOL_SOCKET, SO_TIMESTAMPNS);
  EXPECT_EQ(run(GetParam()), addresses("10.77.1.", kDevices, 2));
  EXPECT_GT(noStamps.refusals(), 0u) << "the search never asked for arrival stamps";
}

INSTANTIATE_TEST_SUITE_P(OneLink, WithoutArrivalStamps,
                         ::testing::Values(Search::Multicast, Search::Sdk, Search::Range, Search::Onvif),
                         [](const auto& info) { return std::string(name(info.param)); });

// A burst: every device answers at the same moment. The default receive buffer holds about 60
// WS-Discovery answers; nothing may be lost to it.
class BurstOfAnswers : public DiscoveryBed, public ::testing::WithParamInterface<Search> {};

TEST_P(BurstOfAnswers, EveryAnswerIsKept) {
  constexpr int kDevices = 250;
  makeBed(1);
  startDevices(1, with(kAllProtocols, {"--devices", std::to_string(kDevices), "--set", "multicast.spread=0"}));
  enterTool();
  EXPECT_EQ(run(GetParam()), addresses("10.77.1.", kDevices));
}

INSTANTIATE_TEST_SUITE_P(OneLink, BurstOfAnswers, ::testing::Values(Search::Multicast, Search::Sdk, Search::Onvif),
                         [](const auto& info) { return std::string(name(info.param)); });

// New devices out of the box all answer from one factory default address, and each answers
// twice (and WS-Discovery devices each copy of the Probe): every search reports the whole batch,
// each device once, under that address. The devices answer over IPv4 only, so that no answer
// comes from another address.
class BatchOnOneAddress : public DiscoveryBed, public ::testing::WithParamInterface<Search> {};

TEST_P(BatchOnOneAddress, EveryDeviceIsFound) {
  constexpr int kDevices = 300;
  makeBed(1);
  startDevices(1, with(kAllProtocols, {"--devices", std::to_string(kDevices), "--duplicate", "all", "--set",
                                       "multicast.spread=0", "--set", "multicast.ipv6=0", "--set", "search9333.one-address=1", "--set",
                                       "multicast.one-address=1", "--set", "wsdd.one-address=1", "--set",
                                       "wsdd.every-copy=1"}));
  enterTool();
  const auto found = run(GetParam());
  EXPECT_EQ(found.size(), size_t{kDevices});
  EXPECT_EQ(found.count("10.77.1.1"), found.size()) << "the batch's address";
  EXPECT_EQ(lastMacs_.size(), size_t{kDevices});
  EXPECT_EQ(std::set<std::string>(lastMacs_.begin(), lastMacs_.end()).size(), size_t{kDevices})
      << "a device reported twice";
}

INSTANTIATE_TEST_SUITE_P(OneLink, BatchOnOneAddress,
                         ::testing::Values(Search::Multicast, Search::Sdk, Search::Interface, Search::Onvif),
                         [](const auto& info) { return std::string(name(info.param)); });

// A thousand devices answer late in the tool's 2 s listening window, the last of them 600 ms
// before its end (room for a loaded machine to run the devices late): the answers wait for their
// parse in their senders' lines, and every one is parsed.
TEST_F(DiscoveryBed, OnvifFindsAThousandDevicesThatAnswerAtTheWindowsEnd) {
  constexpr int kDevices = 1000;
  makeBed(1);
  startDevices(1, {"--protocols", "wsdd", "--devices", std::to_string(kDevices), "--delay", "all", "--delay-ms", "1200",
                   "--set", "wsdd.spread-ms=200"});
  enterTool();
  const auto found = onvifSearch(2);
  EXPECT_EQ(found.size(), size_t{kDevices});
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), size_t{kDevices}) << "a device reported twice";
}

// WS-Discovery with broken neighbours: cut and garbage datagrams arrive between the good ones,
// some devices answer a probe of somebody else, and the first copy of the Probe is lost.
TEST_F(DiscoveryBed, ProbeSurvivesBrokenDatagramsAndALostProbe) {
  makeBed(1);
  // Devices 0, 3, 6 ... send a cut answer first, 1, 5, 9 ... a datagram of garbage first; 4 and
  // 7 answer with the RelatesTo of another probe; the first Probe datagram never arrives.
  startDevices(1, {"--protocols", "wsdd", "--devices", "30", "--short-blob", "%3", "--corrupt-blob", "%4+1",
                   "--wrong-key", "4,7", "--set", "wsdd.lose-first=1", "--set", "wsdd.spread-ms=20"});
  enterTool();
  auto want = addresses("10.77.1.", 30);
  want.erase("10.77.1.5");
  want.erase("10.77.1.8");
  EXPECT_EQ(onvifSearch(), want);
}

// A stop wakes the probes: it never waits out their receive time-outs, and nothing is reported
// after it.
TEST_F(DiscoveryBed, OnvifStopReturnsPromptly) {
  makeBed(2);
  enterTool();
  SearchResult r;
  RURarizIetSearchTimeout(5, 0, 5);  // a quiet network: each probe would listen 5 s
  JTNetSearchDevParam p{};
  p.callback = &SearchResult::callback;
  p.user = &r;
  void* h = RURarizIearchDevStart(&p);
  ASSERT_NE(h, nullptr);
  const auto t0 = Clock::now();
  RURarizIearchDevStop(&h);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(h, nullptr);
  RURarizIetSearchTimeout(5, 5, 5);
  std::lock_guard<std::mutex> lock(r.m);
  EXPECT_EQ(r.end_calls, 0);
  EXPECT_TRUE(r.records.empty());
}

// No interface to send from is a failure, not an empty result.
TEST_F(DiscoveryBed, SdkSearchWithNoInterfaceUpReportsFailure) {
  makeBed(1);
  ASSERT_EQ(bed_->runInTool({"ip", "link", "set", bed_->toolIf(), "down"}), 0);
  enterTool();
  SearchResult r;
  JTNetSearchDevParam p{};
  p.callback = &SearchResult::callback;
  p.user = &r;
  EXPECT_EQ(JTNetSearchDevEx(&p), 0);
  {
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.end_calls, 0);  // nothing follows a failed start
  }
  // The older entry point still ends the search for callers that wait for the end call.
  JTNetSearchDev(&p);
  std::lock_guard<std::mutex> lock(r.m);
  EXPECT_EQ(r.end_calls, 1);
  EXPECT_EQ(r.end_thread, std::this_thread::get_id());
  EXPECT_TRUE(r.records.empty());
}

}  // namespace
