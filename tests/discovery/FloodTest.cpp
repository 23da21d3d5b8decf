// Every search of the tool while senders as fast as its reader flood it, from a device's address
// or a stranger's, with copies of a genuine answer, datagrams that look like answers and broken
// ones: each search ends within its window, stops at once, keeps the answers that came in time and
// holds no more than it must.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryBed.h"
#include "MulticastProtocol.pb.h"
#include "ThreadHold.h"
#include "ThreadWork.h"
#include "UdpFlood.h"
#include "msg_types.h"
#include "net_log.h"
#include "search_record.h"
#include "udp_message.h"

#include <hl/net/arrival_stamp.h>
#include <hl/net/sender_quota.h>

#include "CostlyProbeAnswers.h"

namespace {

using namespace discovery_test;
using namespace costly_probe;

// Broadcast and Range are the blocking SDK searches; the interface searches and the broadcast tool
// run on the SDK's I/O contexts.
enum class Flooded { Multicast, Broadcast, Range, Onvif, InterfaceBroadcast, InterfaceRange, BroadcastTool };
enum class Sender { Device, Stranger };

const char* name(Flooded f) {
  switch (f) {
    case Flooded::Multicast: return "Multicast";
    case Flooded::Broadcast: return "Broadcast";
    case Flooded::Range: return "Range";
    case Flooded::Onvif: return "Onvif";
    case Flooded::InterfaceBroadcast: return "InterfaceBroadcast";
    case Flooded::InterfaceRange: return "InterfaceRange";
    case Flooded::BroadcastTool: return "BroadcastTool";
  }
  return "?";
}

bool isInterfaceSearch(Flooded f) { return f == Flooded::InterfaceBroadcast || f == Flooded::InterfaceRange; }

constexpr int kFloodDevices = 4;             // 10.77.1.1 .. 10.77.1.4
const char kFloodingDevice[] = "10.77.1.2";  // also a device that answers
const char kStranger[] = "10.77.250.1";      // on the device side, no device, never asked
// The window within which each search must end under the flood: the multicast time-out, the SDK
// searches' answer window, the WS-Discovery listen window.
constexpr auto kFloodWindow = 1500ms;
constexpr auto kOnvifListenWindow = 1000ms;
// The interface search counts its time-out in ticks of 500 ms, so it ends up to one tick before
// the time-out after the last answer that named a new device; its shortest time-out is 1000 ms.
constexpr auto kInterfaceTick = 500ms;
constexpr auto kInterfaceWindow = 1000ms + kInterfaceTick;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer slows the reader, not the flood (its sends are the kernel's work): the queue the
// search reads behind holds older datagrams.
constexpr auto kEndSlack = 1500ms;
#else
constexpr auto kEndSlack = 500ms;
#endif
// The WS-Discovery probe ends at the first datagram that comes past its window: a flood whose own
// threads a loaded machine holds back sends none for a while, and the probe sleeps till then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kProbeEndSlack = kEndSlack;
#else
constexpr auto kProbeEndSlack = 1000ms;
#endif
// Sending threads: together faster than one reader (each also carries its datagrams through the
// device side's stack).
constexpr size_t kFloodThreads = 4;
constexpr uint64_t kFloodBeforeStop = 100000;
// A stop waits for the search's own thread, which the flood keeps busy: on a loaded machine that
// thread waits for a core for hundreds of milliseconds at times. A stop that the flood holds
// returns only once the flood ends, and the flood runs on past this bound.
constexpr auto kStopBound = 2000ms;

std::string bytes(size_t n, char fill) { return std::string(n, fill); }

// Heap the process has allocated and not freed, in KiB (what earlier cases freed does not count).
long heapInUseKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
// What a search may hold for the datagrams of a flood: a few kept copies, not every one.
constexpr long kFloodMemoryKiB = 4 * 1024;

// Private-protocol datagrams of one message type: an answer of `size` body bytes under sequence
// number `seq`, one whose head claims more than any datagram holds, a cut head and an empty one.
std::vector<std::string> privateDatagrams(uint16_t main, uint32_t size, uint32_t seq) {
  wznet::udp_msg_head head;
  head.main = main;
  head.size = size;
  head.seq = seq;
  const std::string body(size, 'a');
  const auto answer = wznet::build_udp_message(head, body.data(), body.size());
  head.size = 0xFFFFFFF0u;
  const auto liar = wznet::build_udp_message(head, body.data(), 20);
  return {std::string(answer.begin(), answer.end()), std::string(liar.begin(), liar.end()), "\x01\x02\x03", {}};
}

// Datagrams that look like answers to the search but answer no request of it, and broken ones.
std::vector<std::string> floodDatagrams(Flooded f) {
  switch (f) {
    case Flooded::Multicast: {
      std::vector<std::string> out;
      for (int i = 0; i < 4; ++i) {
        multicast::Multicast m;
        m.set_pub_key("\xB0" + bytes(32, static_cast<char>(0x41 + i)));
        m.mutable_reply()->set_pub_key("\xB0" + bytes(32, static_cast<char>(0x51 + i)));
        // Near the engine's 1024-byte buffer: each costs the reader the most.
        m.mutable_reply()->set_enc_data("\xB0" + bytes(900, static_cast<char>(0x61 + i)));
        out.push_back("\x11\xAA" + m.SerializeAsString());
      }
      out.push_back("\x11\xAA" + bytes(40, '\xff'));  // the marker, then no message
      out.push_back("\x12\x34" + bytes(30, 'x'));      // another marker
      out.push_back({});
      return out;
    }
    case Flooded::Broadcast:
    case Flooded::Range:
    case Flooded::InterfaceBroadcast:
    case Flooded::InterfaceRange:
      return privateDatagrams(wznet::search_main_type(0), 452, 0);  // the counter never hands out 0
    case Flooded::Onvif:
      return {R"(<?xml version="1.0" encoding="UTF-8"?>)"
              R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
              R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
              R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>)"
              R"(<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>)"
              R"(<a:RelatesTo>urn:uuid:00000000-0000-0000-0000-000000000000</a:RelatesTo></s:Header><s:Body>)"
              R"(<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:flood</a:Address>)"
              R"(</a:EndpointReference><d:XAddrs>http://10.77.1.2/onvif/device_service</d:XAddrs>)"
              R"(<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>)",
              "<?xml version=\"1.0\"?><s:Envelope", bytes(64, '\x07')};
    case Flooded::BroadcastTool:
      return privateDatagrams(wznet::kMainBroadcastTool, 96, 0xFFFFFFF0u);  // a round the tool has not sent
  }
  return {};
}

// Rewrites a copy of a search answer to name a device of its own: the n-th MAC text.
const char kFloodMacPrefix[] = "flood-";
void nameAnotherDevice(std::string& answer, uint64_t n) {
  constexpr size_t kMacAt = wznet::kUdpMsgHeadSize + offsetof(SearchDevRsp, mac);
  char mac[sizeof(SearchDevRsp::mac)] = {};
  snprintf(mac, sizeof mac, "%s%016" PRIx64, kFloodMacPrefix, n);
  if (answer.size() >= kMacAt + sizeof mac) answer.replace(kMacAt, sizeof mac, mac, sizeof mac);
}

// Counts the broadcast tool's reports: each copy of an answer is one (the tool reports every
// answer of every round).
struct ToolReports {
  std::atomic<size_t> count{0};
  std::atomic<size_t> atStop{0};
  static void cb(const char*, void* user) { ++static_cast<ToolReports*>(user)->count; }
};

struct FloodCase {
  Flooded search;
  Sender sender;
};

// One search left running: how it ends, its stop, and the addresses it reported.
struct RunningSearch {
  std::function<bool(std::chrono::milliseconds)> waitEnd;
  // When the search made its end call, once waitEnd has seen it: the search's own end, however
  // late this thread wakes up to it.
  std::function<Clock::time_point()> endedAt;
  std::function<void()> stop;  // the search's own stop; for the SDK searches, nothing
  std::function<std::multiset<std::string>()> found;
  // The calls that came after the stop had returned, once nothing of the search can run any more;
  // empty where the test cannot know when that is.
  std::function<size_t()> callsAfterStop;
  // What the thread that made the end call had had of the machine then; nothing where the test
  // cannot know.
  std::function<std::optional<netbed::ThreadReading>()> endCall = [] { return std::nullopt; };
};

// The ONVIF search's callbacks, and the times of the thread that makes its end call.
struct TimedSearchResult : SearchResult {
  std::optional<netbed::ThreadReading> endCall;

  static void callback(const SearchDevRsp* rsp, void* user) {
    auto* self = static_cast<TimedSearchResult*>(user);
    if (!rsp) {
      const auto reading = netbed::ownTimes();
      std::lock_guard<std::mutex> lock(self->m);
      self->endCall = reading;
    }
    SearchResult::callback(rsp, static_cast<SearchResult*>(self));
  }
};

class FloodBed : public DiscoveryBed {
 protected:
  void SetUp() override {
    DiscoveryBed::SetUp();
    if (IsSkipped()) return;
    makeBed(1);
    ASSERT_EQ(bed_->runInDevice({"ip", "addr", "add", std::string(kStranger) + "/32", "dev", bed_->deviceIf()}), 0);
  }
  void TearDown() override {
    flood_.reset();
    wz_net_uninit(nullptr);
    wznet::search_tuning::instance().answer_window_ms = 5000;
    RURarizIetSearchTimeout(5, 5, 5);
    DiscoveryBed::TearDown();
  }

  static uint16_t requestPort(Flooded f) {
    switch (f) {
      case Flooded::Multicast: return 9555;
      case Flooded::Broadcast:
      case Flooded::Range:
      case Flooded::InterfaceBroadcast:
      case Flooded::InterfaceRange:
      case Flooded::BroadcastTool: return 9333;
      case Flooded::Onvif: return 3702;
    }
    return 0;
  }
  static const char* protocol(Flooded f) {
    return f == Flooded::Multicast ? "multicast" : f == Flooded::Onvif ? "wsdd" : "search9333";
  }
  void startFloodDevices(Flooded f) {
    startDevices(1, {"--protocols", protocol(f), "--devices", std::to_string(kFloodDevices), "--set", "multicast.spread=0"});
  }
  // The addresses the search finds; also the answers that leave before the flood starts.
  static std::multiset<std::string> floodExpected(Flooded f) {
    auto all = addresses("10.77.1.", kFloodDevices);
    if (f == Flooded::Range || f == Flooded::InterfaceRange) all.erase("10.77.1.1");  // a range search never asks .1
    return all;
  }
  // The devices, a flood that waits for the search's request, and the search, started at
  // `started_`.
  RunningSearch startUnderFlood(const FloodCase& c, std::chrono::milliseconds window) {
    prepareFlood(c);
    return start(c.search, window);
  }
  // The devices and a flood that waits for the search's request (`tweak` changes its plan); the
  // search is to start at once, at `started_`.
  void prepareFlood(const FloodCase& c, const std::function<void(netbed::UdpFlood::Plan&)>& tweak = {}) {
    startFloodDevices(c.search);
    enterTool();
    const std::string source = c.sender == Sender::Device ? kFloodingDevice : kStranger;
    netbed::UdpFlood::Plan plan{bed_->deviceNs(),
                                bed_->deviceIf(),
                                requestPort(c.search),
                                static_cast<int>(floodExpected(c.search).size()),
                                std::vector<std::string>(kFloodThreads, source),
                                floodDatagrams(c.search),
                                /*replayAnswer=*/true,
                                /*varyAnswer=*/{}};
    if (tweak) tweak(plan);
    flood_ = std::make_unique<netbed::UdpFlood>(std::move(plan));
    EXPECT_TRUE(flood_->ok()) << flood_->error();
    started_ = Clock::now();
  }
  bool floodBegan() {
    const bool began = flood_->waitFlooding(10s);
    EXPECT_TRUE(began) << "the flood never began; requester " << flood_->requester();
    return began;
  }

  std::unique_ptr<netbed::UdpFlood> flood_;
  Clock::time_point started_;
  // The SDK searches' receive time-out, and the last address of the range searches (10.77.1.x).
  std::chrono::milliseconds recvTimeout_ = 500ms;
  int lastHost_ = kFloodDevices;

  // Starts the search with the given window and returns at once.
  RunningSearch start(Flooded f, std::chrono::milliseconds window) {
    switch (f) {
      case Flooded::Multicast: {
        auto c = std::make_shared<Collector>();
        const std::string request = R"({"delay":0,"timeout":)" + std::to_string(window.count()) + "}";
        auto h = std::make_shared<MultiHandle>(jt_start_multi_search(request.c_str(), Collector::cb, c.get()));
        EXPECT_NE(*h, nullptr);
        return {[c](auto limit) { return c->waitEnd(limit); },
                [c] {
                  std::lock_guard<std::mutex> lock(c->m);
                  return c->endedAt;
                },
                [h] {
                  if (*h) {
                    EXPECT_EQ(jt_stop_multi_search(*h), 0);
                  }
                  *h = nullptr;
                },
                [c] {
                  std::multiset<std::string> out;
                  for (const auto& v : c->json()) out.insert(v["wired ip"].asString());
                  return out;
                },
                {}};
      }
      case Flooded::Broadcast:
      case Flooded::Range: {
        wznet::search_tuning::instance().answer_window_ms = static_cast<unsigned>(window.count());
        auto r = std::make_shared<SearchResult>();
        if (f == Flooded::Broadcast) {
          JTNetSearchDevParam p{};
          p.callback = &SearchResult::callback;
          p.user = r.get();
          p.recvTimeoutMs = static_cast<uint16_t>(recvTimeout_.count());
          EXPECT_EQ(JTNetSearchDevEx(&p), 1);
        } else {
          JTNetSearchDevPoint2PointParam p{};
          p.callback = &SearchResult::callback;
          p.user = r.get();
          p.recvTimeoutMs = static_cast<uint16_t>(recvTimeout_.count());
          snprintf(p.beginIp, sizeof p.beginIp, "10.77.1.1");
          snprintf(p.endIp, sizeof p.endIp, "10.77.1.%d", lastHost_);
          JTNetSearchDevPoint2Point(&p);
        }
        return {[r](auto limit) { return r->wait(limit); }, [r] {
                  std::lock_guard<std::mutex> lock(r->m);
                  return r->end_at;
                }, [] {}, [r] { return records(*r); }, {}};
      }
      case Flooded::Onvif: {
        const int seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(window).count());
        RURarizIetSearchTimeout(seconds, seconds, seconds);
        auto r = std::make_shared<TimedSearchResult>();
        JTNetSearchDevParam p{};
        p.callback = &TimedSearchResult::callback;
        p.user = r.get();
        auto h = std::make_shared<void*>(RURarizIearchDevStart(&p));
        EXPECT_NE(*h, nullptr);
        return {[r](auto limit) { return r->wait(limit); },
                [r] {
                  std::lock_guard<std::mutex> lock(r->m);
                  return r->end_at;
                },
                [h] { RURarizIearchDevStop(h.get()); },
                [r] { return records(*r); },
                {},
                [r] {
                  std::lock_guard<std::mutex> lock(r->m);
                  return r->endCall;
                }};
      }
      case Flooded::InterfaceBroadcast:
      case Flooded::InterfaceRange: {
        wz_net_init(nullptr);  // its I/O threads open the sockets: made here, on the tool side
        auto r = std::make_shared<SearchResult>();
        const std::string first = "10.77.1.1", last = "10.77.1." + std::to_string(lastHost_);
        JTNetSearchDeviceParam p{};
        p.callback = &SearchResult::callback;
        p.user = r.get();
        p.recvTimeoutMs = static_cast<uint32_t>((window - kInterfaceTick).count());
        if (f == Flooded::InterfaceRange) {
          p.beginIp = first.c_str();
          p.endIp = last.c_str();
        }
        auto h = std::make_shared<void*>(JTNetStartSearchDevice(&p));
        EXPECT_NE(*h, nullptr);
        auto atStop = std::make_shared<std::atomic<size_t>>(0);
        const auto calls = [r] {
          std::lock_guard<std::mutex> lock(r->m);
          return r->records.size() + static_cast<size_t>(r->end_calls);
        };
        return {[r](auto limit) { return r->wait(limit); },
                [r] {
                  std::lock_guard<std::mutex> lock(r->m);
                  return r->end_at;
                },
                [h, atStop, calls] {
                  JTNetStopSearchDevice(h.get());
                  *atStop = calls();
                },
                [r] { return records(*r); },
                [atStop, calls] {
                  wz_net_uninit(nullptr);  // joins the I/O threads, where any late call would come from
                  return calls() - *atStop;
                }};
      }
      case Flooded::BroadcastTool: {
        wz_net_init(nullptr);
        auto reports = std::make_shared<ToolReports>();
        JTNetBoardCastToolParam p{};
        p.json = R"({"ssid":"home","ssid_password":"wifi-secret","send_interval_millisecond":200})";
        p.callback = &ToolReports::cb;
        p.user = reports.get();
        auto h = std::make_shared<void*>(JTNetStartBoardCastTool(&p));
        EXPECT_NE(*h, nullptr);
        // The tool has no end of its own.
        return {[](auto) { return false; },
                [] { return Clock::time_point{}; },
                [h, reports] {
                  JTNetStopBoardCastTool(h.get());
                  reports->atStop = reports->count.load();
                },
                [] { return std::multiset<std::string>{}; },
                [reports] {
                  wz_net_uninit(nullptr);
                  return reports->count - reports->atStop;
                }};
      }
    }
    return {};
  }
};

void PrintTo(const FloodCase& c, std::ostream* os) {
  *os << name(c.search) << (c.sender == Sender::Device ? " flooded from a device" : " flooded from a stranger");
}

std::string caseName(const ::testing::TestParamInfo<FloodCase>& info) {
  return std::string(name(info.param.search)) + (info.param.sender == Sender::Device ? "FromADevice" : "FromAStranger");
}

std::vector<FloodCase> floodCases(std::initializer_list<Flooded> searches) {
  std::vector<FloodCase> out;
  for (Flooded f : searches)
    for (Sender s : {Sender::Device, Sender::Stranger}) out.push_back({f, s});
  return out;
}

class FloodedSearch : public FloodBed, public ::testing::WithParamInterface<FloodCase> {};

// The search ends within its window while the flood goes on (the time its threads waited for a
// core past the window aside), and still reports every device that answered before the flood
// began.
TEST_P(FloodedSearch, EndsWithinItsWindowAndKeepsTheAnswersThatCameInTime) {
  const Flooded f = GetParam().search;
  const auto window = f == Flooded::Onvif ? kOnvifListenWindow : isInterfaceSearch(f) ? kInterfaceWindow : kFloodWindow;
  const long memoryBefore = heapInUseKiB();
  const auto threadsBefore = netbed::threadsOfProcess();
  RunningSearch search = startUnderFlood(GetParam(), window);
  netbed::ThreadWork work(netbed::newThreads(threadsBefore));
  ASSERT_TRUE(floodBegan());
  auto& fl = flood_;
  const bool ended =
      search.waitEnd(std::chrono::duration_cast<std::chrono::milliseconds>(started_ + window + kEndSlack - Clock::now()));
  // When this thread saw the end: on a loaded machine it may wake long after the search's end call.
  const auto seenAt = Clock::now();
  const uint64_t sentAtEnd = fl->sent();
  // Measured before the stop, while the search still holds all it kept.
  const long memoryGrowth = heapInUseKiB() - memoryBefore;
  RecordProperty("heap_growth_kib", static_cast<int>(memoryGrowth));
  EXPECT_LT(memoryGrowth, kFloodMemoryKiB) << "the search kept what the flood sent";
  RecordProperty("datagrams", std::to_string(sentAtEnd));
  // The flood was still running at the end: it sends on afterwards.
  const auto later = Clock::now() + 10s;
  while (fl->sent() <= sentAtEnd && Clock::now() < later) std::this_thread::sleep_for(1ms);
  EXPECT_GT(fl->sent(), sentAtEnd);
  fl->stop();
  if (!ended) {
    ASSERT_TRUE(search.waitEnd(30s)) << "the search did not end even after the flood";
  }
  work.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(search.endedAt() - started_);
  RecordProperty("end_ms", static_cast<int>(took.count()));
  // The clock, less the time the search's threads waited for a core past its window.
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(work.waitedAfter(started_ + window, search.endCall()));
  RecordProperty("waited_for_a_core_ms_past_the_window", static_cast<int>(waited.count()));
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(seenAt - started_);
  if (ended) RecordProperty("seen_ms", static_cast<int>(seen.count()));
  std::printf("end call %lld ms after the start, seen by the test at %lld ms; window %lld ms\n",
              static_cast<long long>(took.count()), static_cast<long long>(ended ? seen.count() : -1),
              static_cast<long long>(window.count()));
  const auto slack = f == Flooded::Onvif ? kProbeEndSlack : kEndSlack;
  EXPECT_LE((took - waited).count(), (window + slack).count())
      << "ended " << took.count() << " ms after its start, " << waited.count()
      << " ms of it past the window waiting for a core; window " << window.count() << " ms; " << sentAtEnd << " datagrams";
  EXPECT_GT(sentAtEnd, 10000u) << "too few datagrams for a flood";
  search.stop();
  EXPECT_EQ(search.found(), floodExpected(f));
}

INSTANTIATE_TEST_SUITE_P(Searches, FloodedSearch,
                         ::testing::ValuesIn(floodCases({Flooded::Multicast, Flooded::Broadcast, Flooded::Range,
                                                         Flooded::Onvif, Flooded::InterfaceBroadcast,
                                                         Flooded::InterfaceRange})),
                         caseName);

// A loaded machine gives the search's thread a small share of a core (here 1 ms in 100) while a
// stranger floods it with small datagrams, as many as its queue holds: past its window it reads
// what came in time only for a while, and ends. Reading the whole queue at that pace would take
// tens of its turns, seconds of the clock. The search is judged by the turns its thread took past
// its window, as the request on the wire set it, up to its end call: however late a loaded machine
// gives it each turn, the bound holds.
class StarvedFloodedSearch : public FloodBed {};
constexpr auto kStarvedRun = 1ms;
constexpr auto kStarvedPeriod = 100ms;
// A turn to see its timer, the turns of the late-read budget (the last one cut short by it), and
// one for its last steps.
constexpr size_t kStarvedTurnsPastTheWindow = 1 + (hl::kLateReadBudget + kStarvedPeriod - 1ms) / kStarvedPeriod + 1 + 1;

TEST_F(StarvedFloodedSearch, MulticastEndsWithinItsWindow) {
  prepareFlood({Flooded::Multicast, Sender::Stranger}, [](netbed::UdpFlood::Plan& plan) {
    plan.datagrams = {"\x12\x34" + bytes(30, 'x')};
    plan.replayAnswer = false;
  });
  const auto before = netbed::threadsOfProcess();
  RunningSearch search = start(Flooded::Multicast, kFloodWindow);
  const std::set<pid_t> fresh = netbed::newThreads(before);
  ASSERT_EQ(fresh.size(), 1u) << "the search's own thread";
  netbed::ThreadThrottle throttle(*fresh.begin(), kStarvedRun, kStarvedPeriod - kStarvedRun);
  ASSERT_TRUE(floodBegan());
  // Throttled until it ends, or long past its window.
  const bool ended = search.waitEnd(kFloodWindow + 20s);
  throttle.stop();
  const uint64_t sent = flood_->sent();
  flood_->stop();
  ASSERT_TRUE(ended || search.waitEnd(30s)) << "the search did not end even after the flood";
  const auto requested = flood_->requestedAt();
  ASSERT_TRUE(requested.has_value());
  const size_t turns = throttle.turnsBetween(*requested + kFloodWindow, search.endedAt());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(search.endedAt() - *requested);
  RecordProperty("end_ms", static_cast<int>(took.count()));
  RecordProperty("turns_past_the_window", static_cast<int>(turns));
  RecordProperty("holds", static_cast<int>(throttle.holds()));
  EXPECT_LE(turns, kStarvedTurnsPastTheWindow) << "ended " << took.count() << " ms after its request, window "
                                               << kFloodWindow.count() << " ms; " << sent << " datagrams";
  EXPECT_GE(throttle.turnsBetween(*requested, *requested + kFloodWindow), 3u) << "the thread was hardly held";
  search.stop();
  EXPECT_EQ(search.found(), floodExpected(Flooded::Multicast));
}

class FloodedStop : public FloodBed, public ::testing::WithParamInterface<FloodCase> {};

// A stop ends a running search at once however fast datagrams keep coming.
TEST_P(FloodedStop, ReturnsPromptly) {
  const Flooded f = GetParam().search;
  RunningSearch search = startUnderFlood(GetParam(), 10s);
  ASSERT_TRUE(floodBegan());
  auto& fl = flood_;
  // Stopped once the flood has filled the search's queue many times over.
  ASSERT_TRUE(fl->waitSent(kFloodBeforeStop, 10s));
  // Stopped from another thread: a stop that hangs must not hold the test (and its flood).
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> stoppedAt;
  const auto t0 = Clock::now();
  std::thread stopper([&] {
    search.stop();
    std::lock_guard<std::mutex> lock(m);
    stoppedAt = Clock::now();
    cv.notify_all();
  });
  bool prompt;
  {
    std::unique_lock<std::mutex> lock(m);
    prompt = cv.wait_for(lock, kStopBound, [&] { return stoppedAt.has_value(); });
  }
  RecordProperty("datagrams", std::to_string(fl->sent()));
  fl->stop();
  stopper.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*stoppedAt - t0);
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(prompt) << "the stop took " << took.count() << " ms, returning only once the flood ended";
  if (f == Flooded::Multicast) {
    // What came before the stop is still opened and reported.
    EXPECT_EQ(search.found(), floodExpected(f));
  }
  if (search.callsAfterStop) {
    EXPECT_EQ(search.callsAfterStop(), 0u) << "called back after its stop";
  }
}

INSTANTIATE_TEST_SUITE_P(Searches, FloodedStop,
                         ::testing::ValuesIn(floodCases({Flooded::Multicast, Flooded::Onvif,
                                                         Flooded::InterfaceBroadcast, Flooded::InterfaceRange,
                                                         Flooded::BroadcastTool})),
                         caseName);

class FloodedInterfaceSearch : public FloodBed {};

// An interface search's reports, with when the last one came.
struct TimedReports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> macs;
  std::multiset<std::string> ips;
  Clock::time_point lastReport{};
  int ends = 0;
  Clock::time_point endedAt{};

  static void cb(const SearchDevRsp* rsp, void* user) {
    auto* self = static_cast<TimedReports*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    if (rsp) {
      self->macs.push_back(wznet::mac_key(*rsp));
      self->ips.insert(rsp->ip);
      self->lastReport = Clock::now();
    } else {
      ++self->ends;
      self->endedAt = Clock::now();
      self->cv.notify_all();
    }
  }
  bool waitEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return ends > 0; });
  }
};

// Copies of a genuine answer, each naming a device of its own, from a device's address: the
// search reports each once, up to that address's share of devices, and past those ends its
// time-out after the last one it reported while they keep coming.
TEST_F(FloodedInterfaceSearch, EndsOnceItKeepsNoMoreDevices) {
  prepareFlood({Flooded::InterfaceBroadcast, Sender::Device}, [](netbed::UdpFlood::Plan& plan) {
    plan.datagrams.clear();  // nothing but the copies, as fast as they go
    plan.varyAnswer = &nameAnotherDevice;
  });
  wz_net_init(nullptr);
  TimedReports reports;
  JTNetSearchDeviceParam p{};
  p.callback = &TimedReports::cb;
  p.user = &reports;
  p.recvTimeoutMs = static_cast<uint32_t>((kInterfaceWindow - kInterfaceTick).count());
  void* h = JTNetStartSearchDevice(&p);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(floodBegan());
  const bool ended = reports.waitEnd(20s);
  const uint64_t sentAtEnd = flood_->sent();
  const auto later = Clock::now() + 10s;
  while (flood_->sent() <= sentAtEnd && Clock::now() < later) std::this_thread::sleep_for(1ms);
  EXPECT_GT(flood_->sent(), sentAtEnd) << "the flood ended before the search";
  flood_->stop();
  JTNetStopSearchDevice(&h);
  std::lock_guard<std::mutex> lock(reports.m);
  ASSERT_TRUE(ended) << "still running 20 s into a flood of " << sentAtEnd << " datagrams, "
                     << reports.macs.size() << " devices reported";
  RecordProperty("end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                reports.endedAt - started_).count()));
  EXPECT_EQ(reports.ends, 1);
  EXPECT_LE(reports.endedAt - reports.lastReport, kInterfaceWindow + kEndSlack);
  // The other devices, and the flooding one's share (its own genuine answer among it).
  EXPECT_EQ(reports.macs.size(), kFloodDevices - 1 + hl::sender_quota::kPerSender);
  EXPECT_EQ(std::set<std::string>(reports.macs.begin(), reports.macs.end()).size(), reports.macs.size())
      << "a device reported twice";
  // The devices that answered before the flood, each once (the flood's copies carry the address
  // of the one it floods from, under MAC texts of their own).
  const auto genuine = std::count_if(reports.macs.begin(), reports.macs.end(),
                                     [](const std::string& mac) { return mac.rfind(kFloodMacPrefix, 0) != 0; });
  EXPECT_EQ(genuine, kFloodDevices);
  for (const auto& ip : floodExpected(Flooded::InterfaceBroadcast)) {
    if (ip != kFloodingDevice) {
      EXPECT_EQ(reports.ips.count(ip), 1u) << ip;
    }
  }
}

// ---- One sender crowding a search with made-up devices ----

// Rewrites a copy of a multicast answer into a reply of its own: the sealed blob ends the
// datagram, and another tag makes another blob (one that opens nothing).
void sealAnotherReply(std::string& answer, uint64_t n) {
  if (answer.size() >= sizeof n) std::memcpy(&answer[answer.size() - sizeof n], &n, sizeof n);
}

std::function<void(std::string&, uint64_t)> anotherDevice(Flooded f) {
  switch (f) {
    case Flooded::Multicast: return &sealAnotherReply;
    case Flooded::Onvif: return &probeAnotherDevice;
    default: return &nameAnotherDevice;
  }
}

// The most heap the process held above what it held at the start, sampled until stop().
class HeapPeak {
 public:
  HeapPeak() : base_(heapInUseKiB()), peak_(base_), sampler_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), heapInUseKiB());
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~HeapPeak() { stop(); }
  long stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_ - base_;
  }

 private:
  const long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// Where a search says that it dropped what a sender sent past its share: the SDK's log file, the
// multicast engine's standard error, the ONVIF client's standard output.
class DropLog {
 public:
  explicit DropLog(Flooded f) : sink_(f == Flooded::Multicast ? Sink::Stderr : f == Flooded::Onvif ? Sink::Stdout : Sink::SdkLog) {
    switch (sink_) {
      case Sink::SdkLog:
        path_ = ::testing::TempDir() + "crowd-" + std::to_string(getpid()) + ".log";
        std::remove(path_.c_str());
        EXPECT_TRUE(wznet::open_net_log(path_.c_str()));
        break;
      case Sink::Stderr: ::testing::internal::CaptureStderr(); break;
      case Sink::Stdout: ::testing::internal::CaptureStdout(); break;
    }
  }
  ~DropLog() {
    (void)text();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // The lines that report such drops; read once the search has ended.
  size_t shareLines() { return lines("per sender address").size(); }
  // The lines that hold `marker`.
  std::vector<std::string> lines(const std::string& marker) {
    std::istringstream in(text());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(marker) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  enum class Sink { SdkLog, Stderr, Stdout };
  // Ends the capture (or closes the log) the first time.
  const std::string& text() {
    if (done_) return text_;
    done_ = true;
    switch (sink_) {
      case Sink::SdkLog: {
        wznet::close_net_log();
        std::ifstream f(path_);
        text_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        break;
      }
      case Sink::Stderr: text_ = ::testing::internal::GetCapturedStderr(); break;
      case Sink::Stdout: text_ = ::testing::internal::GetCapturedStdout(); break;
    }
    return text_;
  }

  Sink sink_;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

// Six devices from 10.77.1.2; the first one also floods, the other five answer late, after it.
constexpr int kCrowdDevices = 6;
const char kCrowdingDevice[] = "10.77.1.2";
// At least so many made-up answers, sent until shortly before the late answers: more than the
// search reads of them meanwhile (the kernel drops the rest), so that it has read tens of
// thousands by the time the other devices answer.
constexpr uint64_t kFakeDevices = 100000;
constexpr auto kLateAnswer = 2000ms;
constexpr auto kFloodEnd = kLateAnswer - 500ms;
constexpr auto kCrowdWindow = 4000ms;

class CrowdedSearch : public FloodBed, public ::testing::WithParamInterface<Flooded> {};

// One device answers the search at once, then with 100,000 copies and more of its answer, each
// naming a device of its own, all before the five other devices answer in time: the search keeps that
// sender's share of devices, every device at another address, and little memory, and it says
// once that it dropped the rest.
TEST_P(CrowdedSearch, KeepsEveryDeviceBesideASenderOfMadeUpOnes) {
  const Flooded f = GetParam();
  startDevices(1, {"--protocols", protocol(f), "--devices", std::to_string(kCrowdDevices), "--base-ip",
                   kCrowdingDevice, "--delay", "1-5", "--delay-ms", std::to_string(kLateAnswer.count()), "--set",
                   "multicast.spread=0"});
  enterTool();
  DropLog log(f);
  flood_ = std::make_unique<netbed::UdpFlood>(netbed::UdpFlood::Plan{bed_->deviceNs(),
                                                                     bed_->deviceIf(),
                                                                     requestPort(f),
                                                                     /*answersFirst=*/1,
                                                                     std::vector<std::string>(kFloodThreads, kCrowdingDevice),
                                                                     /*datagrams=*/{},
                                                                     /*replayAnswer=*/true,
                                                                     anotherDevice(f)});
  ASSERT_TRUE(flood_->ok()) << flood_->error();
  // Past the late answers even when the flood leaves the search quiet at once.
  recvTimeout_ = kLateAnswer * 2;
  lastHost_ = 1 + kCrowdDevices;
  HeapPeak heap;
  started_ = Clock::now();
  RunningSearch search = start(f, kCrowdWindow);
  ASSERT_TRUE(floodBegan());
  const bool allSent = flood_->waitSent(kFakeDevices, 20s);
  std::this_thread::sleep_until(started_ + kFloodEnd);
  flood_->stop();
  const auto floodTook = Clock::now() - started_;
  EXPECT_TRUE(allSent) << "only " << flood_->sent() << " made-up answers went out";
  RecordProperty("made_up_answers", std::to_string(flood_->sent()));
  const bool ended = search.waitEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kCrowdWindow + 30s));
  const long heapGrowth = heap.stop();
  search.stop();
  ASSERT_TRUE(ended) << "the search did not end";
  RecordProperty("flood_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(floodTook).count()));
  RecordProperty("heap_peak_growth_kib", static_cast<int>(heapGrowth));
  const auto found = search.found();
  for (int host = 3; host <= 1 + kCrowdDevices; ++host) {
    EXPECT_EQ(found.count(addr("10.77.1.", host)), 1u) << addr("10.77.1.", host) << " crowded out";
  }
  EXPECT_GE(found.count(kCrowdingDevice), 1u);
  EXPECT_LE(found.count(kCrowdingDevice), hl::sender_quota::kPerSender);
  EXPECT_LT(heapGrowth, kFloodMemoryKiB) << "the search kept what the flood sent";
  EXPECT_EQ(log.shareLines(), 1u) << "the drops past the share are to be told once";
}

class FloodedProbe : public FloodBed {};

// A stranger floods a WS-Discovery search with broken datagrams, answers to another probe and
// copies of a device's answer: the probe tells of what it dropped in one line with the count, not
// in a line (and a SOAP fault) for each.
TEST_F(FloodedProbe, TellsOnceOfTheDatagramsItDropped) {
  DropLog log(Flooded::Onvif);
  RunningSearch search = startUnderFlood({Flooded::Onvif, Sender::Stranger}, kOnvifListenWindow);
  ASSERT_TRUE(floodBegan());
  const bool ended = search.waitEnd(kOnvifListenWindow + 30s);
  const uint64_t sent = flood_->sent();
  flood_->stop();
  search.stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(search.found(), floodExpected(Flooded::Onvif));
  const auto dropped = log.lines("no answer to this probe");
  ASSERT_EQ(dropped.size(), 1u) << "the broken datagrams are to be told once";
  unsigned long count = 0;
  ASSERT_EQ(sscanf(dropped[0].c_str(), "[NVC_discovery] %lu datagrams", &count), 1) << dropped[0];
  EXPECT_GT(count, 1000u) << "of " << sent << " datagrams in the flood";
  EXPECT_TRUE(log.lines("error: NVC_discovery").empty());
  EXPECT_EQ(log.shareLines(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Searches, CrowdedSearch,
                         ::testing::Values(Flooded::Multicast, Flooded::Broadcast, Flooded::Range, Flooded::Onvif,
                                           Flooded::InterfaceBroadcast, Flooded::InterfaceRange),
                         [](const ::testing::TestParamInfo<Flooded>& info) { return std::string(name(info.param)); });

// ---- A host that answers the Probe at once with many costly made-up devices ----

// Five devices answer the Probe 100 to 500 ms after it, as WS-Discovery has devices wait a random
// while before they answer; a host that heard it answers at once with 900 made-up devices, each
// answer the costliest the probe still parses (seconds of parsing in all). The probe parses the
// answers of each sender in turn, the sender whose parses cost least first: every device is
// found, and the host keeps what its turns gave it.
class CostlyHostBesideDevices : public FloodBed {};
constexpr int kLateDevices = 5;
constexpr uint64_t kMadeUpAnswers = 900;

TEST_F(CostlyHostBesideDevices, EveryDeviceIsFound) {
  startDevices(1, {"--protocols", "wsdd", "--devices", std::to_string(kLateDevices), "--delay", "all", "--delay-ms",
                   "100", "--set", "wsdd.spread-ms=400"});
  enterTool();
  netbed::UdpFlood::Plan plan{bed_->deviceNs(), bed_->deviceIf(), requestPort(Flooded::Onvif), 0, {kStranger}, {}, true,
                              &toHeaviestAnswer};
  plan.answerTo = [](const std::string& probe) { return probeMatchesTo(probe, kStranger); };
  plan.count = kMadeUpAnswers;
  flood_ = std::make_unique<netbed::UdpFlood>(std::move(plan));
  ASSERT_TRUE(flood_->ok()) << flood_->error();
  started_ = Clock::now();
  // The tool's own timings: a listening window of 2 s.
  RunningSearch search = start(Flooded::Onvif, 2000ms);
  ASSERT_TRUE(floodBegan());
  EXPECT_TRUE(flood_->waitSent(kMadeUpAnswers, 20s)) << "only " << flood_->sent() << " made-up answers went out";
  const bool ended = search.waitEnd(60s);
  search.stop();
  ASSERT_TRUE(ended) << "the search did not end";
  const auto found = search.found();
  RecordProperty("made_up_devices_found", static_cast<int>(found.count(kStranger)));
  std::printf("%zu of %" PRIu64 " made-up devices found beside the devices\n", found.count(kStranger), kMadeUpAnswers);
  for (int host = 1; host <= kLateDevices; ++host) {
    EXPECT_EQ(found.count(addr("10.77.1.", host)), 1u) << addr("10.77.1.", host) << " hidden by the costly host";
  }
}

// ---- WS-Discovery answers made to cost the probe ----

class FloodOfCostlyAnswers : public FloodBed, public ::testing::WithParamInterface<Costly> {
 protected:
  void SetUp() override {
    FloodBed::SetUp();
    if (GetParam() == Costly::GzipBomb) {
      ASSERT_LT(gzipBomb().size(), size_t{65507}) << "not one datagram";
    }
  }
  // Heap the flood's own threads hold: each keeps a batch of its datagrams.
  static long floodHeapKiB() {
    const size_t largest = GetParam() == Costly::GzipBomb ? gzipBomb().size() : GetParam() == Costly::BloatedXml ? 65000 : kMaxProbeAnswer;
    return static_cast<long>(kFloodThreads * 64 * largest / 1024);
  }
  // The devices, then a stranger that heard the Probe sends nothing but costly rewrites of a
  // device's answer (its MessageID named), as fast as it can; the search is to start at once.
  void prepareCostlyFlood() {
    prepareFlood({Flooded::Onvif, Sender::Stranger}, [](netbed::UdpFlood::Plan& plan) {
      plan.datagrams.clear();
      plan.varyAnswer = costlyAnswer(GetParam());
    });
  }
};

// The probe ends within its window: what cannot be an answer is never parsed, nor inflated, and
// what it parses past its window is cut; it keeps every device that answered and little memory.
// It is judged past the window that the Probe on the wire began by the CPU time its threads spent
// (what came in time read and parsed within the late-read budget, the batch or parse under way cut,
// and its end call: a thread that a loaded machine gives a small share of a core spends no more),
// and by the clock less the time they waited for a core.
constexpr auto kProbeEndWork = 100ms;

TEST_P(FloodOfCostlyAnswers, TheProbeEndsWithinItsWindow) {
  HeapPeak heap;
  prepareCostlyFlood();
  const auto before = netbed::threadsOfProcess();
  RunningSearch search = start(Flooded::Onvif, kOnvifListenWindow);
  netbed::ThreadWork work(netbed::newThreads(before));
  ASSERT_TRUE(floodBegan());
  const bool ended = search.waitEnd(kOnvifListenWindow + 30s);
  work.stop();
  const long heapGrowth = heap.stop();
  const uint64_t sent = flood_->sent();
  flood_->stop();
  ASSERT_TRUE(ended || search.waitEnd(60s)) << "the search did not end even after the flood";
  const auto requested = flood_->requestedAt();
  ASSERT_TRUE(requested.has_value());
  const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(work.after(*requested + kOnvifListenWindow));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(search.endedAt() - *requested);
  RecordProperty("end_ms", static_cast<int>(took.count()));
  RecordProperty("cpu_ms_past_the_window", static_cast<int>(past.count()));
  // The clock past the window, less the time its threads waited for a core: on a machine that
  // does not starve it, the probe ends that soon.
  const auto endCall = search.endCall();
  ASSERT_TRUE(endCall.has_value());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(work.waitedAfter(*requested + kOnvifListenWindow, endCall));
  const auto unstarved = took - kOnvifListenWindow - waited;
  RecordProperty("waited_for_a_core_ms_past_the_window", static_cast<int>(waited.count()));
  RecordProperty("datagrams", std::to_string(sent));
  RecordProperty("heap_peak_growth_kib", static_cast<int>(heapGrowth));
  EXPECT_LE(past.count(), std::chrono::milliseconds(hl::kLateReadBudget + kProbeEndWork).count())
      << "ms of CPU past its window; ended " << took.count() << " ms after its Probe, window " << kOnvifListenWindow.count() << " ms; "
      << sent << " costly answers";
  EXPECT_LE(unstarved.count(), kProbeEndSlack.count()) << "ms past its window less " << waited.count() << " ms waiting for a core; ended "
                                  << took.count() << " ms after its Probe, window " << kOnvifListenWindow.count() << " ms";
  EXPECT_LT(heapGrowth, kFloodMemoryKiB + floodHeapKiB()) << "the probe held what it was sent";
  search.stop();
  const auto found = search.found();
  for (const auto& ip : floodExpected(Flooded::Onvif)) {
    EXPECT_GE(found.count(ip), 1u) << ip;
  }
}

// A stop while costly answers keep coming returns within 100 ms (the tool stops a search from
// its window's thread).
TEST_P(FloodOfCostlyAnswers, TheStopReturnsPromptly) {
  prepareCostlyFlood();
  RunningSearch search = start(Flooded::Onvif, 10s);
  ASSERT_TRUE(floodBegan());
  // Stopped once the probe has had costly answers to chew on.
  ASSERT_TRUE(flood_->waitSent(64, 10s));
  // The call is timed on the thread that makes it; another thread ends the flood should it hang.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::chrono::milliseconds> took;
  std::thread stopper([&] {
    const auto t0 = Clock::now();
    search.stop();
    const auto t1 = Clock::now();
    std::lock_guard<std::mutex> lock(m);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 60s, [&] { return took.has_value(); });
  }
  flood_->stop();
  stopper.join();
  RecordProperty("stop_ms", static_cast<int>(took->count()));
  EXPECT_LE(*took, 100ms) << "the stop took " << took->count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Searches, FloodOfCostlyAnswers,
                         ::testing::Values(Costly::GzipBomb, Costly::BloatedXml, Costly::HeaviestAnswer),
                         [](const ::testing::TestParamInfo<Costly>& info) { return std::string(name(info.param)); });

}  // namespace
