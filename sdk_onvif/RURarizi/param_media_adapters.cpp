// Adapters of the parameters served by the PTZ, OSD and firmware operations: 331 upgrade
// address, 510 preset list, 573 live overlay.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <hl/utf8.h>

#include "device.h"
#include "param_adapters.h"

namespace wz_onvifs {

namespace {

// Copies a text into a fixed field, cut at a character boundary when it does not fit.
template <size_t N>
void copy_display_text(char (&dst)[N], const char *src, size_t src_max) {
  memset(dst, 0, N);
  if (!src) return;
  const std::string_view kept = hl::utf8_prefix(std::string_view(src, strnlen(src, src_max)), N - 1);
  memcpy(dst, kept.data(), kept.size());
}

// Compares the whole text, closing zero included, so "Plain" does not match "PlainX". The field
// may lack a terminator, as strncmp reads at most N bytes of it; a text whose own zero would fall
// outside the field never matches.
template <size_t N>
bool field_is(const char (&field)[N], const char *text) {
  return strncmp(field, text, N) == 0 && strlen(text) < N;
}

// Both the scale and the offset: ONVIF positions run from -1 to 1 around the centre, the record's
// from 0 at the top left.
constexpr float kGridX = 352, kGridY = 288;  // half the 704 x 576 grid

// ONVIF -1, 0 and 1 give 0, 352 and 704. The clamp has to come before the cast, as converting a
// float outside the uint16_t range is undefined.
uint16_t grid_x(float x) {
  if (!(x >= -1)) x = -1;  // NaN too
  if (x > 1) x = 1;
  return static_cast<uint16_t>(x * kGridX + kGridX);
}

// The vertical axis turns over, since ONVIF counts upwards and the record downwards: 1 gives 0, 0
// gives 288 and -1 gives 576.
uint16_t grid_y(float y) {
  if (!(y >= -1)) y = -1;
  if (y > 1) y = 1;
  return static_cast<uint16_t>(kGridY - y * kGridY);
}

// Inverse of grid_x(): 352 gives 0 and 704 gives 1. An unsigned input cannot come out below -1, so
// only the upper end is clamped.
float onvif_x(uint16_t x) {
  const float v = (2.0f * x - 704.0f) / 704.0f;
  return v > 1 ? 1 : v;
}

// Dividing by the negative height turns the axis back: 0 gives 1, 576 gives -1, and 600 would come
// to about -1.08 and is held at -1.
float onvif_y(uint16_t y) {
  const float v = (2.0f * y - 576.0f) / -576.0f;
  return v < -1 ? -1 : v;
}

// The index in this table is the date mode kept in the upper four bits of TimeDateMode. Both
// overlay conversions rely on it, so the order must not change.
const char *const kDateFormats[] = {"MM/dd/yyyy", "yyyy/MM/dd", "dd/MM/yyyy", "yyyy-MM-dd"};

std::string new_osd_token() {
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  // The generator is shared by all callers and changes with each draw, so the lock covers both
  // draws below.
  std::lock_guard<std::mutex> lock(m);
  std::uniform_int_distribution<int> a(0, 9999), b(0, 999);
  return "osdtoken_" + std::to_string(a(gen) + b(gen) + 300);
}

}  // namespace

// --- conversions ------------------------------------------------------------------------------

bool upgrade_to_record(const WZ_FirmwareUpgrade_s &up, UpgradeAddr &out) {
  out = UpgradeAddr{};
  out.StructSize = sizeof(UpgradeAddr);
  out.UploadDelay = up.timeout;
  // The expected down time as the device gave it, in milliseconds; anything that is not a plain
  // decimal number in range leaves 0.
  if (!up.response.empty()) {
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(up.response.c_str(), &end, 10);
    // errno catches overflow, the end pointer refuses trailing text, and the comparison with the
    // start refuses text without digits: "5000" gives 5000, while "PT5S" leaves 0.
    if (errno == 0 && end && *end == '\0' && end != up.response.c_str()) out.DownTime = v;
  }
  // An address that does not fit is not cut: a cut address names another place.
  if (up.file.size() >= sizeof out.UploadUri) return false;
  // At most 255 bytes get here, so the cleared record supplies the closing zero.
  memcpy(out.UploadUri, up.file.data(), up.file.size());
  return !up.file.empty();
}

// Fills only the fields of the overlay's own kind, so repeated calls on one record gather the name
// and the clock. On false the record is unchanged.
bool overlay_to_live(const WZNet_OSD_s &osd, ChLive &out) {
  if (field_is(osd.text_type, "Plain")) {
    copy_display_text(out.ChnName, osd.plain_text, sizeof osd.plain_text);
    out.ChnNamePos_X = grid_x(osd.pos_x);
    out.ChnNamePos_Y = grid_y(osd.pos_y);
    out.ChnNameFlag = 1;
    return true;
  }
  if (!field_is(osd.text_type, "DateAndTime")) return false;
  // A date format outside the table keeps the mode already in the record. "yyyy-MM-dd" with
  // "hh:mm:ss tt" packs to 3 << 4 | 1, that is 0x31.
  uint8_t date_mode = out.TimeDateMode >> 4;
  for (uint8_t i = 0; i < 4; ++i)
    if (field_is(osd.date_format, kDateFormats[i])) date_mode = i;
  const uint8_t time_mode =
      field_is(osd.time_format, "hh:mm:ss tt") || field_is(osd.time_format, "HH:mm:ss tt") ? 1 : 0;
  out.TimeDateMode = static_cast<uint8_t>(date_mode << 4 | time_mode);
  out.DateTimePos_X = grid_x(osd.pos_x);
  out.DateTimePos_Y = grid_y(osd.pos_y);
  out.PreviewTimeFlag = 1;
  return true;
}

// Writes the kind, the position and the fields of that kind; the token and the position type are
// left to the caller.
void live_to_overlay(const ChLive &live, bool plain, WZNet_OSD_s &osd) {
  if (plain) {
    snprintf(osd.text_type, sizeof osd.text_type, "Plain");
    osd.pos_x = onvif_x(live.ChnNamePos_X);
    osd.pos_y = onvif_y(live.ChnNamePos_Y);
    memset(osd.plain_text, 0, sizeof osd.plain_text);
    memcpy(osd.plain_text, live.ChnName, strnlen(live.ChnName, sizeof live.ChnName));
    return;
  }
  snprintf(osd.text_type, sizeof osd.text_type, "DateAndTime");
  osd.pos_x = onvif_x(live.DateTimePos_X);
  osd.pos_y = onvif_y(live.DateTimePos_Y);
  snprintf(osd.time_format, sizeof osd.time_format, "%s", (live.TimeDateMode & 0x0F) ? "hh:mm:ss tt" : "HH:mm:ss");
  const unsigned date_mode = live.TimeDateMode >> 4;
  memset(osd.date_format, 0, sizeof osd.date_format);
  // Modes 4 to 15 have no table entry and leave the date format empty.
  if (date_mode < 4) snprintf(osd.date_format, sizeof osd.date_format, "%s", kDateFormats[date_mode]);
}

std::string presets_json(const WZNet_Ptz_Preset_s &list, int max_presets) {
  std::string out = "{\"presets\":[";
  // The count comes from the device's answer, so it is held within the array before it is used as
  // a bound.
  const int n = list.count < 0 ? 0 : (list.count > kNvcMaxPresets ? kNvcMaxPresets : list.count);
  auto quoted = [](const char *text, size_t max) {
    std::string q = "\"";
    for (size_t i = 0; i < max && text[i]; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        q += '\\';
        q += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        q += esc;
      } else {
        q += static_cast<char>(c);
      }
    }
    return q + "\"";
  };
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    const Ptz_Preset_s &p = list.presets[i];
    out += "{\"name\":" + quoted(p.name, sizeof p.name) + ",\"token\":" + quoted(p.token, sizeof p.token) + "}";
  }
  out += "],\"max presets\":" + std::to_string(max_presets) + "}";
  return out;
}

// --- 331 upgrade address ------------------------------------------------------------------------

int param_firmware_upgrade::QueryParam(const JTNetQueryParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.list_callback || !lock(dev, h)) return 0;
  // No local image is named: the device only tells where an upload would go.
  WZ_FirmwareUpgrade_s up{};
  (void)NVC_StartFirmwareUpgrade_Operation(h.get(), &up);
  UpgradeAddr rec;
  const bool named = upgrade_to_record(up, rec);
  // The record is delivered even without a usable address; the return value tells the two cases
  // apart.
  req.list_callback(&rec, req.user);
  return named ? 1 : 0;
}
int param_firmware_upgrade::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_firmware_upgrade::SetParam(const JTNetSetParamParam &) { return 0; }

// --- 510 preset list ----------------------------------------------------------------------------

int param_ptz::QueryParam(const JTNetQueryParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.list_callback || !lock(dev, h)) return 0;
  auto list = std::make_unique<WZNet_Ptz_Preset_s>();
  if (NVC_Get_PTZ_Presets_Operation(h.get(), list.get()) != 0) return 0;
  NVC_PTZ_AUX_ aux{};
  const int r = NVC_Get_PTZ_Nodes(h.get(), &aux);
  // The command strings are heap blocks that this side must free. Only max_presets is needed from
  // the node answer, so they go before the output is built.
  for (int i = 0; i < aux.count && i < 64; ++i) free(aux.commands[i]);
  // Element length 0 asks for one JSON text, the size of PresetEntry for one call per preset;
  // another length gets no data, only the closing null call.
  if (req.list_element_length == 0) {
    const std::string json = presets_json(*list, aux.max_presets);
    req.list_callback(json.c_str(), req.user);
  } else if (req.list_element_length == sizeof(PresetEntry)) {
    const int n = list->count < 0 ? 0 : (list->count > kNvcMaxPresets ? kNvcMaxPresets : list->count);
    for (int i = 0; i < n; ++i) {
      PresetEntry e{};
      memcpy(e.Name, list->presets[i].name, sizeof e.Name);
      memcpy(e.token, list->presets[i].token, sizeof e.token);
      // The copies take whole fields, so a token filling all 64 bytes loses its last one to the
      // terminator.
      e.Name[sizeof e.Name - 1] = e.token[sizeof e.token - 1] = '\0';
      e.StructSize = sizeof e;
      req.list_callback(&e, req.user);
    }
  }
  req.list_callback(nullptr, req.user);
  return r == 0 ? 1 : 0;
}
int param_ptz::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_ptz::SetParam(const JTNetSetParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!lock(dev, h)) return 0;
  if (!req.list) return 1;
  auto list = std::make_unique<WZNet_Ptz_Preset_s>();
  return NVC_Get_PTZ_Presets_Operation(h.get(), list.get()) == 0 ? 1 : 0;
}

// --- 573 live overlay ---------------------------------------------------------------------------

int param_live::QueryParam(const JTNetQueryParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.list_callback || !lock(dev, h)) return 0;
  ChLive rec{};
  std::list<WZNet_OSD_s> osds;
  int result = 0;
  if (NVC_Get_OSDs(h.get(), &osds, 0) == 0) {
    int handled = 0;
    // Overlays of other kinds do not count towards the two, so a name or clock listed behind them
    // is still found.
    for (const WZNet_OSD_s &o : osds)
      if (handled < 2 && overlay_to_live(o, rec)) ++handled;
    result = 1;
  } else {
    WZNet_OSD_s one{};
    if (NVC_Get_OSD(h.get(), &one) == 0) {
      overlay_to_live(one, rec);
      result = 1;
    }
  }
  // The record is sent after a failure too, then with only its size set and both overlay flags 0.
  rec.StructSize = sizeof rec;
  req.list_callback(&rec, req.user);
  return result;
}
int param_live::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }

int param_live::SetParam(const JTNetSetParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.list || !lock(dev, h)) return 0;
  ChLive in;
  memcpy(&in, req.list, sizeof in);
  std::list<WZNet_OSD_s> osds;
  (void)NVC_Get_OSDs(h.get(), &osds, 0);
  // One overlay kind: set the device's first one, delete it, or create one.
  auto apply = [&](const char *kind, bool wanted) -> int {
    const bool plain = strcmp(kind, "Plain") == 0;
    const WZNet_OSD_s *existing = nullptr;
    for (const WZNet_OSD_s &o : osds)
      if (!existing && field_is(o.text_type, kind)) existing = &o;
    const int text_kind = plain ? 1 : 0;
    if (existing && wanted) {
      // Only the token and position type carry over from the device's overlay; the other fields
      // start empty before the record's values go in.
      WZNet_OSD_s o{};
      memcpy(o.token, existing->token, sizeof o.token);
      memcpy(o.position_type, existing->position_type, sizeof o.position_type);
      live_to_overlay(in, plain, o);
      return NVC_Set_OSD(h.get(), &o, text_kind);
    }
    if (existing) {
      WZNet_OSD_s o = *existing;
      return NVC_Del_OSD(h.get(), &o, 0);
    }
    // Nothing on the device and nothing wanted counts as success.
    if (!wanted) return 0;
    WZNet_OSD_s o{};
    o.type = 0;
    snprintf(o.token, sizeof o.token, "%s", new_osd_token().c_str());
    snprintf(o.position_type, sizeof o.position_type, "Custom");
    live_to_overlay(in, plain, o);
    return NVC_Cre_OSD(h.get(), &o, text_kind);
  };
  // Both kinds are applied before the results are combined, so a failure with the clock does not
  // hold back the name.
  const int date = apply("DateAndTime", in.PreviewTimeFlag != 0);
  const int name = apply("Plain", in.ChnNameFlag != 0);
  return date == 0 && name == 0 ? 1 : 0;
}

}  // namespace wz_onvifs
