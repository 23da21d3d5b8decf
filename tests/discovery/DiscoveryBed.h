// The fixture of the discovery test beds: namespaces, devsim on one or two links, and each of the
// tool's searches run to its end.
#pragma once

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../JTNet/lan_bed.h"
#include "../multicast/Collector.h"
#include "JTOnvif.h"
#include "MultiSearch.h"
#include "NetBed.h"
#include "io_context_pool.h"

namespace discovery_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jtnet_test::SearchResult;

// Sdk is the SDK's broadcast search; Range its IP-range search over the first link's devices.
enum class Search { Multicast, Sdk, Range, Onvif, Interface };

inline const char* name(Search s) {
  switch (s) {
    case Search::Multicast: return "Multicast";
    case Search::Sdk: return "Sdk";
    case Search::Range: return "Range";
    case Search::Onvif: return "Onvif";
    case Search::Interface: return "Interface";
  }
  return "?";
}

inline std::string addr(const char* base3, int host) { return std::string(base3) + std::to_string(host); }

// The device addresses of one devsim: base "10.77.1." and first..first + n - 1.
inline std::multiset<std::string> addresses(const char* base3, int n, int first = 1) {
  std::multiset<std::string> out;
  for (int i = first; i < first + n; ++i) out.insert(addr(base3, i));
  return out;
}

class DiscoveryBed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (in_) {
      EXPECT_TRUE(jtnet_test::drain_task_pool());
      in_.reset();
    }
    sims_.clear();
    bed_.reset();
  }

  void makeBed(int links) {
    bed_ = std::make_unique<netbed::NetBed>(links);
    ASSERT_TRUE(bed_->ok()) << bed_->error();
  }
  void startDevices(int link, std::vector<std::string> args) {
    sims_.push_back(bed_->startDevsimOn(link, args));
    ASSERT_GT(sims_.back().pid(), 0) << "devsim did not start on link " << link;
  }
  // The test thread (and the task-pool threads it makes from here on) work on the tool side.
  void enterTool() {
    ASSERT_TRUE(jtnet_test::drain_task_pool());
    in_.emplace(bed_->toolNs());
    ASSERT_TRUE(in_->ok());
  }

  // Runs one search to its end and returns the address of every answer it reported.
  std::multiset<std::string> run(Search s) {
    switch (s) {
      case Search::Multicast: return multicastSearch();
      case Search::Sdk: return sdkSearch();
      case Search::Range: return rangeSearch("10.77.1.1", "10.77.1.254");
      case Search::Onvif: return onvifSearch();
      case Search::Interface: return interfaceSearch();
    }
    return {};
  }

  std::multiset<std::string> multicastSearch() {
    // The search listens for its whole window: room for devsim to seal a burst of 250 answers
    // on a loaded machine (several seconds under a sanitizer).
    Collector c;
    MultiHandle h = jt_start_multi_search(R"({"delay":10,"timeout":6000})", Collector::cb, &c);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(c.waitEnd(20s));
    if (h) { EXPECT_EQ(jt_stop_multi_search(h), 0); }
    std::multiset<std::string> out;
    lastMacs_.clear();
    for (const auto& v : c.json()) {
      out.insert(v["wired ip"].asString());
      lastMacs_.insert(v["mac"].asString());
    }
    return out;
  }

  std::multiset<std::string> sdkSearch() {
    SearchResult r;
    JTNetSearchDevParam p{};
    p.callback = &SearchResult::callback;
    p.user = &r;
    p.recvTimeoutMs = 1000;
    EXPECT_EQ(JTNetSearchDevEx(&p), 1);
    EXPECT_TRUE(r.wait(20s));
    lastMacs_ = macs(r);
    return records(r);
  }

  // A range search never asks an address ending in .0, .1 or .255.
  std::multiset<std::string> rangeSearch(const char* first, const char* last) {
    SearchResult r;
    JTNetSearchDevPoint2PointParam p{};
    p.callback = &SearchResult::callback;
    p.user = &r;
    p.recvTimeoutMs = 1000;
    snprintf(p.beginIp, sizeof p.beginIp, "%s", first);
    snprintf(p.endIp, sizeof p.endIp, "%s", last);
    JTNetSearchDevPoint2Point(&p);
    EXPECT_TRUE(r.wait(20s));
    lastMacs_ = macs(r);
    return records(r);
  }

  std::multiset<std::string> interfaceSearch() {
    wz_net_init(nullptr);  // its I/O threads open the sockets: made here, on the tool side
    SearchResult r;
    JTNetSearchDeviceParam p{};
    p.callback = &SearchResult::callback;
    p.user = &r;
    p.recvTimeoutMs = 1000;
    void* h = JTNetStartSearchDevice(&p);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(r.wait(20s));
    JTNetStopSearchDevice(&h);
    wz_net_uninit(nullptr);
    lastMacs_ = macs(r);
    return records(r);
  }

  // Listening `seconds`, and as long for silence.
  std::multiset<std::string> onvifSearch(int seconds = 1) {
    SearchResult r;
    RURarizIetSearchTimeout(seconds, seconds, seconds);
    JTNetSearchDevParam p{};
    p.callback = &SearchResult::callback;
    p.user = &r;
    void* h = RURarizIearchDevStart(&p);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(r.wait(20s));
    RURarizIearchDevStop(&h);
    RURarizIetSearchTimeout(5, 5, 5);
    lastMacs_ = macs(r);
    return records(r);
  }

  static std::multiset<std::string> records(SearchResult& r) {
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.end_calls, 1);
    std::multiset<std::string> out;
    for (const auto& rec : r.records) out.insert(rec.ip);
    return out;
  }

  static std::multiset<std::string> macs(SearchResult& r) {
    std::lock_guard<std::mutex> lock(r.m);
    std::multiset<std::string> out;
    for (const auto& rec : r.records) out.insert(std::string(rec.mac, strnlen(rec.mac, sizeof rec.mac)));
    return out;
  }

  std::unique_ptr<netbed::NetBed> bed_;
  // The MAC texts of every answer the last search run() made reported.
  std::multiset<std::string> lastMacs_;
  std::vector<netbed::Process> sims_;
  std::optional<netbed::NsGuard> in_;
};

}  // namespace discovery_test
