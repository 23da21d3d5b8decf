// Event service members against the simulated device: pull point, push subscription, renewal,
// capability queries and every failure road.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hl/http_digest.h"
#include "onvif_test_util.h"
#include "scripted_server.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_test::open_on;

namespace onvif_events_test {

namespace {

// Runs the event calls of the client library against a simulated device and checks both ends: the
// code and data the caller gets back, and the values the device noted from the request.
// Subscribing stores the subscription's address in the device handle, and the later pull, renew,
// synchronize and unsubscribe calls go to that address, so a test has to subscribe before it uses
// them. Pulled events come back through a C callback whose user pointer leads to a collecting
// record. The last test runs a table of calls through one shared check of the failure codes.
constexpr char kPullAction[] = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";

// Keeps overwriting the result while it walks the list, so the latest match wins; attempts the
// device did not accept as authorized are skipped. The request is returned as a copy because
// callers pass the temporary list from d.requests(), which is gone after the statement. Empty when
// nothing matched.
std::optional<devsim::OnvifRequest> last_of(const std::vector<devsim::OnvifRequest> &reqs, const std::string &op) {
  std::optional<devsim::OnvifRequest> found;
  for (const auto &r : reqs)
    if (r.op == op && r.authorized) found = r;
  return found;
}

// Collects over several pulls: a second call with the same record appends to the events of the
// first.
struct Pulled {
  std::vector<std::pair<std::string, std::string>> events;
  int failures = 0;
};

// The user pointer must be a Pulled. A null topic or message counts as a failure and adds no
// event; otherwise both texts are copied into strings, so nothing here depends on the pointers
// after the callback returns.
void on_pull(const char *topic, const char *message, void *user) {
  auto *p = static_cast<Pulled *>(user);
  if (!topic || !message) {
    ++p->failures;
    return;
  }
  p->events.emplace_back(topic, message);
}

// The number is written after a fixed 0 in the seconds, so it must be a single digit: 3 gives
// 10:00:03, while 10 would give the malformed 10:00:010.
devsim::OnvifEvent motion(const char *state, int n) {
  return {"tns1:RuleEngine/CellMotionDetector/Motion",
          std::string("<tt:Message UtcTime=\"2026-12-14T10:00:0") + std::to_string(n) +
              "Z\"><tt:Data><tt:SimpleItem Name=\"IsMotion\" Value=\"" + state + "\"/></tt:Data></tt:Message>"};
}

TEST(OnvifEvents, PullPointGetsScriptedEventsInOrderRenewsAndUnsubscribes) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);

  ASSERT_EQ(NVC_Event_PullPointSubscription(h->dev, 60), 0);
  EXPECT_EQ(d.noted("CreatePullPointSubscription/InitialTerminationTime"), "PT60S");
  const std::string pull_point = d.service_url("pullpoint/1");
  // The handle now holds the pull point's own address; the checks on PullMessages and Renew below
  // expect exactly this target.
  EXPECT_EQ(std::string(h->dev->subscription_addr), pull_point);

  // The states alternate and the seconds count up, so a swapped, lost or repeated event shows in
  // the checks.
  d.script_event(motion("true", 1));
  d.script_event(motion("false", 2));
  d.script_event(motion("true", 3));
  soap *ctx = nullptr;
  char *url = nullptr;
  ASSERT_EQ(NVC_Event_PullMsg_CreateSoap(h->dev, ctx, url), 0);
  Pulled got;
  // Three events wait and the limit is 2, so this call takes two and the next one, with limit 5,
  // takes the last. Both append to the same record, which gives the three events expected.
  ASSERT_EQ(NVC_Event_PullMsg_Method(h->dev, ctx, url, 2000, 2, on_pull, &got), 0);
  ASSERT_EQ(NVC_Event_PullMsg_Method(h->dev, ctx, url, 2000, 5, on_pull, &got), 0);
  ASSERT_EQ(got.events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.events[i].first, "tns1:RuleEngine/CellMotionDetector/Motion");
    // The first 40 characters end exactly at the digit that differs between the events: 12 for the
    // tag and its space, 9 for the attribute's opening, 18 for the time up to the fixed 0, then
    // the digit. A shorter prefix would match each of the three.
    EXPECT_NE(got.events[i].second.find(motion(i == 1 ? "false" : "true", i + 1).message.substr(0, 40)),
              std::string::npos)
        << "event " << i << " in script order: " << got.events[i].second;
    EXPECT_NE(got.events[i].second.find(i == 1 ? "Value=\"false\"" : "Value=\"true\""), std::string::npos);
  }
  EXPECT_EQ(d.noted("PullMessages/Timeout"), "2000");
  // The device's note holds the value of the latest request, so this is the second call's 5 and
  // not the first call's 2.
  EXPECT_EQ(d.noted("PullMessages/MessageLimit"), "5");
  const auto pull = last_of(d.requests(), "PullMessages");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->to, pull_point);
  EXPECT_EQ(pull->action, kPullAction);
  EXPECT_EQ(pull->path, "/onvif/pullpoint/1");
  EXPECT_EQ(NVC_Event_PullMsg_DestroySoap(ctx, url), 0);
  // Both variables were passed by reference, and the destroy call sets them back to null.
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(url, nullptr);

  ASSERT_EQ(NVC_Event_SetSynchronizationPoint(h->dev), 0);
  ASSERT_EQ(NVC_Event_Renew(h->dev, 120), 0);
  EXPECT_EQ(d.noted("Renew/TerminationTime"), "PT120S");
  auto subs = d.subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].renewals, 1);
  EXPECT_EQ(subs[0].sync_points, 1);
  EXPECT_EQ(subs[0].pulls, 2);
  // The renewal asked for 120 seconds; 10 are left as slack for the time the test takes. Without a
  // renewal the first 60 seconds would fall far short of 110.
  EXPECT_GE(subs[0].expires, time(nullptr) + 110);
  EXPECT_EQ(last_of(d.requests(), "Renew")->to, pull_point);

  ASSERT_EQ(NVC_Event_UnSubscribe(h->dev), 0);
  // The device keeps the record of an ended subscription, so index 0 is still valid here.
  EXPECT_TRUE(d.subscriptions()[0].ended);
  EXPECT_STREQ(h->dev->subscription_addr, "");
  EXPECT_EQ(NVC_Event_UnSubscribe(h->dev), -1) << "nothing left to end";
}

TEST(OnvifEvents, OneShotPullHandsTopicAndMessageAsOneText) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);
  // A duration of 0 leaves the termination time out of the request instead of sending a zero
  // duration.
  ASSERT_EQ(NVC_Event_PullPointSubscription(h->dev, 0), 0);
  EXPECT_FALSE(d.was_noted("CreatePullPointSubscription/InitialTerminationTime"));
  d.script_event(motion("true", 1));
  d.script_event(motion("false", 2));
  struct Texts {
    std::vector<std::string> all;
    bool extra_args = false;
  } texts;
  // The lambda captures nothing, so it converts to the plain C callback type; its state travels
  // through the user pointer.
  auto cb = [](const char *msg, int len, const char *ip, int port, void *user) {
    auto *t = static_cast<Texts *>(user);
    t->all.emplace_back(msg, static_cast<size_t>(len));
    if (ip || port) t->extra_args = true;
    // The same flag also records a length that disagrees with the terminated text, so one check
    // covers address, port and length.
    if (static_cast<size_t>(len) != strlen(msg)) t->extra_args = true;
  };
  ASSERT_EQ(NVC_Event_PullMsg(h->dev, 1000, 5, cb, &texts), 0);
  ASSERT_EQ(texts.all.size(), 2u);
  EXPECT_FALSE(texts.extra_args);
  const std::string topic = "tns1:RuleEngine/CellMotionDetector/Motion";
  // The 11 is the length of "<tt:Message". The comparison shows that the message follows the topic
  // directly, with no separator between them.
  EXPECT_EQ(texts.all[0].substr(0, topic.size() + 11), topic + "<tt:Message");
  EXPECT_NE(texts.all[0].find("Value=\"true\""), std::string::npos);
  EXPECT_NE(texts.all[1].find("Value=\"false\""), std::string::npos);
  EXPECT_EQ(d.noted("PullMessages/Timeout"), "1000");
}

TEST(OnvifEvents, ZeroRenewalIsRefusedAndTheSubscriptionLives) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);
  ASSERT_EQ(NVC_Event_PullPointSubscription(h->dev, 60), 0);
  // Forgets the requests sent so far, so that the check below sees only what the renewal causes.
  d.clear_requests();
  EXPECT_EQ(NVC_Event_Renew(h->dev, 0), -1);
  EXPECT_FALSE(last_of(d.requests(), "Renew")) << "PT0S never reaches the device";
  EXPECT_FALSE(d.subscriptions()[0].ended);
  // Pulling a fresh event proves that the subscription still works, beyond the device's own flag.
  d.script_event(motion("true", 1));
  Pulled got;
  soap *ctx = nullptr;
  char *url = nullptr;
  ASSERT_EQ(NVC_Event_PullMsg_CreateSoap(h->dev, ctx, url), 0);
  EXPECT_EQ(NVC_Event_PullMsg_Method(h->dev, ctx, url, 1000, 5, on_pull, &got), 0);
  NVC_Event_PullMsg_DestroySoap(ctx, url);
  EXPECT_EQ(got.events.size(), 1u);
}

TEST(OnvifEvents, ADroppedSubscriptionIsReported) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);
  ASSERT_EQ(NVC_Event_PullPointSubscription(h->dev, 60), 0);
  d.drop_subscriptions();
  Pulled got;
  soap *ctx = nullptr;
  char *url = nullptr;
  ASSERT_EQ(NVC_Event_PullMsg_CreateSoap(h->dev, ctx, url), 0);
  // The device's fault comes back as the return code, and the same failure is also reported
  // through the callback.
  EXPECT_EQ(NVC_Event_PullMsg_Method(h->dev, ctx, url, 1000, 5, on_pull, &got), SOAP_CLI_FAULT);
  NVC_Event_PullMsg_DestroySoap(ctx, url);
  EXPECT_EQ(got.failures, 1) << "the callback hears of the failure once, with two null texts";
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(NVC_Event_Renew(h->dev, 60), SOAP_CLI_FAULT);
}

TEST(OnvifEvents, PushSubscriptionNamesOurListener) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);
  WZNet_EvnetInfo_s info{};
  info.termination_sec = 60;
  snprintf(info.local_ip, sizeof info.local_ip, "127.0.0.1");
  info.local_port = 8123;
  ASSERT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), 0);
  EXPECT_EQ(d.noted("Subscribe/ConsumerReference"), "http://127.0.0.1:8123/onvif_notify_server");
  EXPECT_EQ(d.noted("Subscribe/InitialTerminationTime"), "PT60S");
  EXPECT_EQ(std::string(h->dev->subscription_addr), d.service_url("subscription/1"));
  ASSERT_EQ(NVC_Event_Renew(h->dev, 30), 0);
  EXPECT_EQ(d.subscriptions()[0].renewals, 1);
  ASSERT_EQ(NVC_Event_UnSubscribe(h->dev), 0);
  EXPECT_TRUE(d.subscriptions()[0].ended);

  // The notes of the first subscription still hold PT60S; without clearing them the check for an
  // absent termination time would fail.
  d.clear_notes();
  info.termination_sec = 0;
  ASSERT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), 0);
  EXPECT_FALSE(d.was_noted("Subscribe/InitialTerminationTime"));
  snprintf(info.local_ip, sizeof info.local_ip, "evil\r\nhost");
  // With the list emptied first, an empty list afterwards means that the address was refused
  // before anything was sent.
  d.clear_requests();
  EXPECT_EQ(NVC_Event_SubscribeProcess(h->dev, &info), -1) << "our own address must be an IP literal";
  EXPECT_TRUE(d.requests().empty());
}

// A subscription address naming another host than the device (here without a path, so it is
// used as given): the device's password reaches that host by Digest only. The host is a scripted
// server on 127.0.0.2 that refuses every request (it reads only the HTTP heads, which carry the
// Authorization header; each answer closes the connection).
TEST(OnvifEvents, AnotherHostNamedBySubscriptionGetsThePasswordByDigestOnly) {
  struct Case {
    const char *what;
    // A header line given here carries its own line end, so an empty text adds no line at all to
    // the answer.
    const char *challenge;  // WWW-Authenticate line, or empty
    bool digest_expected;
  } cases[] = {
      {"Basic only", "WWW-Authenticate: Basic realm=\"evt\"\r\n", false},
      {"401 without a challenge", "", false},
      {"Digest", "WWW-Authenticate: Digest realm=\"evt\", nonce=\"n0nce\", qop=\"auth\"\r\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rtsptest::ScriptedRtspServer other(
        [&](const rtsptest::ScriptedRequest &) {
          rtsptest::ScriptedAnswer a;
          a.bytes = std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n") +
                    c.challenge + "\r\n";
          return a;
        },
        "127.0.0.2");
    ASSERT_NE(other.port(), 0);
    OnvifDeviceConfig cfg;
    // The port is known only once the other server listens, so that server has to exist before the
    // device is configured.
    cfg.subscription_address = "http://127.0.0.2:" + std::to_string(other.port());
    OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    auto h = open_on(d);
    ASSERT_NE(h->dev, nullptr);
    ASSERT_EQ(NVC_Event_PullPointSubscription(h->dev, 60), 0);
    ASSERT_EQ(std::string(h->dev->subscription_addr), cfg.subscription_address);
    // The server answers 401 to every request, even one with a Digest answer, so the renewal fails
    // in all three cases; what matters is what was sent.
    EXPECT_NE(NVC_Event_Renew(h->dev, 60), 0);

    const auto requests = other.requests();
    ASSERT_FALSE(requests.empty());
    const std::string basic = *hl::http_auth::basic_authorization(cfg.user, cfg.password);
    int digests = 0;
    for (const auto &r : requests) {
      EXPECT_EQ(r.text.find("Basic"), std::string::npos) << r.text;
      // Skips the 6 characters of "Basic " and searches for the encoded credentials alone, which
      // would also find them under another header or scheme.
      EXPECT_EQ(r.text.find(basic.substr(6)), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(cfg.password), std::string::npos) << r.text;
      digests += r.text.find("\r\nAuthorization: Digest ") != std::string::npos;
    }
    if (c.digest_expected)
      EXPECT_GE(digests, 1);
    else
      EXPECT_EQ(digests, 0);
  }
}

TEST(OnvifEvents, CapabilityQueriesReadTheFlags) {
  OnvifDeviceConfig cfg;
  cfg.subscription_policy = true;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  auto h = open_on(d, false);
  ASSERT_NE(h->dev, nullptr);
  bool policy = false, pull = false;
  ASSERT_EQ(NVC_Event_GetCap(h->dev, &policy, &pull), 0);
  EXPECT_TRUE(policy);
  EXPECT_TRUE(pull);
  // Both flags are still true from the call before, so reading false here proves that this call
  // wrote them.
  ASSERT_EQ(NVC_Event_GetCap_tds(h->dev, &policy, &pull), 0);
  EXPECT_FALSE(policy);
  EXPECT_FALSE(pull);
  EXPECT_EQ(NVC_Get_Event_Properties(h->dev), 0);
  EXPECT_EQ(NVC_Event_GetCap(h->dev, nullptr, &pull), -1);
  EXPECT_EQ(NVC_Event_GetCap(nullptr, &policy, &pull), -1);
}

TEST(OnvifEvents, EveryMemberReportsEachFailureRoad) {
  // Preparation for the calls that need a subscription address in the handle. It returns nothing
  // because ASSERT_EQ leaves the function with a plain return.
  auto pull = [](NVC_Dev_s *dev) { ASSERT_EQ(NVC_Event_PullPointSubscription(dev, 60), 0); };
  // Each entry gives a label, the operation the device should fail, the call, and where needed a
  // preparation. The tev: and tds: prefixes tell apart the two services that share one operation
  // name.
  const std::vector<onvif_test::OpCase> cases = {
      {"GetEventProperties", "GetEventProperties", [](NVC_Dev_s *dev) { return NVC_Get_Event_Properties(dev); }},
      {"GetCap", "tev:GetServiceCapabilities",
       [](NVC_Dev_s *dev) {
         bool a, b;
         return NVC_Event_GetCap(dev, &a, &b);
       }},
      {"GetCap_tds", "tds:GetServiceCapabilities",
       [](NVC_Dev_s *dev) {
         bool a = false, b = false;
         return NVC_Event_GetCap_tds(dev, &a, &b);
       }},
      {"Subscribe", "Subscribe",
       [](NVC_Dev_s *dev) {
         WZNet_EvnetInfo_s info{60, "127.0.0.1", 8123};
         return NVC_Event_SubscribeProcess(dev, &info);
       }},
      {"CreatePullPoint", "CreatePullPointSubscription",
       [](NVC_Dev_s *dev) { return NVC_Event_PullPointSubscription(dev, 60); }},
      {"Renew", "Renew", [](NVC_Dev_s *dev) { return NVC_Event_Renew(dev, 60); }, pull},
      {"Unsubscribe", "Unsubscribe", [](NVC_Dev_s *dev) { return NVC_Event_UnSubscribe(dev); }, pull},
      {"SetSynchronizationPoint", "SetSynchronizationPoint",
       [](NVC_Dev_s *dev) { return NVC_Event_SetSynchronizationPoint(dev); }, pull},
      {"PullMsg", "PullMessages",
       [](NVC_Dev_s *dev) { return NVC_Event_PullMsg(dev, 1000, 5, nullptr, nullptr); }, pull},
      {"PullMsg_Method", "PullMessages",
       [](NVC_Dev_s *dev) {
         soap *ctx = nullptr;
         char *url = nullptr;
         // The values -100 and -101 mark a fault in the test's own steps, so they are not mistaken
         // for the call's result.
         if (NVC_Event_PullMsg_CreateSoap(dev, ctx, url) != 0) return -100;
         Pulled got;
         int r = NVC_Event_PullMsg_Method(dev, ctx, url, 1000, 5, on_pull, &got);
         NVC_Event_PullMsg_DestroySoap(ctx, url);
         // The call's code counts only if the callback heard of the failure exactly once.
         return got.failures == 1 ? r : -101;
       },
       pull},
  };
  onvif_test::expect_failure_codes(OnvifDeviceConfig{}, cases);
}

}  // namespace
}  // namespace onvif_events_test
