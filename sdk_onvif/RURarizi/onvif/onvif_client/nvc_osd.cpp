// On-screen displays of a video source over media, privacy masks over media2.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvc_internal.h"

using nvc::media1;
using nvc::media2;
using nvc::value;

namespace {

// Reads and writes on-screen displays over media1 and privacy masks over media2. The public
// functions check the handle, profile table and service address, open a service call, send a
// request and copy the reply into the caller's fixed-size structures. The profile table must have
// been read first, because a stream index is turned into the video source configuration token of
// that entry. Request parts are allocated in the call's SOAP context, so they must not be used
// after the call object ends. Reading masks also updates the mask slots kept in the device handle.
bool profiles_ok(NVC_Dev_s *dev) { return dev->profile_tn && dev->profile_num > 0 && dev->capa; }

// The scan stops after 256 characters, and fewer than two characters count as no address.
bool address_ok(const char *x) { return x && strnlen(x, 256) >= 2; }

// The line comes from the caller, so the message points at the failed check and not at this
// helper.
int invalid(const char *func, int line) {
  printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, line);
  return -1;
}

int stream_error(const char *func, int line) {
  printf("<%s>:(%d), stream type error\n", func, line);
  return -1;
}

// Does no range check: the index must already be below profile_num. NVC_Get_Masks passes 0, which
// profiles_ok covers.
std::string vsc(const NVC_Dev_s *dev, uint32_t index) {
  const char *t = dev->profile_tn[index].vsc_token;
  return std::string(t, strnlen(t, 64));
}

// The size is deduced from the array, so a buffer filled to the end without a terminator is still
// read within bounds: a char[4] holding "abcd" gives four characters.
template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// The string belongs to the SOAP context and must not be deleted by the caller. Null means the
// allocation failed.
std::string *text(struct soap *s, const std::string &v) {
  auto *p = soap_new_std__string(s);
  if (p) *p = v;
  return p;
}

// X, Y, Z of a colour-space range into min/max pairs; absent parts leave their pairs.
void copy_range(const tt__ColorspaceRange *r, float (&out)[6]) {
  if (!r) return;
  const tt__FloatRange *parts[3] = {r->X, r->Y, r->Z};
  for (int i = 0; i < 3; ++i)
    if (parts[i]) {
      // X goes to out[0] and out[1], Y to out[2] and out[3], Z to out[4] and out[5].
      out[2 * i] = parts[i]->Min;
      out[2 * i + 1] = parts[i]->Max;
    }
}

void color_options(const tt__OSDColorOptions *o, float (&range)[6], int32_t &tmin, int32_t &tmax) {
  if (!o) return;
  // Only the first colour space the device offers is reported; further ones are skipped.
  if (o->Color && !o->Color->ColorspaceRange.empty()) copy_range(o->Color->ColorspaceRange[0], range);
  if (o->Transparent) {
    tmin = o->Transparent->Min;
    tmax = o->Transparent->Max;
  }
}

void read_color(const tt__OSDColor *c, float (&rgb)[3], int32_t &transparent) {
  if (!c) return;
  if (c->Color) {
    rgb[0] = c->Color->X;
    rgb[1] = c->Color->Y;
    rgb[2] = c->Color->Z;
  }
  if (c->Transparent) transparent = *c->Transparent;
}

// The text settings of one OSD: type, formats, font and background.
void read_text(const tt__OSDTextConfiguration *t, WZNet_OSD_s &o, bool with_plain) {
  // Copies just the settings the device sent, so callers that reuse a structure have to clear
  // stale text first.
  if (!t) return;
  nvc::copy(o.text_type, t->Type);
  if (t->DateFormat) nvc::copy(o.date_format, *t->DateFormat);
  if (t->TimeFormat) nvc::copy(o.time_format, *t->TimeFormat);
  if (with_plain && t->PlainText) nvc::copy(o.plain_text, *t->PlainText);
  if (t->FontSize) o.font_size = *t->FontSize;
  read_color(t->FontColor, o.font_color, o.font_transparent);
  read_color(t->BackgroundColor, o.background_color, o.background_transparent);
}

void read_position(const tt__OSDPosConfiguration *p, WZNet_OSD_s &o) {
  if (!p) return;
  memset(o.position_type, 0, sizeof o.position_type);
  nvc::copy(o.position_type, p->Type);
  // The coordinates are written as a pair; if either is missing, the old position stays.
  if (p->Pos && p->Pos->x && p->Pos->y) {
    o.pos_x = *p->Pos->x;
    o.pos_y = *p->Pos->y;
  }
}

tt__OSDColor *osd_color(struct soap *s, const float (&rgb)[3], int32_t transparent) {
  auto *c = soap_new_tt__OSDColor(s);
  if (!c || !(c->Color = soap_new_tt__Color(s))) return nullptr;
  c->Color->X = rgb[0];
  c->Color->Y = rgb[1];
  c->Color->Z = rgb[2];
  // Transparency 0 is sent as no transparency element at all.
  if (transparent) c->Transparent = value(s, static_cast<int>(transparent));
  return c;
}

// The OSD configuration a set or create sends.
tt__OSDConfiguration *build_osd(struct soap *s, const NVC_Dev_s *dev, const WZNet_OSD_s &o, int kind, bool create) {
  auto *c = soap_new_tt__OSDConfiguration(s);
  if (!c) return nullptr;
  c->token = field(o.token);
  c->VideoSourceConfigurationToken = vsc(dev, o.stream_index);
  // A new OSD is created as text whatever type the caller set; an update sends the caller's type.
  c->Type = create ? tt__OSDType__Text : static_cast<tt__OSDType>(o.type);
  c->Position = soap_new_tt__OSDPosConfiguration(s);
  c->TextString = soap_new_tt__OSDTextConfiguration(s);
  // A failed allocation gives null, and write_osd then returns -1 without sending. The partly
  // built parts remain with the SOAP context.
  if (!c->Position || !c->TextString || !(c->Position->Pos = soap_new_tt__Vector(s))) return nullptr;
  c->Position->Type = field(o.position_type);
  c->Position->Pos->x = value(s, o.pos_x);
  c->Position->Pos->y = value(s, o.pos_y);
  tt__OSDTextConfiguration *t = c->TextString;
  t->Type = field(o.text_type);
  // Kind 1 sends plain text; other values send the date and time formats, and plain_text is
  // ignored.
  if (kind == 1) {
    t->PlainText = text(s, field(o.plain_text));
  } else {
    t->DateFormat = text(s, field(o.date_format));
    t->TimeFormat = text(s, field(o.time_format));
  }
  // Size 0 leaves the element out, so no font size is requested.
  if (o.font_size) t->FontSize = value(s, static_cast<int>(o.font_size));
  t->FontColor = osd_color(s, o.font_color, o.font_transparent);
  t->BackgroundColor = osd_color(s, o.background_color, o.background_transparent);
  if (!t->FontColor || !t->BackgroundColor) return nullptr;
  return c;
}

// Builds the mask for create and set alike. The parts belong to the SOAP context, and null after a
// failed allocation makes both callers return -1 before sending.
tr2__Mask *build_mask(struct soap *s, const NVC_Dev_s *dev, const WZNet_Masks_s &m) {
  auto *k = soap_new_tr2__Mask(s);
  if (!k || !(k->Polygon = soap_new_tt__Polygon(s)) || !(k->Color = soap_new_tt__Color(s))) return nullptr;
  k->token = field(m.token);
  k->ConfigurationToken = vsc(dev, m.stream_index);
  k->Type = field(m.type);
  for (const NVC_MaskPoint_s &p : m.points) {
    auto *v = soap_new_tt__Vector(s);
    if (!v) return nullptr;
    v->x = value(s, p.x);
    v->y = value(s, p.y);
    k->Polygon->Point.push_back(v);
  }
  k->Color->X = m.color[0];
  k->Color->Y = m.color[1];
  k->Color->Z = m.color[2];
  k->Enabled = m.enabled != 0;
  return k;
}

}  // namespace

// Keeps mask tokens in four fixed slots so that a mask still present does not change position.
// Slots A, B, empty, empty with tokens B, C become C, B, empty, empty: A is cleared, B stays, C
// takes the first gap. The token list is taken by value because it is consumed here.
void nvc_update_mask_slots(std::vector<std::string> &slots, std::vector<std::string> tokens) {
  slots.resize(4);
  for (std::string &slot : slots) {
    // A matched token is erased from the list, so the second pass does not place it again and only
    // new tokens remain.
    auto it = std::find(tokens.begin(), tokens.end(), slot);
    if (!slot.empty() && it != tokens.end())
      tokens.erase(it);
    else
      slot.clear();
  }
  // New tokens fill the gaps from the front; when no slot is empty, the token is dropped.
  for (const std::string &t : tokens)
    for (std::string &slot : slots)
      if (slot.empty()) {
        slot = t;
        break;
      }
}

int NVC_Get_OSDOptions(void *handle, WZNet_OSDOpt_s *opt) {
  NVC_ENTER(handle, opt);
  if (!profiles_ok(dev) || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  if (opt->stream_index >= dev->profile_num) return stream_error(__func__, __LINE__);
  nvc::ServiceCall c(dev, media1(dev));
  if (!c) return -1;
  _trt__GetOSDOptions req;
  req.ConfigurationToken = vsc(dev, opt->stream_index);
  _trt__GetOSDOptionsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___trt__GetOSDOptions(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tt__OSDConfigurationOptions *o = rsp.OSDOptions;
  if (!o) return 0;
  if (o->MaximumNumberOfOSDs) opt->max_osds = o->MaximumNumberOfOSDs->Total;
  // The count is what the device offers, but at most 10 entries are copied: 12 offered gives a
  // count of 12 and 10 texts. Readers must cap their loops, and the same holds for the text types
  // (8) and the date and time formats (10).
  opt->position_count = static_cast<int32_t>(o->PositionOption.size());
  for (size_t i = 0; i < std::min<size_t>(o->PositionOption.size(), 10); ++i) {
    memset(opt->positions[i], 0, sizeof opt->positions[i]);
    nvc::copy(opt->positions[i], o->PositionOption[i]);
  }
  const tt__OSDTextOptions *t = o->TextOption;
  // Without text types the remaining fields keep the caller's values and the call still succeeds.
  if (!t || t->Type.empty()) return 0;
  opt->text_type_count = static_cast<int32_t>(t->Type.size());
  for (size_t i = 0; i < std::min<size_t>(t->Type.size(), 8); ++i) nvc::copy(opt->text_types[i], t->Type[i]);
  opt->date_format_count = static_cast<int32_t>(t->DateFormat.size());
  for (size_t i = 0; i < std::min<size_t>(t->DateFormat.size(), 10); ++i) nvc::copy(opt->date_formats[i], t->DateFormat[i]);
  opt->time_format_count = static_cast<int32_t>(t->TimeFormat.size());
  for (size_t i = 0; i < std::min<size_t>(t->TimeFormat.size(), 10); ++i) nvc::copy(opt->time_formats[i], t->TimeFormat[i]);
  if (t->FontSizeRange) {
    opt->font_size_min = t->FontSizeRange->Min;
    opt->font_size_max = t->FontSizeRange->Max;
  }
  color_options(t->FontColor, opt->font_color_range, opt->font_transparent_min, opt->font_transparent_max);
  color_options(t->BackgroundColor, opt->background_color_range, opt->background_transparent_min,
                opt->background_transparent_max);
  return 0;
}

int NVC_Get_OSD(void *handle, WZNet_OSD_s *osd) {
  NVC_ENTER(handle, osd);
  if (!profiles_ok(dev) || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media1(dev));
  if (!c) return -1;
  _trt__GetOSD req;
  // The OSD is found by its token alone; stream_index is not used for reading.
  req.OSDToken = field(osd->token);
  _trt__GetOSDResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___trt__GetOSD(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (!rsp.OSD) return 0;
  osd->type = static_cast<uint32_t>(rsp.OSD->Type);
  read_position(rsp.OSD->Position, *osd);
  if (rsp.OSD->TextString && !rsp.OSD->TextString->Type.empty()) {
    // read_text skips formats the device did not send, so old ones are cleared first. The plain
    // text is not read here and keeps the caller's content.
    memset(osd->date_format, 0, sizeof osd->date_format);
    memset(osd->time_format, 0, sizeof osd->time_format);
    read_text(rsp.OSD->TextString, *osd, false);
  }
  return 0;
}

int NVC_Get_OSDs(void *handle, std::list<WZNet_OSD_s> *list, int index) {
  NVC_ENTER(handle);
  // The list is tested here because NVC_ENTER is given only the handle.
  if (!list || !profiles_ok(dev) || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  if (index < 0 || static_cast<uint32_t>(index) >= dev->profile_num) return stream_error(__func__, __LINE__);
  nvc::ServiceCall c(dev, media1(dev));
  if (!c) return -1;
  _trt__GetOSDs req;
  req.ConfigurationToken = text(c.soap(), vsc(dev, static_cast<uint32_t>(index)));
  _trt__GetOSDsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___trt__GetOSDs(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  // At most 16 OSDs are appended, and entries already in the list are kept, so a caller wanting a
  // fresh list must empty it first.
  for (size_t i = 0; i < std::min<size_t>(rsp.OSDs.size(), 16); ++i) {
    const tt__OSDConfiguration *src = rsp.OSDs[i];
    if (!src) continue;
    // Starts zeroed, and stream_index is not set below. The caller has to set it before passing
    // the item to NVC_Set_OSD for a stream other than 0.
    WZNet_OSD_s o{};
    o.type = static_cast<uint32_t>(src->Type);
    nvc::copy(o.token, src->token);
    read_position(src->Position, o);
    read_text(src->TextString, o, true);
    list->push_back(o);
  }
  return 0;
}

namespace {

int write_osd(NVC_Dev_s *dev, WZNet_OSD_s *osd, int kind, bool create, const char *func) {
  nvc::ServiceCall c(dev, media1(dev));
  if (!c) return -1;
  // The configuration lives in the context of c, so c has to outlast the request that points to
  // it.
  tt__OSDConfiguration *cfg = build_osd(c.soap(), dev, *osd, kind, create);
  if (!cfg) return -1;
  if (!create) {
    _trt__SetOSD req;
    req.OSD = cfg;
    _trt__SetOSDResponse rsp;
    return c.run(func, [&](struct soap *s, const char *ep) { soap_call___trt__SetOSD(s, ep, nullptr, &req, rsp); });
  }
  _trt__CreateOSD req;
  req.OSD = cfg;
  _trt__CreateOSDResponse rsp;
  int r = c.run(func, [&](struct soap *s, const char *ep) { soap_call___trt__CreateOSD(s, ep, nullptr, &req, rsp); });
  // The token assigned by the device replaces the caller's, so the same structure can then be used
  // to update or delete the OSD.
  if (r == 0 && !rsp.OSDToken.empty()) nvc::copy(osd->token, rsp.OSDToken);
  return r;
}

}  // namespace

int NVC_Set_OSD(void *handle, WZNet_OSD_s *osd, int text_kind) {
  NVC_ENTER(handle, osd);
  // The index is checked before write_osd, which uses it to read the profile table unchecked.
  if (!profiles_ok(dev) || osd->stream_index >= dev->profile_num || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  return write_osd(dev, osd, text_kind, false, __func__);
}

int NVC_Cre_OSD(void *handle, WZNet_OSD_s *osd, int text_kind) {
  NVC_ENTER(handle, osd);
  if (!profiles_ok(dev) || osd->stream_index >= dev->profile_num || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  return write_osd(dev, osd, text_kind, true, __func__);
}

// The unnamed last parameter is ignored, and only the token is sent. The stream index must still
// be valid to pass the check.
int NVC_Del_OSD(void *handle, WZNet_OSD_s *osd, int) {
  NVC_ENTER(handle, osd);
  if (!profiles_ok(dev) || osd->stream_index >= dev->profile_num || !address_ok(media1(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media1(dev));
  if (!c) return -1;
  _trt__DeleteOSD req;
  req.OSDToken = field(osd->token);
  _trt__DeleteOSDResponse rsp;
  return c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___trt__DeleteOSD(s, ep, nullptr, &req, rsp); });
}

int NVC_Get_MaskOptions(void *handle, WZNet_MaskOpt_s *opt) {
  NVC_ENTER(handle, opt);
  if (!profiles_ok(dev) || opt->stream_index >= dev->profile_num || !address_ok(media2(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media2(dev));
  if (!c) return -1;
  _tr2__GetMaskOptions req;
  req.ConfigurationToken = vsc(dev, opt->stream_index);
  _tr2__GetMaskOptionsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tr2__GetMaskOptions(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tr2__MaskOptions *o = rsp.Options;
  if (!o) return 0;
  if (o->RectangleOnly) opt->rectangle_only = *o->RectangleOnly;
  if (o->SingleColorOnly) opt->single_color_only = *o->SingleColorOnly;
  opt->max_masks = o->MaxMasks;
  opt->max_points = o->MaxPoints;
  // More than three types copies none of them, rather than the first three.
  if (!o->Types.empty() && o->Types.size() <= 3)
    for (size_t i = 0; i < o->Types.size(); ++i) nvc::copy(opt->types[i], o->Types[i]);
  if (o->Color) {
    if (!o->Color->ColorspaceRange.empty()) copy_range(o->Color->ColorspaceRange[0], opt->color_range);
    // Up to 16 listed colours are copied, each at its own position; a null entry leaves its place
    // unchanged.
    for (size_t i = 0; i < std::min<size_t>(o->Color->ColorList.size(), 16); ++i)
      if (const tt__Color *col = o->Color->ColorList[i]) {
        opt->colors[i][0] = col->X;
        opt->colors[i][1] = col->Y;
        opt->colors[i][2] = col->Z;
      }
  }
  return 0;
}

int NVC_Get_Masks(void *handle, std::list<WZNet_Masks_s> *list) {
  NVC_ENTER(handle);
  if (!list || !profiles_ok(dev) || !address_ok(media2(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media2(dev));
  if (!c) return -1;
  _tr2__GetMasks req;
  // Asks for the masks of the first profile's video source only.
  req.ConfigurationToken = text(c.soap(), vsc(dev, 0));
  _tr2__GetMasksResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tr2__GetMasks(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  // No masks, or more than 99, returns success with the list and the stored slots unchanged.
  if (rsp.Masks.empty() || rsp.Masks.size() > 99) return 0;
  std::vector<std::string> tokens;
  for (const tr2__Mask *m : rsp.Masks) {
    if (!m) continue;
    WZNet_Masks_s o{};
    nvc::copy(o.token, m->token);
    nvc::copy(o.type, m->Type);
    // Exactly four corners are kept: a polygon with fewer points leaves zeros, and points after
    // the fourth are ignored.
    if (m->Polygon && m->Polygon->Point.size() >= 4)
      for (int i = 0; i < 4; ++i) {
        const tt__Vector *v = m->Polygon->Point[static_cast<size_t>(i)];
        if (v && v->x) o.points[i].x = *v->x;
        if (v && v->y) o.points[i].y = *v->y;
      }
    if (m->Color) {
      o.color[0] = m->Color->X;
      o.color[1] = m->Color->Y;
      o.color[2] = m->Color->Z;
    }
    o.enabled = m->Enabled ? 1 : 0;
    list->push_back(o);
    // Masks without a token are listed for the caller but take no slot.
    if (!m->token.empty()) tokens.push_back(m->token);
  }
  nvc_update_mask_slots(dev->mask_tokens, tokens);
  return 0;
}

int NVC_Cre_Mask(void *handle, WZNet_Masks_s *mask) {
  NVC_ENTER(handle, mask);
  if (!profiles_ok(dev) || mask->stream_index >= dev->profile_num || !address_ok(media2(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media2(dev));
  if (!c) return -1;
  _tr2__CreateMask req;
  if (!(req.Mask = build_mask(c.soap(), dev, *mask))) return -1;
  _tr2__CreateMaskResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tr2__CreateMask(s, ep, nullptr, &req, rsp); });
  // The device's token is written back so that the structure can be passed to NVC_Set_Mask or
  // NVC_Del_Mask.
  if (r == 0 && !rsp.Token.empty()) nvc::copy(mask->token, rsp.Token);
  return r;
}

int NVC_Set_Mask(void *handle, WZNet_Masks_s *mask) {
  NVC_ENTER(handle, mask);
  if (!profiles_ok(dev) || mask->stream_index >= dev->profile_num || !address_ok(media2(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media2(dev));
  if (!c) return -1;
  _tr2__SetMask req;
  // The mask is sent whole, so the caller must supply its token, points, colour and enabled state,
  // not just the value to change.
  if (!(req.Mask = build_mask(c.soap(), dev, *mask))) return -1;
  _tr2__SetMaskResponse rsp;
  return c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tr2__SetMask(s, ep, nullptr, &req, rsp); });
}

int NVC_Del_Mask(void *handle, WZNet_Masks_s *mask) {
  NVC_ENTER(handle, mask);
  // No index check is needed, since the request carries only the mask token and reads no table
  // entry.
  if (!profiles_ok(dev) || !address_ok(media2(dev))) return invalid(__func__, __LINE__);
  nvc::ServiceCall c(dev, media2(dev));
  if (!c) return -1;
  _tr2__DeleteMask req;
  req.Token = field(mask->token);
  _tr2__DeleteMaskResponse rsp;
  return c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tr2__DeleteMask(s, ep, nullptr, &req, rsp); });
}
