// Video encoder and source configuration (media and media2), imaging and relay outputs of the
// simulated ONVIF device. Gets answer the device's media state; sets write every element they
// carry down as a note ("Op/Element") and change the state.
#include <sstream>
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::OnvifDevice;
using devsim::OnvifMediaState;

namespace {

using devsim::dev_of;

using devsim::make;
using devsim::str;

// Implements the SOAP handlers that a client's configuration calls land in. Get handlers copy the
// device's media state and build the reply from it, while the options handlers answer fixed ranges
// and lists. Set handlers first write what they received as notes through ConfigNotes; the Media1
// encoder and imaging ones then take the device mutex and store part of it, and the others stop at
// the notes. Reply objects come from the soap_new_ functions, so the soap context owns them and
// handlers never delete them.
tt__IntRange *irange(struct soap *soap, int lo, int hi) {
  auto *r = soap_new_tt__IntRange(soap);
  r->Min = lo;
  r->Max = hi;
  return r;
}

// The result belongs to the soap context and lives until that context is cleaned up, so it must
// not be deleted or kept beyond the call.
tt__FloatRange *frange(struct soap *soap, float lo, float hi) {
  auto *r = soap_new_tt__FloatRange(soap);
  r->Min = lo;
  r->Max = hi;
  return r;
}

// Builds the same fixed multicast block for the Media1 and Media2 encoder replies. It does not
// read the media state, so multicast values sent in a Set show up in the notes but not in a later
// Get.
tt__MulticastConfiguration *unset_multicast(struct soap *soap) {
  auto *m = soap_new_tt__MulticastConfiguration(soap);
  m->Address = soap_new_tt__IPAddress(soap);
  m->Address->Type = tt__IPType__IPv4;
  m->Address->IPv4Address = soap_new_std__string(soap);
  *m->Address->IPv4Address = "239.1.1.7";
  m->Port = 5004;
  m->TTL = 3;
  m->AutoStart = true;
  return m;
}

// Writes the elements of one request down under "Op/".
class ConfigNotes {
 public:
  // Keeps a plain pointer to the device, so an instance must not outlive it; the handlers create
  // one on the stack for each request. The op text is the prefix that keeps notes of different
  // operations apart.
  ConfigNotes(OnvifDevice *d, std::string op) : d_(d), op_(std::move(op)) {}
  void operator()(const std::string &key, const std::string &value) { d_->note(op_ + "/" + key, value); }
  void operator()(const std::string &key, float value) { d_->note(op_ + "/" + key, str(value)); }
  // A bool passed as a value would be promoted to int and land here, noted as "1" or "0". That is
  // why callers turn flags into "true" or "false" themselves.
  void operator()(const std::string &key, int value) { d_->note(op_ + "/" + key, std::to_string(value)); }
  // Takes optional elements: a null pointer writes no note at all, so a missing key means the
  // element was not sent. Only float pointers are handled this way; optional elements of other
  // types are tested and dereferenced by the caller.
  void operator()(const std::string &key, const float *value) {
    if (value) (*this)(key, *value);
  }
  // Without an Address the whole block is skipped, including port and TTL. An Address that carries
  // no IPv4 text is noted as "-", which keeps it distinct from a block that was left out.
  void multicast(const tt__MulticastConfiguration *m) {
    if (!m || !m->Address) return;
    (*this)("Multicast.Address", m->Address->IPv4Address ? *m->Address->IPv4Address : std::string("-"));
    (*this)("Multicast.Port", m->Port);
    (*this)("Multicast.TTL", m->TTL);
    (*this)("Multicast.AutoStart", m->AutoStart ? "true" : "false");
  }

 private:
  OnvifDevice *d_;
  std::string op_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Media1

int __trt__GetVideoEncoderConfiguration(struct soap *soap, _trt__GetVideoEncoderConfiguration *req,
                                        _trt__GetVideoEncoderConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "GetVideoEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  if (req) d->note("GetVideoEncoderConfiguration/ConfigurationToken", req->ConfigurationToken);
  // Working on a local copy means the reply is built from one state, without holding the device
  // mutex while the objects are allocated.
  const OnvifMediaState m = d->media();
  auto *e = soap_new_tt__VideoEncoderConfiguration(soap);
  // The requested token is echoed back, not looked up, so each token gets the same settings. A
  // request for "VEC_9" is answered with token "VEC_9" and name "Encoder VEC_9".
  e->token = req ? req->ConfigurationToken : "";
  e->Name = "Encoder " + e->token;
  e->UseCount = 3;
  // The state holds the encoding as an int. One overload of media1_encoding turns it into the
  // schema's type here, and the Set handler uses the other direction.
  e->Encoding = devsim::media1_encoding(soap, m.encoding);
  e->Resolution = soap_new_tt__VideoResolution(soap);
  e->Resolution->Width = m.width;
  e->Resolution->Height = m.height;
  e->Quality = m.quality;
  e->RateControl = soap_new_tt__VideoRateControl(soap);
  e->RateControl->FrameRateLimit = m.fps;
  e->RateControl->EncodingInterval = m.interval;
  e->RateControl->BitrateLimit = m.bitrate;
  // Filled in whatever the current encoding is, so the GOV length and profile stay readable even
  // when the device is set to another codec.
  e->H264 = soap_new_tt__H264Configuration(soap);
  e->H264->GovLength = m.gov;
  e->H264->H264Profile = static_cast<tt__H264Profile>(m.h264_profile);
  e->Multicast = unset_multicast(soap);
  e->SessionTimeout = 60000;
  r.Configuration = e;
  return SOAP_OK;
}

// Works in three steps: note what arrived, check the encoding, then store under the lock. Name,
// token, UseCount, SessionTimeout and the multicast block are noted only; the rest also goes into
// the media state that the Media1 Get reads back.
int __trt__SetVideoEncoderConfiguration(struct soap *soap, _trt__SetVideoEncoderConfiguration *req,
                                        _trt__SetVideoEncoderConfigurationResponse &) {
  DEVSIM_AUTH(soap, "SetVideoEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  ConfigNotes n(d, "SetVideoEncoderConfiguration");
  n("ForcePersistence", req->ForcePersistence ? "true" : "false");
  const tt__VideoEncoderConfiguration *c = req->Configuration;
  n("Configuration", c ? "present" : "absent");
  // A request without a Configuration still succeeds and changes nothing; the "absent" note is its
  // trace.
  if (!c) return SOAP_OK;
  n("Name", c->Name);
  n("token", c->token);
  n("UseCount", c->UseCount);
  n("Encoding", c->Encoding);
  n("Quality", c->Quality);
  n("SessionTimeout", std::to_string(c->SessionTimeout));
  if (c->Resolution) n("Resolution", std::to_string(c->Resolution->Width) + "x" + std::to_string(c->Resolution->Height));
  if (c->RateControl) {
    n("FrameRateLimit", c->RateControl->FrameRateLimit);
    n("EncodingInterval", c->RateControl->EncodingInterval);
    n("BitrateLimit", c->RateControl->BitrateLimit);
  }
  if (c->H264) {
    n("H264.GovLength", c->H264->GovLength);
    n("H264.H264Profile", soap_tt__H264Profile2s(soap, c->H264->H264Profile));
  }
  n.multicast(c->Multicast);
  // Converted before the lock is taken and before the first field is written, so an unknown
  // encoding is refused with the state untouched. The notes of the refused request remain.
  const int encoding = devsim::media1_encoding(soap, c->Encoding);
  if (encoding < 0) return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "unknown Encoding", nullptr);
  // media_locked() hands out a reference to the live state, so the mutex has to be held until the
  // last write. Notes are written before this point, outside the lock; keep new ones there too.
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifMediaState &m = d->media_locked();
  m.encoding = encoding;
  m.quality = c->Quality;
  // Encoding and quality are overwritten by each accepted request, but an absent block keeps its
  // old values. A request with only a 1280x720 Resolution leaves frame rate, bitrate, GOV length
  // and profile as they were.
  if (c->Resolution) {
    m.width = c->Resolution->Width;
    m.height = c->Resolution->Height;
  }
  if (c->RateControl) {
    m.fps = c->RateControl->FrameRateLimit;
    m.interval = c->RateControl->EncodingInterval;
    m.bitrate = c->RateControl->BitrateLimit;
  }
  if (c->H264) {
    m.gov = c->H264->GovLength;
    m.h264_profile = c->H264->H264Profile;
  }
  return SOAP_OK;
}

// Answers constants that do not depend on the tokens, which are only noted. The ranges differ by
// codec, with frame rates up to 15 for JPEG, 25 for MPEG4 and 30 for H264, so a value taken from
// the wrong block is easy to spot.
int __trt__GetVideoEncoderConfigurationOptions(struct soap *soap, _trt__GetVideoEncoderConfigurationOptions *req,
                                               _trt__GetVideoEncoderConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetVideoEncoderConfigurationOptions");
  ConfigNotes n(dev_of(soap), "GetVideoEncoderConfigurationOptions");
  if (req && req->ConfigurationToken) n("ConfigurationToken", *req->ConfigurationToken);
  if (req && req->ProfileToken) n("ProfileToken", *req->ProfileToken);
  auto *o = soap_new_tt__VideoEncoderConfigurationOptions(soap);
  o->QualityRange = irange(soap, 1, 6);
  auto res = [&](int w, int h) {
    auto *v = soap_new_tt__VideoResolution(soap);
    v->Width = w;
    v->Height = h;
    return v;
  };
  o->JPEG = soap_new_tt__JpegOptions(soap);
  o->JPEG->ResolutionsAvailable.push_back(res(1280, 720));
  o->JPEG->FrameRateRange = irange(soap, 1, 15);
  o->JPEG->EncodingIntervalRange = irange(soap, 1, 2);
  o->MPEG4 = soap_new_tt__Mpeg4Options(soap);
  // More resolutions than the record keeps: the count tells the caller its list was cut.
  for (int k = 0; k < 40; ++k) o->MPEG4->ResolutionsAvailable.push_back(res(100 + k, 50 + k));
  o->MPEG4->GovLengthRange = irange(soap, 2, 100);
  o->MPEG4->FrameRateRange = irange(soap, 1, 25);
  o->MPEG4->EncodingIntervalRange = irange(soap, 1, 3);
  auto *h = soap_new_tt__H264Options(soap);
  h->ResolutionsAvailable.push_back(res(1920, 1080));
  h->ResolutionsAvailable.push_back(res(640, 360));
  h->GovLengthRange = irange(soap, 1, 150);
  h->FrameRateRange = irange(soap, 1, 30);
  h->EncodingIntervalRange = irange(soap, 1, 4);
  o->H264 = h;
  // The extension repeats the H264 resolutions and ranges in part and adds the bitrate range,
  // which is set nowhere else in this reply. It lists 1920x1080 alone, while the plain H264 block
  // also has 640x360.
  o->Extension = soap_new_tt__VideoEncoderOptionsExtension(soap);
  o->Extension->H264 = soap_new_tt__H264Options2(soap);
  o->Extension->H264->ResolutionsAvailable.push_back(res(1920, 1080));
  o->Extension->H264->GovLengthRange = irange(soap, 1, 150);
  o->Extension->H264->FrameRateRange = irange(soap, 1, 30);
  o->Extension->H264->EncodingIntervalRange = irange(soap, 1, 4);
  o->Extension->H264->BitrateRange = irange(soap, 32, 16384);
  r.Options = o;
  return SOAP_OK;
}

// Builds the reply object from the state passed in, with the caller's token echoed back.
// SourceToken is fixed, so each configuration points at the same source.
static tt__VideoSourceConfiguration *video_source(struct soap *soap, const OnvifMediaState &m, const std::string &token) {
  auto *v = soap_new_tt__VideoSourceConfiguration(soap);
  v->token = token;
  v->Name = "Source " + token;
  v->UseCount = 4;
  v->SourceToken = "VS_1";
  v->Bounds = soap_new_tt__IntRectangle(soap);
  v->Bounds->x = m.bounds_x;
  v->Bounds->y = m.bounds_y;
  v->Bounds->width = m.bounds_w;
  v->Bounds->height = m.bounds_h;
  // Rotation sits in the first extension and scene orientation in an extension of that extension.
  // Each level has to be allocated before the next can be attached.
  v->Extension = soap_new_tt__VideoSourceConfigurationExtension(soap);
  v->Extension->Rotate = soap_new_tt__Rotate(soap);
  // The state keeps the modes as plain ints, so they must hold valid values of the schema's enums;
  // the cast does not check them.
  v->Extension->Rotate->Mode = static_cast<tt__RotateMode>(m.rotate_mode);
  v->Extension->Rotate->Degree = make(soap, m.rotate_degree);
  v->Extension->Extension = soap_new_tt__VideoSourceConfigurationExtension2(soap);
  v->Extension->Extension->SceneOrientation = soap_new_tt__SceneOrientation(soap);
  v->Extension->Extension->SceneOrientation->Mode = static_cast<tt__SceneOrientationMode>(m.orientation_mode);
  v->Extension->Extension->SceneOrientation->Orientation = soap_new_std__string(soap);
  *v->Extension->Extension->SceneOrientation->Orientation = m.orientation;
  return v;
}

int __trt__GetVideoSourceConfiguration(struct soap *soap, _trt__GetVideoSourceConfiguration *req,
                                       _trt__GetVideoSourceConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "GetVideoSourceConfiguration");
  OnvifDevice *d = dev_of(soap);
  const std::string token = req ? req->ConfigurationToken : "";
  // A temporary ConfigNotes is enough for a single note, here under
  // "GetVideoSourceConfiguration/ConfigurationToken". With no request, the note and the reply both
  // carry an empty token.
  ConfigNotes(d, "GetVideoSourceConfiguration")("ConfigurationToken", token);
  r.Configuration = video_source(soap, d->media(), token);
  return SOAP_OK;
}

// Writes the request down and answers OK without touching the media state, so a later Get still
// reports the earlier bounds, rotation and orientation.
int __trt__SetVideoSourceConfiguration(struct soap *soap, _trt__SetVideoSourceConfiguration *req,
                                       _trt__SetVideoSourceConfigurationResponse &) {
  DEVSIM_AUTH(soap, "SetVideoSourceConfiguration");
  OnvifDevice *d = dev_of(soap);
  // A missing Configuration is a fault here and leaves no note, unlike the encoder Set, which
  // notes "absent" and answers OK.
  if (!req || !req->Configuration) return soap_sender_fault(soap, "missing configuration", nullptr);
  const tt__VideoSourceConfiguration *c = req->Configuration;
  ConfigNotes n(d, "SetVideoSourceConfiguration");
  n("ForcePersistence", req->ForcePersistence ? "true" : "false");
  n("Name", c->Name);
  n("token", c->token);
  n("UseCount", c->UseCount);
  n("SourceToken", c->SourceToken);
  // One note holds the rectangle as x, y, width and height in that order, for example
  // "0,0,1920,1080".
  if (c->Bounds)
    n("Bounds", std::to_string(c->Bounds->x) + "," + std::to_string(c->Bounds->y) + "," +
                    std::to_string(c->Bounds->width) + "," + std::to_string(c->Bounds->height));
  // Each extension level is an optional pointer, so the chain is tested from the outside in before
  // anything below it is read.
  if (c->Extension && c->Extension->Rotate) {
    n("Rotate.Mode", soap_tt__RotateMode2s(soap, c->Extension->Rotate->Mode));
    if (c->Extension->Rotate->Degree) n("Rotate.Degree", *c->Extension->Rotate->Degree);
  }
  if (c->Extension && c->Extension->Extension && c->Extension->Extension->SceneOrientation) {
    const tt__SceneOrientation *so = c->Extension->Extension->SceneOrientation;
    n("SceneOrientation.Mode", soap_tt__SceneOrientationMode2s(soap, so->Mode));
    if (so->Orientation) n("SceneOrientation.Orientation", *so->Orientation);
  }
  return SOAP_OK;
}

int __trt__GetVideoSourceConfigurationOptions(struct soap *soap, _trt__GetVideoSourceConfigurationOptions *req,
                                              _trt__GetVideoSourceConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetVideoSourceConfigurationOptions");
  ConfigNotes n(dev_of(soap), "GetVideoSourceConfigurationOptions");
  if (req && req->ConfigurationToken) n("ConfigurationToken", *req->ConfigurationToken);
  if (req && req->ProfileToken) n("ProfileToken", *req->ProfileToken);
  auto *o = soap_new_tt__VideoSourceConfigurationOptions(soap);
  o->BoundsRange = soap_new_tt__IntRectangleRange(soap);
  // X runs from 0 to 10 and Y from 1 to 11, so swapped axes show up in the result.
  o->BoundsRange->XRange = irange(soap, 0, 10);
  o->BoundsRange->YRange = irange(soap, 1, 11);
  o->BoundsRange->WidthRange = irange(soap, 320, 1920);
  o->BoundsRange->HeightRange = irange(soap, 240, 1080);
  // Offers the tokens "VS_1" to "VS_7". The first is the SourceToken that video_source() reports.
  for (int i = 1; i <= 7; ++i) o->VideoSourceTokensAvailable.push_back("VS_" + std::to_string(i));
  o->Extension = soap_new_tt__VideoSourceConfigurationOptionsExtension(soap);
  o->Extension->Rotate = soap_new_tt__RotateOptions(soap);
  // ON is listed twice, so a reader of this reply has to cope with four entries that name three
  // modes. The degree list below has eight entries and is not in ascending order.
  o->Extension->Rotate->Mode = {tt__RotateMode__OFF, tt__RotateMode__ON, tt__RotateMode__AUTO, tt__RotateMode__ON};
  o->Extension->Rotate->DegreeList = soap_new_tt__IntItems(soap);
  o->Extension->Rotate->DegreeList->Items = {0, 90, 180, 270, 45, 135, 225, 315};
  r.Options = o;
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Media2

int __tr2__GetVideoEncoderConfigurations(struct soap *soap, _tr2__GetVideoEncoderConfigurations *req,
                                         _tr2__GetVideoEncoderConfigurationsResponse &r) {
  DEVSIM_AUTH(soap, "GetVideoEncoderConfigurations");
  OnvifDevice *d = dev_of(soap);
  ConfigNotes n(d, "GetVideoEncoderConfigurations");
  if (req && req->ConfigurationToken) n("ConfigurationToken", *req->ConfigurationToken);
  if (req && req->ProfileToken) n("ProfileToken", *req->ProfileToken);
  // The tokens in the request are noted but do not filter the list: the reply holds enc2_count
  // entries either way, and a count of zero gives an empty list with SOAP_OK.
  const OnvifMediaState m = d->media();
  for (int i = 0; i < m.enc2_count; ++i) {
    auto *e = soap_new_tt__VideoEncoder2Configuration(soap);
    e->token = "VEC2_" + std::to_string(i + 1);
    e->Name = "Encoder2 " + std::to_string(i + 1);
    e->UseCount = 2;
    e->Encoding = m.enc2_encoding;
    e->Resolution = soap_new_tt__VideoResolution2(soap);
    // Adding the index makes the entries tell themselves apart: with enc2_width at 1920, VEC2_1
    // reports 1920 and VEC2_2 reports 1921.
    e->Resolution->Width = m.enc2_width + i;
    e->Resolution->Height = m.enc2_height;
    e->RateControl = soap_new_tt__VideoRateControl2(soap);
    e->RateControl->FrameRateLimit = m.enc2_fps;
    e->RateControl->BitrateLimit = m.enc2_bitrate;
    e->RateControl->ConstantBitRate = make(soap, m.enc2_cbr);
    e->Multicast = unset_multicast(soap);
    // Quality comes from the field that the Media1 Set writes, so a change made there shows here
    // as well. The codec, size, rate and GOV values have enc2_ fields of their own.
    e->Quality = m.quality;
    e->GovLength = make(soap, m.enc2_gov);
    e->Profile = soap_new_std__string(soap);
    *e->Profile = m.enc2_profile;
    r.Configurations.push_back(e);
  }
  return SOAP_OK;
}

// Notes only: the enc2_ fields keep their values, so the Media2 Get answers as before. A null
// request is treated like one without a Configuration, with an "absent" note and SOAP_OK.
int __tr2__SetVideoEncoderConfiguration(struct soap *soap, _tr2__SetVideoEncoderConfiguration *req,
                                        _tr2__SetVideoEncoderConfigurationResponse &) {
  DEVSIM_AUTH(soap, "tr2:SetVideoEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  // The "tr2:" prefix separates these notes from those of the Media1 operation of the same name.
  ConfigNotes n(d, "tr2:SetVideoEncoderConfiguration");
  const tt__VideoEncoder2Configuration *c = req ? req->Configuration : nullptr;
  n("Configuration", c ? "present" : "absent");
  if (!c) return SOAP_OK;
  n("Name", c->Name);
  n("token", c->token);
  n("UseCount", c->UseCount);
  n("Encoding", c->Encoding);
  n("Quality", c->Quality);
  // Profile and GovLength are optional, and their absence is written out as "(none)", where the
  // float pointer overload would stay silent.
  n("Profile", c->Profile ? *c->Profile : std::string("(none)"));
  n("GovLength", c->GovLength ? std::to_string(*c->GovLength) : std::string("(none)"));
  if (c->Resolution) n("Resolution", std::to_string(c->Resolution->Width) + "x" + std::to_string(c->Resolution->Height));
  if (c->RateControl) {
    n("FrameRateLimit", c->RateControl->FrameRateLimit);
    n("BitrateLimit", c->RateControl->BitrateLimit);
    // Three outcomes are kept apart: "true", "false" and "(none)" for a flag that was not sent.
    n("ConstantBitRate", c->RateControl->ConstantBitRate ? (*c->RateControl->ConstantBitRate ? "true" : "false")
                                                         : "(none)");
  }
  n.multicast(c->Multicast);
  return SOAP_OK;
}

int __tr2__GetVideoEncoderConfigurationOptions(struct soap *soap, _tr2__GetVideoEncoderConfigurationOptions *req,
                                               _tr2__GetVideoEncoderConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetVideoEncoderConfigurationOptions");
  ConfigNotes n(dev_of(soap), "tr2:GetVideoEncoderConfigurationOptions");
  if (req && req->ConfigurationToken) n("ConfigurationToken", *req->ConfigurationToken);
  if (req && req->ProfileToken) n("ProfileToken", *req->ProfileToken);
  auto text = [&](const char *s) {
    auto *p = soap_new_std__string(soap);
    *p = s;
    return p;
  };
  const char *encodings[] = {"H264", "H265"};
  // The first pass describes H264 and the second H265. The bitrate ceiling follows the index, 8192
  // * 1 = 8192 and then 8192 * 2 = 16384, and constant bitrate is offered for the first only.
  for (int i = 0; i < 2; ++i) {
    auto *o = soap_new_tt__VideoEncoder2ConfigurationOptions(soap);
    o->Encoding = encodings[i];
    o->QualityRange = frange(soap, 0.5f, 5.5f);
    for (int k = 0; k < 3; ++k) {
      auto *v = soap_new_tt__VideoResolution2(soap);
      // Gives 640x360, 1280x720 and 1920x1080.
      v->Width = 640 * (k + 1);
      v->Height = 360 * (k + 1);
      o->ResolutionsAvailable.push_back(v);
    }
    o->BitrateRange = irange(soap, 64, 8192 * (i + 1));
    // This field is text and not a range object: the first entry carries two numbers and the
    // second a single one, so a reader must accept both forms.
    o->GovLengthRange = text(i == 0 ? "1 150" : "30");
    o->FrameRatesSupported = text("1 5 10 0 25");
    o->ProfilesSupported = text(i == 0 ? "Baseline Main High Extended Main10" : "Main");
    o->ConstantBitRateSupported = make(soap, i == 0);
    r.Options.push_back(o);
  }
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Imaging

int __timg__GetOptions(struct soap *soap, _timg__GetOptions *req, _timg__GetOptionsResponse &r) {
  // From Brightness on, each range starts one higher than the one before and spans 100: 1 to 101,
  // 2 to 102, and so on up to 9 to 109 for YbGain. A limit therefore tells which field it came
  // from. Keep the values distinct when adding another.
  DEVSIM_AUTH(soap, "timg:GetOptions");
  ConfigNotes(dev_of(soap), "timg:GetOptions")("VideoSourceToken", req && req->VideoSourceToken ? *req->VideoSourceToken : "(none)");
  auto *o = soap_new_tt__ImagingOptions20(soap);
  o->BacklightCompensation = soap_new_tt__BacklightCompensationOptions20(soap);
  o->BacklightCompensation->Mode = {tt__BacklightCompensationMode__OFF, tt__BacklightCompensationMode__ON};
  o->BacklightCompensation->Level = frange(soap, 0, 15);
  o->Brightness = frange(soap, 1, 101);
  o->ColorSaturation = frange(soap, 2, 102);
  o->Contrast = frange(soap, 3, 103);
  o->Exposure = soap_new_tt__ExposureOptions20(soap);
  // Exposure, wide dynamic range and white balance each offer a single mode, while backlight and
  // focus offer two.
  o->Exposure->Mode = {tt__ExposureMode__AUTO};
  o->Exposure->Gain = frange(soap, 4, 104);
  o->Exposure->Iris = frange(soap, 5, 105);
  o->Focus = soap_new_tt__FocusOptions20(soap);
  o->Focus->AutoFocusModes = {tt__AutoFocusMode__MANUAL, tt__AutoFocusMode__AUTO};
  o->Sharpness = frange(soap, 6, 106);
  o->WideDynamicRange = soap_new_tt__WideDynamicRangeOptions20(soap);
  o->WideDynamicRange->Mode = {tt__WideDynamicMode__ON};
  o->WideDynamicRange->Level = frange(soap, 7, 107);
  o->WhiteBalance = soap_new_tt__WhiteBalanceOptions20(soap);
  o->WhiteBalance->Mode = {tt__WhiteBalanceMode__AUTO};
  o->WhiteBalance->YrGain = frange(soap, 8, 108);
  o->WhiteBalance->YbGain = frange(soap, 9, 109);
  r.ImagingOptions = o;
  return SOAP_OK;
}

// Fills the reply from a copy of the media state. Of these values SetImagingSettings changes only
// brightness, saturation, contrast and sharpness; the others stay as the device state has them.
int __timg__GetImagingSettings(struct soap *soap, _timg__GetImagingSettings *req, _timg__GetImagingSettingsResponse &r) {
  DEVSIM_AUTH(soap, "GetImagingSettings");
  OnvifDevice *d = dev_of(soap);
  ConfigNotes(d, "GetImagingSettings")("VideoSourceToken", req && req->VideoSourceToken ? *req->VideoSourceToken : "(none)");
  const OnvifMediaState m = d->media();
  auto *s = soap_new_tt__ImagingSettings20(soap);
  s->BacklightCompensation = soap_new_tt__BacklightCompensation20(soap);
  s->BacklightCompensation->Mode = static_cast<tt__BacklightCompensationMode>(m.backlight_mode);
  s->BacklightCompensation->Level = make(soap, m.backlight_level);
  s->Brightness = make(soap, m.brightness);
  s->ColorSaturation = make(soap, m.saturation);
  s->Contrast = make(soap, m.contrast);
  s->Exposure = soap_new_tt__Exposure20(soap);
  s->Exposure->Mode = static_cast<tt__ExposureMode>(m.exposure_mode);
  s->Exposure->MinExposureTime = make(soap, m.min_exposure);
  s->Exposure->MaxExposureTime = make(soap, m.max_exposure);
  s->Exposure->MinGain = make(soap, m.min_gain);
  s->Exposure->MaxGain = make(soap, m.max_gain);
  s->Exposure->MinIris = make(soap, m.min_iris);
  s->Exposure->MaxIris = make(soap, m.max_iris);
  s->Exposure->ExposureTime = make(soap, m.exposure_time);
  s->Exposure->Iris = make(soap, m.iris);
  s->Focus = soap_new_tt__FocusConfiguration20(soap);
  s->Focus->AutoFocusMode = static_cast<tt__AutoFocusMode>(m.focus_mode);
  s->Focus->DefaultSpeed = make(soap, m.focus_speed);
  s->Focus->NearLimit = make(soap, m.focus_near);
  s->Focus->FarLimit = make(soap, m.focus_far);
  s->IrCutFilter = make(soap, static_cast<tt__IrCutFilterMode>(m.ir_cut));
  s->Sharpness = make(soap, m.sharpness);
  s->WideDynamicRange = soap_new_tt__WideDynamicRange20(soap);
  s->WideDynamicRange->Mode = static_cast<tt__WideDynamicMode>(m.wdr_mode);
  s->WideDynamicRange->Level = make(soap, m.wdr_level);
  // With the flag off the pointer stays null and the element is left out of the reply, which lets
  // a caller be tried against a device that reports no white balance.
  if (m.report_white_balance) {
    s->WhiteBalance = soap_new_tt__WhiteBalance20(soap);
    s->WhiteBalance->Mode = static_cast<tt__WhiteBalanceMode>(m.wb_mode);
    s->WhiteBalance->CrGain = make(soap, m.cr_gain);
    s->WhiteBalance->CbGain = make(soap, m.cb_gain);
  }
  // Noise reduction lives three extension levels down, so the empty outer levels are created just
  // to carry it.
  s->Extension = soap_new_tt__ImagingSettingsExtension20(soap);
  s->Extension->Extension = soap_new_tt__ImagingSettingsExtension202(soap);
  s->Extension->Extension->Extension = soap_new_tt__ImagingSettingsExtension203(soap);
  s->Extension->Extension->Extension->NoiseReduction = soap_new_tt__NoiseReduction(soap);
  s->Extension->Extension->Extension->NoiseReduction->Level = m.noise;
  r.ImagingSettings = s;
  return SOAP_OK;
}

// Notes each element it finds, then stores four of them. Exposure, focus, white balance,
// backlight, wide dynamic range, IR filter and noise level are noted only.
int __timg__SetImagingSettings(struct soap *soap, _timg__SetImagingSettings *req, _timg__SetImagingSettingsResponse &) {
  DEVSIM_AUTH(soap, "SetImagingSettings");
  OnvifDevice *d = dev_of(soap);
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  ConfigNotes n(d, "SetImagingSettings");
  n("VideoSourceToken", req->VideoSourceToken ? *req->VideoSourceToken : "(none)");
  // Records whether the flag was sent, not its value.
  n("ForcePersistence", req->ForcePersistence ? "sent" : "(none)");
  const tt__ImagingSettings20 *s = req->ImagingSettings;
  n("ImagingSettings", s ? "present" : "absent");
  if (!s) return SOAP_OK;
  n("Brightness", s->Brightness);
  n("ColorSaturation", s->ColorSaturation);
  n("Contrast", s->Contrast);
  n("Sharpness", s->Sharpness);
  if (s->IrCutFilter) n("IrCutFilter", soap_tt__IrCutFilterMode2s(soap, *s->IrCutFilter));
  if (s->BacklightCompensation) {
    n("BacklightCompensation.Mode", soap_tt__BacklightCompensationMode2s(soap, s->BacklightCompensation->Mode));
    n("BacklightCompensation.Level", s->BacklightCompensation->Level);
  }
  if (s->WideDynamicRange) {
    n("WideDynamicRange.Mode", soap_tt__WideDynamicMode2s(soap, s->WideDynamicRange->Mode));
    n("WideDynamicRange.Level", s->WideDynamicRange->Level);
  }
  // Presence is noted either way, so a client that must leave white balance out can be checked by
  // the "absent" note and not just by missing keys.
  n("WhiteBalance", s->WhiteBalance ? "present" : "absent");
  if (s->WhiteBalance) {
    n("WhiteBalance.Mode", soap_tt__WhiteBalanceMode2s(soap, s->WhiteBalance->Mode));
    n("WhiteBalance.CbGain", s->WhiteBalance->CbGain);
    n("WhiteBalance.CrGain", s->WhiteBalance->CrGain);
  }
  if (const tt__Exposure20 *e = s->Exposure) {
    n("Exposure.Mode", soap_tt__ExposureMode2s(soap, e->Mode));
    n("Exposure.ExposureTime", e->ExposureTime);
    n("Exposure.MinExposureTime", e->MinExposureTime);
    n("Exposure.MaxExposureTime", e->MaxExposureTime);
    n("Exposure.MinGain", e->MinGain);
    n("Exposure.MaxGain", e->MaxGain);
    n("Exposure.MinIris", e->MinIris);
    n("Exposure.MaxIris", e->MaxIris);
    n("Exposure.Iris", e->Iris);
  }
  if (const tt__FocusConfiguration20 *f = s->Focus) {
    n("Focus.AutoFocusMode", soap_tt__AutoFocusMode2s(soap, f->AutoFocusMode));
    n("Focus.DefaultSpeed", f->DefaultSpeed);
    n("Focus.NearLimit", f->NearLimit);
    n("Focus.FarLimit", f->FarLimit);
  }
  if (s->Extension && s->Extension->Extension && s->Extension->Extension->Extension &&
      s->Extension->Extension->Extension->NoiseReduction)
    n("NoiseReduction.Level", s->Extension->Extension->Extension->NoiseReduction->Level);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifMediaState &m = d->media_locked();
  // A null pointer means the element was not sent and the stored value stays. A request with only
  // Contrast = 40 changes the contrast and nothing else.
  if (s->Brightness) m.brightness = *s->Brightness;
  if (s->ColorSaturation) m.saturation = *s->ColorSaturation;
  if (s->Contrast) m.contrast = *s->Contrast;
  if (s->Sharpness) m.sharpness = *s->Sharpness;
  return SOAP_OK;
}

// Fills in continuous focus movement alone. Its speed range, -1.5 to 2.5, is not symmetric, so a
// reader that derives one limit from the other gets a wrong value.
int __timg__GetMoveOptions(struct soap *soap, _timg__GetMoveOptions *req, _timg__GetMoveOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetMoveOptions");
  ConfigNotes(dev_of(soap), "GetMoveOptions")("VideoSourceToken", req && req->VideoSourceToken ? *req->VideoSourceToken : "(none)");
  r.MoveOptions = soap_new_tt__MoveOptions20(soap);
  r.MoveOptions->Continuous = soap_new_tt__ContinuousFocusOptions(soap);
  r.MoveOptions->Continuous->Speed = frange(soap, -1.5f, 2.5f);
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Relay outputs

int __tmd__GetRelayOutputs(struct soap *soap, _tds__GetRelayOutputs *, _tds__GetRelayOutputsResponse &r) {
  DEVSIM_AUTH(soap, "GetRelayOutputs");
  const OnvifMediaState m = dev_of(soap)->media();
  for (size_t i = 0; i < m.relays.size(); ++i) {
    auto *o = soap_new_tt__RelayOutput(soap);
    o->token = m.relays[i];
    o->Properties = soap_new_tt__RelayOutputSettings(soap);
    // The first relay shows the stored settings and the later ones the opposite: with relay_mode 0
    // the first reports 0 and the others 1. This needs relay_mode and relay_idle to be 0 or 1, as
    // 1 - 2 would give -1.
    o->Properties->Mode = static_cast<tt__RelayMode>(i == 0 ? m.relay_mode : 1 - m.relay_mode);
    o->Properties->DelayTime = i == 0 ? m.relay_delay_ms : 1;
    o->Properties->IdleState = static_cast<tt__RelayIdleState>(i == 0 ? m.relay_idle : 1 - m.relay_idle);
    r.RelayOutputs.push_back(o);
  }
  return SOAP_OK;
}

// Checks the whole chain of pointers before the first note, so a refused request leaves none.
// Accepted settings are noted only, and GetRelayOutputs keeps answering from the media state.
int __tmd__SetRelayOutputSettings(struct soap *soap, _tmd__SetRelayOutputSettings *req,
                                  _tmd__SetRelayOutputSettingsResponse &) {
  DEVSIM_AUTH(soap, "SetRelayOutputSettings");
  if (!req || !req->RelayOutput || !req->RelayOutput->Properties)
    return soap_sender_fault(soap, "missing relay output", nullptr);
  ConfigNotes n(dev_of(soap), "SetRelayOutputSettings");
  n("token", req->RelayOutput->token);
  n("Mode", soap_tt__RelayMode2s(soap, req->RelayOutput->Properties->Mode));
  n("DelayTime", std::to_string(req->RelayOutput->Properties->DelayTime));
  n("IdleState", soap_tt__RelayIdleState2s(soap, req->RelayOutput->Properties->IdleState));
  return SOAP_OK;
}

// Notes the token and the requested state; the token is not compared with the device's relays, so
// an unknown one is answered with SOAP_OK too.
int __tmd__SetRelayOutputState(struct soap *soap, _tds__SetRelayOutputState *req, _tds__SetRelayOutputStateResponse &) {
  DEVSIM_AUTH(soap, "SetRelayOutputState");
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  ConfigNotes n(dev_of(soap), "SetRelayOutputState");
  n("RelayOutputToken", req->RelayOutputToken);
  n("LogicalState", soap_tt__RelayLogicalState2s(soap, req->LogicalState));
  return SOAP_OK;
}
