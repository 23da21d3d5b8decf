// The device layer's conversions on their own: time zones, notification to alarm record,
// listener framing and message splitting, replay addresses, parameter records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alarm_record.h"
#include "alarm_server.h"
#include "device.h"
#include "media_util.h"
#include "param_adapters.h"

namespace {

// The sign is taken as written, not turned round as in POSIX TZ strings, so "CST-8" is minus eight
// hours. Hours and minutes share that sign: "UTC-03:30" is -(3 * 3600 + 30 * 60) = -12600. Text
// after the number adds nothing, so "EST+5EDT" is 5 * 3600 = 18000.
TEST(OnvifDeviceUnits, DeviceTimeZoneTextsGiveTheirOffsets) {
  struct Case {
    const char *tz;
    int seconds;
  } cases[] = {
      {"GMT+08:00", 28800}, {"CST-8", -28800},  {"UTC-03:30", -12600}, {"UTC+5:45", 20700},
      {"+0", 0},            {"EST+5EDT", 18000},
  };
  for (const auto &c : cases) EXPECT_EQ(wz_onvifs::device::convert_device_time_zone(c.tz), c.seconds) << c.tz;
  time_t now = time(nullptr);
  struct tm local, utc;
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // timegm reads both broken-down times as UTC, so the difference is the host's offset at this
  // moment, summer time included: 14:00 local against 12:00 UTC gives 7200.
  const int host = static_cast<int>(timegm(&local) - timegm(&utc));
  // Texts without a complete offset fall back to the host's own. A colon with no minutes after it
  // spoils the whole text: "GMT+08:" does not count as eight hours.
  for (const char *tz : {"", "UTC", "GMT+", "GMT+:30", "GMT+08:"})
    EXPECT_EQ(wz_onvifs::device::convert_device_time_zone(tz), host) << tz;
}

// The tt prefix is used without being declared, so build_alarm_record has to take the fragment as
// plain text cut out of a larger body.
std::string message(const std::string &time, const std::string &value, const std::string &source) {
  return "<tt:Message UtcTime=\"" + time + "\"><tt:Source>" + source + "</tt:Source><tt:Data><tt:SimpleItem Name=\"State\" Value=\"" +
         value + "\"/></tt:Data></tt:Message>";
}

// An unknown topic maps to 0. So does a known one with a slash added at the end, so finding a
// known name somewhere inside the topic is not enough for a match.
TEST(OnvifDeviceUnits, NotificationsBecomeAlarmRecords) {
  EXPECT_EQ(wz_onvifs::alarm_type_of("tns1:VideoSource/MotionAlarm"), 191);
  EXPECT_EQ(wz_onvifs::alarm_type_of("tns1:RuleEngine/CellMotionDetector/Motion"), 191);
  EXPECT_EQ(wz_onvifs::alarm_type_of("tns1:Bright/ImagingService"), 207);
  EXPECT_EQ(wz_onvifs::alarm_type_of("tns1:RuleEngine/TamperDetector/Tamper"), 0);
  EXPECT_EQ(wz_onvifs::alarm_type_of("tns1:VideoSource/MotionAlarm/"), 0);

  const std::string item = "<tt:SimpleItem Name=\"VideoSourceToken\" Value=\"1\"/>";
  struct Case {
    const char *name;
    std::string msg;
    // When false, the row's state and channel are fillers that are not compared.
    bool ok;
    uint32_t state;
    int channel;
  };
  // The value is matched by case: "true" gives state 1, while "True" is still a valid message but
  // gives 0. A time without its Z, without its seconds or missing altogether refuses the whole
  // message. The last row has the digit straight after the token name and equals sign, and gives
  // channel 3.
  const std::vector<Case> cases = {
      {"true", message("2024-05-06T07:08:09Z", "true", item), true, 1, 0},
      {"True", message("2024-05-06T07:08:09Z", "True", item), true, 0, 0},
      {"false", message("2024-05-06T07:08:09Z", "false", item), true, 0, 0},
      {"no Z", message("2024-05-06T07:08:09", "true", item), false, 0, 0},
      {"field missing", message("2024-05-06T07:08Z", "true", item), false, 0, 0},
      {"no time", "<tt:Message><tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/></tt:Data></tt:Message>", false, 0, 0},
      {"number after the token name", message("2024-05-06T07:08:09Z", "true", "<x VideoSourceToken=3\"/>"), true, 1, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wz_onvifs::alarm_record r;
    // The record starts full of a non-zero pattern, so a field that build_alarm_record forgets to
    // write shows up instead of passing as a zero.
    memset(&r, 0xA5, sizeof r);
    ASSERT_EQ(wz_onvifs::build_alarm_record(c.msg, r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.year, 2024);
    EXPECT_EQ(r.month, 5);
    EXPECT_EQ(r.day, 6);
    EXPECT_EQ(r.hour, 7);
    EXPECT_EQ(r.minute, 8);
    EXPECT_EQ(r.second, 9);
    // The unused tail must be cleared by the builder too. ASSERT stops at the first bad byte
    // instead of reporting each one.
    for (uint8_t b : r.rest) ASSERT_EQ(b, 0);
  }
}

// A given length_header replaces the whole header line, which lets a case announce a wrong length,
// spell the key differently or leave the length out. An empty one means the true length of the
// body.
std::string post(const std::string &body, const std::string &length_header = "") {
  return "POST /onvif_notify_server HTTP/1.1\r\nHost: x\r\n" +
         (length_header.empty() ? "Content-Length: " + std::to_string(body.size()) : length_header) + "\r\n\r\n" + body;
}

// Feeds `pieces` to the framing one read at a time; returns the bodies handled and whether the
// connection was ended.
std::vector<std::string> feed(const std::vector<std::string> &pieces, bool &done) {
  std::vector<char> buf(wz_onvifs::session::kBufferSize);
  size_t held = 0;
  std::vector<std::string> bodies;
  done = false;
  for (const auto &p : pieces) {
    // One byte of the buffer is kept out of the room offered to a read. A piece longer than the
    // room is cut and its remainder is lost, not carried over to the next piece.
    const size_t room = wz_onvifs::session::kBufferSize - 1 - held;
    const size_t n = std::min(room, p.size());
    memcpy(buf.data() + held, p.data(), n);
    // This loop never changes held, so frame itself has to advance it by n; otherwise the next
    // piece would overwrite the previous one. Bodies are copied into strings because the buffer is
    // gone once feed returns.
    if (wz_onvifs::session::frame(buf.data(), held, n, [&](std::string_view b) { bodies.emplace_back(b); }) ==
        wz_onvifs::session::step::done) {
      done = true;
      break;
    }
  }
  return bodies;
}

TEST(OnvifDeviceUnits, ListenerFramesOneRequestPerConnection) {
  const std::string body = "<a/>";
  const std::string whole = post(body);
  // post("") is 66 bytes with a one-digit length. The real length has five digits, hence the
  // further 4: 10239 - 66 - 4 = 10169 bytes of body, and 66 + 4 + 10169 is 10239 again. The ASSERT
  // below catches a change to the header text in post that would upset this sum.
  const std::string exact_body(10239 - post("").size() - 4, 'x');
  std::string exact = post(exact_body);
  ASSERT_EQ(exact.size(), 10239u);
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    size_t handled;
    bool done;
  };
  // Handled and done are separate results: a request can end the connection without its body being
  // handled, as with a missing or zero length or more body than announced. Only a request that may
  // still be completed leaves the connection open. In the last row the first 6000 bytes leave room
  // for 4239 more, so the second piece fills the buffer with no header end found.
  const std::vector<Case> cases = {
      {"whole", {whole}, 1, true},
      {"in pieces", {whole.substr(0, 10), whole.substr(10, 30), whole.substr(40)}, 1, true},
      {"header only so far", {whole.substr(0, whole.size() - body.size())}, 0, false},
      {"zero length", {post("", "Content-Length: 0")}, 0, true},
      {"no length", {post("", "X-Other: 1")}, 0, true},
      {"longer than announced", {post(body, "Content-Length: 2")}, 0, true},
      {"lower-case key", {post(body, "content-length: 4")}, 1, true},
      {"exactly the buffer", {exact}, 1, true},
      {"longer than the buffer", {post(exact_body + "yy")}, 0, true},
      {"never a header end", {std::string(6000, 'a'), std::string(6000, 'a')}, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool done = false;
    auto bodies = feed(c.pieces, done);
    EXPECT_EQ(bodies.size(), c.handled);
    EXPECT_EQ(done, c.done);
    if (c.handled && std::string(c.name) == "whole") {
      EXPECT_EQ(bodies[0], body);
    }
  }
}

// An empty prefix makes the namespace the default one and leaves the element names bare. Each
// topic becomes one NotificationMessage with the same inner message.
std::string notify_body(const std::string &prefix, const std::vector<std::string> &topics) {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  std::string decl = prefix.empty() ? " xmlns=\"http://docs.oasis-open.org/wsn/b-2\"" : " xmlns:" + prefix + "=\"http://docs.oasis-open.org/wsn/b-2\"";
  std::string b = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><" + p + "Notify" + decl + ">";
  for (const auto &t : topics)
    b += "<" + p + "NotificationMessage><" + p + "Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">" +
         t + "</" + p + "Topic><" + p + "Message><tt:Message UtcTime=\"2024-05-06T07:08:09Z\"/></" + p + "Message></" + p +
         "NotificationMessage>";
  return b + "</" + p + "Notify></s:Body></s:Envelope>";
}

// Devices pick their own prefixes: the elements are found by namespace, not by the text "wsnt:".
TEST(OnvifDeviceUnits, NotificationsAreFoundWhateverThePrefix) {
  for (const std::string prefix : {"wsnt", "b2", "ns1", ""}) {
    SCOPED_TRACE(prefix);
    // The items are views into the body: it stays alive while they are read.
    const std::string body = notify_body(prefix, {"tns1:A", "tns1:B"});
    auto items = wz_onvifs::alarm_server::split_notifications(body);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].topic, "tns1:A");
    EXPECT_EQ(items[1].topic, "tns1:B");
    const std::string p = prefix.empty() ? "" : prefix + ":";
    // The message view includes the enclosing Message element with the device's own prefix, not
    // just what is inside it.
    EXPECT_EQ(items[0].message, "<" + p + "Message><tt:Message UtcTime=\"2024-05-06T07:08:09Z\"/></" + p + "Message>");
  }
  // A prefix bound to another namespace is not taken for the notification element.
  std::string foreign = notify_body("b2", {"tns1:A"});
  // 34 is the length of the namespace text being replaced. The prefix b2 stays on the elements, so
  // only its binding differs from the accepted case.
  foreign.replace(foreign.find("http://docs.oasis-open.org/wsn/b-2"), 34, "http://example.com/other-namespace");
  EXPECT_TRUE(wz_onvifs::alarm_server::split_notifications(foreign).empty());
  // A notification without a message comes with an empty one.
  auto bare = wz_onvifs::alarm_server::split_notifications(
      "<w:Notify xmlns:w=\"http://docs.oasis-open.org/wsn/b-2\"><w:NotificationMessage><w:Topic>T</w:Topic>"
      "</w:NotificationMessage></w:Notify>");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].topic, "T");
  EXPECT_TRUE(bare[0].message.empty());
}

// The device's replay range is read as whole fields and replaced by the asked range, written
// with whole fields as xs:dateTime has them (2024-05-06T07:08:09Z); what
// follows the range in the address stays.
TEST(OnvifDeviceUnits, ReplayAddressesGetTheAskedRange) {
  const wz_onvifs::record_time from{2024, 5, 6, 7, 8, 9}, to{2024, 5, 6, 8, 0, 0};
  // Reading is looser than writing: a one-digit year in the device's range is accepted, yet the
  // output has four digits. A letter in the year, a missing start or end, or a start without its Z
  // refuses the address.
  struct Case {
    const char *uri;
    const char *out;  // null: refused
  } cases[] = {
      {"rtsp://h/rec?x=1&starttime=2024-01-01T00:00:00Z&endtime=2024-01-02T00:00:00Z",
       "rtsp://h/rec?x=1&starttime=2024-05-06T07:08:09Z&endtime=2024-05-06T08:00:00Z"},
      {"rtsp://h/rec?x=1&starttime=2024-01-01T00:00:00Z&endtime=2024-01-02T00:00:00Z&session=4",
       "rtsp://h/rec?x=1&starttime=2024-05-06T07:08:09Z&endtime=2024-05-06T08:00:00Z&session=4"},
      {"rtsp://h/rec?x=1&starttime=5-01-01T00:00:00Z&endtime=6-01-02T00:00:00Z",
       "rtsp://h/rec?x=1&starttime=2024-05-06T07:08:09Z&endtime=2024-05-06T08:00:00Z"},
      {"rtsp://h/rec?x=1&starttime=A024-01-01T00:00:00Z&endtime=2024-01-02T00:00:00Z", nullptr},
      {"rtsp://h/rec?x=1&starttime=2024-01-01T00:00:00Z", nullptr},
      {"rtsp://h/rec?x=1&endtime=2024-01-02T00:00:00Z", nullptr},
      {"rtsp://h/rec?x=1&starttime=2024-01-01T00:00:00&endtime=2024-01-02T00:00:00Z", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    auto out = wz_onvifs::replay_address(c.uri, from, to);
    if (!c.out) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.out);
  }
}

// The network record and the ONVIF network answers, field by field, with values out of range on
// either side.
TEST(OnvifDeviceUnits, NetworkRecordMapsFieldByField) {
  struct Case {
    const char *name;
    WZNet_NetworkInfo_s net;
    WZNet_Protol_s proto;
    // Passed to network_to_record on its own and expected in Port; the port in proto goes to
    // OnvifRtspPort. The "dhcp" row uses 0 and 8554 to keep the two apart.
    int rtsp;
    const char *ip, *gw, *dns;
    uint32_t web, https;
    uint16_t onvif_rtsp;
    uint8_t mode, dhcp;
  };
  // Addresses are texts in this structure but the netmask is four raw bytes, hence memcpy for it
  // and snprintf for the others.
  auto net = [](uint8_t dhcp, const char *ip, const char *gw, const char *dns) {
    WZNet_NetworkInfo_s n{};
    n.dhcp = dhcp;
    snprintf(n.ip, sizeof n.ip, "%s", ip);
    snprintf(n.gateway, sizeof n.gateway, "%s", gw);
    snprintf(n.dns, sizeof n.dns, "%s", dns);
    const uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(n.netmask, mask, 4);
    return n;
  };
  auto proto = [](int http, int https, int rtsp) {
    WZNet_Protol_s p{};
    p.http_port = http;
    p.https_port = https;
    p.rtsp_port = rtsp;
    return p;
  };
  // NetworkMode is the reverse of the DHCP flag: 1 for static, 0 for DHCP. One bad number clears
  // the whole address, not just its own byte, and so does a text with too few numbers. Ports
  // outside 0 to 65535 become 0.
  const std::vector<Case> cases = {
      {"static", net(0, "192.0.2.10", "192.0.2.1", "192.0.2.53"), proto(80, 443, 554), 554, "192.0.2.10", "192.0.2.1",
       "192.0.2.53", 80, 443, 554, 1, 0},
      {"dhcp", net(1, "10.0.0.7", "10.0.0.1", "10.0.0.2"), proto(8080, 0, 8554), 0, "10.0.0.7", "10.0.0.1", "10.0.0.2",
       8080, 0, 8554, 0, 1},
      {"number above 255", net(0, "300.1.2.3", "1.2.3.256", "1.2.3"), proto(80, 0, 554), 554, "0.0.0.0", "0.0.0.0",
       "0.0.0.0", 80, 0, 554, 1, 0},
      {"ports out of range", net(0, "192.0.2.10", "", "abc"), proto(70000, -1, 65536), 554, "192.0.2.10", "0.0.0.0",
       "0.0.0.0", 0, 0, 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NetBase rec{};
    wz_onvifs::network_to_record(c.net, c.rtsp, rec);
    wz_onvifs::protocols_to_record(c.proto, rec);
    char text[3][20];
    snprintf(text[0], 20, "%u.%u.%u.%u", rec.IPAddr[0], rec.IPAddr[1], rec.IPAddr[2], rec.IPAddr[3]);
    snprintf(text[1], 20, "%u.%u.%u.%u", rec.GateWay[0], rec.GateWay[1], rec.GateWay[2], rec.GateWay[3]);
    snprintf(text[2], 20, "%u.%u.%u.%u", rec.dns1[0], rec.dns1[1], rec.dns1[2], rec.dns1[3]);
    EXPECT_STREQ(text[0], c.ip);
    EXPECT_STREQ(text[1], c.gw);
    EXPECT_STREQ(text[2], c.dns);
    EXPECT_EQ(rec.NetMask[0], 255);
    EXPECT_EQ(rec.NetMask[3], 0);
    EXPECT_EQ(rec.Port, static_cast<uint32_t>(c.rtsp));
    EXPECT_EQ(rec.WebPort, c.web);
    EXPECT_EQ(rec.HttpsExtPort, c.https);
    EXPECT_EQ(rec.OnvifRtspPort, c.onvif_rtsp);
    EXPECT_EQ(rec.NetworkMode, c.mode);
    EXPECT_EQ(rec.EnableDHCP, c.dhcp);
  }
  // And back: the record's bytes become dotted texts; mode 0 asks for DHCP.
  NetBase in{};
  // A first byte of 255 would come out as -1 if the bytes were printed as signed.
  const uint8_t ip[4] = {255, 0, 2, 10}, gw[4] = {192, 0, 2, 1}, mask[4] = {255, 255, 254, 0};
  memcpy(in.IPAddr, ip, 4);
  memcpy(in.GateWay, gw, 4);
  memcpy(in.NetMask, mask, 4);
  in.WebPort = 8080;
  for (uint8_t mode : {0, 1, 2}) {
    in.NetworkMode = mode;
    // Both structures are left uninitialised, so record_to_network must set each field checked
    // below, the zero ones included.
    WZNet_NetworkInfo_s n;
    WZNet_Protol_s p;
    wz_onvifs::record_to_network(in, n, p);
    EXPECT_STREQ(n.ip, "255.0.2.10");
    EXPECT_STREQ(n.gateway, "192.0.2.1");
    EXPECT_EQ(memcmp(n.netmask, mask, 4), 0);
    EXPECT_EQ(n.dhcp, mode == 0 ? 1 : 0);
    EXPECT_EQ(p.http_port, 8080);
    EXPECT_EQ(p.http_enabled, 1);
    EXPECT_EQ(p.https_port, 0);
    EXPECT_EQ(p.rtsp_enabled, 0);
  }
  // 70000 - 65536 = 4464 is what a cut to 16 bits would give.
  in.WebPort = 70000;
  WZNet_NetworkInfo_s n;
  WZNet_Protol_s p;
  wz_onvifs::record_to_network(in, n, p);
  EXPECT_EQ(p.http_port, 0) << "a port above 65535 is not sent as its low bits";
}

TEST(OnvifDeviceUnits, SystemInformationRecordCutsLongTexts) {
  WZNet_DevInfo_s info{};
  // The structure starts zeroed and 63 characters are set, so the byte after them still ends the
  // text.
  memset(info.manufacturer, 'M', 63);
  snprintf(info.firmware_version, sizeof info.firmware_version, "V2");
  memset(info.hardware_id, 'H', 63);
  memset(info.serial_number, 'S', 63);
  WZNet_NetworkInfo_s net{};
  memset(net.mac, 'A', 63);
  CSysInfBase rec;
  // With this fill, the converter has to write the text terminators and the zero DeviceID itself;
  // the string comparisons below would run on into the pattern without a terminator.
  memset(&rec, 0xA5, sizeof rec);
  wz_onvifs::system_info_to_record(info, net, "192.0.2.200", 8080, rec);
  EXPECT_EQ(rec.StructSize, 700u);
  // Texts too long for the record are cut and still terminated: 63 characters become 35 here, but
  // 31 for the serial number.
  EXPECT_EQ(std::string(rec.DeviceName), std::string(35, 'M'));
  EXPECT_EQ(std::string(rec.HardwareVer), std::string(35, 'H'));
  EXPECT_EQ(std::string(rec.SerialNumberEX), std::string(31, 'S'));
  EXPECT_EQ(std::string(rec.MacAddr), std::string(35, 'A'));
  EXPECT_STREQ(rec.SoftwareVer, "V2");
  // The address comes from the argument, since net.ip was left empty.
  EXPECT_STREQ(rec.IpAddr, "192.0.2.200");
  EXPECT_EQ(rec.WebPort, 8080u);
  EXPECT_EQ(rec.DeviceID, 0u);
}

}  // namespace
