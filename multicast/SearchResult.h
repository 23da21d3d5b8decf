// Search results: the record kept per opened search reply, and the report of a search
// (repeats removed, addresses tidied, sorted by address, one JSON object per device).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MulticastProtocol.pb.h"

namespace multicast {

struct DEVICE_INFO {
  std::string devType, software, devName, mac, phyName, manufacture, p2pid, wiredIp, wiredMask,
      wiredGateway, wiredDns1, wiredDns2, wirelessIp, ipv6;
  std::string devId;   // raw bytes
  std::string devKey;  // the envelope's 33-byte key field
  std::string dhcp;    // "dhcp" or "static"
  std::string cloudId, productCode, serial, netCard;
  uint32_t channelNum = 0, sysChannelNum = 0, analogNum = 0;
  int32_t category = 0;
  uint32_t webPort = 0, mediaPort = 0, rtspPort = 0;
  bool wiredConnect = false, enableWifi = false, wifiConnect = false, activated = false,
       supportSta = false, supportAp = false, isAdded = false, cloudSwitch = false;
  std::string devData;
  uint32_t inputPinCount = 0, outputPinCount = 0;
  int32_t supportTalk = 0;
};

DEVICE_INFO deviceFromReply(const DecReply& reply, const std::string& senderKey);

// Comparisons of the report: MAC descending (longer first, then bytewise as signed chars),
// same device (equal MAC and wired IP), address ascending (non-addresses last).
bool macSort(const DEVICE_INFO& a, const DEVICE_INFO& b);
bool checkUnique(const DEVICE_INFO& a, const DEVICE_INFO& b);
bool ipSort(const DEVICE_INFO& a, const DEVICE_INFO& b);
// "010.000.000.001" -> "10.0.0.1"; anything that is not four numbers stays.
std::string tidyIpv4(const std::string& text);

// Report order: indices of the records that are reported, repeats removed, by address.
std::vector<size_t> searchResultOrder(const std::vector<DEVICE_INFO>& records);
// The JSON text of one device (wired IP tidied); `extended` adds the four extra keys.
std::string searchResultJson(const DEVICE_INFO& d, bool extended);
// The JSON texts of a search report, in report order (without the final null call).
std::vector<std::string> searchResultTexts(const std::vector<DEVICE_INFO>& records, bool extended);

}  // namespace multicast
