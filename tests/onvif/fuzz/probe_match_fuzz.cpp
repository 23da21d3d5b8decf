// libFuzzer target: one probe answer (XAddrs, Scopes and endpoint address, separated by NUL bytes)
// through the parser that fills the fixed fields of a match; every text field it accepts ends
// inside its field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nvc_api.h"

namespace {
template <size_t N>
bool terminated(const char (&field)[N]) {
  return strnlen(field, N) < N;
}
}  // namespace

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
    if (!terminated(item.ip) || !terminated(item.mac) || !terminated(item.hardware) ||
        !terminated(item.manufacture) || !terminated(item.vender) || !terminated(item.name) ||
        !terminated(item.path) || !terminated(item.ipv6))
      __builtin_trap();
  }
  return 0;
}
