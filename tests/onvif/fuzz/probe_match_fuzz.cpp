// libFuzzer target: one probe answer (XAddrs, Scopes and endpoint address, separated by NUL bytes)
// through the parser that fills the fixed fields of a match. Built by scripts/fuzz-onvif-probe.sh.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nvc_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  std::string parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = in.find('\0', start);
    parts[i] = in.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  MVC_Probe_s scratch;
  nvc_probe_item_s item;
  memset(&item, 0x5a, sizeof item);
  if (nvc_parse_probe_match(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), &scratch, &item)) {
    if (strnlen(item.ip, sizeof item.ip) == sizeof item.ip || strnlen(item.mac, sizeof item.mac) == sizeof item.mac ||
        strnlen(item.name, sizeof item.name) == sizeof item.name || strnlen(item.path, sizeof item.path) == sizeof item.path ||
        strnlen(item.ipv6, sizeof item.ipv6) == sizeof item.ipv6)
      __builtin_trap();
  }
  return 0;
}
