// Search reports (repeats, address order, keys) and activation/update result matching.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BatchResult.h"
#include "SearchResult.h"

namespace {

using namespace multicast;

DEVICE_INFO dev(const std::string& mac, const std::string& ip) {
  DEVICE_INFO d;
  d.mac = mac;
  d.wiredIp = ip;
  d.dhcp = "static";
  return d;
}

// EXPECT is used because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test carries on with whatever value was read.
Json::Value parse(const std::string& t) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  EXPECT_TRUE(r->parse(t.data(), t.data() + t.size(), &v, &err)) << t;
  return v;
}

// Keeps the order of the result texts, so callers can check sorting and removal of repeats by
// comparing plain address lists.
std::vector<std::string> ips(const std::vector<DEVICE_INFO>& records, bool ext = false) {
  std::vector<std::string> out;
  for (const auto& t : searchResultTexts(records, ext)) out.push_back(parse(t)["wired ip"].asString());
  return out;
}

TEST(SearchResults, RepeatsRemovedAndSortedByAddress) {
  // Same device from two sockets (interleaved with another copy of the same MAC elsewhere).
  EXPECT_EQ(ips({dev("aa", "10.0.0.1"), dev("aa", "10.0.0.2"), dev("aa", "10.0.0.1")}),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ips({dev("a", "10.0.0.20"), dev("b", "10.0.0.3"), dev("c", "9.1.1.1")}),
            (std::vector<std::string>{"9.1.1.1", "10.0.0.3", "10.0.0.20"}));
  // Non-addresses sort with 255.255.255.255, after every address, in no defined order.
  auto tidy = ips({dev("a", ""), dev("b", "host"), dev("c", "010.000.000.001"), dev("d", "1.2.3.4x")});
  ASSERT_EQ(tidy.size(), 4u);
  // Text after a readable address is dropped, and parts with leading zeros are read as decimal, so
  // 010 becomes 10 and not octal 8.
  EXPECT_EQ(tidy[0], "1.2.3.4");
  EXPECT_EQ(tidy[1], "10.0.0.1");
  // Compared as a set because the order of these two may vary.
  EXPECT_EQ(std::set<std::string>(tidy.begin() + 2, tidy.end()), (std::set<std::string>{"", "host"}));
  EXPECT_TRUE(searchResultTexts({}, false).empty());
}

TEST(SearchResults, KeysAndTheExtendedSet) {
  DEVICE_INFO d = dev("02:00:00:00:00:01", "10.1.1.1");
  d.devId = "\x01\x02";
  d.devKey = std::string(1, '\xb0') + std::string(32, 'k');
  d.category = -1;
  d.supportTalk = 5;
  d.activated = true;
  d.rtspPort = 554;
  auto v = parse(searchResultJson(d, false));
  // The exact count catches a key being added or lost; the extended form has four more.
  EXPECT_EQ(v.size(), 37u);
  EXPECT_EQ(v["dev id"].asString(), "AQI=");
  // The key field is 33 bytes, which base64 turns into 44 characters without padding.
  EXPECT_EQ(v["dev enc"].asString().size(), 44u);
  // The category is written as unsigned, so -1 appears as 4294967295.
  EXPECT_EQ(v["category"].asUInt(), 0xffffffffu);
  EXPECT_EQ(v["rtsp port"].asUInt(), 554u);
  EXPECT_FALSE(v.isMember("is first login"));
  auto e = parse(searchResultJson(d, true));
  EXPECT_EQ(e.size(), 41u);
  // The talk value 5 is reported as 0, while 2 further down is kept.
  EXPECT_EQ(e["support two way talk"].asInt(), 0);
  EXPECT_FALSE(e["is first login"].asBool());
  d.supportTalk = 2;
  EXPECT_EQ(parse(searchResultJson(d, true))["support two way talk"].asInt(), 2);
  // The default stream writer: indented, members sorted.
  const std::string text = searchResultJson(d, false);
  EXPECT_LT(text.find("\"activated\""), text.find("\"wired ip\""));
  EXPECT_NE(text.find("\n\t\""), std::string::npos);
}

// Sets only the ids, so each entry keeps its starting result until a reply is matched.
std::vector<ActivateInfo> entries(std::vector<std::string> ids) {
  std::vector<ActivateInfo> v;
  for (auto& i : ids) {
    ActivateInfo e;
    e.id = i;
    v.push_back(e);
  }
  return v;
}

TEST(BatchResults, ActivationMatching) {
  const std::string A = "A", B = "B";  // raw ids; "QQ==" and "Qg==" in base64
  struct Case {
    std::vector<ActivateRes> replies;
    std::string resultA;
  };
  // Several replies from one device end in a single text: 4 then 0 gives success, and 4 then 5
  // gives rule not met. Codes 12 and -3 both read as save failed, and a reply from B alone leaves
  // A unanswered.
  const Case cases[] = {
      {{{A, 6}}, "device is activated"},
      {{{A, 4}, {A, 0}}, "success"},
      {{{A, 4}, {A, 5}}, "rule not met"},
      {{{A, 4}, {B, 0}, {A, 5}, {A, 5}}, "weak password dictionary"},
      {{{A, 12}}, "save failed"},
      {{{A, -3}}, "save failed"},
      {{{B, 0}}, "no response"},
      {{}, "no response"},
  };
  for (const auto& c : cases) {
    // Built anew for each case because matching writes into the entries. Entry ids are base64 text
    // while reply ids are raw, so "QQ==" has to match "A".
    auto e = entries({"QQ==", "Qg==", "QQ=="});
    matchActivate(c.replies, &e);
    EXPECT_EQ(activateResultText(e[0].result), c.resultA);
    EXPECT_STREQ(activateResultText(e[2].result), "no response");  // duplicate entry: first only
  }
  // An id text without its padding never matches.
  auto e = entries({"QQ"});
  matchActivate({{A, 0}}, &e);
  EXPECT_STREQ(activateResultText(e[0].result), "no response");
}

TEST(BatchResults, UpdateMatchingAcrossTheTwoExchanges) {
  std::vector<UpdateInfo> e(2);
  e[0].id = "QQ==";
  e[1].id = "Qg==";
  matchUpdate({{"A", "salt", 3}, {"B", "s2", 3}}, false, &e);
  EXPECT_EQ(e[0].salt, "salt");
  EXPECT_EQ(e[0].result, 5);  // the first exchange sets no code
  // Only A answers the second exchange. B keeps its starting code and reads as no response,
  // although it did send a salt in the first.
  matchUpdate({{"A", "", 0}}, true, &e);
  EXPECT_STREQ(updateResultText(e[0].result), "success");
  EXPECT_STREQ(updateResultText(e[1].result), "no response");
  // A code without a text of its own falls back to the general failure.
  EXPECT_STREQ(updateResultText(9), "update failed");
  EXPECT_STREQ(updateResultText(2), "check error");
  EXPECT_STREQ(updateResultText(3), "need auth");
  // The id goes into the result as the base64 text from the request, not as raw bytes.
  auto v = parse(batchResultText("QQ==", "success"));
  EXPECT_EQ(v["dev id"].asString(), "QQ==");
  EXPECT_EQ(v["result"].asString(), "success");
}

}  // namespace
