// Every search of the tool while senders as fast as its reader flood it, from a device's address
// or a stranger's, with copies of a genuine answer, datagrams that look like answers and broken
// ones: each search ends within its window, stops at once, keeps the answers that came in time and
// holds no more than it must.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryBed.h"
#include "MulticastProtocol.pb.h"
#include "UdpFlood.h"
#include "search_record.h"
#include "udp_message.h"

namespace {

using namespace discovery_test;

enum class Flooded { Multicast, Broadcast, Range, Onvif };
enum class Sender { Device, Stranger };

const char* name(Flooded f) {
  switch (f) {
    case Flooded::Multicast: return "Multicast";
    case Flooded::Broadcast: return "Broadcast";
    case Flooded::Range: return "Range";
    case Flooded::Onvif: return "Onvif";
  }
  return "?";
}

constexpr int kFloodDevices = 4;             // 10.77.1.1 .. 10.77.1.4
const char kFloodingDevice[] = "10.77.1.2";  // also a device that answers
const char kStranger[] = "10.77.250.1";      // on the device side, no device, never asked
// The window within which each search must end under the flood: the multicast time-out, the SDK
// searches' answer window, the WS-Discovery listen window.
constexpr auto kFloodWindow = 1500ms;
constexpr auto kOnvifListenWindow = 1000ms;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer slows the reader, not the flood (its sends are the kernel's work): the queue the
// search reads behind holds older datagrams.
constexpr auto kEndSlack = 1500ms;
#else
constexpr auto kEndSlack = 500ms;
#endif
// Sending threads: together faster than one reader (each also carries its datagrams through the
// device side's stack).
constexpr size_t kFloodThreads = 4;
constexpr uint64_t kFloodBeforeStop = 100000;
constexpr auto kStopBound = 500ms;

std::string bytes(size_t n, char fill) { return std::string(n, fill); }

// Heap the process has allocated and not freed, in KiB (what earlier cases freed does not count).
long heapInUseKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
// What a search may hold for the datagrams of a flood: a few kept copies, not every one.
constexpr long kFloodMemoryKiB = 4 * 1024;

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
    case Flooded::Range: {
      wznet::udp_msg_head head;
      head.main = wznet::search_main_type(0);
      head.size = 452;
      head.seq = 0;  // the counter never hands out 0
      const std::string body(452, 'a');
      const auto answer = wznet::build_udp_message(head, body.data(), body.size());
      head.size = 0xFFFFFFF0u;  // claims more than any datagram holds
      const auto liar = wznet::build_udp_message(head, body.data(), 20);
      return {std::string(answer.begin(), answer.end()), std::string(liar.begin(), liar.end()), "\x01\x02\x03",
              {}};
    }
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
  }
  return {};
}

struct FloodCase {
  Flooded search;
  Sender sender;
};

// One search left running: how it ends, its stop, and the addresses it reported.
struct RunningSearch {
  std::function<bool(std::chrono::milliseconds)> waitEnd;
  std::function<void()> stop;  // the search's own stop; for the SDK searches, nothing
  std::function<std::multiset<std::string>()> found;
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
    wznet::search_tuning::instance().answer_window_ms = 5000;
    RURarizIetSearchTimeout(5, 5, 5);
    DiscoveryBed::TearDown();
  }

  static uint16_t requestPort(Flooded f) {
    switch (f) {
      case Flooded::Multicast: return 9555;
      case Flooded::Broadcast:
      case Flooded::Range: return 9333;
      case Flooded::Onvif: return 3702;
    }
    return 0;
  }
  void startFloodDevices(Flooded f) {
    const char* protocol = f == Flooded::Multicast ? "multicast" : f == Flooded::Onvif ? "wsdd" : "search9333";
    startDevices(1, {"--protocols", protocol, "--devices", std::to_string(kFloodDevices), "--set", "multicast.spread=0"});
  }
  // The addresses the search finds; also the answers that leave before the flood starts.
  static std::multiset<std::string> floodExpected(Flooded f) {
    auto all = addresses("10.77.1.", kFloodDevices);
    if (f == Flooded::Range) all.erase("10.77.1.1");  // a range search never asks .1
    return all;
  }
  // The devices, a flood that waits for the search's request, and the search, started at
  // `started_`.
  RunningSearch startUnderFlood(const FloodCase& c, std::chrono::milliseconds window) {
    startFloodDevices(c.search);
    enterTool();
    const std::string source = c.sender == Sender::Device ? kFloodingDevice : kStranger;
    flood_ = std::make_unique<netbed::UdpFlood>(netbed::UdpFlood::Plan{
        bed_->deviceNs(), bed_->deviceIf(), requestPort(c.search), static_cast<int>(floodExpected(c.search).size()),
        std::vector<std::string>(kFloodThreads, source), floodDatagrams(c.search), /*replayAnswer=*/true});
    EXPECT_TRUE(flood_->ok()) << flood_->error();
    started_ = Clock::now();
    return start(c.search, window);
  }
  bool floodBegan() {
    const bool began = flood_->waitFlooding(10s);
    EXPECT_TRUE(began) << "the flood never began; requester " << flood_->requester();
    return began;
  }

  std::unique_ptr<netbed::UdpFlood> flood_;
  Clock::time_point started_;

  // Starts the search with the given window and returns at once.
  RunningSearch start(Flooded f, std::chrono::milliseconds window) {
    switch (f) {
      case Flooded::Multicast: {
        auto c = std::make_shared<Collector>();
        const std::string request = R"({"delay":0,"timeout":)" + std::to_string(window.count()) + "}";
        auto h = std::make_shared<MultiHandle>(jt_start_multi_search(request.c_str(), Collector::cb, c.get()));
        EXPECT_NE(*h, nullptr);
        return {[c](auto limit) { return c->waitEnd(limit); },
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
                }};
      }
      case Flooded::Broadcast:
      case Flooded::Range: {
        wznet::search_tuning::instance().answer_window_ms = static_cast<unsigned>(window.count());
        auto r = std::make_shared<SearchResult>();
        if (f == Flooded::Broadcast) {
          JTNetSearchDevParam p{};
          p.callback = &SearchResult::callback;
          p.user = r.get();
          p.recvTimeoutMs = 500;
          EXPECT_EQ(JTNetSearchDevEx(&p), 1);
        } else {
          JTNetSearchDevPoint2PointParam p{};
          p.callback = &SearchResult::callback;
          p.user = r.get();
          p.recvTimeoutMs = 500;
          snprintf(p.beginIp, sizeof p.beginIp, "10.77.1.1");
          snprintf(p.endIp, sizeof p.endIp, "10.77.1.%d", kFloodDevices);
          JTNetSearchDevPoint2Point(&p);
        }
        return {[r](auto limit) { return r->wait(limit); }, [] {}, [r] { return records(*r); }};
      }
      case Flooded::Onvif: {
        const int seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(window).count());
        RURarizIetSearchTimeout(seconds, seconds, seconds);
        auto r = std::make_shared<SearchResult>();
        JTNetSearchDevParam p{};
        p.callback = &SearchResult::callback;
        p.user = r.get();
        auto h = std::make_shared<void*>(RURarizIearchDevStart(&p));
        EXPECT_NE(*h, nullptr);
        return {[r](auto limit) { return r->wait(limit); }, [h] { RURarizIearchDevStop(h.get()); },
                [r] { return records(*r); }};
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

// The search ends within its window while the flood goes on, and still reports every device
// that answered before the flood began.
TEST_P(FloodedSearch, EndsWithinItsWindowAndKeepsTheAnswersThatCameInTime) {
  const Flooded f = GetParam().search;
  const auto window = f == Flooded::Onvif ? kOnvifListenWindow : kFloodWindow;
  const long memoryBefore = heapInUseKiB();
  RunningSearch search = startUnderFlood(GetParam(), window);
  ASSERT_TRUE(floodBegan());
  auto& fl = flood_;
  const bool ended =
      search.waitEnd(std::chrono::duration_cast<std::chrono::milliseconds>(started_ + window + kEndSlack - Clock::now()));
  const auto took = Clock::now() - started_;
  const uint64_t sentAtEnd = fl->sent();
  // Measured before the stop, while the search still holds all it kept.
  const long memoryGrowth = heapInUseKiB() - memoryBefore;
  RecordProperty("heap_growth_kib", static_cast<int>(memoryGrowth));
  EXPECT_LT(memoryGrowth, kFloodMemoryKiB) << "the search kept what the flood sent";
  RecordProperty("end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  RecordProperty("datagrams", std::to_string(sentAtEnd));
  // The flood was still running at the end: it sends on afterwards.
  const auto later = Clock::now() + 10s;
  while (fl->sent() <= sentAtEnd && Clock::now() < later) std::this_thread::sleep_for(1ms);
  EXPECT_GT(fl->sent(), sentAtEnd);
  fl->stop();
  if (!ended) {
    ASSERT_TRUE(search.waitEnd(30s)) << "the search did not end even after the flood";
  }
  EXPECT_TRUE(ended) << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms after its start, window " << window.count() << " ms; " << sentAtEnd << " datagrams";
  EXPECT_GT(sentAtEnd, 10000u) << "too few datagrams for a flood";
  search.stop();
  EXPECT_EQ(search.found(), floodExpected(f));
}

INSTANTIATE_TEST_SUITE_P(Searches, FloodedSearch,
                         ::testing::ValuesIn(floodCases({Flooded::Multicast, Flooded::Broadcast, Flooded::Range,
                                                         Flooded::Onvif})),
                         caseName);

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
}

INSTANTIATE_TEST_SUITE_P(Searches, FloodedStop, ::testing::ValuesIn(floodCases({Flooded::Multicast, Flooded::Onvif})),
                         caseName);

}  // namespace
