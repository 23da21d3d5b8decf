// The ONVIF client against the simulated device on loopback (HTTP and HTTPS).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "nvc_api.h"
#include "onvif_device.h"
#include "soapH.h"

using devsim::OnvifAuth;
using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;

namespace {

// Returns the raw stdout of a shell command. Bytes are appended by count, so output holding zero
// bytes, such as a binary digest, arrives whole. The exit status is dropped, and a popen that
// fails gives an empty string, so callers have to check the result itself.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A self-signed device certificate made by the openssl command, and the pin it implies,
// computed by openssl as well: SHA-256 over the public key's text dump.
struct DeviceCert {
  std::string dir, pem, pin;
  DeviceCert() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/onvif_cert_XXXXXX";
    dir = mkdtemp(tmpl);
    pem = dir + "/device.pem";
    // Key and certificate end up in one PEM file because the device config takes a single path,
    // cert_pem. The && keeps cat from running when openssl req fails.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=devsim "
        "-keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null && cat " + dir + "/key.pem " + dir +
        "/cert.pem > " + pem);
    // With -binary the digest is 32 raw bytes instead of hex text, the form in which the tests
    // compare it with the reported key hash and assign it to key_hash.
    pin = run("openssl x509 -in " + dir + "/cert.pem -noout -pubkey | openssl pkey -pubin -text_pub -noout | "
              "openssl dgst -sha256 -binary");
  }
  ~DeviceCert() { run("rm -rf " + dir); }
};

// The certificate is made on the first call, so tests that stay on plain HTTP never start openssl.
// All later callers share the same key and therefore the same pin; the directory is removed when
// the static is destroyed at exit.
DeviceCert &cert() {
  static DeviceCert c;
  return c;
}

// Builds the open parameters for a device on loopback. Both ports are filled in, but https stays
// zero, so a test that wants TLS has to set that flag itself. The ports are read at the time of
// the call, so start the device first.
WZNet_Onvif_t open_args(const OnvifDevice &dev, const char *user = "admin", const char *pass = "admin123") {
  WZNet_Onvif_t in{};
  snprintf(in.ip, sizeof in.ip, "127.0.0.1");
  in.http_port = static_cast<uint16_t>(dev.http_port());
  in.https_port = dev.https_port();
  snprintf(in.user, sizeof in.user, "%s", user);
  snprintf(in.password, sizeof in.password, "%s", pass);
  in.timeout = 3;
  return in;
}

// Closes the handle on every way out of a test, including the early return of a failed ASSERT.
// After a refused open it passes null to nvc_dev_close, so that function has to accept null.
// Declare it after the device, so that it closes while the device still exists. Copying one would
// close the same handle twice.
struct Handle {
  NVC_Dev_s *dev = nullptr;
  ~Handle() { nvc_dev_close(dev); }
};

class OnvifClient : public ::testing::Test {
 protected:
  std::unique_ptr<OnvifDevice> start(OnvifDeviceConfig cfg) {
    auto d = std::make_unique<OnvifDevice>(cfg);
    // EXPECT is used because ASSERT macros return without a value and so can't be used in a
    // function that returns a pointer. A device that fails to start is still returned, and the
    // test goes on with the failure recorded.
    EXPECT_TRUE(d->start());
    return d;
  }
};

// Counts requests for one operation whose two authentication flags both match exactly. Passing
// false, false therefore counts only the bare attempts, not all of them; a request carrying both
// kinds of credentials is counted only by true, true.
int count_op(const std::vector<devsim::OnvifRequest> &reqs, const std::string &op, bool wsse, bool digest) {
  int n = 0;
  for (const auto &r : reqs)
    if (r.op == op && r.wsse == wsse && r.digest == digest) ++n;
  return n;
}

TEST_F(OnvifClient, OpenReadsCapabilitiesOfACamera) {
  auto dev = start({});
  WZNet_Onvif_t in = open_args(*dev);
  // -7 is a marker the test picks so that any write to the record during a successful open shows
  // up; a zero start could not tell "untouched" from "set to success".
  WZNet_RetVal_t ret{-7};
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  EXPECT_EQ(ret.code, -7) << "a successful open leaves the result record alone";
  ASSERT_NE(h.dev->capa, nullptr);
  EXPECT_EQ(std::string(h.dev->capa->device->XAddr), dev->service_url("device_service"));
  EXPECT_EQ(std::string(h.dev->capa->media->XAddr), dev->service_url("media_service"));
  EXPECT_EQ(h.dev->capa->device->chn_num, 1);
  EXPECT_EQ(h.dev->capa->device->relay_num, 1);
  EXPECT_EQ(h.dev->capa->ptz->present, 1u);
  EXPECT_EQ(h.dev->capa->media->RTP_RTSP_TCP, 1);
  EXPECT_EQ(h.dev->capa->events->WSPullPointSupport, 1);
  // Comparing the whole vector checks two things: the category asked for, and that capabilities
  // were requested just once.
  EXPECT_EQ(dev->changes().capability_categories, std::vector<std::string>{"All"});
}

// With digest the exchange is exactly two requests: a bare one that is challenged, then the same
// operation with a digest answer. The size check has to be an ASSERT, since reqs[1] is read below
// it.
TEST_F(OnvifClient, DigestAnsweredChallengeMakesNoWsSecurityAttempt) {
  OnvifDeviceConfig cfg;
  cfg.auth = OnvifAuth::Digest;
  auto dev = start(cfg);
  WZNet_Onvif_t in = open_args(*dev);
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  auto reqs = dev->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(count_op(reqs, "GetCapabilities", false, false), 1);
  EXPECT_EQ(count_op(reqs, "GetCapabilities", false, true), 1);
  EXPECT_TRUE(reqs[1].authorized);
}

// Here the total number of requests is left open, because a clock query may sit between the two
// GetCapabilities calls. The test instead fixes one bare and one WS-Security attempt, no digest on
// any request, and an authorized GetCapabilities at the end.
TEST_F(OnvifClient, NotAuthorizedFaultGoesStraightToWsSecurity) {
  OnvifDeviceConfig cfg;
  cfg.auth = OnvifAuth::Wsse;
  auto dev = start(cfg);
  WZNet_Onvif_t in = open_args(*dev);
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  auto reqs = dev->requests();
  // The token asks the device clock first (no Date header in a SOAP fault reply).
  EXPECT_EQ(count_op(reqs, "GetCapabilities", false, false), 1);
  EXPECT_EQ(count_op(reqs, "GetCapabilities", true, false), 1);
  for (const auto &r : reqs) EXPECT_FALSE(r.digest) << r.op;
  EXPECT_TRUE(reqs.back().authorized);
  EXPECT_EQ(reqs.back().op, "GetCapabilities");
}

// Runs a wrong password against each scheme, with a new device and a zeroed result each time, so
// that neither the request log nor a 401 carries over from the previous round.
TEST_F(OnvifClient, FinalRefusalReturnsTheRefusalCode) {
  for (OnvifAuth auth : {OnvifAuth::Digest, OnvifAuth::Wsse, OnvifAuth::Either}) {
    OnvifDeviceConfig cfg;
    cfg.auth = auth;
    auto dev = start(cfg);
    WZNet_Onvif_t in = open_args(*dev, "admin", "wrong");
    WZNet_RetVal_t ret{};
    Handle h{nvc_dev_open(&in, &ret)};
    EXPECT_EQ(h.dev, nullptr);
    EXPECT_EQ(ret.code, 401) << static_cast<int>(auth);
    // Adds up the bare, WS-Security and digest attempts. The bound of three allows one of each and
    // catches a client that keeps retrying a password already refused.
    int attempts = count_op(dev->requests(), "GetCapabilities", false, false) +
                   count_op(dev->requests(), "GetCapabilities", true, false) +
                   count_op(dev->requests(), "GetCapabilities", false, true);
    EXPECT_LE(attempts, 3) << "at most the first attempt and two retries";
  }
}

// The inner block starts a device only to learn a port that was really in use, then destroys it,
// so the open goes to a port whose listener has gone.
TEST_F(OnvifClient, UnreachableDeviceReportsTheTransportError) {
  int port;
  {
    auto dev = start({});
    port = dev->http_port();
  }
  // This device is never started; it only satisfies the parameter of open_args, and its HTTP port
  // is replaced on the line after that call.
  OnvifDevice probe_only({});
  WZNet_Onvif_t in = open_args(probe_only);
  in.http_port = static_cast<uint16_t>(port);
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  EXPECT_EQ(h.dev, nullptr);
  EXPECT_NE(ret.code, 0);
  // The code has to differ from 401 too, so that a caller can tell a dead connection from refused
  // credentials.
  EXPECT_NE(ret.code, 401);
}

class OnvifHttps : public OnvifClient {};

// Two opens with the same parameters. The first sets no key_hash and learns the pin through the
// callback; the second supplies that pin and has to connect without any verification report. The
// inner block closes the first handle before the second open.
TEST_F(OnvifHttps, FirstUseReportsThePinAndAMatchingPinConnects) {
  ASSERT_EQ(cert().pin.size(), 32u) << "openssl could not make the test certificate";
  OnvifDeviceConfig cfg;
  cfg.cert_pem = cert().pem;
  auto dev = start(cfg);
  ASSERT_GT(dev->https_port(), 0);

  WZNet_Onvif_t in = open_args(*dev);
  in.https = 1;
  std::string seen;
  std::vector<unsigned> codes;
  // Both lambdas capture locals by reference and stay in the parameters for the second open as
  // well, so seen and codes have to outlive both connections.
  in.on_key_hash = [&](const std::string &h) { seen = h; };
  in.on_verify = [&](unsigned c) { codes.push_back(c); };
  WZNet_RetVal_t ret{};
  {
    Handle h{nvc_dev_open(&in, &ret)};
    ASSERT_NE(h.dev, nullptr) << ret.code;
    EXPECT_EQ(seen, cert().pin) << "the reported key hash is the one openssl computes";
    ASSERT_FALSE(codes.empty());
    EXPECT_NE(codes[0], 0u) << "a self-signed chain does not verify";
  }
  in.key_hash = cert().pin;
  // Emptied so that the check below sees only reports from the second open and not the self-signed
  // code recorded by the first.
  codes.clear();
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  EXPECT_TRUE(codes.empty()) << "a matching pin within its validity period reports nothing";
  WZNet_DevInfo_s info{};
  // Profile cache first (members with the profile check need it).
  ASSERT_EQ(NVC_Get_profiles(h.dev), 0);
  ASSERT_EQ(NVC_Get_DeviceInfo(h.dev, &info), 0);
  EXPECT_STREQ(info.serial_number, "SN0001");
}

// A pin that doesn't match has to stop the connection before any SOAP request is sent, so that no
// credentials go to a device with another key. The verify callback gets code 50, and the key hash
// callback still reports the pin the device really presented.
TEST_F(OnvifHttps, ChangedKeyFailsTheConnection) {
  OnvifDeviceConfig cfg;
  cfg.cert_pem = cert().pem;
  auto dev = start(cfg);
  WZNet_Onvif_t in = open_args(*dev);
  in.https = 1;
  // The wrong pin has the proper length of 32 bytes, so the refusal comes from comparing the
  // contents and not from a length check.
  in.key_hash = std::string(32, '\x11');
  std::vector<unsigned> codes;
  std::string seen;
  in.on_verify = [&](unsigned c) { codes.push_back(c); };
  in.on_key_hash = [&](const std::string &h) { seen = h; };
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  EXPECT_EQ(h.dev, nullptr);
  EXPECT_NE(ret.code, 0);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes[0], 50u);
  EXPECT_EQ(seen, cert().pin);
  EXPECT_TRUE(dev->requests().empty()) << "no request reached the device";
}

// Gives each test an open handle on its own default device, without fetching profiles; tests that
// need the profile cache call NVC_Get_profiles first. A failed ASSERT in SetUp makes gtest skip
// the test body, so the bodies can use h_.dev without checking it.
class OnvifDeviceMgmt : public OnvifClient {
 protected:
  void SetUp() override {
    dev_ = start({});
    WZNet_Onvif_t in = open_args(*dev_);
    WZNet_RetVal_t ret{};
    h_.dev = nvc_dev_open(&in, &ret);
    ASSERT_NE(h_.dev, nullptr);
  }
  // The order of these two members matters: they are destroyed in reverse, so the handle is closed
  // before the device goes away.
  std::unique_ptr<OnvifDevice> dev_;
  Handle h_;
};

// Calls the members on a handle that is open but has no profiles yet, and each has to return -1.
// The reboot counter staying at 0 shows that the refusal happened without the operation reaching
// the device. A null handle gets the same -1.
TEST_F(OnvifDeviceMgmt, MembersWithTheProfileCheckWaitForProfiles) {
  WZNet_DevInfo_s info{};
  char buf[64] = {0};
  EXPECT_EQ(NVC_Get_DeviceInfo(h_.dev, &info), -1);
  EXPECT_EQ(NVC_Get_DNS(h_.dev, buf), -1);
  EXPECT_EQ(NVC_RebootDev_Operation(h_.dev, buf), -1);
  EXPECT_EQ(NVC_SetFactoryDefault_Operation(h_.dev, 1), -1);
  EXPECT_EQ(dev_->changes().reboots, 0);
  EXPECT_EQ(NVC_Get_DeviceInfo(nullptr, &info), -1);
}

TEST_F(OnvifDeviceMgmt, ReadsIdentityNetworkAndClock) {
  ASSERT_EQ(NVC_Get_profiles(h_.dev), 0);
  WZNet_DevInfo_s info{};
  ASSERT_EQ(NVC_Get_DeviceInfo(h_.dev, &info), 0);
  EXPECT_STREQ(info.manufacturer, "JTDevsim");
  EXPECT_STREQ(info.model, "IPC-1");
  EXPECT_STREQ(info.firmware_version, "V1.0.0");
  EXPECT_STREQ(info.hardware_id, "HW100");
  EXPECT_EQ(info.chn_num, 1);

  WZNet_NetworkInfo_s net{};
  ASSERT_EQ(NVC_Get_NetworkInterfacesInfo(h_.dev, &net), 0);
  EXPECT_STREQ(net.ip, "127.0.0.1");
  EXPECT_EQ(net.dhcp, 0);
  // The netmask is held as four bytes in address order and not as text, hence memcmp; a /24
  // network reads 255, 255, 255, 0.
  const uint8_t mask24[4] = {255, 255, 255, 0};
  EXPECT_EQ(memcmp(net.netmask, mask24, 4), 0);
  EXPECT_STREQ(net.mac, "00:12:ab:34:cd:56");
  EXPECT_STREQ(net.gateway, "192.168.1.1");
  EXPECT_STREQ(net.dns, "192.168.1.2");
  EXPECT_STREQ(net.hostname, "devsim-onvif");

  WZNet_Protol_s p{};
  ASSERT_EQ(NVC_Get_NetworkProtocolRequest(h_.dev, &p), 0);
  EXPECT_EQ(p.http_port, dev_->http_port());
  EXPECT_EQ(p.http_listed, 1);
  EXPECT_EQ(p.rtsp_port, 554);
  EXPECT_EQ(p.https_listed, 0);
  // The second way of reading the protocols gets its own zeroed record, so values left by the
  // first call can't make its checks pass.
  WZNet_Protol_s q{};
  ASSERT_EQ(NVC_GetNetworkProtocol(h_.dev, &q), 0);
  EXPECT_EQ(q.http_port, dev_->http_port());
  EXPECT_EQ(q.rtsp_enabled, 1);

  WZNet_SysTemDateAndTime_s dt{};
  // A stale year that the call has to overwrite; if the field were left alone, the comparison
  // below would see 77.
  dt.year = 77;
  ASSERT_EQ(NVC_Get_SystemDateAndTime(h_.dev, &dt), 0);
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // The record counts years from 2000 while struct tm counts from 1900: for 2026, tm_year is 126
  // and 126 + 1900 - 2000 gives 26. Likewise tm_mon starts at 0 and the record's month at 1.
  EXPECT_EQ(dt.year, tm.tm_year + 1900 - 2000);
  EXPECT_EQ(dt.month, tm.tm_mon + 1);
  EXPECT_STREQ(dt.tz, "CST-8");
  EXPECT_EQ(dt.date_time_type, 1);
  EXPECT_EQ(dt.pelmot_flag, 0);

  std::vector<WZNet_Users_s> users;
  ASSERT_EQ(NVC_Get_Users(h_.dev, &users), 0);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_STREQ(users[0].user, "admin");
  EXPECT_EQ(users[0].level, 0);
}

// Sends each kind of change through the client and checks what the device recorded. Since c is a
// copy, it has to be fetched again after each group of calls. The steps build on one another, so
// their order matters.
TEST_F(OnvifDeviceMgmt, ChangesArriveInTheShapeTheDeviceExpects) {
  ASSERT_EQ(NVC_Get_profiles(h_.dev), 0);
  WZNet_NetworkInfo_s net{};
  net.dhcp = 0;
  snprintf(net.ip, sizeof net.ip, "192.168.1.20");
  const uint8_t mask[4] = {255, 255, 0, 0};
  memcpy(net.netmask, mask, 4);
  ASSERT_EQ(NVC_Set_NetworkInterfacesInfo(h_.dev, &net), 0);
  auto c = dev_->changes();
  EXPECT_EQ(c.if_token, "eth0");
  EXPECT_TRUE(c.if_has_dhcp);
  EXPECT_FALSE(c.if_dhcp);
  EXPECT_EQ(c.if_manual_count, 1);
  EXPECT_EQ(c.if_address, "192.168.1.20");
  EXPECT_EQ(c.if_prefix, 16);

  // The mask is left zero here. The expected 16 is the prefix set by the call above, which shows
  // that the client uses the device's present value and not a fixed default.
  WZNet_NetworkInfo_s keep{};
  snprintf(keep.ip, sizeof keep.ip, "192.168.1.21");
  ASSERT_EQ(NVC_Set_NetworkInterfacesInfo(h_.dev, &keep), 0);
  EXPECT_EQ(dev_->changes().if_prefix, 16) << "an all-zero mask sends the device's current prefix";

  // With DHCP on, no manual address may be sent along, so the count drops from 1 to 0.
  WZNet_NetworkInfo_s dhcp{};
  dhcp.dhcp = 1;
  ASSERT_EQ(NVC_Set_NetworkInterfacesInfo(h_.dev, &dhcp), 0);
  c = dev_->changes();
  EXPECT_TRUE(c.if_dhcp);
  EXPECT_EQ(c.if_manual_count, 0);

  ASSERT_EQ(NVC_Set_NetworkDefaultGateway(h_.dev, "10.0.0.1"), 0);
  ASSERT_EQ(NVC_Set_DNS(h_.dev, "10.0.0.53"), 0);
  ASSERT_EQ(NVC_Set_HostName(h_.dev, "cam-7"), 0);
  char msg[64];
  ASSERT_EQ(NVC_RebootDev_Operation(h_.dev, msg), 0);
  ASSERT_EQ(NVC_SetFactoryDefault_Operation(h_.dev, 1), 0);
  c = dev_->changes();
  EXPECT_EQ(c.gateway4, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(c.dns_manual, std::vector<std::string>{"10.0.0.53"});
  EXPECT_FALSE(c.dns_from_dhcp);
  EXPECT_EQ(c.hostname, "cam-7");
  EXPECT_EQ(c.reboots, 1);
  EXPECT_EQ(c.factory_default, 1) << "Soft";

  WZNet_Protol_s p{};
  // A port of 0 leaves that protocol out of the request, so only HTTPS and RTSP arrive, in that
  // order.
  p.http_port = 0;
  p.https_port = 443;
  p.https_enabled = 1;
  p.rtsp_port = 554;
  ASSERT_EQ(NVC_Set_NetworkProtocolRequest(h_.dev, &p), 0);
  c = dev_->changes();
  ASSERT_EQ(c.protocols.size(), 2u);
  // The outer parentheses are needed: the preprocessor doesn't treat angle brackets or braces as
  // grouping, so the commas would otherwise split this into extra macro arguments.
  EXPECT_EQ(c.protocols[0], (std::pair<std::string, int>{"HTTPS", 443}));
  EXPECT_EQ(c.protocols[1], (std::pair<std::string, int>{"RTSP", 554}));
  // The record still holds the HTTPS and RTSP ports, yet the list has one entry afterwards:
  // NVC_SetNetworkProtocol sends HTTP alone, unlike NVC_Set_NetworkProtocolRequest above.
  p.http_port = 8080;
  ASSERT_EQ(NVC_SetNetworkProtocol(h_.dev, &p), 0);
  c = dev_->changes();
  ASSERT_EQ(c.protocols.size(), 1u);
  EXPECT_EQ(c.protocols[0], (std::pair<std::string, int>{"HTTP", 8080}));

  WZNet_SysTemDateAndTime_s dt{};
  snprintf(dt.tz, sizeof dt.tz, "UTC0");
  // Year 26 has to reach the device as 2026, the reverse of the conversion made when reading.
  // Minute and second differ, so swapping them would show.
  dt.year = 26;
  dt.month = 12;
  dt.day = 14;
  dt.hour = 9;
  dt.minute = 8;
  dt.second = 7;
  ASSERT_EQ(NVC_Set_SystemDateAndTime(h_.dev, &dt), 0);
  c = dev_->changes();
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.minute, 8);
  EXPECT_EQ(c.second, 7);
  EXPECT_EQ(c.tz, "UTC0");

  WZNet_Users_s u{};
  snprintf(u.user, sizeof u.user, "op1");
  snprintf(u.password, sizeof u.password, "pw1");
  u.level = 1;
  ASSERT_EQ(NVC_Creat_Users(h_.dev, &u), 0);
  // Same name with a new level: the call has to change the existing account, so the list stays at
  // two entries, admin first and op1 second.
  u.level = 2;
  ASSERT_EQ(NVC_Set_Users(h_.dev, &u), 0);
  auto users = dev_->users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].name, "op1");
  EXPECT_EQ(users[1].password, "pw1");
  EXPECT_EQ(users[1].level, 2);
  std::vector<std::string> names{"op1"};
  ASSERT_EQ(NVC_Delete_Users(h_.dev, &names), 0);
  EXPECT_EQ(dev_->users().size(), 1u);
  // An empty list of names is refused with -1 instead of counting as a deletion of nobody.
  std::vector<std::string> none;
  EXPECT_EQ(NVC_Delete_Users(h_.dev, &none), -1);
}

// A recorder with four channels and two profiles on each gives eight profiles. Tokens number the
// channel in hundreds and the stream in units, so channel index 0 starts at Profile_101 and index
// 3 at Profile_401. The test goes through the media2 calls in order: services, capabilities,
// profiles, then URIs.
TEST_F(OnvifClient, RecorderProfilesFillFourChannelsWithStreamUris) {
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  cfg.media2 = true;
  auto dev = start(cfg);
  WZNet_Onvif_t in = open_args(*dev);
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  NVC_DeviceCapa_s *d = h.dev->capa->device;
  ASSERT_EQ(d->chn_num, 4);
  ASSERT_EQ(NVC_Get_Service(h.dev), 0);
  EXPECT_EQ(h.dev->has_media2, 1u);
  EXPECT_EQ(d->HttpFirmwareUpgrade, 1);

  Media2Service_capa_s m2{};
  ASSERT_EQ(NVC_Get_Media2ServiceCapbility(h.dev, &m2), 0);
  EXPECT_EQ(m2.mask, 1);
  ASSERT_EQ(NVC_Get_Profiles2(h.dev), 0);
  EXPECT_EQ(dev->changes().profile2_types, std::vector<std::string>{"All"});
  ASSERT_EQ(h.dev->profile_num, 8u);
  EXPECT_EQ(d->chn_ready, 1);
  for (int c = 0; c < 4; ++c) {
    ASSERT_EQ(d->chn_profiles[c].count, 2) << c;
    EXPECT_EQ(std::string(d->chn_profiles[c].records[0].token), "Profile_" + std::to_string((c + 1) * 100 + 1));
  }
  EXPECT_STREQ(h.dev->profile_tn[0].vec_encoding, "H265");
  EXPECT_EQ(h.dev->profile_tn[0].width, 2560);
  ASSERT_EQ(NVC_Get_tr2_StreamUriNew(h.dev), 0);
  EXPECT_STREQ(d->chn_profiles[3].records[1].uri, "rtsp://127.0.0.1:554/media2/Profile_402");

  NVC_Stream_Uri_s one{};
  // The index runs over the flat list of all profiles and not within a channel: 1 is the second
  // stream of the first channel, Profile_102. With eight profiles the last valid index is 7, so 8
  // is refused below.
  one.index = 1;
  one.protocol = 3;
  ASSERT_EQ(NVC_Get_tr2_StreamUri(h.dev, &one), 0);
  EXPECT_STREQ(one.uri, "rtsp://127.0.0.1:554/media2/Profile_102");
  one.index = 8;
  EXPECT_EQ(NVC_Get_tr2_StreamUri(h.dev, &one), -1);
  EXPECT_EQ(NVC_Media2_SetSynchronizationPoint(h.dev, -1), -1);
  EXPECT_EQ(NVC_Media2_SetSynchronizationPoint(h.dev, 0), 0);
  // The first entry comes from the bulk fetch, which asks for plain RTSP; the last comes from the
  // single fetch with protocol 3, which has to arrive as RtspOverHttp.
  auto shapes = dev->changes().stream_protocols;
  EXPECT_EQ(shapes.back(), "tr2:RtspOverHttp");
  EXPECT_EQ(shapes.front(), "tr2:RTSP");
}

// ONVIF tokens run to 64 characters; the cache's token fields hold 63 and a terminator. A token cut
// to fit names another profile (or none), so a stream URI fetched with it is not this profile's.
TEST_F(OnvifClient, ProfileTokensThatDoNotFitAreNotCut) {
  // The two cases sit on either side of the limit: 52 + 11 = 63 characters just fit beside the
  // terminator, while 53 + 11 = 64 do not.
  const struct {
    size_t prefix;
    bool fits;
  } cases[] = {{52, true}, {53, false}};  // "Profile_1xx" adds 11 characters
  for (const auto &c : cases) {
    OnvifDeviceConfig cfg;
    cfg.token_prefix = std::string(c.prefix, 'x');
    cfg.media2 = true;
    auto dev = start(cfg);
    WZNet_Onvif_t in = open_args(*dev);
    WZNet_RetVal_t ret{};
    Handle h{nvc_dev_open(&in, &ret)};
    ASSERT_NE(h.dev, nullptr);
    ASSERT_EQ(NVC_Get_profiles(h.dev), 0);
    // The count is 2 in both cases: a profile whose token doesn't fit keeps its place in the list
    // but has an empty token, and fetching its URI returns -1.
    ASSERT_EQ(h.dev->profile_num, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      const std::string token = cfg.token_prefix + "Profile_10" + std::to_string(i + 1);
      NVC_Stream_Uri_s one{};
      one.index = i;
      one.protocol = static_cast<uint32_t>(tt__TransportProtocol__RTSP);
      const int r = NVC_GetStreamUri(h.dev, &one);
      if (c.fits) {
        ASSERT_EQ(r, 0) << token.size();
        EXPECT_EQ(std::string(one.uri), "rtsp://127.0.0.1:554/" + token);
      } else {
        EXPECT_EQ(r, -1) << "a cut token would fetch " << one.uri;
        EXPECT_STREQ(h.dev->profile_tn[i].token, "");
      }
    }
    const NVC_ChnProfiles_s &ch0 = h.dev->capa->device->chn_profiles[0];
    EXPECT_EQ(ch0.count, c.fits ? 2 : 0) << "no channel record under a cut token";

    // The same limit is checked again through media2, which fills the cache by a separate call.
    ASSERT_EQ(NVC_Get_Service(h.dev), 0);
    ASSERT_EQ(NVC_Get_Profiles2(h.dev), 0);
    NVC_Stream_Uri_s two{};
    two.index = 1;
    two.protocol = 1;
    const int r2 = NVC_Get_tr2_StreamUri(h.dev, &two);
    if (c.fits) {
      ASSERT_EQ(r2, 0);
      EXPECT_EQ(std::string(two.uri), "rtsp://127.0.0.1:554/media2/" + cfg.token_prefix + "Profile_102");
    } else {
      EXPECT_EQ(r2, -1) << "a cut token would fetch " << two.uri;
    }
  }
}

// A loopback server that answers every request with one fixed HTTP reply.
class FixedReplyServer {
 public:
  // The address is left with port 0, so the kernel picks a free port and getsockname reads it
  // back. If any step fails, port_ stays 0 and no thread starts, which the test detects by
  // checking port(). The thread comes last, once the socket is listening.
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutdown wakes a thread blocked in accept, which close alone doesn't do; without it
  // the join could wait forever. After a failed setup there is no thread, hence the joinable
  // check.
  ~FixedReplyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time and leaves the loop once accept fails, which is how the
  // destructor ends it.
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that goes quiet holds this thread, and the destructor's join, 10 s at most.
      const timeval quiet{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      // Reads the whole request before replying, because closing a socket with unread input can
      // reset the connection and lose the reply. The wanted size is unknown until the blank line
      // arrives: with that at offset 200 and a Content-Length of 50 it becomes 200 + 4 + 50 = 254.
      // Without the header, the body counts as empty. The 16 skips the header name, colon and
      // space.
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl != std::string::npos ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      for (size_t off = 0; off < reply_.size();) {
        // One send may take only part of a large reply, so the loop continues from the offset.
        // MSG_NOSIGNAL turns a client that hangs up early into an error return; otherwise SIGPIPE
        // would end the test process, and a client refusing the big reply may well hang up.
        ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Builds a complete HTTP reply whose size is controlled by the length of the time zone text.
// Content-Length is computed from the finished body, so it is right for any length.
std::string clock_reply(const std::string &tz) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>"
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
      "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>" + tz +
      "</tt:TZ></tt:TimeZone></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></s:Body></s:Envelope>";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A device's reply is read whole into memory: one far beyond any ONVIF answer is refused, not buffered.
TEST(OnvifReplySize, OversizedReplyIsRefused) {
  // 12u << 20 is 12 * 1,048,576 = 12,582,912 characters of time zone. The short case proves that
  // the same reply is accepted at normal size, so the refusal of the other is due to size alone.
  const struct {
    size_t tz_len;
    bool accepted;
  } cases[] = {{5, true}, {12u << 20, false}};
  // Members take only handles that nvc_dev_open gave: one is opened on the simulated device and
  // then pointed at the server of the fixed reply.
  OnvifDevice device({});
  ASSERT_TRUE(device.start());
  for (const auto &c : cases) {
    FixedReplyServer server(clock_reply(std::string(c.tz_len, 'Z')));
    ASSERT_GT(server.port(), 0);
    WZNet_Onvif_t in = open_args(device);
    WZNet_RetVal_t ret{};
    Handle h{nvc_dev_open(&in, &ret)};
    ASSERT_NE(h.dev, nullptr);
    h.dev->http_port = static_cast<uint16_t>(server.port());
    WZNet_SysTemDateAndTime_s dt{};
    const int r = NVC_Get_SystemDateAndTime(h.dev, &dt);
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(dt.tz, "ZZZZZ");
    } else {
      EXPECT_NE(r, 0) << "a reply of " << c.tz_len << " bytes was taken";
    }
  }
}

// A stream URI cut to the 256-byte field would open another stream (a shortened query) or none.
TEST_F(OnvifClient, StreamUrisThatDoNotFitAreRefused) {
  // The base is 32 characters and "?s=" adds 3, so a total of 255 needs 220 digits and 256 needs
  // 221. The first fills the field exactly with its terminator; the second is one too long.
  const std::string base = "rtsp://127.0.0.1:554/Profile_101";
  for (size_t total : {255u, 256u}) {
    OnvifDeviceConfig cfg;
    cfg.uri_query = "?s=" + std::string(total - base.size() - 3, '1');
    auto dev = start(cfg);
    WZNet_Onvif_t in = open_args(*dev);
    WZNet_RetVal_t ret{};
    Handle h{nvc_dev_open(&in, &ret)};
    ASSERT_NE(h.dev, nullptr);
    ASSERT_EQ(NVC_Get_profiles(h.dev), 0);
    NVC_Stream_Uri_s one{};
    one.protocol = static_cast<uint32_t>(tt__TransportProtocol__RTSP);
    // Both routes are checked, the single fetch into the caller's record and the bulk fetch into
    // the channel records. Each has to fail and leave an empty string, never a shortened URI.
    const int r = NVC_GetStreamUri(h.dev, &one);
    const int all = NVC_GetStreamUriNew(h.dev);
    const char *rec = h.dev->capa->device->chn_profiles[0].records[0].uri;
    if (total < 256) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(all, 0);
      EXPECT_EQ(std::string(one.uri), base + cfg.uri_query);
      EXPECT_EQ(std::string(rec), base + cfg.uri_query);
    } else {
      EXPECT_EQ(r, -1) << one.uri;
      EXPECT_EQ(all, -1) << rec;
      EXPECT_STREQ(one.uri, "");
      EXPECT_STREQ(rec, "");
    }
  }
}

// The media1 counterpart of the recorder test, on a default camera with one channel and two
// profiles. It checks the flat list and the channel records against each other, then fetches the
// profiles a second time.
TEST_F(OnvifClient, CameraMedia1ProfilesAndUris) {
  auto dev = start({});
  WZNet_Onvif_t in = open_args(*dev);
  WZNet_RetVal_t ret{};
  Handle h{nvc_dev_open(&in, &ret)};
  ASSERT_NE(h.dev, nullptr);
  Service_capa_s sc{};
  ASSERT_EQ(NVC_Get_ServiceCapbility(h.dev, &sc), 0);
  EXPECT_EQ(sc.osd, 1);
  ASSERT_EQ(NVC_Get_profiles(h.dev), 0);
  ASSERT_EQ(h.dev->profile_num, 2u);
  EXPECT_EQ(h.dev->vsc_use_count, 2);
  const NVC_Profile_s &p = h.dev->profile_tn[1];
  EXPECT_STREQ(p.token, "Profile_102");
  EXPECT_STREQ(p.vsc_token, "VSC_1");
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.video_enc, 2);
  EXPECT_FLOAT_EQ(p.frame_rate, 15.0f);
  NVC_DeviceCapa_s *d = h.dev->capa->device;
  ASSERT_EQ(d->chn_profiles[0].count, 2);
  EXPECT_EQ(d->chn_profiles[0].records[1].profile.height, 360);
  ASSERT_EQ(NVC_GetStreamUriNew(h.dev), 0);
  EXPECT_STREQ(d->chn_profiles[0].records[0].uri, "rtsp://127.0.0.1:554/Profile_101");
  EXPECT_EQ(dev->changes().stream_protocols.front(), "trt:RTP-Unicast:RTSP");
  // A repeat fetch builds the fresh lists and leaves the current ones alone.
  ASSERT_EQ(NVC_Get_profiles(h.dev), 0);
  EXPECT_EQ(d->chn_profiles[0].count, 2);
  EXPECT_EQ(d->chn_profiles_new[0].count, 2);
  // The URI was stored before the second fetch; finding it still there shows that the current
  // records were not rebuilt or cleared.
  EXPECT_STREQ(d->chn_profiles[0].records[0].uri, "rtsp://127.0.0.1:554/Profile_101");
}

}  // namespace
