/*
 * Turns decrypted search replies into flat records, then picks, orders and prints them for the
 * report. Ordering works on indices into the caller's list, so a caller may keep texts made
 * earlier in a parallel list and select them by the same indices, as multisearch does. Addresses
 * are compared and printed in tidied form, but repeats are recognised by their raw text. The one
 * state kept between calls is a JSON writer per thread.
 */
#include "SearchResult.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "Base64.h"

namespace multicast {

// Expects a reply whose message is a search answer; for another kind protobuf hands out a default
// search(), and the fields taken from it would be empty or zero. The sender key comes from the
// envelope, not from the reply.
DEVICE_INFO deviceFromReply(const DecReply& reply, const std::string& senderKey) {
  const DeviceInfo& i = reply.search().dev_info();
  DEVICE_INFO d;
  d.devType = i.dev_type();
  d.software = i.software_version();
  d.devName = i.dev_name();
  d.mac = i.mac();
  d.phyName = i.phyname();
  d.manufacture = i.manufacture();
  d.p2pid = i.p2pid();
  d.wiredIp = i.wired_ip();
  d.wiredMask = i.wired_mask();
  d.wiredGateway = i.wired_gw();
  d.wiredDns1 = i.wired_dns1();
  d.wiredDns2 = i.wired_dns2();
  d.wirelessIp = i.wireless_ip();
  d.ipv6 = i.ip6_link_local();
  d.devId = reply.dev_id();
  d.devKey = senderKey;
  d.dhcp = i.dhcp() ? "dhcp" : "static";
  d.cloudId = i.cloud_id();
  d.productCode = i.product_code();
  d.serial = i.sn();
  d.netCard = i.net_card();
  d.channelNum = i.channel_num();
  d.sysChannelNum = i.sys_channel_num();
  d.analogNum = i.analog_num();
  d.category = i.category();
  d.webPort = i.web_port();
  d.mediaPort = i.media_port();
  d.rtspPort = i.rtsp_port();
  d.wiredConnect = i.wired_connect();
  d.enableWifi = i.enable_wifi();
  d.wifiConnect = i.wifi_connect();
  d.activated = i.activated();
  d.supportSta = i.support_sta();
  d.supportAp = i.support_ap();
  d.isAdded = i.is_added();
  d.cloudSwitch = i.cloud_switch();
  d.devData = i.dev_data();
  d.inputPinCount = i.input_pin_count();
  d.outputPinCount = i.output_pin_count();
  d.supportTalk = i.support_talk();
  return d;
}

bool macSort(const DEVICE_INFO& a, const DEVICE_INFO& b) {
  if (a.mac.size() != b.mac.size()) return a.mac.size() > b.mac.size();
  for (size_t i = 0; i < a.mac.size(); ++i) {
    // The signedness of plain char differs between platforms, so the cast fixes the order: byte
    // 0x80 counts as -128 and sorts after 'A'.
    const auto x = static_cast<signed char>(a.mac[i]), y = static_cast<signed char>(b.mac[i]);
    if (x != y) return x > y;
  }
  // Equal MACs must give false, since std::stable_sort needs a strict ordering.
  return false;
}

bool checkUnique(const DEVICE_INFO& a, const DEVICE_INFO& b) {
  return a.mac == b.mac && a.wiredIp == b.wiredIp;
}

namespace {
uint32_t ipValue(const std::string& text) { return ntohl(inet_addr(text.c_str())); }
}  // namespace

bool ipSort(const DEVICE_INFO& a, const DEVICE_INFO& b) { return ipValue(a.wiredIp) < ipValue(b.wiredIp); }

std::string tidyIpv4(const std::string& text) {
  int a, b, c, d;
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a, b, c, d);
  return buf;
}

std::vector<size_t> searchResultOrder(const std::vector<DEVICE_INFO>& records) {
  // Indices, not copies: the records are large and the list holds every copy each socket got.
  // Equal MACs are ordered by wired IP as well, so that every repeat of a device is a neighbour.
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const DEVICE_INFO &a = records[x], &b = records[y];
    return macSort(a, b) || (!macSort(b, a) && a.wiredIp < b.wiredIp);
  });
  // std::unique removes only neighbours and keeps the first of each run. The sort above is stable,
  // so that is the record received earliest: if 0 and 2 are the same device, 2 goes.
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t x, size_t y) { return checkUnique(records[x], records[y]); }),
              order.end());
  // Indexed by record number, not by position in order, because the comparison below receives
  // record numbers. Slots of removed repeats stay 0 and are not read.
  std::vector<uint32_t> key(records.size());
  for (size_t i : order) key[i] = ipValue(tidyIpv4(records[i].wiredIp));
  // Stability leaves records with equal addresses in the MAC order of the first sort.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return key[x] < key[y]; });
  return order;
}

std::string searchResultJson(const DEVICE_INFO& d, bool extended) {
  thread_local Json::StreamWriterBuilder builder;
  thread_local std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream os;
  Json::Value v(Json::objectValue);
  v["wired ip"] = tidyIpv4(d.wiredIp);
  v["dev type"] = d.devType;
  v["software"] = d.software;
  v["dev name"] = d.devName;
  v["mac"] = d.mac;
  v["manufacture"] = d.manufacture;
  v["p2pid"] = d.p2pid;
  v["phy"] = d.phyName;
  v["wired mask"] = d.wiredMask;
  v["wired gateway"] = d.wiredGateway;
  v["wired dns1"] = d.wiredDns1;
  v["wired dns2"] = d.wiredDns2;
  v["wireless ip"] = d.wirelessIp;
  v["ipv6"] = d.ipv6;
  v["rtsp port"] = Json::UInt(d.rtspPort);
  // Raw bytes are not valid JSON text in general, hence base64; a 33-byte key becomes 44
  // characters.
  v["dev id"] = base64Encode(d.devId);
  v["dev enc"] = base64Encode(d.devKey);
  v["channel num"] = Json::UInt(d.channelNum);
  v["sys channel num"] = Json::UInt(d.sysChannelNum);
  v["analog num"] = Json::UInt(d.analogNum);
  // A negative category wraps: -1 is reported as 4294967295.
  v["category"] = Json::UInt(static_cast<uint32_t>(d.category));
  v["web port"] = Json::UInt(d.webPort);
  v["media port"] = Json::UInt(d.mediaPort);
  v["dhcp"] = d.dhcp;
  v["wired connect"] = d.wiredConnect;
  v["enable wifi"] = d.enableWifi;
  v["wifi connect"] = d.wifiConnect;
  v["activated"] = d.activated;
  v["support sta"] = d.supportSta;
  v["support ap"] = d.supportAp;
  v["cloud id"] = d.cloudId;
  v["is added"] = d.isAdded;
  v["product code"] = d.productCode;
  v["serial number"] = d.serial;
  v["net card"] = d.netCard;
  v["cloud switch"] = d.cloudSwitch;
  v["dev data"] = d.devData;
  if (extended) {
    v["input pin count"] = Json::UInt(d.inputPinCount);
    v["output pin count"] = Json::UInt(d.outputPinCount);
    // Values outside 0 to 2 are reported as 0, so 3 becomes 0.
    v["support two way talk"] = d.supportTalk >= 0 && d.supportTalk <= 2 ? d.supportTalk : 0;
    v["is first login"] = !d.activated;
  }
  writer->write(v, &os);
  return os.str();
}

std::vector<std::string> searchResultTexts(const std::vector<DEVICE_INFO>& records, bool extended) {
  std::vector<std::string> out;
  for (size_t i : searchResultOrder(records)) out.push_back(searchResultJson(records[i], extended));
  return out;
}

}  // namespace multicast
