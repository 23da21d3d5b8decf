// One simulated device: the values every protocol reads and some protocols change.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace devsim {

struct NetSettings {
  std::string ip;       // dotted IPv4, the device's own address in the device namespace
  std::string mask;
  std::string gateway;
  std::string dns1;
  std::string dns2;
  std::string ip6;      // link-local IPv6 text of the device-side interface
  bool dhcp = false;
};

struct Device {
  uint32_t index = 0;          // 0-based position in the table
  uint32_t ipv4 = 0;           // host byte order, equals net.ip at start
  std::array<uint8_t, 6> mac{};
  std::string serial;
  std::string name;
  std::string model;           // device type text
  std::string software;
  std::string manufacturer;    // manufacturer / edition code
  std::string user = "admin";
  std::string password;        // empty while not activated
  bool activated = false;
  NetSettings net;
  uint16_t webPort = 80;
  uint16_t mediaPort = 9000;
  uint16_t rtspPort = 554;
  uint32_t channels = 1;
  int32_t category = 0;        // 0 camera, 1 recorder
  std::map<std::string, std::string> extra;  // free per-protocol state ("proto.key")

  std::string macText() const;  // "aa:bb:cc:dd:ee:ff"
};

std::string ipv4Text(uint32_t hostOrder);
// Parses a dotted IPv4 text; false on anything else.
bool parseIpv4(const std::string& text, uint32_t* hostOrder);
bool parseMac(const std::string& text, std::array<uint8_t, 6>* mac);

}  // namespace devsim
