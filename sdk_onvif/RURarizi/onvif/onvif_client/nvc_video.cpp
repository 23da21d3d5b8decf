// Video encoder (media1 and media2) and video source configuration of one media profile.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include "nvc_internal.h"

using nvc::media2;

namespace {

// Profile checks of every member: the cache, the service address and the index.
bool media_ready(NVC_Dev_s *dev, const char *xaddr, uint32_t index, const char *func, char ep[256]) {
  // Needs a cached profile table and a service address of at least two characters. The table is
  // tested here, so the callers can index `profile_tn` without a check of their own once this
  // returns true.
  if (!dev->profile_tn || !xaddr || strnlen(xaddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return false;
  }
  // The comparison is unsigned, so it is the only range check an index gets. With 3 profiles, 0 to
  // 2 pass and 3 is refused, as is a negative value that was widened to unsigned.
  if (index >= dev->profile_num) {
    printf("<%s>:(%d), stream type error\n", func, __LINE__);
    return false;
  }
  // `ep` is for use only after a true return; callers hand in a zeroed 256-byte array and give up
  // on false.
  return GetEndPointStr(xaddr, ep, dev, 0);
}

// Null when any link of the capability chain is missing; `media_ready` turns that null into its
// "Invaild parameter" refusal, so callers pass the result straight on.
const char *media1_addr(NVC_Dev_s *dev) { return dev->capa && dev->capa->media ? dev->capa->media->XAddr : nullptr; }

// Tokens are refused rather than cut: a cut token names another configuration.
template <size_t N>
void copy_token(char (&dst)[N], const std::string &src) {
  // The text must fit with its terminator: in a 64-byte field 63 characters are kept whole, while
  // 64 give an empty token. An empty result therefore means either no token or one too long.
  if (!nvc::copy_exact(dst, src.c_str())) dst[0] = '\0';
}

// Deep copy into memory owned by `soap`, so the result lives as long as that context and is not
// deleted by hand. Null, here or for a source without an address, leaves the multicast element out
// of the request.
tt__MulticastConfiguration *copy_multicast(struct soap *soap, const tt__MulticastConfiguration *c) {
  if (!c || !c->Address) return nullptr;
  auto *m = soap_new_tt__MulticastConfiguration(soap);
  auto *a = soap_new_tt__IPAddress(soap);
  if (!m || !a) return nullptr;
  a->Type = c->Address->Type;
  // Bounds the address text to 63 bytes on its way from the device's answer into the new request.
  char buf[64];
  if (a->Type == tt__IPType__IPv4 && c->Address->IPv4Address) {
    nvc::copy(buf, *c->Address->IPv4Address);
    a->IPv4Address = soap_new_std__string(soap);
    if (a->IPv4Address) *a->IPv4Address = buf;
  } else if (a->Type != tt__IPType__IPv4 && c->Address->IPv6Address) {
    nvc::copy(buf, *c->Address->IPv6Address);
    a->IPv6Address = soap_new_std__string(soap);
    if (a->IPv6Address) *a->IPv6Address = buf;
  }
  m->Address = a;
  m->Port = c->Port;
  m->TTL = c->TTL;
  m->AutoStart = c->AutoStart;
  return m;
}

// A null source gives null, so a codec section the device did not report stays out of the write.
// The copy belongs to `soap`, which has to outlive the request that points to it.
tt__H264Configuration *clone(struct soap *soap, const tt__H264Configuration *src) {
  tt__H264Configuration *d = src ? soap_new_tt__H264Configuration(soap) : nullptr;
  if (d) {
    d->GovLength = src->GovLength;
    d->H264Profile = src->H264Profile;
  }
  return d;
}

tt__Mpeg4Configuration *clone(struct soap *soap, const tt__Mpeg4Configuration *src) {
  tt__Mpeg4Configuration *d = src ? soap_new_tt__Mpeg4Configuration(soap) : nullptr;
  if (d) {
    d->GovLength = src->GovLength;
    d->Mpeg4Profile = src->Mpeg4Profile;
  }
  return d;
}

// GetVideoEncoderConfiguration of one cached configuration token.
int read_vec(NVC_Dev_s *dev, struct soap *soap, const char *ep, const char *token, const char *func,
             _trt__GetVideoEncoderConfigurationResponse &rsp) {
  // `rsp` holds pointers to data that gSOAP allocates in `soap`, so the caller must keep that
  // context alive for as long as it reads the configuration. A nonzero return is the call's
  // failure, and callers pass it on.
  _trt__GetVideoEncoderConfiguration req;
  req.ConfigurationToken = token;
  return nvc::run_call(dev, soap, func,
                       [&](struct soap *s) { soap_call___trt__GetVideoEncoderConfiguration(s, ep, nullptr, &req, rsp); });
}

int read_vec2(NVC_Dev_s *dev, struct soap *soap, const char *ep, const NVC_Profile_s &p, const char *func,
              _tr2__GetVideoEncoderConfigurationsResponse &rsp) {
  _tr2__GetVideoEncoderConfigurations req;
  // The request's optional tokens are pointers, so these two strings must stay in scope until
  // `run_call` has returned.
  std::string cfg = p.vec_token, prof = p.token2;
  req.ConfigurationToken = &cfg;
  req.ProfileToken = &prof;
  return nvc::run_call(dev, soap, func,
                       [&](struct soap *s) { soap_call___tr2__GetVideoEncoderConfigurations(s, ep, nullptr, &req, rsp); });
}

int write_vec(NVC_Dev_s *dev, struct soap *soap, const char *ep, tt__VideoEncoderConfiguration *cfg, bool persist,
              const char *func) {
  _trt__SetVideoEncoderConfiguration req;
  // The request only borrows `cfg`, which the setters build in the context they pass as `soap`.
  // `persist` becomes ForcePersistence, the ONVIF flag asking that the change survive a reboot.
  req.Configuration = cfg;
  req.ForcePersistence = persist;
  _trt__SetVideoEncoderConfigurationResponse rsp;
  return nvc::run_call(dev, soap, func,
                       [&](struct soap *s) { soap_call___trt__SetVideoEncoderConfiguration(s, ep, nullptr, &req, rsp); });
}

void range(int32_t &lo, int32_t &hi, const tt__IntRange *r) {
  // A range the device left out changes nothing: `lo` and `hi` keep what the caller had in them.
  // Callers that must tell "absent" from a real limit have to preset both.
  if (!r) return;
  lo = r->Min;
  hi = r->Max;
}

// Fills one codec's record from its media1 options type. The three types share the resolution,
// frame rate and interval members, which is what lets one template serve them.
template <typename Opts>
void codec_opts(NVC_CodecOpts_s &o, const Opts &src) {
  // The count is the device's own, while the table takes the first 32 entries: 40 resolutions give
  // `res_count` 40 with rows 0 to 31 filled. Readers must stop at the smaller of the two.
  o.res_count = static_cast<int32_t>(src.ResolutionsAvailable.size());
  for (size_t k = 0; k < src.ResolutionsAvailable.size() && k < 32; ++k) {
    // A null entry is skipped but keeps its row, so row k still matches the device's k-th
    // resolution; the row holds what the caller left there.
    if (!src.ResolutionsAvailable[k]) continue;
    o.res[k][0] = src.ResolutionsAvailable[k]->Width;
    o.res[k][1] = src.ResolutionsAvailable[k]->Height;
  }
  // The JPEG options have no GOV range, so the line must be discarded at compile time; an ordinary
  // `if` would not compile for that type.
  if constexpr (!std::is_same<Opts, tt__JpegOptions>::value) range(o.gov_min, o.gov_max, src.GovLengthRange);
  range(o.fps_min, o.fps_max, src.FrameRateRange);
  range(o.interval_min, o.interval_max, src.EncodingIntervalRange);
}

}  // namespace

int NVC_Get_Video_info(NVC_Dev_s *handle, Video_Enc_s *enc) {
  NVC_ENTER(handle, enc);
  // Widened through a signed type first, so that -1 becomes 4294967295 and fails the upper bound
  // check in `media_ready` instead of needing a separate test for negatives.
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(enc->index));
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), index, __func__, ep)) return -1;
  const NVC_Profile_s &p = dev->profile_tn[index];
  // Without a cached encoder token there is no configuration to ask for, so the call is refused
  // before any request is made.
  if (!p.vec_token[0]) {
    NVC_INVALID(dev);
    return -1;
  }
  // The context owns the answer's data, and `c` below points into it, so it has to stay in scope
  // until the last field is copied out.
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _trt__GetVideoEncoderConfigurationResponse rsp;
  int r = read_vec(dev, ctx, ep, p.vec_token, __func__, rsp);
  if (r) return r;
  const tt__VideoEncoderConfiguration *c = rsp.Configuration;
  // An answer without a configuration counts as success and leaves `enc` as the caller passed it.
  // The optional parts below work the same way: absent ones keep the caller's values.
  if (!c) return 0;
  const int e = nvc::media1_encoding(c->Encoding);
  // 65535 marks an encoding that `media1_encoding` does not map, as the field is unsigned and
  // cannot hold the negative result.
  enc->encoding = e >= 0 ? static_cast<uint16_t>(e) : 65535;
  if (c->Resolution) {
    enc->width = static_cast<uint16_t>(c->Resolution->Width);
    enc->height = static_cast<uint16_t>(c->Resolution->Height);
  }
  enc->quality = c->Quality;
  if (c->RateControl) {
    enc->frame_rate = static_cast<uint16_t>(c->RateControl->FrameRateLimit);
    enc->bit_rate = static_cast<uint16_t>(c->RateControl->BitrateLimit);
    printf(" v_enc_resp.Configuration->RateControl->FrameRateLimit=%d\n", enc->frame_rate);
  }
  if (c->H264) {
    enc->gov_length = static_cast<uint8_t>(c->H264->GovLength);
    // Folds the profiles into three numbers: 0 Baseline, 1 Main or Extended, 2 High.
    // `NVC_Set_Video_info` writes 1 as Main, so Extended does not come back as itself after a read
    // and a write.
    switch (c->H264->H264Profile) {
      case tt__H264Profile__Main:
      case tt__H264Profile__Extended: enc->h264_profile = 1; break;
      case tt__H264Profile__High: enc->h264_profile = 2; break;
      default: enc->h264_profile = 0; break;
    }
  }
  return 0;
}

int NVC_Set_Video_info(NVC_Dev_s *handle, Video_Enc_s *enc) {
  NVC_ENTER(handle, enc);
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(enc->index));
  if (dev->profile_tn && !dev->profile_tn[0].vec_token[0]) {
    NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), index, __func__, ep)) return -1;
  const NVC_Profile_s &p = dev->profile_tn[index];
  // The current configuration lives in one context and the new one is built in the other. Both are
  // made before the first call, so a failed allocation ends the change before anything is sent,
  // and both must last until the write is done because `c` is read throughout the build.
  nvc::Context read_ctx(dev, 0), write_ctx(dev, 0);
  if (!read_ctx || !write_ctx) return -1;
  _trt__GetVideoEncoderConfigurationResponse cur;
  int r = read_vec(dev, read_ctx, ep, p.vec_token, __func__, cur);
  if (r) return r;
  const tt__VideoEncoderConfiguration *c = cur.Configuration;
  if (!c) return write_vec(dev, write_ctx, ep, nullptr, false, __func__);
  struct soap *w = write_ctx;
  // Read, change, write: Set takes a whole configuration, so the fields `enc` does not cover are
  // copied from the one just read. Objects from `soap_new_*` belong to the write context, which is
  // why the early returns free nothing.
  auto *n = soap_new_tt__VideoEncoderConfiguration(w);
  auto *res = soap_new_tt__VideoResolution(w);
  auto *h264 = soap_new_tt__H264Configuration(w);
  if (!n || !res || !h264) return -1;
  n->Name = c->Name.empty() ? std::string(p.vec_name) : c->Name;
  n->token = p.vec_token;
  n->UseCount = c->UseCount;
  // Encodings 0 and 1 pick their own table entries and each larger value picks the third, so 65535
  // from an unmapped read also lands there and the index stays in the table.
  n->Encoding = nvc::kMedia1Encodings[enc->encoding <= 1 ? enc->encoding : 2];
  res->Width = enc->width;
  res->Height = enc->height;
  n->Resolution = res;
  n->Quality = enc->quality;
  // Rate control is sent only if the device reported it. `enc` supplies the two limits, while the
  // encoding interval is kept from the device.
  if (c->RateControl) {
    n->RateControl = soap_new_tt__VideoRateControl(w);
    if (!n->RateControl) return -1;
    n->RateControl->FrameRateLimit = enc->frame_rate;
    n->RateControl->EncodingInterval = c->RateControl->EncodingInterval;
    n->RateControl->BitrateLimit = enc->bit_rate;
  }
  h264->GovLength = enc->gov_length;
  h264->H264Profile = enc->h264_profile == 2   ? tt__H264Profile__High
                      : enc->h264_profile == 1 ? tt__H264Profile__Main
                                               : tt__H264Profile__Baseline;
  // The H.264 section is built from `enc` and attached whichever encoding was chosen above, unlike
  // the MPEG4 and multicast sections, which are copied from the device and may be null.
  n->H264 = h264;
  n->MPEG4 = clone(w, c->MPEG4);
  n->Multicast = copy_multicast(w, c->Multicast);
  n->SessionTimeout = c->SessionTimeout;
  return write_vec(dev, write_ctx, ep, n, true, __func__);
}

int NVC_Get_VideoStreamInfo(void *handle, WZNet_VideoStream_s *s) {
  NVC_ENTER(handle, s);
  Video_Enc_s e;
  // `NVC_Get_Video_info` skips what the device leaves out, so without the zeroing those fields
  // would reach `s` as stack garbage. With it they read as 0.
  memset(&e, 0, sizeof e);
  e.index = static_cast<int8_t>(s->stream & 0xff);
  int r = NVC_Get_Video_info(dev, &e);
  // The message is printed for whatever failure the read had, not just a bad index; the return
  // code is the one to go by. `s` is untouched in that case.
  if (r) {
    printf("[%s][%d] Error: no such channel\n", __func__, __LINE__);
    return r;
  }
  s->height = e.height;
  s->width = e.width;
  s->frame_rate = e.frame_rate;
  s->bit_rate = e.bit_rate;
  s->encoding = e.encoding;
  s->quality = e.quality;
  s->gov_length = e.gov_length;
  return 0;
}

int NVC_Set_VideoStreamInfo(void *handle, WZNet_VideoStream_s *s) {
  NVC_ENTER(handle, s);
  const char *xaddr = media1_addr(dev);
  if (!xaddr || !*xaddr || !dev->profile_tn) return -1;
  char ep[256] = {0};
  if (!media_ready(dev, xaddr, s->stream, __func__, ep)) return -1;
  const NVC_Profile_s &p = dev->profile_tn[s->stream];
  // Same two-context scheme as in `NVC_Set_Video_info`: the old configuration stays readable in
  // one while the new one is assembled in the other.
  nvc::Context read_ctx(dev, 0), write_ctx(dev, 0);
  if (!read_ctx || !write_ctx) return -1;
  _trt__GetVideoEncoderConfigurationResponse cur;
  int r = read_vec(dev, read_ctx, ep, p.vec_token, __func__, cur);
  if (r) return r;
  const tt__VideoEncoderConfiguration *c = cur.Configuration;
  if (!c) return write_vec(dev, write_ctx, ep, nullptr, true, __func__);
  struct soap *w = write_ctx;
  auto *n = soap_new_tt__VideoEncoderConfiguration(w);
  auto *res = soap_new_tt__VideoResolution(w);
  if (!n || !res) return -1;
  n->Name = c->Name.empty() ? std::string(p.vec_token) : c->Name;
  n->UseCount = c->UseCount;
  n->token = c->token.empty() ? std::string(p.vec_token) : c->token;
  // The stream record's encoding is not applied: this write keeps the device's codec.
  n->Encoding = c->Encoding;
  res->Width = static_cast<int>(s->width);
  res->Height = static_cast<int>(s->height);
  n->Resolution = res;
  n->Quality = s->quality;
  // As in the other media1 setter, rate control is not invented for a device that did not report
  // it, and the interval is kept.
  if (c->RateControl) {
    n->RateControl = soap_new_tt__VideoRateControl(w);
    if (!n->RateControl) return -1;
    n->RateControl->FrameRateLimit = s->frame_rate;
    n->RateControl->EncodingInterval = c->RateControl->EncodingInterval;
    n->RateControl->BitrateLimit = s->bit_rate;
  }
  // The GOV length and profile in the record are not applied here: the device's own H.264 section
  // is sent back as it was read. `NVC_Set_Video_info` is the media1 path that changes them.
  n->H264 = clone(w, c->H264);
  n->MPEG4 = clone(w, c->MPEG4);
  n->Multicast = copy_multicast(w, c->Multicast);
  n->SessionTimeout = c->SessionTimeout;
  return write_vec(dev, write_ctx, ep, n, true, __func__);
}

int NVC_Get_VideoEncoderConfigs(void *handle, WZNet_VideoEncConfig_t *cfg) {
  NVC_ENTER(handle, cfg);
  char ep[256] = {0};
  // `configs[0].index` is an input: it selects the profile whose tokens go into the query. The
  // same array then receives the results, and the loop below leaves `index` alone.
  if (!media_ready(dev, media2(dev), cfg->configs[0].index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tr2__GetVideoEncoderConfigurationsResponse rsp;
  int r = read_vec2(dev, ctx, ep, dev->profile_tn[cfg->configs[0].index], __func__, rsp);
  if (r) return r;
  // The full number the device returned, though only the first 8 are stored. With 10
  // configurations `count` is 10 and slots 0 to 7 are filled, so a reader must bound its loop by 8
  // as well.
  cfg->count = static_cast<uint32_t>(rsp.Configurations.size());
  for (size_t i = 0; i < rsp.Configurations.size() && i < 8; ++i) {
    const tt__VideoEncoder2Configuration *c = rsp.Configurations[i];
    NVC_EncConfig_s &o = cfg->configs[i];
    // A null entry leaves its slot as the caller passed it, and the later entries keep their
    // positions.
    if (!c) continue;
    nvc::copy(o.name, c->Name);
    // The name may be shortened, but a token that does not fit comes out empty, so it cannot be
    // mistaken for another configuration's.
    copy_token(o.token, c->token);
    nvc::copy(o.encoding, c->Encoding);
    if (c->Resolution) {
      o.width = c->Resolution->Width;
      o.height = c->Resolution->Height;
    }
    if (c->RateControl) {
      o.frame_rate = c->RateControl->FrameRateLimit;
      o.bit_rate = c->RateControl->BitrateLimit;
      // Constant bit rate is optional in the answer; when it is absent, `cbr` keeps its earlier
      // value instead of turning into 0.
      if (c->RateControl->ConstantBitRate) o.cbr = *c->RateControl->ConstantBitRate ? 1 : 0;
    }
    o.quality = c->Quality;
    if (c->GovLength) o.gov_length = *c->GovLength;
    if (c->Profile) nvc::copy(o.profile, *c->Profile);
  }
  return 0;
}

int NVC_Get_H265VideoStreamInfo(void *handle, WZNet_VideoStream_s *s) {
  NVC_ENTER(handle, s);
  auto cfg = std::make_unique<WZNet_VideoEncConfig_t>();
  // Slot 0 carries the stream number in and the first configuration out. Starting from zeros means
  // that fields the device omits, or an answer with no configurations at all, read as 0 and empty
  // text.
  memset(cfg.get(), 0, sizeof *cfg);
  cfg->configs[0].index = s->stream;
  int r = NVC_Get_VideoEncoderConfigs(dev, cfg.get());
  if (r) {
    printf("[%s][%d] Error: no such channel\n", __func__, __LINE__);
    return r;
  }
  const NVC_EncConfig_s &c = cfg->configs[0];
  s->height = static_cast<uint32_t>(c.height);
  s->width = static_cast<uint32_t>(c.width);
  s->frame_rate = static_cast<int32_t>(c.frame_rate);
  s->bit_rate = c.bit_rate;
  // The numbers are the positions in `kEncodings` of `NVC_Set_H265VideoStreamInfo`, so the two
  // must change together. The comparison is case-sensitive; other text, including none, gives -1,
  // which that setter refuses.
  s->encoding = !strcmp(c.encoding, "H265")    ? 3
                : !strcmp(c.encoding, "H264")  ? 2
                : !strcmp(c.encoding, "JPEG")  ? 0
                : !strcmp(c.encoding, "MPEG4") ? 1
                                               : -1;
  s->cbr = static_cast<int8_t>(c.cbr);
  s->quality = c.quality;
  nvc::copy(s->profile, c.profile);
  s->gov_length = c.gov_length;
  return 0;
}

int NVC_Set_H265VideoStreamInfo(void *handle, WZNet_VideoStream_s *s) {
  NVC_ENTER(handle, s);
  static const char *const kEncodings[] = {"JPEG", "MPEG4", "H264", "H265"};
  // Must come before the table lookup below, since `encoding` is used as its index without a
  // further check.
  if (s->encoding < 0 || s->encoding > 3) {
    NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!media_ready(dev, media2(dev), s->stream, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tr2__GetVideoEncoderConfigurationsResponse cur;
  int r = read_vec2(dev, ctx, ep, dev->profile_tn[s->stream], __func__, cur);
  if (r) return r;
  struct soap *w = ctx;
  _tr2__SetVideoEncoderConfiguration req;
  req.Configuration = nullptr;
  // Only the first configuration returned for the profile's tokens is the base of the write.
  const tt__VideoEncoder2Configuration *c = cur.Configurations.empty() ? nullptr : cur.Configurations[0];
  if (c) {
    auto *n = soap_new_tt__VideoEncoder2Configuration(w);
    auto *res = soap_new_tt__VideoResolution2(w);
    auto *rc = soap_new_tt__VideoRateControl2(w);
    if (!n || !res || !rc) return -1;
    n->Name = c->Name;
    n->token = c->token;
    n->UseCount = c->UseCount;
    char profile[16];
    nvc::copy(profile, s->profile);
    // An empty profile leaves the optional element out of the request; the device's current
    // profile is not copied in its place.
    if (profile[0]) {
      n->Profile = soap_new_std__string(w);
      if (!n->Profile) return -1;
      *n->Profile = profile;
    }
    n->Encoding = kEncodings[s->encoding];
    n->Quality = s->quality;
    // Sent only when the device reported a GOV length, and 0 in the record means "keep". With 50
    // on the device, a record of 0 sends 50 and a record of 25 sends 25.
    if (c->GovLength) {
      // Optional values are pointers in gSOAP, so the number needs storage that outlasts this
      // block. `soap_malloc` ties it to the context, which frees it.
      n->GovLength = static_cast<int *>(soap_malloc(w, sizeof(int)));
      if (!n->GovLength) return -1;
      *n->GovLength = s->gov_length != 0 ? s->gov_length : *c->GovLength;
    }
    res->Width = static_cast<int>(s->width);
    res->Height = static_cast<int>(s->height);
    n->Resolution = res;
    // Unlike the media1 setters, this one sends rate control whether or not the device reported
    // it, with all three values from the record.
    rc->FrameRateLimit = static_cast<float>(s->frame_rate);
    rc->BitrateLimit = s->bit_rate;
    rc->ConstantBitRate = static_cast<bool *>(soap_malloc(w, sizeof(bool)));
    if (!rc->ConstantBitRate) return -1;
    *rc->ConstantBitRate = s->cbr != 0;
    n->RateControl = rc;
    n->Multicast = copy_multicast(w, c->Multicast);
    req.Configuration = n;
  }
  _tr2__SetVideoEncoderConfigurationResponse rsp;
  // The write reuses the context that read the configuration and owns the new one, so nothing
  // built above may outlive `ctx`.
  return nvc::run_call(dev, ctx, __func__,
                       [&](struct soap *x) { soap_call___tr2__SetVideoEncoderConfiguration(x, ep, nullptr, &req, rsp); });
}

int NVC_Get_VideoEncoderConfigOptions(void *handle, WZNet_VideoEncOpts_t *opts) {
  NVC_ENTER(handle, opts);
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), opts->index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  const NVC_Profile_s &p = dev->profile_tn[opts->index];
  // Copied into named strings because the request stores pointers to them; temporaries would be
  // gone before the call is serialized.
  std::string cfg = p.vec_token, prof = p.token;
  _trt__GetVideoEncoderConfigurationOptions req;
  req.ConfigurationToken = &cfg;
  req.ProfileToken = &prof;
  _trt__GetVideoEncoderConfigurationOptionsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) {
    soap_call___trt__GetVideoEncoderConfigurationOptions(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  const tt__VideoEncoderConfigurationOptions *o = rsp.Options;
  // No options in the answer is still success, with `opts` unchanged. The codec sections below
  // likewise fill only what the device describes.
  if (!o) return 0;
  range(opts->quality_min, opts->quality_max, o->QualityRange);
  if (o->JPEG) codec_opts(opts->jpeg, *o->JPEG);
  if (o->MPEG4) codec_opts(opts->mpeg4, *o->MPEG4);
  if (o->H264) codec_opts(opts->h264, *o->H264);
  // The bit rate limits are taken from the extension's H.264 section alone; without it,
  // `bitrate_min` and `bitrate_max` keep the caller's values.
  if (o->Extension && o->Extension->H264)
    range(opts->h264.bitrate_min, opts->h264.bitrate_max, o->Extension->H264->BitrateRange);
  return 0;
}

int NVC_Get_VideoEncoder2ConfigOptions(void *handle, WZNet_VideoEnc2Opts_t *opts) {
  NVC_ENTER(handle, opts);
  char ep[256] = {0};
  if (!media_ready(dev, media2(dev), opts->index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  const NVC_Profile_s &p = dev->profile_tn[opts->index];
  std::string cfg = p.vec_token, prof = p.token2;
  _tr2__GetVideoEncoderConfigurationOptions req;
  req.ConfigurationToken = &cfg;
  req.ProfileToken = &prof;
  _tr2__GetVideoEncoderConfigurationOptionsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) {
    soap_call___tr2__GetVideoEncoderConfigurationOptions(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  // Set before the loop and not capped: it may exceed the 32 records filled below.
  opts->count = static_cast<int32_t>(rsp.Options.size());
  // The string streams and the growing rate list allocate, and a failure there becomes -1. By then
  // `opts` may already be partly filled, so its contents count only after a 0 return.
  try {
    for (size_t i = 0; i < rsp.Options.size() && i < 32; ++i) {
      const tt__VideoEncoder2ConfigurationOptions *src = rsp.Options[i];
      NVC_Enc2Opts_s &o = opts->options[i];
      if (!src) continue;
      if (src->QualityRange) {
        o.quality_min = src->QualityRange->Min;
        o.quality_max = src->QualityRange->Max;
      }
      // Clears the whole field, not just up to the new terminator, so no tail of a longer earlier
      // name stays behind it.
      memset(o.encoding, 0, sizeof o.encoding);
      nvc::copy(o.encoding, src->Encoding);
      o.res_count = static_cast<int32_t>(src->ResolutionsAvailable.size());
      for (size_t k = 0; k < src->ResolutionsAvailable.size() && k < 32; ++k) {
        if (!src->ResolutionsAvailable[k]) continue;
        o.res[k][0] = src->ResolutionsAvailable[k]->Width;
        o.res[k][1] = src->ResolutionsAvailable[k]->Height;
      }
      range(o.bitrate_min, o.bitrate_max, src->BitrateRange);
      o.cbr_supported = src->ConstantBitRateSupported && *src->ConstantBitRateSupported ? 1 : 0;
      // The profiles come as one space-separated text: "Main High" gives a count of 2. The count
      // is tested before the next word is read, so a fifth name is never stored. Without the list,
      // the old count stays.
      if (src->ProfilesSupported) {
        o.profile_count = 0;
        std::istringstream in(*src->ProfilesSupported);
        std::string name;
        while (o.profile_count < 4 && in >> name) nvc::copy(o.profiles[o.profile_count++], name);
      }
      if (src->GovLengthRange) {
        int lo = 0, hi = 0;
        // "1 400" sets both limits. A lone "50" sets only `gov_min`, and text without a leading
        // number sets neither; both of these cases are printed.
        int got = sscanf(src->GovLengthRange->c_str(), "%d %d", &lo, &hi);
        if (got >= 1) o.gov_min = lo;
        if (got == 2) o.gov_max = hi;
        if (got != 2)
          printf("[%s][%s][Line:%d]--->>> GovLengthRange: %s\n", NVC_SRC_CLIENT, __func__, __LINE__,
                 src->GovLengthRange->c_str());
      }
      if (src->FrameRatesSupported) {
        std::istringstream in(*src->FrameRatesSupported);
        std::string piece;
        // Looks at no more than 100 words, which bounds the list however long the device's text
        // is.
        for (int n = 0; n < 100 && in >> piece; ++n) {
          // Eight characters hold at most 99999999, so `atoi` cannot overflow. Fractions are
          // dropped: "12.5" is stored as 12, while "0.5" and words that are not numbers give 0 and
          // are left out.
          int v = atoi(piece.substr(0, 8).c_str());
          if (v != 0) o.frame_rates.push_back(v);
        }
      }
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

int NVC_Get_VideoSourceConfigOptions(void *handle, WZNet_VideoSourceOpts_t *opts) {
  NVC_ENTER(handle, opts);
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), opts->index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  const NVC_Profile_s &p = dev->profile_tn[opts->index];
  std::string cfg = p.vsc_token, prof = p.token;
  _trt__GetVideoSourceConfigurationOptions req;
  req.ConfigurationToken = &cfg;
  req.ProfileToken = &prof;
  _trt__GetVideoSourceConfigurationOptionsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) {
    soap_call___trt__GetVideoSourceConfigurationOptions(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  const tt__VideoSourceConfigurationOptions *o = rsp.Options;
  if (!o) return 0;
  // Each of the four limits is optional on its own, and `range` leaves the pair of a missing one
  // untouched.
  if (const tt__IntRectangleRange *b = o->BoundsRange) {
    range(opts->x_min, opts->x_max, b->XRange);
    range(opts->y_min, opts->y_max, b->YRange);
    range(opts->width_min, opts->width_max, b->WidthRange);
    range(opts->height_min, opts->height_max, b->HeightRange);
  }
  if (o->Extension && o->Extension->Rotate) {
    const tt__RotateOptions *rot = o->Extension->Rotate;
    // The mode, degree and token counts are the device's, while the arrays take 3, 5 or 6 entries
    // at most; readers must apply both bounds.
    opts->mode_count = static_cast<int32_t>(rot->Mode.size());
    for (size_t i = 0; i < rot->Mode.size() && i < 3; ++i) opts->modes[i] = static_cast<int32_t>(rot->Mode[i]);
    if (rot->DegreeList) {
      opts->degree_count = static_cast<int32_t>(rot->DegreeList->Items.size());
      for (size_t i = 0; i < rot->DegreeList->Items.size() && i < 6; ++i) opts->degrees[i] = rot->DegreeList->Items[i];
    }
  }
  opts->token_count = static_cast<int32_t>(o->VideoSourceTokensAvailable.size());
  for (size_t i = 0; i < o->VideoSourceTokensAvailable.size() && i < 5; ++i)
    copy_token(opts->tokens[i], o->VideoSourceTokensAvailable[i]);
  return 0;
}

int NVC_Get_VideoSourceInfo(void *handle, WZ_VideoSourceInfo *info) {
  NVC_ENTER(handle, info);
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), info->index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _trt__GetVideoSourceConfiguration req;
  // This call uses the video source token of the profile, not the encoder token the functions
  // above send.
  req.ConfigurationToken = dev->profile_tn[info->index].vsc_token;
  _trt__GetVideoSourceConfigurationResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__,
                        [&](struct soap *s) { soap_call___trt__GetVideoSourceConfiguration(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tt__VideoSourceConfiguration *c = rsp.Configuration;
  // Returns success with `info` unchanged. A caller that means to pass the record on to
  // `NVC_Set_VideoSourceInfo` should preset it, so that it can tell this case apart.
  if (!c) return 0;
  nvc::copy(info->name, c->Name);
  copy_token(info->token, c->token);
  copy_token(info->source_token, c->SourceToken);
  info->use_count = c->UseCount;
  if (c->Bounds) {
    info->x = c->Bounds->x;
    info->y = c->Bounds->y;
    info->width = c->Bounds->width;
    info->height = c->Bounds->height;
  }
  if (c->Extension && c->Extension->Rotate) {
    // The enum value is stored as a plain number, and the setter casts it back, so the record uses
    // gSOAP's numbering for both modes.
    info->rotate_mode = static_cast<int32_t>(c->Extension->Rotate->Mode);
    if (c->Extension->Rotate->Degree) info->rotate_degree = *c->Extension->Rotate->Degree;
    if (c->Extension->Extension && c->Extension->Extension->SceneOrientation) {
      const tt__SceneOrientation *so = c->Extension->Extension->SceneOrientation;
      info->orientation_mode = static_cast<int32_t>(so->Mode);
      if (so->Orientation) {
        const std::string &o = *so->Orientation;
        // These texts must stay letter for letter the same as the setter's, or a value read here
        // would not return to the device unchanged. Anything unknown becomes 0, which the setter
        // sends as "Close".
        info->orientation = o == "LensFilp" ? 1 : o == "AngleFlip" ? 2 : o == "LensAngle" ? 3 : 0;
      }
    }
  }
  return 0;
}

int NVC_Set_VideoSourceInfo(void *handle, WZ_VideoSourceInfo *info) {
  NVC_ENTER(handle, info);
  // The two modes are cast to enums further down, so values outside 0 to 2 and 0 to 1 are stopped
  // here, before any connection.
  if (info->rotate_mode < 0 || info->rotate_mode > 2 || info->orientation_mode < 0 || info->orientation_mode > 1) {
    NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!media_ready(dev, media1_addr(dev), info->index, __func__, ep)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  // The whole request is built from locals linked by pointers, so they all have to stay in this
  // scope until `run_call` returns. Moving one into an inner block would leave a dangling pointer.
  tt__IntRectangle bounds;
  bounds.x = info->x;
  bounds.y = info->y;
  bounds.width = info->width;
  bounds.height = info->height;
  int degree = info->rotate_degree;
  tt__Rotate rotate;
  rotate.Mode = static_cast<tt__RotateMode>(info->rotate_mode);
  rotate.Degree = &degree;
  std::string orientation = info->orientation == 3   ? "LensAngle"
                            : info->orientation == 2 ? "AngleFlip"
                            : info->orientation == 1 ? "LensFilp"
                                                     : "Close";
  tt__SceneOrientation scene;
  scene.Mode = static_cast<tt__SceneOrientationMode>(info->orientation_mode);
  scene.Orientation = &orientation;
  tt__VideoSourceConfigurationExtension2 ext2;
  ext2.SceneOrientation = &scene;
  tt__VideoSourceConfigurationExtension ext;
  ext.Rotate = &rotate;
  ext.Extension = &ext2;
  // Nothing is read from the device first: each field sent comes from `info`, zeros and empty
  // texts included. To change one value, fill the record with `NVC_Get_VideoSourceInfo` and then
  // edit it.
  tt__VideoSourceConfiguration cfg;
  char name[64], token[64], source[64];
  nvc::copy(name, info->name);
  nvc::copy(token, info->token);
  nvc::copy(source, info->source_token);
  cfg.Name = name;
  cfg.UseCount = info->use_count;
  cfg.token = token;
  cfg.SourceToken = source;
  cfg.Bounds = &bounds;
  cfg.Extension = &ext;
  _trt__SetVideoSourceConfiguration req;
  req.Configuration = &cfg;
  // The encoder setters ask for persistence when they send a changed configuration; this one does
  // not.
  req.ForcePersistence = false;
  _trt__SetVideoSourceConfigurationResponse rsp;
  return nvc::run_call(dev, ctx, __func__,
                       [&](struct soap *s) { soap_call___trt__SetVideoSourceConfiguration(s, ep, nullptr, &req, rsp); });
}
