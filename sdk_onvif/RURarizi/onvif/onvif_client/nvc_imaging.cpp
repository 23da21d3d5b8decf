// Imaging settings and their ranges over the imaging service; relay outputs over DeviceIO.
#include <cstring>
#include <string>

#include "nvc_internal.h"

namespace {

// A range the device left out arrives as null and leaves `dst` as the caller filled it, so a
// caller tells "not reported" from a real range only by presetting the record. A reported Min 0
// and Max 100 give {0, 100}.
void pair_from(float (&dst)[2], const tt__FloatRange *r) {
  if (!r) return;
  dst[0] = r->Min;
  dst[1] = r->Max;
}

// The same rule for single values: optional schema elements arrive as pointers, and a null one
// keeps what the caller's record already held.
void take(float &dst, const float *src) {
  if (src) dst = *src;
}

// A copy of `v` owned by the context when the device reported the element, else null.
float *echo(struct soap *soap, const float *reported, float v) {
  // `reported` is tested for presence only and its value is never used. With a reported 50 and `v`
  // 70 the result points at 70; with nothing reported the 70 is dropped.
  if (!reported) return nullptr;
  auto *p = static_cast<float *>(soap_malloc(soap, sizeof(float)));
  if (p) *p = v;
  return p;
}

// Tests run from the outer pointer inwards, so a handle without capabilities stops at the first
// one. An address of fewer than two characters counts as absent, and `strnlen` reads at most 256
// bytes. `need_device` additionally demands a device service address.
bool imaging_ok(NVC_Dev_s *dev, const char *func, bool need_device) {
  const bool ok = dev->capa && dev->capa->imaging && strnlen(dev->capa->imaging, 256) >= 2 &&
                  (!need_device || (dev->capa->device && strnlen(dev->capa->device->XAddr, 256) >= 2));
  if (!ok) printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
  return ok;
}

// Relay calls go to the device service, so the imaging address plays no part here. Loaded profiles
// are required as well, although no relay request in these functions carries a profile.
bool relay_ok(NVC_Dev_s *dev, const char *func) {
  const bool ok = dev->profile_tn && dev->capa && dev->capa->device && strnlen(dev->capa->device->XAddr, 256) >= 2;
  if (!ok) printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
  return ok;
}

// VideoSourceToken of the imaging requests: the first profile's source, when profiles are known.
std::string *source_token(NVC_Dev_s *dev, std::string &holder) {
  if (!dev->profile_tn) return nullptr;
  char tok[64];
  nvc::copy(tok, dev->profile_tn[0].vsc_source_token);
  holder = tok;
  return &holder;
}

}  // namespace

// Returns -1 when a check or the setup fails locally, otherwise what `run_call` gives: 0, 401 or
// the context's error. Ranges the device does not report stay as the caller passed them, also when
// the result is 0.
int NVC_Get_ImagingParamRange(void *handle, WZNet_ImagingParamRange_s *range) {
  NVC_ENTER(handle, range);
  if (!imaging_ok(dev, __func__, true)) return -1;
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->imaging, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  std::string tok;
  _timg__GetOptions req;
  req.VideoSourceToken = source_token(dev, tok);
  _timg__GetOptionsResponse rsp;
  // `run_call` may issue this lambda up to three times: plain, after an HTTP Digest challenge, and
  // with a WS-UsernameToken. It therefore does nothing but the call, and `req`, `rsp`, `ep` and
  // `tok` are locals that outlive all attempts.
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___timg__GetOptions(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tt__ImagingOptions20 *o = rsp.ImagingOptions;
  // A reply without options still counts as success; `range` is left untouched.
  if (!o) return 0;
  // Two levels are optional here: the group is tested before it is dereferenced, and `pair_from`
  // deals with a null Level inside it. The other grouped ranges below follow the same pattern.
  if (o->BacklightCompensation) pair_from(range->backlight_level, o->BacklightCompensation->Level);
  pair_from(range->brightness, o->Brightness);
  pair_from(range->color_saturation, o->ColorSaturation);
  pair_from(range->contrast, o->Contrast);
  pair_from(range->sharpness, o->Sharpness);
  if (o->Exposure) {
    pair_from(range->gain, o->Exposure->Gain);
    pair_from(range->iris, o->Exposure->Iris);
  }
  if (o->WideDynamicRange) pair_from(range->wdr_level, o->WideDynamicRange->Level);
  if (o->WhiteBalance) {
    pair_from(range->yr_gain, o->WhiteBalance->YrGain);
    pair_from(range->yb_gain, o->WhiteBalance->YbGain);
  }
  // The list length comes from the device, so it is limited before it indexes `focus_modes`. Two
  // modes give a count of 2 and fill entries 0 and 1; an empty list gives count 0; three or more
  // leave both the count and the entries unchanged.
  if (o->Focus && o->Focus->AutoFocusModes.size() <= 2) {
    const auto &modes = o->Focus->AutoFocusModes;
    range->focus_mode_count = static_cast<uint8_t>(modes.size());
    for (size_t i = 0; i < modes.size(); ++i) range->focus_modes[i] = static_cast<uint8_t>(modes[i]);
  }
  return 0;
}

// Fills the record from the current settings and leaves unreported fields alone. Modes are stored
// as their enumeration numbers, the same form `NVC_Set_ImagingColorInfo` takes back, so a record
// read here can be edited and handed to it.
int NVC_Get_ImagingColorInfo(void *handle, WZNet_ImagingColor_s *c) {
  NVC_ENTER(handle, c);
  if (!imaging_ok(dev, __func__, false)) return -1;
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->imaging, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  std::string tok;
  _timg__GetImagingSettings req;
  req.VideoSourceToken = source_token(dev, tok);
  _timg__GetImagingSettingsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__,
                        [&](struct soap *s) { soap_call___timg__GetImagingSettings(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tt__ImagingSettings20 *is = rsp.ImagingSettings;
  if (!is) return 0;
  take(c->brightness, is->Brightness);
  take(c->color_saturation, is->ColorSaturation);
  take(c->contrast, is->Contrast);
  take(c->sharpness, is->Sharpness);
  if (is->BacklightCompensation) {
    c->backlight_mode = static_cast<uint8_t>(is->BacklightCompensation->Mode);
    take(c->backlight_level, is->BacklightCompensation->Level);
  }
  if (is->WideDynamicRange) {
    c->wdr_mode = static_cast<uint8_t>(is->WideDynamicRange->Mode);
    take(c->wdr_level, is->WideDynamicRange->Level);
  }
  // Noise reduction sits three extension levels deep and each level is optional, so the whole
  // chain is tested in order before the level is read.
  if (is->Extension && is->Extension->Extension && is->Extension->Extension->Extension &&
      is->Extension->Extension->Extension->NoiseReduction) {
    float level = is->Extension->Extension->Extension->NoiseReduction->Level;
    // A negative level is not passed on; the caller's earlier value stays.
    if (level >= 0) c->noise_reduction = level;
  }
  if (is->Focus) {
    c->focus_mode = static_cast<uint8_t>(is->Focus->AutoFocusMode);
    take(c->focus_speed, is->Focus->DefaultSpeed);
    take(c->focus_near, is->Focus->NearLimit);
    take(c->focus_far, is->Focus->FarLimit);
  }
  if (const tt__Exposure20 *e = is->Exposure) {
    c->exposure_mode = static_cast<uint8_t>(e->Mode);
    take(c->exposure_time, e->ExposureTime);
    take(c->min_exposure_time, e->MinExposureTime);
    take(c->max_exposure_time, e->MaxExposureTime);
    take(c->min_gain, e->MinGain);
    take(c->max_gain, e->MaxGain);
    take(c->min_iris, e->MinIris);
    take(c->max_iris, e->MaxIris);
    take(c->iris, e->Iris);
  }
  if (is->WhiteBalance) {
    c->wb_mode = static_cast<uint8_t>(is->WhiteBalance->Mode);
    take(c->cb_gain, is->WhiteBalance->CbGain);
    take(c->cr_gain, is->WhiteBalance->CrGain);
  }
  if (is->IrCutFilter) c->ir_cut_mode = static_cast<uint8_t>(*is->IrCutFilter);
  return 0;
}

// Reads the current settings first, then writes back the ones the device reported with the
// caller's values. Start from a record filled by `NVC_Get_ImagingColorInfo`: in a zeroed record
// with only brightness set, contrast and the other reported levels would be sent as 0.
int NVC_Set_ImagingColorInfo(void *handle, WZNet_ImagingColor_s *c) {
  NVC_ENTER(handle, c);
  if (!imaging_ok(dev, __func__, false)) return -1;
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->imaging, ep, dev, 0)) return -1;
  // Two contexts, because the reply in `cur` lives in the memory of `read_ctx` and is still read
  // while the new request is built in `write_ctx`. Both last until the function returns.
  nvc::Context read_ctx(dev, 0), write_ctx(dev, 0);
  if (!read_ctx || !write_ctx) return -1;
  std::string tok;
  _timg__GetImagingSettings get;
  get.VideoSourceToken = source_token(dev, tok);
  _timg__GetImagingSettingsResponse cur;
  int r = nvc::run_call(dev, read_ctx, __func__,
                        [&](struct soap *s) { soap_call___timg__GetImagingSettings(s, ep, nullptr, &get, cur); });
  // A failed read ends here, before anything is sent that could change the device.
  if (r) return r;

  struct soap *w = write_ctx;
  _timg__SetImagingSettings set;
  set.VideoSourceToken = get.VideoSourceToken;
  set.ImagingSettings = nullptr;
  if (const tt__ImagingSettings20 *old = cur.ImagingSettings) {
    // Only the settings the device reports go back, so only their modes count: a mode outside
    // its enumeration would go out as a number no device reads.
    if ((old->Focus && c->focus_mode > 1) || (old->IrCutFilter && c->ir_cut_mode > 2) ||
        (old->BacklightCompensation && c->backlight_mode > 1) || (old->WideDynamicRange && c->wdr_mode > 1) ||
        (old->WhiteBalance && c->wb_mode > 1) || (old->Exposure && c->exposure_mode > 1)) {
      NVC_INVALID(dev);
      return -1;
    }
    // This object and all parts hung below it belong to the write context, so the early returns
    // that follow need no cleanup of their own.
    auto *n = soap_new_tt__ImagingSettings20(w);
    if (!n) return -1;
    n->Brightness = echo(w, old->Brightness, c->brightness);
    n->ColorSaturation = echo(w, old->ColorSaturation, c->color_saturation);
    n->Contrast = echo(w, old->Contrast, c->contrast);
    n->Sharpness = echo(w, old->Sharpness, c->sharpness);
    // The filter mode is an optional element held by pointer, so it needs its own storage in the
    // context, unlike the modes inside the groups below, which are plain members.
    if (old->IrCutFilter) {
      n->IrCutFilter = static_cast<tt__IrCutFilterMode *>(soap_malloc(w, sizeof(tt__IrCutFilterMode)));
      if (!n->IrCutFilter) return -1;
      *n->IrCutFilter = static_cast<tt__IrCutFilterMode>(c->ir_cut_mode);
    }
    if (old->BacklightCompensation) {
      n->BacklightCompensation = soap_new_tt__BacklightCompensation20(w);
      if (!n->BacklightCompensation) return -1;
      n->BacklightCompensation->Mode = static_cast<tt__BacklightCompensationMode>(c->backlight_mode);
      n->BacklightCompensation->Level = echo(w, old->BacklightCompensation->Level, c->backlight_level);
    }
    if (old->WideDynamicRange) {
      n->WideDynamicRange = soap_new_tt__WideDynamicRange20(w);
      if (!n->WideDynamicRange) return -1;
      n->WideDynamicRange->Mode = static_cast<tt__WideDynamicMode>(c->wdr_mode);
      n->WideDynamicRange->Level = echo(w, old->WideDynamicRange->Level, c->wdr_level);
    }
    if (old->WhiteBalance) {
      n->WhiteBalance = soap_new_tt__WhiteBalance20(w);
      if (!n->WhiteBalance) return -1;
      n->WhiteBalance->Mode = static_cast<tt__WhiteBalanceMode>(c->wb_mode);
      n->WhiteBalance->CbGain = echo(w, old->WhiteBalance->CbGain, c->cb_gain);
      n->WhiteBalance->CrGain = echo(w, old->WhiteBalance->CrGain, c->cr_gain);
    }
    if (const tt__Exposure20 *oe = old->Exposure) {
      auto *e = n->Exposure = soap_new_tt__Exposure20(w);
      if (!e) return -1;
      e->Mode = static_cast<tt__ExposureMode>(c->exposure_mode);
      e->ExposureTime = echo(w, oe->ExposureTime, c->exposure_time);
      e->MinExposureTime = echo(w, oe->MinExposureTime, c->min_exposure_time);
      e->MaxExposureTime = echo(w, oe->MaxExposureTime, c->max_exposure_time);
      e->MinGain = echo(w, oe->MinGain, c->min_gain);
      e->MaxGain = echo(w, oe->MaxGain, c->max_gain);
      e->MinIris = echo(w, oe->MinIris, c->min_iris);
      e->MaxIris = echo(w, oe->MaxIris, c->max_iris);
      e->Iris = echo(w, oe->Iris, c->iris);
    }
    if (const tt__FocusConfiguration20 *of = old->Focus) {
      // The focus limits and speed go back as the device reported them.
      auto *f = n->Focus = soap_new_tt__FocusConfiguration20(w);
      if (!f) return -1;
      f->AutoFocusMode = static_cast<tt__AutoFocusMode>(c->focus_mode);
      // The pointer is tested here although `echo` tests it too: the argument `*of->DefaultSpeed`
      // is evaluated before `echo` runs, so a null would be dereferenced first.
      f->DefaultSpeed = of->DefaultSpeed ? echo(w, of->DefaultSpeed, *of->DefaultSpeed) : nullptr;
      f->NearLimit = of->NearLimit ? echo(w, of->NearLimit, *of->NearLimit) : nullptr;
      f->FarLimit = of->FarLimit ? echo(w, of->FarLimit, *of->FarLimit) : nullptr;
    }
    // Rebuilds the nested extensions only as deep as the device's own reply goes, since the noise
    // reduction level can be sent only inside the third one.
    if (const tt__ImagingSettingsExtension20 *x1 = old->Extension) {
      auto *e1 = n->Extension = soap_new_tt__ImagingSettingsExtension20(w);
      if (!e1) return -1;
      if (const tt__ImagingSettingsExtension202 *x2 = x1->Extension) {
        auto *e2 = e1->Extension = soap_new_tt__ImagingSettingsExtension202(w);
        if (!e2) return -1;
        if (x2->Extension) {
          auto *e3 = e2->Extension = soap_new_tt__ImagingSettingsExtension203(w);
          if (!e3) return -1;
          e3->NoiseReduction = soap_new_tt__NoiseReduction(w);
          if (!e3->NoiseReduction) return -1;
          e3->NoiseReduction->Level = c->noise_reduction;
        }
      }
    }
    set.ImagingSettings = n;
  }
  _timg__SetImagingSettingsResponse done;
  return nvc::run_call(dev, w, __func__, [&](struct soap *s) { soap_call___timg__SetImagingSettings(s, ep, nullptr, &set, done); });
}

// `options` is a reference, so the prologue checks the handle alone. Only the speed range of
// continuous focus moves is taken from the reply; without one the call returns 0 and `options`
// keeps its values.
int NVC_GetMoveOptions(void *handle, WZNet_MoveOptions_s &options) {
  NVC_ENTER(handle);
  if (!dev->profile_tn || !imaging_ok(dev, __func__, false)) {
    // When the profiles are missing, `imaging_ok` was never evaluated and has printed nothing;
    // when it failed, it has already printed. Either way one message appears.
    if (!dev->profile_tn) NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->imaging, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  std::string tok;
  _timg__GetMoveOptions req;
  req.VideoSourceToken = source_token(dev, tok);
  _timg__GetMoveOptionsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___timg__GetMoveOptions(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (rsp.MoveOptions && rsp.MoveOptions->Continuous && rsp.MoveOptions->Continuous->Speed) {
    options.speed_min = rsp.MoveOptions->Continuous->Speed->Min;
    options.speed_max = rsp.MoveOptions->Continuous->Speed->Max;
  }
  return 0;
}

// Besides filling `relay`, this stores the first output's token in `dev->relay_token`, which both
// relay setters send. Call it before them. Further outputs in the reply are ignored.
int NVC_Get_RelayOutputs(void *handle, WZNet_RelayOutputs_s *relay) {
  NVC_ENTER(handle, relay);
  if (!relay_ok(dev, __func__)) return -1;
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->device->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  _tds__GetRelayOutputs req;
  _tds__GetRelayOutputsResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tmd__GetRelayOutputs(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  // No output is not an error: the result is 0, and `relay` and the stored token stay as they
  // were.
  if (rsp.RelayOutputs.empty() || !rsp.RelayOutputs[0]) return 0;
  const tt__RelayOutput *first = rsp.RelayOutputs[0];
  if (!first->token.empty()) {
    // A token cut to fit would name another relay: one that does not fit is refused.
    char tok[64];
    // The local buffer is filled first, so a refused token leaves the stored one and `relay`
    // unchanged.
    if (!nvc::copy_exact(tok, first->token.c_str())) return -1;
    memcpy(dev->relay_token, tok, sizeof tok);
  }
  if (first->Properties) {
    relay->mode = static_cast<uint8_t>(first->Properties->Mode);
    relay->delay_time_ms = first->Properties->DelayTime;
    relay->idle_state = static_cast<uint8_t>(first->Properties->IdleState);
  }
  return 0;
}

int NVC_Set_RelayOutputSettings(void *handle, WZNet_RelayOutputs_s *relay) {
  NVC_ENTER(handle, relay);
  if (!relay_ok(dev, __func__)) return -1;
  // Both numbers are cast to two-valued enumerations below, so anything but 0 or 1 is turned away
  // before any network traffic.
  if (relay->mode > 1 || relay->idle_state > 1) {
    NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->device->XAddr, ep, dev, 0)) return -1;
  nvc::Context check_ctx(dev, 0), write_ctx(dev, 0);
  if (!check_ctx || !write_ctx) return -1;
  _tds__GetRelayOutputs get;
  _tds__GetRelayOutputsResponse cur;
  int r = nvc::run_call(dev, check_ctx, __func__,
                        [&](struct soap *s) { soap_call___tmd__GetRelayOutputs(s, ep, nullptr, &get, cur); });
  if (r) return r;
  tt__RelayOutputSettings props;
  props.Mode = static_cast<tt__RelayMode>(relay->mode);
  props.DelayTime = relay->delay_time_ms;
  props.IdleState = static_cast<tt__RelayIdleState>(relay->idle_state);
  tt__RelayOutput out;
  char tok[64];
  nvc::copy(tok, dev->relay_token);
  out.token = tok;
  // `out` points at `props`, and the request at `out`. All are locals, which is enough because
  // `run_call` finishes its retries before this function returns.
  out.Properties = &props;
  _tmd__SetRelayOutputSettings req;
  req.RelayOutput = &out;
  _tmd__SetRelayOutputSettingsResponse rsp;
  return nvc::run_call(dev, write_ctx, __func__,
                       [&](struct soap *s) { soap_call___tmd__SetRelayOutputSettings(s, ep, nullptr, &req, rsp); });
}

// Switches the relay whose token `NVC_Get_RelayOutputs` stored. `state` is the position in the
// ONVIF enumeration, where active comes first: 0 is active and 1 is inactive, the reverse of a
// usual on/off flag.
int NVC_Set_RelayOutputState(void *handle, uint8_t state) {
  NVC_ENTER(handle);
  if (!relay_ok(dev, __func__)) return -1;
  if (state > 1) {
    NVC_INVALID(dev);
    return -1;
  }
  char ep[256] = {0};
  if (!GetEndPointStr(dev->capa->device->XAddr, ep, dev, 0)) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char tok[64];
  nvc::copy(tok, dev->relay_token);
  _tds__SetRelayOutputState req;
  req.RelayOutputToken = tok;
  req.LogicalState = static_cast<tt__RelayLogicalState>(state);
  _tds__SetRelayOutputStateResponse rsp;
  return nvc::run_call(dev, ctx, __func__,
                       [&](struct soap *s) { soap_call___tmd__SetRelayOutputState(s, ep, nullptr, &req, rsp); });
}
