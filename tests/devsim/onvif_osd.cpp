// On-screen displays (media) and privacy masks (media2) of the simulated ONVIF device. Creates,
// sets and deletes change its state; every request writes its elements down as notes.
#include <algorithm>
#include <sstream>
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::dev_of;
using devsim::str;
using devsim::text;
using devsim::OnvifDevice;
using devsim::OnvifMask;
using devsim::OnvifOsd;
using devsim::OnvifOsdState;

namespace devsim {

// Returns a copy taken under the lock, so handlers can walk the lists without holding it while
// another thread changes the state. Changes made to the copy don't reach the device; the handlers
// that edit go through osd_locked() instead.
OnvifOsdState OnvifDevice::osd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return osd_;
}

// Replaces the whole state at once, including the counter that numbers new tokens, so a state with
// a lower `next` can hand out a token a second time.
void OnvifDevice::set_osd(const OnvifOsdState &o) {
  std::lock_guard<std::mutex> lock(mu_);
  osd_ = o;
}

}  // namespace devsim

namespace {

// Builds a colour in the context's own memory. A `transparent` of 0 leaves the Transparent element
// out rather than sending a zero.
tt__OSDColor *color(struct soap *s, float x, float y, float z, int transparent) {
  auto *c = soap_new_tt__OSDColor(s);
  c->Color = soap_new_tt__Color(s);
  c->Color->X = x;
  c->Color->Y = y;
  c->Color->Z = z;
  if (transparent) c->Transparent = devsim::make<int>(s, transparent);
  return c;
}

// Turns a stored OSD into the schema's form. An empty text_type makes it an image without
// TextString, and empty texts are left out instead of sent as empty elements. The default OSD_Name
// becomes a Text OSD at Custom (-1, 1) with PlainText "Gate" and no date or time format. Font size
// and colours are fixed here and don't come from the state.
tt__OSDConfiguration *to_osd(struct soap *s, const OnvifOsd &o) {
  auto *c = soap_new_tt__OSDConfiguration(s);
  c->token = o.token;
  c->VideoSourceConfigurationToken = "VSC_1";
  c->Type = o.text_type.empty() ? tt__OSDType__Image : tt__OSDType__Text;
  c->Position = soap_new_tt__OSDPosConfiguration(s);
  c->Position->Type = "Custom";
  c->Position->Pos = soap_new_tt__Vector(s);
  c->Position->Pos->x = devsim::make<float>(s, o.x);
  c->Position->Pos->y = devsim::make<float>(s, o.y);
  if (!o.text_type.empty()) {
    c->TextString = soap_new_tt__OSDTextConfiguration(s);
    c->TextString->Type = o.text_type;
    if (!o.plain.empty()) c->TextString->PlainText = text(s, o.plain);
    if (!o.date_format.empty()) c->TextString->DateFormat = text(s, o.date_format);
    if (!o.time_format.empty()) c->TextString->TimeFormat = text(s, o.time_format);
    c->TextString->FontSize = devsim::make<int>(s, 32);
    c->TextString->FontColor = color(s, 235, 128, 128, 0);
    c->TextString->BackgroundColor = color(s, 16, 128, 128, 50);
  }
  return c;
}

// Writes one note per element as "op/element", with "(absent)" for what the request left out, so
// an omitted element can be told from an empty one.
void note_osd(OnvifDevice *d, const std::string &op, const tt__OSDConfiguration *c) {
  auto n = [&](const std::string &k, const std::string &v) { d->note(op + "/" + k, v); };
  n("token", c->token);
  n("VideoSourceConfigurationToken", c->VideoSourceConfigurationToken);
  n("Type", c->Type == tt__OSDType__Text ? "Text" : c->Type == tt__OSDType__Image ? "Image" : "Extended");
  // The coordinates follow the type only if both were sent. With just one of them the note holds
  // the type alone.
  n("Position", c->Position ? c->Position->Type + (c->Position->Pos && c->Position->Pos->x && c->Position->Pos->y
                                                        ? " " + str(*c->Position->Pos->x) + "," + str(*c->Position->Pos->y)
                                                        : "")
                            : "(absent)");
  const tt__OSDTextConfiguration *t = c->TextString;
  n("TextString", t ? t->Type : "(absent)");
  // An image OSD ends here, so it leaves no notes for the text elements, not even "(absent)".
  if (!t) return;
  n("PlainText", t->PlainText ? *t->PlainText : "(absent)");
  n("DateFormat", t->DateFormat ? *t->DateFormat : "(absent)");
  n("TimeFormat", t->TimeFormat ? *t->TimeFormat : "(absent)");
  n("FontSize", t->FontSize ? std::to_string(*t->FontSize) : "(absent)");
  // Gives "X,Y,Z", followed by " t50" when a transparency of 50 was sent.
  auto col = [](const tt__OSDColor *c2) {
    if (!c2 || !c2->Color) return std::string("(absent)");
    return str(c2->Color->X) + "," + str(c2->Color->Y) + "," + str(c2->Color->Z) +
           (c2->Transparent ? " t" + std::to_string(*c2->Transparent) : "");
  };
  n("FontColor", col(t->FontColor));
  n("BackgroundColor", col(t->BackgroundColor));
}

// The reverse of to_osd, for requests. A missing TextString gives an empty text_type, which to_osd
// later answers as an image; the request's Type isn't consulted. Missing coordinates keep the
// defaults of OnvifOsd, x -1 and y 1. The position type isn't kept, so the answer says Custom
// whatever was sent.
OnvifOsd from_osd(const tt__OSDConfiguration *c) {
  OnvifOsd o;
  o.token = c->token;
  o.text_type = c->TextString ? c->TextString->Type : "";
  if (c->TextString && c->TextString->PlainText) o.plain = *c->TextString->PlainText;
  if (c->TextString && c->TextString->DateFormat) o.date_format = *c->TextString->DateFormat;
  if (c->TextString && c->TextString->TimeFormat) o.time_format = *c->TextString->TimeFormat;
  if (c->Position && c->Position->Pos && c->Position->Pos->x) o.x = *c->Position->Pos->x;
  if (c->Position && c->Position->Pos && c->Position->Pos->y) o.y = *c->Position->Pos->y;
  return o;
}

void note_mask(OnvifDevice *d, const std::string &op, const tr2__Mask *m) {
  auto n = [&](const std::string &k, const std::string &v) { d->note(op + "/" + k, v); };
  n("token", m->token);
  n("ConfigurationToken", m->ConfigurationToken);
  n("Type", m->Type);
  // Each point adds "x,y;", with "-" for a coordinate that wasn't sent. A mask without a polygon
  // notes an empty string.
  std::string pts;
  if (m->Polygon)
    for (const tt__Vector *v : m->Polygon->Point)
      pts += (v && v->x ? str(*v->x) : "-") + "," + (v && v->y ? str(*v->y) : "-") + ";";
  n("Polygon", pts);
  n("Color", m->Color ? str(m->Color->X) + "," + str(m->Color->Y) + "," + str(m->Color->Z) +
                            (m->Color->Colorspace ? " " + *m->Color->Colorspace : "")
                      : "(absent)");
  n("Enabled", m->Enabled ? "true" : "false");
}

}  // namespace

int __trt__GetOSDOptions(struct soap *soap, _trt__GetOSDOptions *req, _trt__GetOSDOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetOSDOptions");
  OnvifDevice *d = dev_of(soap);
  d->note("GetOSDOptions/ConfigurationToken", req->ConfigurationToken);
  const OnvifOsdState st = d->osd();
  auto *o = soap_new_tt__OSDConfigurationOptions(soap);
  o->MaximumNumberOfOSDs = soap_new_tt__MaximumNumberOfOSDs(soap);
  o->MaximumNumberOfOSDs->Total = 8;
  o->Type = {tt__OSDType__Text, tt__OSDType__Image};
  o->PositionOption = {"UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"};
  o->TextOption = soap_new_tt__OSDTextOptions(soap);
  o->TextOption->Type = {"Plain", "Date", "Time", "DateAndTime"};
  // The number of formats comes from the state: 12 gives "fmt0" to "fmt11", and 0 an empty list.
  for (int i = 0; i < st.date_formats; ++i) o->TextOption->DateFormat.push_back("fmt" + std::to_string(i));
  o->TextOption->TimeFormat = {"HH:mm:ss", "hh:mm:ss tt"};
  o->TextOption->FontSizeRange = soap_new_tt__IntRange(soap);
  o->TextOption->FontSizeRange->Min = 16;
  o->TextOption->FontSizeRange->Max = 64;
  // Builds the colour options for font and background. With `y` false the range carries no Y
  // element and transparency ends at 80 instead of 100.
  auto range = [&](bool y) {
    auto *c = soap_new_tt__OSDColorOptions(soap);
    c->Color = soap_new_tt__ColorOptions(soap);
    auto *cr = soap_new_tt__ColorspaceRange(soap);
    auto fr = [&](float lo, float hi) {
      auto *f = soap_new_tt__FloatRange(soap);
      f->Min = lo;
      f->Max = hi;
      return f;
    };
    cr->X = fr(16, 235);
    if (y) cr->Y = fr(16, 240);
    cr->Z = fr(16, 240);
    cr->Colorspace = "http://www.onvif.org/ver10/colorspace/YCbCr";
    c->Color->ColorspaceRange.push_back(cr);
    c->Transparent = soap_new_tt__IntRange(soap);
    c->Transparent->Min = 0;
    c->Transparent->Max = y ? 100 : 80;
    return c;
  };
  o->TextOption->FontColor = range(true);
  o->TextOption->BackgroundColor = range(false);  // no Y range
  r.OSDOptions = o;
  return SOAP_OK;
}

int __trt__GetOSD(struct soap *soap, _trt__GetOSD *req, _trt__GetOSDResponse &r) {
  DEVSIM_AUTH(soap, "GetOSD");
  OnvifDevice *d = dev_of(soap);
  d->note("GetOSD/OSDToken", req->OSDToken);
  // The loop keeps the copied state alive until it ends, because it binds to a member of the
  // temporary. There is no early exit, so among equal tokens the last one is answered.
  for (const OnvifOsd &o : d->osd().osds)
    if (o.token == req->OSDToken) r.OSD = to_osd(soap, o);
  // r.OSD is still null only if no token matched.
  if (!r.OSD) return soap_sender_fault_subcode(soap, "ter:NoConfig", "no such OSD", nullptr);
  return SOAP_OK;
}

int __trt__GetOSDs(struct soap *soap, _trt__GetOSDs *req, _trt__GetOSDsResponse &r) {
  DEVSIM_AUTH(soap, "GetOSDs");
  OnvifDevice *d = dev_of(soap);
  d->note("GetOSDs/ConfigurationToken", req->ConfigurationToken ? *req->ConfigurationToken : "(absent)");
  // The configuration token is noted but doesn't filter, since there is one video source.
  for (const OnvifOsd &o : d->osd().osds) r.OSDs.push_back(to_osd(soap, o));
  return SOAP_OK;
}

int __trt__SetOSD(struct soap *soap, _trt__SetOSD *req, _trt__SetOSDResponse &) {
  DEVSIM_AUTH(soap, "SetOSD");
  OnvifDevice *d = dev_of(soap);
  if (!req->OSD) return soap_sender_fault(soap, "missing OSD", nullptr);
  note_osd(d, "SetOSD", req->OSD);
  // Taken after the notes are written, so note() isn't called with the device mutex held. The lock
  // must last for the whole loop, which edits the live list.
  std::lock_guard<std::mutex> lock(d->mutex());
  for (OnvifOsd &o : d->osd_locked().osds)
    if (o.token == req->OSD->token) o = from_osd(req->OSD);
  return SOAP_OK;
}

int __trt__CreateOSD(struct soap *soap, _trt__CreateOSD *req, _trt__CreateOSDResponse &r) {
  DEVSIM_AUTH(soap, "CreateOSD");
  OnvifDevice *d = dev_of(soap);
  if (!req->OSD) return soap_sender_fault(soap, "missing OSD", nullptr);
  note_osd(d, "CreateOSD", req->OSD);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifOsdState &st = d->osd_locked();
  OnvifOsd o = from_osd(req->OSD);
  // The token in the request is noted but replaced by a new one. OSDs and masks share the counter:
  // from 1, a CreateOSD gives "OSD_1" and a CreateMask after it "Mask_2". Counting under the lock
  // keeps two creates at the same time from getting the same number.
  o.token = "OSD_" + std::to_string(st.next++);
  st.osds.push_back(o);
  r.OSDToken = o.token;
  return SOAP_OK;
}

int __trt__DeleteOSD(struct soap *soap, _trt__DeleteOSD *req, _trt__DeleteOSDResponse &) {
  DEVSIM_AUTH(soap, "DeleteOSD");
  OnvifDevice *d = dev_of(soap);
  d->note("DeleteOSD/OSDToken", req->OSDToken);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &v = d->osd_locked().osds;
  // remove_if only moves the kept entries to the front; erase then cuts off the rest. An unknown
  // token erases nothing and the answer is still OK.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const OnvifOsd &o) { return o.token == req->OSDToken; }), v.end());
  return SOAP_OK;
}

int __tr2__GetMaskOptions(struct soap *soap, _tr2__GetMaskOptions *req, _tr2__GetMaskOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetMaskOptions");
  OnvifDevice *d = dev_of(soap);
  d->note("GetMaskOptions/ConfigurationToken", req->ConfigurationToken);
  auto *o = soap_new_tr2__MaskOptions(soap);
  o->MaxMasks = 4;
  o->MaxPoints = 4;
  o->RectangleOnly = devsim::make<bool>(soap, true);
  o->SingleColorOnly = devsim::make<bool>(soap, false);
  o->Types = {"Color", "Pixelated"};
  o->Color = soap_new_tt__ColorOptions(soap);
  // Lists 20 single colours that differ only in X, from 0 to 19. None of these options depend on
  // the device's state.
  for (int i = 0; i < 20; ++i) {
    auto *c = soap_new_tt__Color(soap);
    c->X = static_cast<float>(i);
    c->Y = 128;
    c->Z = 128;
    o->Color->ColorList.push_back(c);
  }
  r.Options = o;
  return SOAP_OK;
}

int __tr2__GetMasks(struct soap *soap, _tr2__GetMasks *req, _tr2__GetMasksResponse &r) {
  DEVSIM_AUTH(soap, "GetMasks");
  OnvifDevice *d = dev_of(soap);
  d->note("GetMasks/ConfigurationToken", req->ConfigurationToken ? *req->ConfigurationToken : "(absent)");
  // Every mask is answered under the one configuration "VSC_1", whichever token was asked for. The
  // points are sent in their stored order, which is the order of the polygon's corners.
  for (const OnvifMask &m : d->osd().masks) {
    auto *k = soap_new_tr2__Mask(soap);
    k->token = m.token;
    k->ConfigurationToken = "VSC_1";
    k->Type = m.type;
    k->Polygon = soap_new_tt__Polygon(soap);
    for (const auto &p : m.points) {
      auto *v = soap_new_tt__Vector(soap);
      v->x = devsim::make<float>(soap, p.first);
      v->y = devsim::make<float>(soap, p.second);
      k->Polygon->Point.push_back(v);
    }
    k->Color = soap_new_tt__Color(soap);
    k->Color->X = m.color[0];
    k->Color->Y = m.color[1];
    k->Color->Z = m.color[2];
    k->Enabled = m.enabled;
    r.Masks.push_back(k);
  }
  return SOAP_OK;
}

int __tr2__CreateMask(struct soap *soap, _tr2__CreateMask *req, _tr2__CreateMaskResponse &r) {
  DEVSIM_AUTH(soap, "CreateMask");
  OnvifDevice *d = dev_of(soap);
  if (!req->Mask) return soap_sender_fault(soap, "missing Mask", nullptr);
  note_mask(d, "CreateMask", req->Mask);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifOsdState &st = d->osd_locked();
  OnvifMask m;
  m.token = "Mask_" + std::to_string(st.next++);
  // Type is all that is taken over from the request. Polygon, colour and enabled flag stay at the
  // defaults of OnvifMask, so what the client sent for them is found in the notes and not through
  // GetMasks.
  m.type = req->Mask->Type;
  st.masks.push_back(m);
  r.Token = m.token;
  return SOAP_OK;
}

int __tr2__SetMask(struct soap *soap, _tr2__SetMask *req, _tr2__SetMaskResponse &) {
  DEVSIM_AUTH(soap, "SetMask");
  if (!req->Mask) return soap_sender_fault(soap, "missing Mask", nullptr);
  // Notes the request without touching the state, so GetMasks answers the same before and after.
  // That is why no lock is taken here.
  note_mask(dev_of(soap), "SetMask", req->Mask);
  return SOAP_OK;
}

int __tr2__DeleteMask(struct soap *soap, _tr2__DeleteMask *req, _tr2__DeleteMaskResponse &) {
  DEVSIM_AUTH(soap, "DeleteMask");
  OnvifDevice *d = dev_of(soap);
  d->note("DeleteMask/Token", req->Token);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &v = d->osd_locked().masks;
  // As with DeleteOSD, an unknown token leaves the list as it was and is answered with OK.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const OnvifMask &m) { return m.token == req->Token; }), v.end());
  return SOAP_OK;
}
