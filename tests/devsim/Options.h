// devsim's command line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Misbehaviour.h"

namespace devsim {

struct Options {
  uint32_t deviceCount = 1;
  uint32_t baseIp = 0x0a4d0101;  // 10.77.1.1
  uint32_t prefix = 16;
  std::array<uint8_t, 6> baseMac{0x02, 0x4a, 0x54, 0x00, 0x00, 0x01};
  uint32_t serialBase = 1000000;  // serial of device 0 ("JT" and ten digits), then counting up
  std::string iface;             // device-side interface; empty: the first non-loopback one
  bool addAddresses = true;      // add/remove the device addresses on the interface
  std::vector<std::string> protocols;  // empty: every registered protocol
  Misbehaviour misbehaviour;
  // Device defaults.
  std::string namePrefix = "IPC";
  std::string model = "IPC-T100";
  std::string software = "V5.2.0 build 260101";
  std::string manufacturer = "0";
  std::string password = "admin123";
  std::string ip6;               // reported link-local address; empty: read from the interface
  Selector activated;           // devices that start activated (--activated: all)
  uint32_t channels = 1;
  // Protocol settings: --set proto.key=value
  std::map<std::string, std::string> settings;
  // Readiness signal for whoever started us.
  int readyFd = -1;
  std::string readyFile;
  bool verbose = false;
  uint64_t seed = 1;

  // Value of a protocol setting, or `def`.
  std::string setting(const std::string& key, const std::string& def = {}) const;
  long settingInt(const std::string& key, long def) const;
};

// Parses argv; on error fills `error` and returns false. `--help` sets `help`.
bool parseOptions(int argc, char** argv, Options* out, std::string* error, bool* help);
std::string usage();

}  // namespace devsim
