/*
 * Translates protocol names and bit sets between the device and application numberings, and picks
 * the one protocol a mapping will use. The conversions all walk one table, so a new protocol needs
 * only a row there, with one unused bit in each numbering. Unknown names give 0 and unknown bits
 * are dropped.
 */
#include "v1/common/protocol.h"

#include "jt_p2p_error_code.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

namespace {
struct protocol_row {
  const char *name;
  uint16_t dev;
  uint32_t app;
};
// In the order of the device bits; "auto" has no device bit.
constexpr protocol_row kRows[] = {
    {"http", 1, 2},       {"https", 2, 8},       {"media", 4, 64},     {"telnet", 8, 32},
    {"http_only", 16, 4}, {"https_only", 32, 16}, {"ssh", 64, 128},
};
// No table row has this bit, so converting to the device set loses it: application bits 3 give
// device bits 1.
constexpr uint32_t kAppAuto = 1;
}  // namespace

uint16_t convert_string_to_dev_protocol(const std::string &name) {
  for (const auto &r : kRows)
    if (name == r.name)
      return r.dev;
  return 0;
}

uint32_t convert_string_to_wz_protocol(const std::string &name) {
  if (name == "auto")
    return kAppAuto;
  for (const auto &r : kRows)
    if (name == r.name)
      return r.app;
  return 0;
}

// Each set bit is mapped by itself: device bits 3 (http and https) give 2 | 8 = 10.
uint32_t convert_dev_protocol_to_wz_protocol(uint16_t dev) {
  uint32_t app = 0;
  for (const auto &r : kRows)
    if (dev & r.dev)
      app |= r.app;
  return app;
}

uint16_t convert_wz_protocol_to_dev_protocol(uint32_t app) {
  uint16_t dev = 0;
  for (const auto &r : kRows)
    if (app & r.app)
      dev |= r.dev;
  return dev;
}

std::vector<std::string> convert_dev_protocol_to_string(uint16_t dev) {
  std::vector<std::string> names;
  for (const auto &r : kRows)
    if (dev & r.dev)
      names.emplace_back(r.name);
  return names;
}

std::vector<std::string> convert_wz_protocol_to_string(uint32_t app) {
  return convert_dev_protocol_to_string(convert_wz_protocol_to_dev_protocol(app));
}

// With "auto" the order is https, http, media, so device bits 5 (http and media) choose 1, and a
// device offering only ssh fails. A named protocol must be offered exactly: "http" does not accept
// http_only.
int handle_protocol(uint16_t dev_protocols, const std::string &app_protocol, uint16_t &chosen) {
  chosen = 0;
  if (dev_protocols == 0) {
    P2P_LOG(tag::none, err, "[handle_protocol], dev_protocol_is_0");
  } else if (app_protocol == "auto") {
    for (uint16_t b : {uint16_t{2}, uint16_t{1}, uint16_t{4}}) {
      if (dev_protocols & b) {
        chosen = b;
        break;
      }
    }
    if (chosen == 0)
      P2P_LOG(tag::none, err,
              "[handle_protocol], not_find_https_or_http_or_media_in_protoco_because_app_is_auto");
  } else {
    const uint16_t b = convert_string_to_dev_protocol(app_protocol);
    if (b == 0)
      P2P_LOG(tag::none, err, "[handle_protocol], convert_app_protocol_to_dev_protocol_failed, app:{}",
              app_protocol);
    else if (dev_protocols & b)
      chosen = b;
    else
      P2P_LOG(tag::none, err, "[handle_protocol], not_find_app_protocol_in_dev_protocol");
  }
  return chosen != 0 ? jt_p2p_success : jt_p2p_protocol_err;
}

}  // namespace wz_p2p_v1
