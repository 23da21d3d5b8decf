// The flat API end to end: the tool side of a test bed searches, activates and updates the
// devices devsim plays on the device side.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "Collector.h"
#include "MultiSearch.h"
#include "NetBed.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class MultiSearchBed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
    bed_ = std::make_unique<netbed::NetBed>();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
  }
  void startDevices(std::vector<std::string> args) {
    args.insert(args.begin(), {"--protocols", "multicast"});
    sim_ = bed_->startDevsim(args);
    ASSERT_GT(sim_.pid(), 0) << "devsim did not start";
  }
  // Runs a search on the tool side and returns the results.
  std::vector<Json::Value> search(const std::string& request, Collector& c) {
    auto in = bed_->enterTool();
    EXPECT_TRUE(in.ok());
    MultiHandle h = jt_start_multi_search(request.c_str(), Collector::cb, &c);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(c.waitEnd(15s));
    EXPECT_EQ(jt_stop_multi_search(h), 0);
    EXPECT_EQ(c.nullCalls, 1);
    return c.json();
  }
  std::unique_ptr<netbed::NetBed> bed_;
  netbed::Process sim_;
};

TEST_F(MultiSearchBed, SearchFindsEveryDeviceOnceSortedByAddress) {
  startDevices({"--devices", "40"});
  Collector c;
  const auto t0 = Clock::now();
  auto found = search(R"({"delay":100,"timeout":800})", c);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(found.size(), 40u);
  std::set<std::string> macs;
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i]["wired ip"].asString(), "10.77.1." + std::to_string(i + 1));
    macs.insert(found[i]["mac"].asString());
    EXPECT_EQ(found[i]["dhcp"].asString(), "static");
    EXPECT_FALSE(found[i]["activated"].asBool());
    EXPECT_EQ(found[i]["dev enc"].asString().size(), 44u);
    EXPECT_FALSE(found[i].isMember("is first login"));
  }
  EXPECT_EQ(macs.size(), 40u);
  EXPECT_EQ(found[0]["serial number"].asString(), "JT0001000000");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 2000ms);
}

}  // namespace
