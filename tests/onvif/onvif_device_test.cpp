// The ONVIF device layer through the facade against the simulated device: login and its failure
// codes, keep-alive and reconnection, network parameters, reboot and reset, device description,
// alarms by pull point, and stops in every phase.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "onvif_device_test_util.h"
#include "onvif_test_util.h"
#include "jt_common/tls_pin_store.h"
#include "test_files.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_dev_test::Connection;
using onvif_dev_test::count_ops;
using onvif_dev_test::Recorder;
using namespace std::chrono_literals;

namespace {

// Trailing underscore keeps the fixture apart from devsim::OnvifDevice, which the using line
// brings in. SetUp runs before the body of a test, so fast_layer() has been applied by the time a
// device or a connection is made.
class OnvifDevice_ : public ::testing::Test {
 protected:
  void SetUp() override { onvif_dev_test::fast_layer(); }
};

std::string dotted(const uint8_t b[4]) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Reads the network record (id 511) through the facade into rec and returns the facade's result, 1
// on success. The record's size goes along in param_length.
int query_network(void **h, NetBase &rec) {
  // The fill pattern makes untouched fields visible: a field that later reads 0 was written by the
  // query and did not just happen to be zero.
  memset(&rec, 0xA5, sizeof rec);
  JTNetQueryParamParamEx q{};
  q.param_type = 511;
  q.dest = &rec;
  q.param_length = sizeof rec;
  return JTOnvifQueryParamEx(h, &q);
}

// Counterpart of query_network under the same id. It returns 1 when the change went through and 0
// when it was refused, either by the layer itself or by the device.
int set_network(void **h, const NetBase &rec) {
  JTNetSetParamParam s{};
  s.param_type = 511;
  s.param = &rec;
  return RURarizIetParam(h, &s);
}

// Login order matters here: 0 is reported first and 101 only once the login has succeeded. The
// size is asserted before the codes are indexed, because a failed ASSERT leaves the test.
TEST_F(OnvifDevice_, LogsInReportsConnectedAndSendsTheChannelState) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  const std::vector<int> codes = rec.codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 101);
  // The channel state comes as a report of its own, so seeing 101 does not prove it has arrived;
  // it needs its own wait.
  ASSERT_TRUE(rec.wait([](const Recorder &r) { return !r.channel_state().empty(); }));
  EXPECT_EQ(rec.channel_state(), "{\"data\":[{\"ChnStatus\":2}]}");
  // The device saw the login's requests, authenticated.
  for (const char *op : {"GetServices", "GetSystemDateAndTime", "trt:GetProfiles", "trt:GetStreamUri"})
    EXPECT_GT(count_ops(d, op), 0) << op;
}

// Four configured channels must give four entries in one channel report. With media2 set, the
// profile and stream calls must go out under the tr2 prefix, where the plain device above gets
// them under trt.
TEST_F(OnvifDevice_, RecorderReportsEveryChannelAndUsesMedia2) {
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  cfg.media2 = true;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  ASSERT_TRUE(rec.wait([](const Recorder &r) { return !r.channel_state().empty(); }));
  EXPECT_EQ(rec.channel_state(),
            "{\"data\":[{\"ChnStatus\":2},{\"ChnStatus\":2},{\"ChnStatus\":2},{\"ChnStatus\":2}]}");
  EXPECT_GT(count_ops(d, "tr2:GetProfiles"), 0);
  EXPECT_GT(count_ops(d, "tr2:GetStreamUri"), 0);
}

// Each failing login reports its codes in a cycle: 0, then (104 for refused credentials) 2.
TEST_F(OnvifDevice_, FailedLoginsReportTheirCodesAndRetry) {
  // One running device serves the whole table; the closed-port case does not use it.
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  struct Case {
    const char *name;
    // A factory rather than a ready connection: the connection needs the Recorder of its own
    // round, which does not exist yet when the table is built. The raw pointer it returns is owned
    // by the unique_ptr in the loop.
    std::function<Connection *(Recorder &)> make;
    std::vector<int> cycle;
  };
  // The host name case uses the port the device is listening on, yet it is expected to fail with
  // the same codes as a port where nobody listens. Only the refused password adds 104 between 0
  // and 2.
  const std::vector<Case> cases = {
      {"wrong password", [&](Recorder &r) { return new Connection(r, d, "wrong"); }, {0, 104, 2}},
      {"nobody listening", [&](Recorder &r) { return new Connection(r, "127.0.0.1", onvif_test::closed_port()); }, {0, 2}},
      {"host name", [&](Recorder &r) { return new Connection(r, "localhost", d.http_port()); }, {0, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::unique_ptr<Connection> conn(c.make(rec));
    // Two whole cycles: the retry follows the failure.
    ASSERT_TRUE(rec.wait_count(2, 2));
    // The connection is ended before the codes are copied, so the checks below work on a finished
    // list.
    conn.reset();
    std::vector<int> codes = rec.codes();
    ASSERT_GE(codes.size(), 2 * c.cycle.size());
    // The index wraps around the cycle: for {0, 104, 2}, i = 4 gives 4 % 3 = 1 and so 104 again.
    // Codes after the second cycle are not compared, since a third attempt may have been under
    // way.
    for (size_t i = 0; i < 2 * c.cycle.size(); ++i) EXPECT_EQ(codes[i], c.cycle[i % c.cycle.size()]) << i;
    // Counts over the whole list, including whatever followed the two cycles: none of these logins
    // may ever have succeeded.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 101), 0);
  }
}

// Covers the full loop of login, loss and return on a single Connection; the test never asks for a
// reconnect, so the layer has to do it by itself.
TEST_F(OnvifDevice_, DeviceThatVanishesReportsFailureAndIsReconnectedWhenBack) {
  auto d = std::make_unique<OnvifDevice>(OnvifDeviceConfig{});
  ASSERT_TRUE(d->start());
  // The port is noted now because the device object is destroyed below and its successor must
  // listen at the same place for the connection to find it.
  const int port = d->http_port();
  Recorder rec;
  Connection c(rec, *d);
  ASSERT_TRUE(rec.wait_code(101));
  // Destroying the simulated device stands for the camera disappearing from the network; the
  // keep-alive has to notice it and report 2.
  d.reset();
  ASSERT_TRUE(rec.wait_code(2));
  OnvifDeviceConfig cfg;
  cfg.http_port = port;
  d = std::make_unique<OnvifDevice>(cfg);
  ASSERT_TRUE(d->start());
  // The first login already counts as one 101, so a count of two is reached only by the
  // reconnection.
  ASSERT_TRUE(rec.wait_count(101, 2));
}

TEST_F(OnvifDevice_, NetworkQueryFillsTheRecordFromTheDevice) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  {
    // The device's network state is shared with its server, so it is changed under the device's
    // mutex, and the block gives the lock back before the login starts. Port 8554 differs from the
    // 554 in the stream addresses, which lets the checks below tell the two port fields apart.
    std::lock_guard<std::mutex> l(d.mutex());
    d.net_locked().rtsp_port = 8554;
  }
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  NetBase net;
  ASSERT_EQ(query_network(c.handle(), net), 1);
  // The record was filled with 0xA5 beforehand, so the 0 here was written by the query: this
  // record does not carry its size, unlike the system information record with its 700.
  EXPECT_EQ(net.StructSize, 0u);
  EXPECT_EQ(dotted(net.IPAddr), "127.0.0.1");
  EXPECT_EQ(dotted(net.NetMask), "255.255.255.0");
  EXPECT_EQ(dotted(net.GateWay), "192.168.1.1");
  EXPECT_EQ(dotted(net.dns1), "192.168.1.2");
  EXPECT_EQ(net.WebPort, static_cast<uint32_t>(d.http_port()));
  EXPECT_EQ(net.Port, 554u);  // from the stream addresses
  EXPECT_EQ(net.OnvifRtspPort, 8554);
  EXPECT_EQ(net.NetworkMode, 1);
  EXPECT_EQ(net.EnableDHCP, 0);
  EXPECT_EQ(net.HttpsExtPort, 0u);
  EXPECT_EQ(net.UseUPNP, 0) << "fields the adapter does not fill are cleared";
}

// Round trip of a change: query the record, alter it, send it, then compare both the device's own
// state and a second query.
TEST_F(OnvifDevice_, NetworkSetChangesTheDeviceAddress) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  NetBase net;
  // Starting from the queried record means that fields not touched below go back with the values
  // the device reported.
  ASSERT_EQ(query_network(c.handle(), net), 1);
  const uint8_t ip[4] = {127, 0, 0, 5}, gw[4] = {127, 0, 0, 254}, mask[4] = {255, 255, 0, 0};
  memcpy(net.IPAddr, ip, 4);
  memcpy(net.GateWay, gw, 4);
  memcpy(net.NetMask, mask, 4);
  // The web port stays the one the device already listens on, so the same connection can still be
  // used for the second query.
  net.WebPort = static_cast<uint32_t>(d.http_port());
  net.NetworkMode = 1;
  ASSERT_EQ(set_network(c.handle(), net), 1);
  const devsim::OnvifNetState state = d.net();
  EXPECT_EQ(state.ip, "127.0.0.5");
  EXPECT_EQ(state.prefix, 16);
  EXPECT_FALSE(state.dhcp);
  EXPECT_EQ(state.gateway, "127.0.0.254");
  const devsim::OnvifChanges ch = d.changes();
  // Exactly one protocol entry is expected, HTTP with the web port; the set must not touch other
  // protocols.
  ASSERT_EQ(ch.protocols.size(), 1u);
  EXPECT_EQ(ch.protocols[0].first, "HTTP");
  EXPECT_EQ(ch.protocols[0].second, d.http_port());
  // The device reports the new address back.
  NetBase again;
  ASSERT_EQ(query_network(c.handle(), again), 1);
  EXPECT_EQ(dotted(again.IPAddr), "127.0.0.5");
  EXPECT_EQ(dotted(again.NetMask), "255.255.0.0");
}

// The three counts in a row follow the order in which the set sends its calls: protocols, gateway,
// interface. A refused call is itself counted, so a refused gateway gives 1, 1, 0 and result 0. In
// DHCP mode the interface call is left out and the result is still 1.
TEST_F(OnvifDevice_, NetworkSetStepsStopAtTheFirstFailureAndDhcpLeavesTheInterface) {
  struct Case {
    const char *name;
    uint8_t mode;
    const char *fault;
    int result;
    int protocols, gateways, interfaces;
  };
  const Case cases[] = {
      {"static", 1, nullptr, 1, 1, 1, 1},
      {"dhcp", 0, nullptr, 1, 1, 1, 0},
      {"protocol refused", 1, "SetNetworkProtocols", 0, 1, 0, 0},
      {"gateway refused", 1, "SetNetworkDefaultGateway", 0, 1, 1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // A new device for each row, because a successful set changes its address and a fault stays in
    // force once it is set.
    OnvifDevice d({});
    ASSERT_TRUE(d.start());
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    if (k.fault) d.set_fault(k.fault);
    // Drops the requests of the login, so the counts below belong to the set alone. The fault is
    // also set only now, after the login has gone through.
    d.clear_requests();
    NetBase net{};
    const uint8_t ip[4] = {127, 0, 0, 9}, gw[4] = {127, 0, 0, 1}, mask[4] = {255, 255, 255, 0};
    memcpy(net.IPAddr, ip, 4);
    memcpy(net.GateWay, gw, 4);
    memcpy(net.NetMask, mask, 4);
    net.WebPort = 8080;
    net.NetworkMode = k.mode;
    EXPECT_EQ(set_network(c.handle(), net), k.result);
    EXPECT_EQ(count_ops(d, "SetNetworkProtocols"), k.protocols);
    EXPECT_EQ(count_ops(d, "SetNetworkDefaultGateway"), k.gateways);
    EXPECT_EQ(count_ops(d, "SetNetworkInterfaces"), k.interfaces);
    EXPECT_EQ(d.net().ip, k.interfaces && k.result ? "127.0.0.9" : "127.0.0.1");
  }
}

// Records that would leave the device unreachable are refused before anything is sent.
TEST_F(OnvifDevice_, NetworkSetRefusesRecordsThatWouldCutTheDeviceOff) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  struct Case {
    const char *name;
    NetBase net;
  };
  // The elements are value-initialised, so the fields not assigned below are zero; that is what
  // gives the first case its address 0.0.0.0.
  std::vector<Case> cases(2);
  cases[0].name = "static 0.0.0.0";
  cases[0].net.NetworkMode = 1;
  cases[0].net.WebPort = 80;
  cases[1].name = "web port above 65535";
  cases[1].net.NetworkMode = 1;
  cases[1].net.IPAddr[0] = 127;
  cases[1].net.IPAddr[3] = 7;
  // The address of this case is usable, leaving the port as the only reason for a refusal. Cut to
  // 16 bits, 70000 would become 4464, a valid but unintended port.
  cases[1].net.WebPort = 70000;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    d.clear_requests();
    EXPECT_EQ(set_network(c.handle(), k.net), 0);
    // rfind with position 0 can match only at the start, so this asks whether the operation begins
    // with "Set". Reads are allowed, since background traffic goes on during the test.
    for (const auto &r : d.requests()) EXPECT_EQ(r.op.rfind("Set", 0), std::string::npos) << r.op;
  }
  EXPECT_EQ(d.net().ip, "127.0.0.1");
}

TEST_F(OnvifDevice_, RebootAndFactoryDefaultReachTheDevice) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  // Neither reboot (303) nor factory default (521) needs a record, so param stays null; the id
  // alone selects the action.
  JTNetSetParamParam s{};
  s.param_type = 303;
  EXPECT_EQ(RURarizIetParam(c.handle(), &s), 1);
  EXPECT_EQ(d.changes().reboots, 1);
  s.param_type = 521;
  EXPECT_EQ(RURarizIetParam(c.handle(), &s), 1);
  EXPECT_EQ(d.changes().factory_default, 1) << "Soft";
  // The same id that returned 1 above must now return 0: the result follows the device's answer,
  // not merely the fact that a request was sent.
  d.set_fault("SystemReboot");
  s.param_type = 303;
  EXPECT_EQ(RURarizIetParam(c.handle(), &s), 0);
}

// Query callback that copies the record out, so the test does not depend on the record staying
// valid after the callback returns. The user pointer must lead to a whole CSysInfBase.
void on_record(const void *rec, void *user) {
  memcpy(user, rec, sizeof(CSysInfBase));
}

TEST_F(OnvifDevice_, SystemInformationAndDeviceDescriptionComeFromTheDevice) {
  OnvifDeviceConfig cfg;
  // This name has 51 characters. The field is expected to hold the first 35, ending in
  // "Than-Thirt", followed by the terminating zero.
  cfg.manufacturer = "Maker-With-A-Name-Longer-Than-Thirty-Six-Characters";
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  CSysInfBase info;
  // With 0xA5 in the buffer the text fields hold no zero bytes of their own, so the string
  // comparisons below also prove that terminators were written.
  memset(&info, 0xA5, sizeof info);
  JTNetQueryParamParam q{};
  q.param_type = 502;
  q.param_callback = &on_record;
  q.user = &info;
  // The checks read info right after this call, which requires that on_record has run before the
  // call returns.
  ASSERT_EQ(JTOnvifQueryParam(c.handle(), &q), 1);
  EXPECT_EQ(info.StructSize, 700u);
  // Over-long texts are cut to the field, terminated.
  EXPECT_EQ(std::string(info.DeviceName), cfg.manufacturer.substr(0, 35));
  EXPECT_STREQ(info.SoftwareVer, "V1.0.0");
  EXPECT_STREQ(info.HardwareVer, "HW100");
  EXPECT_STREQ(info.SerialNumberEX, "SN0001");
  EXPECT_STREQ(info.IpAddr, "127.0.0.1");
  EXPECT_STREQ(info.MacAddr, cfg.mac.c_str());
  EXPECT_EQ(info.WebPort, static_cast<uint32_t>(d.http_port()));

  // The same device facts in the login record, under other names: the hardware version HW100 is
  // found in DeviceName here, while the system record above keeps the manufacturer there.
  LoginRsp rsp;
  memset(&rsp, 0xA5, sizeof rsp);
  ASSERT_TRUE(JTOnvifGetDevInfo(c.handle(), &rsp, sizeof rsp));
  EXPECT_EQ(rsp.DevType, 2u);
  EXPECT_EQ(rsp.ChannelNum, 1);
  EXPECT_STREQ(rsp.DevVer, "V1.0.0");
  EXPECT_STREQ(rsp.DeviceName, "HW100");
  EXPECT_STREQ(rsp.DeviceType, "IPC-1");
  EXPECT_STREQ(rsp.SerialNumber, "SN0001");
  EXPECT_STREQ(rsp.MacAddr, cfg.mac.c_str());
  // The flag reads inversely: the bit is clear for a device that does have a PTZ service.
  EXPECT_EQ(rsp.CapFlags & 0x200u, 0u) << "the device lists a PTZ service";
  // A short length copies only that much.
  uint8_t part[16];
  // Byte 8 is the first one past the requested length of 8. It must keep its 0xA5, which shows
  // that the copy stops at the length and not at the size of LoginRsp.
  memset(part, 0xA5, sizeof part);
  ASSERT_TRUE(JTOnvifGetDevInfo(c.handle(), reinterpret_cast<LoginRsp *>(part), 8));
  EXPECT_EQ(part[0], 2);
  EXPECT_EQ(part[8], 0xA5);
}

// Tries query, extended query and set for each id. None may succeed, call back or cause a request
// of its own.
TEST_F(OnvifDevice_, IdsWithoutAnAdapterOrSupportAnswerZeroWithoutTraffic) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  // Serves as destination of the extended query and as source of the set, so the zero results
  // cannot be put down to a missing buffer.
  uint8_t buf[2048] = {};
  for (uint32_t id : {505u, 508u, 516u, 524u, 570u, 571u, 587u, 600u, 0u}) {
    SCOPED_TRACE(id);
    d.clear_requests();
    JTNetQueryParamParam q{};
    q.param_type = id;
    // The lambda captures nothing, so it converts to the plain function pointer the struct takes.
    // ADD_FAILURE marks the test as failed but lets the remaining ids run.
    q.param_callback = [](const void *, void *) { ADD_FAILURE() << "no answer expected"; };
    q.list_callback = q.param_callback;
    JTNetQueryParamParamEx qe{};
    qe.param_type = id;
    qe.dest = buf;
    qe.param_length = sizeof buf;
    JTNetSetParamParam s{};
    s.param_type = id;
    s.param = buf;
    EXPECT_EQ(JTOnvifQueryParam(c.handle(), &q), 0);
    EXPECT_EQ(JTOnvifQueryParamEx(c.handle(), &qe), 0);
    EXPECT_EQ(RURarizIetParam(c.handle(), &s), 0);
    // The keep-alive and the alarm subscription (set up after the login, late on a busy machine)
    // may go out meanwhile; nothing else does.
    const std::set<std::string> background = {"GetServices", "CreatePullPointSubscription", "PullMessages",
                                              "Renew", "Subscribe", "Unsubscribe", "GetEventProperties"};
    // Tested against a list of permitted operations and not for an empty list, because the
    // connection's own threads keep talking to the device.
    for (const auto &r : d.requests()) EXPECT_TRUE(background.count(r.op)) << r.op;
  }
}

// Builds a motion notification whose State is value ("true" or "false") and whose UtcTime is time.
// Both are pasted into the XML unescaped, so they must not contain markup characters.
devsim::OnvifEvent motion_event(const char *value, const char *time) {
  return {"tns1:VideoSource/MotionAlarm",
          std::string("<tt:Message UtcTime=\"") + time +
              "\"><tt:Source><tt:SimpleItem Name=\"VideoSourceToken\" Value=\"1\"/></tt:Source>"
              "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"" + value + "\"/></tt:Data></tt:Message>"};
}

TEST_F(OnvifDevice_, AlarmsArriveByPullPointAsAlarmRecords) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  // Events reach the pull points that exist when they happen.
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return !d.subscriptions().empty(); }));
  // The tamper event is placed between the two motion events on purpose: once the second motion
  // alarm has arrived, a tamper alarm would have come before it, so its absence is not just a
  // delay.
  d.script_event(motion_event("true", "2024-05-06T07:08:09Z"));
  d.script_event({"tns1:RuleEngine/TamperDetector/Tamper", "<tt:Message UtcTime=\"2024-05-06T07:08:10Z\"/>"});
  d.script_event(motion_event("false", "2024-05-06T07:08:11Z"));
  ASSERT_TRUE(rec.wait([](const Recorder &r) { return r.alarms().size() >= 2; }));
  const auto alarms = rec.alarms();
  ASSERT_EQ(alarms.size(), 2u) << "the tamper topic is not in the table";
  // The time fields are taken from UtcTime without a zone shift: 07:08:09Z gives hour 7, although
  // the default device reports the time zone CST-8.
  EXPECT_EQ(alarms[0].type, 191);
  EXPECT_EQ(alarms[0].rec.state, 1u);
  EXPECT_EQ(alarms[0].rec.year, 2024);
  EXPECT_EQ(alarms[0].rec.month, 5);
  EXPECT_EQ(alarms[0].rec.day, 6);
  EXPECT_EQ(alarms[0].rec.hour, 7);
  EXPECT_EQ(alarms[0].rec.minute, 8);
  EXPECT_EQ(alarms[0].rec.second, 9);
  EXPECT_EQ(alarms[1].rec.state, 0u);
  EXPECT_EQ(alarms[1].rec.second, 11);
  // A device offering pull points is polled at a pull point of its own: no push subscription,
  // no zero-length renewal.
  bool pulled = false;
  // Looks at what the device recorded: no subscription may be of the push kind, and at least one
  // must actually have been pulled.
  for (const auto &s : d.subscriptions()) {
    EXPECT_TRUE(s.pull) << s.path;
    pulled = pulled || s.pulls > 0;
  }
  EXPECT_TRUE(pulled);
  EXPECT_EQ(count_ops(d, "Subscribe"), 0);
  EXPECT_EQ(count_ops(d, "Renew"), 0);
}

// A device without pull points pushes to the listener; the notification elements are found
// whatever prefix the device uses, and renewals never ask for a zero duration.
TEST_F(OnvifDevice_, PushedAlarmsReachTheListenerWhateverThePrefix) {
  for (const char *prefix : {"wsnt", "b2"}) {
    SCOPED_TRACE(prefix);
    OnvifDeviceConfig cfg;
    // Without pull points the layer has to fall back to a push subscription, the opposite of the
    // device in the pull point test.
    cfg.pull_point = false;
    cfg.subscription_policy = true;
    cfg.notify_prefix = prefix;
    OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    // The synchronization request marks the point where the subscription is in place; an event
    // scripted before that could find nobody to push it to.
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return count_ops(d, "SetSynchronizationPoint") > 0; }));
    const auto subs = d.subscriptions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_FALSE(subs[0].pull);
    // Address and path of the listener are checked separately because the port between them is not
    // known to the test.
    EXPECT_NE(subs[0].consumer.find("http://127.0.0.1:"), std::string::npos) << subs[0].consumer;
    EXPECT_NE(subs[0].consumer.find("/onvif_notify_server"), std::string::npos) << subs[0].consumer;
    d.script_event(motion_event("true", "2024-05-06T07:08:09Z"));
    ASSERT_TRUE(rec.wait([](const Recorder &r) { return !r.alarms().empty(); }));
    const auto alarms = rec.alarms();
    EXPECT_EQ(alarms[0].type, 191);
    EXPECT_EQ(alarms[0].rec.state, 1u);
    EXPECT_EQ(alarms[0].rec.second, 9);
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return count_ops(d, "Renew") > 0; }));
    // PT1000S is the XML duration for 1000 seconds; the renewal has to ask for a real period.
    EXPECT_EQ(d.noted("Renew/TerminationTime"), "PT1000S");
    // Asked anew, since subs is a snapshot from before the renewal: the subscription must have
    // outlived it.
    EXPECT_FALSE(d.subscriptions()[0].ended);
    EXPECT_EQ(count_ops(d, "CreatePullPointSubscription"), 0);
  }
}

TEST_F(OnvifDevice_, ExpiredPullPointIsMadeAgain) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return !d.subscriptions().empty(); }, 5s));
  // The subscriptions vanish on the device side only, so the layer learns of it from its next
  // pull. The first creation counts toward the two awaited below, which makes the second one the
  // replacement.
  d.drop_subscriptions();
  // The next pull is refused; the layer makes a new pull point, which gets the next event.
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return count_ops(d, "CreatePullPointSubscription") >= 2; }));
  d.script_event(motion_event("true", "2024-05-06T07:08:09Z"));
  ASSERT_TRUE(rec.wait([](const Recorder &r) { return !r.alarms().empty(); }));
  EXPECT_GE(count_ops(d, "CreatePullPointSubscription"), 2);
}

// A stop returns with the device's threads ended; nothing is reported after it.
TEST_F(OnvifDevice_, StopInEveryPhaseEndsAllCallbacks) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  OnvifDeviceConfig push_cfg;
  push_cfg.pull_point = false;
  push_cfg.subscription_policy = true;
  OnvifDevice push(push_cfg);
  ASSERT_TRUE(push.start());
  onvif_test::SilentServer silent;
  // A phase pairs the start of a connection with a wait that returns once the connection has got
  // as far as the name says.
  struct Phase {
    const char *name;
    std::function<Connection *(Recorder &)> make;
    std::function<bool(Recorder &)> reached;
  };
  const std::vector<Phase> phases = {
      {"before any report", [&](Recorder &r) { return new Connection(r, d); }, [](Recorder &) { return true; }},
      {"opening a silent device", [&](Recorder &r) { return new Connection(r, "127.0.0.1", silent.port()); },
       [](Recorder &r) { return r.wait_code(0); }},
      {"waiting after a failure", [&](Recorder &r) { return new Connection(r, d, "wrong"); },
       [](Recorder &r) { return r.wait_code(2); }},
      {"connected, pulling", [&](Recorder &r) { return new Connection(r, d); },
       [&](Recorder &r) { return r.wait_code(101) && r.wait([&](const Recorder &) {
                                  for (const auto &s : d.subscriptions())
                                    if (s.pulls > 0) return true;
                                  return false;
                                }); }},
      {"connected, pushed to", [&](Recorder &r) { return new Connection(r, push); },
       [&](Recorder &r) { return r.wait_code(101) && r.wait([&](const Recorder &) { return count_ops(push, "SetSynchronizationPoint") > 0; }); }},
  };
  for (const auto &p : phases) {
    SCOPED_TRACE(p.name);
    Recorder rec;
    std::unique_ptr<Connection> conn(p.make(rec));
    ASSERT_TRUE(p.reached(rec));
    // Only the stop itself is timed; reaching the phase may take as long as its waits allow.
    const auto t0 = std::chrono::steady_clock::now();
    conn->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Only an open under way is waited for (at most its time-out over HTTP and HTTPS).
    EXPECT_LT(took, std::string(p.name) == "opening a silent device" ? 6s : 2s)
        << "a stop does not wait out the retry period or a poll";
    // Baseline taken after the stop has returned. Both devices then fire an event, so a
    // subscription or thread left behind would raise the count. The wait below is meant to time
    // out: it returns true only if the number of calls changes.
    const int calls = rec.calls();
    d.script_event(motion_event("true", "2024-05-06T07:08:09Z"));
    push.script_event(motion_event("true", "2024-05-06T07:08:09Z"));
    // Two retry periods: any callback still to come would have come.
    EXPECT_FALSE(rec.wait([calls](const Recorder &r) { return r.calls() != calls; }, 700ms));
  }
}

// A login whose call the device holds unanswered: the stop ends the call at once instead of
// waiting out its time-out, and no further call of the login reaches the device.
TEST_F(OnvifDevice_, StopCancelsTheLoginCallTheDeviceHolds) {
  auto &settings = wz_onvifs::layer_settings::instance();
  const int saved = settings.open_timeout_s;
  // With 20 seconds, a stop that waited out the time-out would clearly miss the 2 second limit
  // below. The settings object is shared by the whole process, so the old value is put back at the
  // end.
  settings.open_timeout_s = 20;
  for (const char *op : {"GetServices", "trt:GetProfiles"}) {
    SCOPED_TRACE(op);
    OnvifDevice d({});
    // The hold is set before the device starts, so even the first call of the login is caught.
    d.hold(op);
    ASSERT_TRUE(d.start());
    Recorder rec;
    Connection conn(rec, d);
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return d.held() > 0; }, 20s));
    // Taken while the call is held, so it includes that call; the same number after the stop means
    // the login sent nothing further.
    const size_t before = d.requests().size();
    const auto t0 = std::chrono::steady_clock::now();
    conn.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the stop waited for the device";
    // Waits for the device to see the connection close, which also gives a stray follow-up call
    // time to arrive before the requests are counted.
    EXPECT_TRUE(rec.wait([&](const Recorder &) { return d.held_closed() == 1; }, 10s))
        << "the held call's connection is still open";
    EXPECT_EQ(d.requests().size(), before) << "a call of the login after the stop";
    EXPECT_EQ(rec.count_locked(101), 0);
  }
  settings.open_timeout_s = saved;
}

// A login whose first connect the device never answers (its SYNs are dropped): the halt returns
// at once, and the stop after it returns promptly instead of waiting out the connect; the connect
// is cut, so nothing more of it goes to the device.
TEST_F(OnvifDevice_, HaltAndStopCutALoginWhoseConnectIsNeverAnswered) {
  // The port is asserted to be nonzero first, as the rest of the test means nothing without a
  // working server.
  onvif_test::SynDroppingServer dropping;
  ASSERT_NE(dropping.port(), 0);
  Recorder rec;
  Connection c(rec, "127.0.0.1", dropping.port());
  ASSERT_TRUE(rec.wait_code(0));
  // Code 0 is reported before the connect is made, so the test also waits until the server sees a
  // pending connect; otherwise the halt might come too early to cut anything.
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return dropping.waiting_connects() > 0; }))
      << "the login's connect never went out";
  // Both durations start here, so the second one covers halt and stop together: at most 500 ms for
  // the halt and 1000 ms for the two.
  const auto t0 = std::chrono::steady_clock::now();
  JTOnvifConnectionHalt(c.handle());
  const auto halted = std::chrono::steady_clock::now() - t0;
  c.stop();
  const auto stopped = std::chrono::steady_clock::now() - t0;
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Printed in microseconds because a prompt halt could show as 0 in milliseconds.
  printf("halt %lld us, halt and stop %lld us\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(halted).count()),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(stopped).count()));
  EXPECT_LT(ms(halted), 500);
  EXPECT_LT(ms(stopped), 1000) << "the stop waited for the connect";
  EXPECT_TRUE(rec.wait([&](const Recorder &) { return dropping.waiting_connects() == 0; }, 2s))
      << "the connect goes on";
  const std::vector<int> codes = rec.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 0) << "the halt reported as a failed attempt";
}

TEST_F(OnvifDevice_, EmptyHandleGivesNeutralValues) {
  // The handle variable exists but holds null, as before a start or after a stop. Most calls
  // answer 0 or false; PTZ control and alarm subscribe answer -1.
  void *none = nullptr;
  void **h = &none;
  JTNetQueryParamParam q{};
  JTNetQueryParamParamEx qe{};
  JTNetSetParamParam s{};
  JTNetPreviewParam pv{};
  PTZControlReq_t ptz{};
  LoginRsp rsp{};
  Onvif_ser_s ser{};
  onvif_device_date_and_time_ dt{};
  JTNetRecordPlayParamEx play{};
  EXPECT_EQ(JTOnvifQueryParam(h, &q), 0);
  EXPECT_EQ(JTOnvifQueryParamEx(h, &qe), 0);
  EXPECT_EQ(RURarizIetParam(h, &s), 0);
  EXPECT_EQ(RURarizItartPreview(h, &pv), 0);
  EXPECT_FALSE(RURarizItopPreview(h, 2));
  EXPECT_EQ(JTOnvifPTZControl(h, 1, &ptz), -1);
  EXPECT_EQ(JTOnvifAlarmSubscribe(h, 1), -1);
  EXPECT_FALSE(JTOnvifGetDevInfo(h, &rsp, sizeof rsp));
  EXPECT_FALSE(JTOnvifGetServices(h, &ser));
  EXPECT_FALSE(RURarizIubscribeAlarm(h, "127.0.0.1", 9));
  EXPECT_FALSE(JTOnvifUnsubscribeAlarm(h, "127.0.0.1", 9));
  EXPECT_EQ(RURarizItopSearchRecord(h, 1), 0);
  EXPECT_EQ(JTOnvifPlayRecordByTime(h, &play), 0);
  EXPECT_FALSE(RURarizItopPlayRecord(h, 2));
  EXPECT_FALSE(JTOnvifGetDeviceDateAndTime(h, &dt));
  EXPECT_EQ(RURarizIetRTSPLiveCommand(nullptr, nullptr), 0);
  // These two return nothing, so the check is that they come back and leave the variable null.
  JTOnvifReconnect(h);
  JTOnvifConnectionStop(h);
  EXPECT_EQ(none, nullptr);
  // A copied handle variable whose connection was stopped finds nothing.
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  // The copy keeps the old handle value, while the stop goes through the original variable. Using
  // the copy must then find no connection, and stopping it must still set it to null.
  void *copy = *c.handle();
  c.stop();
  EXPECT_EQ(JTOnvifQueryParamEx(&copy, &qe), 0);
  JTOnvifConnectionStop(&copy);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(OnvifDevice_, ResetReconnectsAndDateAndTimeIsRead) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  // Zeroed, so a month between 1 and 12 shows that the call filled the structure.
  onvif_device_date_and_time_ dt{};
  ASSERT_TRUE(JTOnvifGetDeviceDateAndTime(c.handle(), &dt));
  EXPECT_STREQ(dt.tz, "CST-8");
  EXPECT_GE(dt.month, 1);
  EXPECT_LE(dt.month, 12);
  JTOnvifReconnect(c.handle());
  // The second 101 proves a complete new login, and the last two codes show that it went through 0
  // again instead of resuming the old session.
  ASSERT_TRUE(rec.wait_count(101, 2));
  const auto codes = rec.codes();
  EXPECT_EQ(codes[codes.size() - 2], 0);
  EXPECT_EQ(codes.back(), 101);
}

}  // namespace

using jtnet_test::command_output;

// The pin of a device reached over HTTPS lives in the system's pin file: it survives a restart
// (a reload of the store) and is the key openssl sees in the device's certificate.
TEST_F(OnvifDevice_, HttpsPinsPersistAcrossAReloadOfThePinStore) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/onvif_pins_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Makes a throwaway self-signed certificate on the P-256 curve. Key and certificate are joined
  // into one file because the simulated device takes a single PEM path; the cat runs only if
  // openssl succeeded.
  command_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=devsim -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null && cat " + dir + "/key.pem " + dir + "/cert.pem > " +
            dir + "/device.pem");
  const std::string pin_hex = command_output("openssl x509 -in " + dir + "/cert.pem -noout -pubkey | openssl pkey -pubin "
                                        "-text_pub -noout | openssl dgst -sha256 -r | cut -c1-64 | tr -d '\\n'");
  // A SHA-256 digest has 32 bytes, so 64 hex digits. The newline is stripped above because the
  // text is compared as a whole with the stored pin.
  ASSERT_EQ(pin_hex.size(), 64u);
  // The store is one object for the whole process, so its path is remembered and pointed at the
  // temporary directory for this test.
  auto &store = wznet::tls_pin_store::instance();
  const std::string old_path = store.path();
  store.set_path(dir + "/pins");

  OnvifDeviceConfig cfg;
  cfg.cert_pem = dir + "/device.pem";
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  ASSERT_GT(d.https_port(), 0);
  // Pins are filed by address and port under an "onvif/" prefix; the lookup below has to build the
  // same key the layer used.
  const std::string key = "onvif/" + wznet::tls_pin_key("127.0.0.1", static_cast<uint16_t>(d.https_port()));
  // The first round starts with a fresh pin file and stores the pin. The second starts from the
  // reloaded file, and its login must succeed against the same certificate and leave the pin
  // unchanged.
  for (int round = 0; round < 2; ++round) {
    Recorder rec;
    Connection c(rec, "127.0.0.1", d.https_port(), cfg.user, cfg.password);
    // Each of the login's requests is a TLS handshake of its own: room for a loaded machine.
    ASSERT_TRUE(rec.wait_code(101, 30s)) << round;
    c.stop();
    store.set_path(dir + "/pins");  // a restart: the store reads its file again
    // A missing pin becomes an empty string, so it shows up as a failed comparison with both
    // values printed.
    EXPECT_EQ(store.pinned(key).value_or(""), pin_hex) << round;
  }
  // The old path comes back before the directory is deleted, so the store is not left pointing at
  // a file that is gone.
  store.set_path(old_path);
  command_output("rm -rf " + dir);
}
