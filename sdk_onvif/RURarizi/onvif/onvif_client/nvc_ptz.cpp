// PTZ members over the PTZ service, focus moves over the imaging service, and the command
// dispatcher that turns one numbered command of the device layer into these calls.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "nvc_internal.h"

using nvc::has_text;

namespace {

// Space URIs that tell the device how to read the numbers of a vector. Continuous moves use the
// first pair, goto_speed the degrees and millimetre pair, and NVC_ModifyPresetTour the generic
// speed pair. The relative move and the default speed of a configuration send no space.
constexpr char kPanTiltVelocity[] = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr char kZoomVelocity[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr char kPanTiltSpeedDegrees[] = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SpeedSpaceDegrees";
constexpr char kZoomSpeedMillimeter[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocitySpaceMillimeter";
constexpr char kPanTiltGenericSpeed[] = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr char kZoomGenericSpeed[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";

// Tests for needle at each position of hay, ignoring case. An empty needle matches any hay that
// has text, because a comparison of zero characters succeeds; an empty hay matches nothing.
bool contains_nocase(const char *hay, const char *needle) {
  if (!hay || !needle) return false;
  const size_t n = strlen(needle);
  for (const char *p = hay; *p; ++p)
    if (strncasecmp(p, needle, n) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Profile token rules

int scan_count(const NVC_Dev_s *dev) {
  // Bounds the scans of profile_tn by the smaller of the two counts. Counts of 4 and 2 give 2, and
  // a negative count gives 0, so the loops simply do not run.
  if (!dev->profile_tn) return 0;
  return std::max(0, std::min(dev->profile_num2, static_cast<int32_t>(dev->profile_num)));
}

// Reads profile_tn[0] without a test, so the caller must have checked profile_tn first, as
// ptz_ready and focus_ready do. It prefers token to token2, the reverse of scan_any_token, and the
// result may be empty.
std::string default_token(const NVC_Dev_s *dev) {
  const NVC_Profile_s &p = dev->profile_tn[0];
  return has_text(p.token) ? p.token : p.token2;
}

// The channel's list entry, when the channel lies inside the lists.
const NVC_ChnProfiles_s *channel_entry(const NVC_Dev_s *dev, int c) {
  // A null result means that the channel is not listed, and the token rules then fall back to
  // scanning profile_tn. A listed channel gets an entry even if that entry has no records, and the
  // callers treat the two cases differently.
  if (!dev->capa || !dev->capa->device || !dev->capa->device->chn_profiles) return nullptr;
  if (c < 0 || c >= dev->capa->device->chn_num) return nullptr;
  return &dev->capa->device->chn_profiles[c];
}

// A channel entry's first record, when it has one.
const NVC_ChnProfile_s *first_record(const NVC_ChnProfiles_s *e) {
  return e && e->records && e->count > 0 ? &e->records[0] : nullptr;
}

// The first profile with either token wins, and within one profile token2 goes before token. The
// result is empty when no scanned profile has a token.
std::string scan_any_token(const NVC_Dev_s *dev) {
  for (int i = 0; i < scan_count(dev); ++i) {
    const NVC_Profile_s &p = dev->profile_tn[i];
    if (has_text(p.token2)) return p.token2;
    if (has_text(p.token)) return p.token;
  }
  return {};
}

// T1 (with the default) and T2 (without).
std::string channel_token(const NVC_Dev_s *dev, int c, bool with_default) {
  // A listed channel is settled here and never reaches the scan below: it uses its first record's
  // token as it stands, or without a record the default or an empty string, depending on
  // with_default.
  if (const NVC_ChnProfiles_s *e = channel_entry(dev, c)) {
    if (const NVC_ChnProfile_s *r = first_record(e)) return r->token;
    return with_default ? default_token(dev) : std::string();
  }
  // The channel is not listed, so any profile with a token will do. The default is the last
  // resort, for callers that must send some token.
  std::string t = scan_any_token(dev);
  if (t.empty() && with_default) t = default_token(dev);
  return t;
}

// T3: the first profile with a PTZ configuration.
std::string ptz_profile_token(const NVC_Dev_s *dev) {
  for (int i = 0; i < scan_count(dev); ++i) {
    const NVC_Profile_s &p = dev->profile_tn[i];
    // ptz_token serves just as the test; what is returned is the token of the profile itself. If
    // profile 0 has no ptz_token and profile 1 has one, profile 1's token2 is returned, or its
    // token when token2 is empty.
    if (has_text(p.ptz_token)) return has_text(p.token2) ? p.token2 : p.token;
  }
  return default_token(dev);
}

// T4
std::string tour_token(const NVC_Dev_s *dev, int c) {
  // Tours of a listed channel use the same token as its moves. An unlisted channel goes to the
  // first profile with a PTZ configuration, not to the first profile that has any token.
  if (channel_entry(dev, c)) return channel_token(dev, c, true);
  return ptz_profile_token(dev);
}

// T6: the channel's video source.
std::string source_token(const NVC_Dev_s *dev, int c) {
  if (const NVC_ChnProfiles_s *e = channel_entry(dev, c)) {
    const NVC_ChnProfile_s *r = first_record(e);
    // A listed channel without records gets the first profile's token in place of a video source
    // token.
    if (!r) return default_token(dev);
    if (has_text(r->profile.vsc_source_token)) return r->profile.vsc_source_token;
    return r->profile.vsc_token;
  }
  // Two separate passes, so a vsc_source_token in a later profile beats a vsc_token in an earlier
  // one. If profile 0 has just a vsc_token and profile 1 has a vsc_source_token, the second is
  // returned.
  for (int i = 0; i < scan_count(dev); ++i)
    if (has_text(dev->profile_tn[i].vsc_source_token)) return dev->profile_tn[i].vsc_source_token;
  for (int i = 0; i < scan_count(dev); ++i)
    if (has_text(dev->profile_tn[i].vsc_token)) return dev->profile_tn[i].vsc_token;
  return default_token(dev);
}

using Call = nvc::ServiceCall;

// The gate for most PTZ members. After it returns true, capa->ptz->XAddr may be read and the token
// rules may touch profile_tn[0].
bool ptz_ready(const NVC_Dev_s *dev) {
  return dev->profile_tn && dev->capa && dev->capa->ptz && has_text(dev->capa->ptz->XAddr);
}

// The vector and its space string belong to the context s, so nobody deletes them and they must
// not be used after that context is gone. With a null space the attribute is left out, and the
// device applies its own default space.
tt__Vector2D *vec2(struct soap *s, float x, float y, const char *space) {
  auto *v = soap_new_tt__Vector2D(s);
  if (!v) return nullptr;
  v->x = x;
  v->y = y;
  v->space = space ? soap_new_std__string(s) : nullptr;
  if (v->space) *v->space = space;
  return v;
}

// The one-axis counterpart of vec2, used for zoom, with the same ownership and the same handling
// of a null space.
tt__Vector1D *vec1(struct soap *s, float x, const char *space) {
  auto *v = soap_new_tt__Vector1D(s);
  if (!v) return nullptr;
  v->x = x;
  v->space = space ? soap_new_std__string(s) : nullptr;
  if (v->space) *v->space = space;
  return v;
}

// The go-to speed of GotoPreset and GotoHomePosition: PanTilt always, Zoom only above 0.01.
tt__PTZSpeed *goto_speed(struct soap *s, float pan, float tilt, float zoom) {
  auto *sp = soap_new_tt__PTZSpeed(s);
  if (!sp) return nullptr;
  sp->PanTilt = vec2(s, pan, tilt, kPanTiltSpeedDegrees);
  // An unset Zoom keeps the element out of the request. A zoom of 0.01 or less, negative values
  // included, is therefore not sent, while 0.02 is.
  if (zoom > 0.01f) sp->Zoom = vec1(s, zoom, kZoomSpeedMillimeter);
  return sp;
}

// A dead band around zero for stick noise or rounding. The comparison is made in double, so the
// float 0.001f, which is slightly above 0.001, already counts as outside. NaN counts as inside.
bool outside_band(float v) { return static_cast<double>(v) > 0.001 || static_cast<double>(v) < -0.001; }

// Takes an optional gSOAP string: a null src leaves dst as it was, so dst should be cleared
// beforehand. The array size is deduced, which means dst must be a real array and not a pointer.
template <size_t N>
void copy_token(char (&dst)[N], const std::string *src) {
  if (src) nvc::copy(dst, *src);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Moves and presets

int NVC_ContinusMove_PTZ_Operation(void *handle, WZNet_Ptz_Speed_s *sp) {
  NVC_ENTER(handle, sp);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  // Parts of the request are allocated in the context of this call, so they live until c goes out
  // of scope, after the request has been sent.
  struct soap *s = c.soap();
  _tptz__ContinuousMove req;
  req.ProfileToken = channel_token(dev, sp->channel, true);
  req.Velocity = soap_new_tt__PTZSpeed(s);
  if (!req.Velocity) return -1;
  // Pan and tilt travel as one vector, so either of them outside the band sends both. Pan 0.5 with
  // tilt 0 and zoom 0 sends PanTilt (0.5, 0) and no Zoom element.
  if (outside_band(sp->pan) || outside_band(sp->tilt)) req.Velocity->PanTilt = vec2(s, sp->pan, sp->tilt, kPanTiltVelocity);
  if (outside_band(sp->zoom)) req.Velocity->Zoom = vec1(s, sp->zoom, kZoomVelocity);
  _tptz__ContinuousMoveResponse rsp;
  // The lambda drops the return value of the gSOAP call, since gSOAP also keeps the error in the
  // context. req and rsp are captured by reference, so they must stay in scope until run returns.
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__ContinuousMove(x, ep, nullptr, &req, rsp); });
}

// Here pan, tilt and zoom are distances, not speeds. Unlike the continuous move, there is no dead
// band: both vectors are sent even when they are zero, and without a space.
int NVC_RelativeMove_PTZ_Operation(void *handle, WZNet_Ptz_Speed_s *sp) {
  NVC_ENTER(handle, sp);
  // An address shorter than two characters counts as missing. The length check reads at most 256
  // characters, so a field without a terminator does not send it further.
  if (!dev->profile_tn || !dev->capa || !dev->capa->ptz || strnlen(dev->capa->ptz->XAddr, 256) < 2) {
    printf("[%s][%s]--->>> Error: Invalid parameter!dev_handle->profile_tn: %p, dev_handle->profile_tn->profile_token: %p\n",
           NVC_SRC_CLIENT, __func__, static_cast<void *>(dev->profile_tn),
           dev->profile_tn ? static_cast<void *>(dev->profile_tn[0].ptz_token) : nullptr);
    return -1;
  }
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  struct soap *s = c.soap();
  _tptz__RelativeMove req;
  req.ProfileToken = channel_token(dev, sp->channel, true);
  req.Translation = soap_new_tt__PTZVector(s);
  if (!req.Translation) return -1;
  req.Translation->PanTilt = vec2(s, sp->pan, sp->tilt, nullptr);
  req.Translation->Zoom = vec1(s, sp->zoom, nullptr);
  _tptz__RelativeMoveResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__RelativeMove(x, ep, nullptr, &req, rsp); });
}

int NVC_Stop_PTZ_Preset_Operation(void *handle, WZNet_Ptz_Stop_s *stop) {
  NVC_ENTER(handle, stop);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  // Just the value 1 stops an axis. Both flags are sent explicitly, because a Stop without them
  // halts all movement, whereas false leaves that axis running. The request holds pointers to
  // these locals, so they must outlive run.
  bool pan_tilt = stop->pan_tilt == 1, zoom = stop->zoom == 1;
  _tptz__Stop req;
  req.ProfileToken = channel_token(dev, stop->channel, true);
  req.PanTilt = &pan_tilt;
  req.Zoom = &zoom;
  _tptz__StopResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__Stop(x, ep, nullptr, &req, rsp); });
  if (r == 0) printf("##### Stop the PTZ Operation success! #####\n");
  return r;
}

namespace {

// Runs GetPresets for `token` and hands each preset, in reply order, to `fn` (index, preset);
// `count` receives the number the device reported.
template <typename F>
int read_presets(NVC_Dev_s *dev, const char *func, const std::string &token, int32_t &count, F fn) {
  // The presets in rsp are owned by the context of c, so fn runs before this function returns and
  // has to copy whatever it wants to keep. If the call fails, count is not touched.
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GetPresets req;
  req.ProfileToken = token;
  _tptz__GetPresetsResponse rsp;
  int r = c.run(func, [&](struct soap *x, const char *ep) { soap_call___tptz__GetPresets(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  // count is the full number reported and may exceed kNvcMaxPresets, while fn sees at most
  // kNvcMaxPresets entries. Whoever loops over the list by count must clamp it again, as
  // AddOrRemove_PTZTokenName_Suffix does.
  count = static_cast<int32_t>(std::min<size_t>(rsp.Preset.size(), INT32_MAX));
  const int n = std::min(count, kNvcMaxPresets);
  // A null entry is skipped but still uses up its index, so a slot's position matches the position
  // in the reply and the list can have gaps.
  for (int i = 0; i < n; ++i)
    if (rsp.Preset[i]) fn(i, *rsp.Preset[i]);
  return 0;
}

}  // namespace

// Asks without the default token, so a listed channel that has no records sends an empty token
// instead of showing the presets of the first profile. Slots that are left out keep their earlier
// contents, so pass in a cleared list.
int NVC_Get_PTZ_Presets_Operation(void *handle, WZNet_Ptz_Preset_s *list) {
  NVC_ENTER(handle, list);
  if (!ptz_ready(dev)) return -1;
  return read_presets(dev, __func__, channel_token(dev, list->channel, false), list->count,
                      [&](int i, const tt__PTZPreset &p) {
                        char tok[64];
                        // A token cut to fit would name another preset: such a preset is left out.
                        if (!p.Name || !p.token || !nvc::copy_exact(tok, p.token->c_str())) return;
                        nvc::copy(list->presets[i].name, *p.Name);
                        memcpy(list->presets[i].token, tok, sizeof tok);
                      });
}

// Reads the presets of the first profile, whatever the channel, and also returns their positions.
int Get_PTZ_Presets_Operation(void *handle, NVC_PTZ_Preset_s *list) {
  NVC_ENTER(handle, list);
  if (!ptz_ready(dev)) return -1;
  return read_presets(dev, __func__, default_token(dev), list->count, [&](int i, const tt__PTZPreset &p) {
    NVC_PTZ_PresetPos_s &e = list->presets[i];
    char tok[64];
    // The name and token are stored together or not at all, but the position below is stored
    // either way. A slot can therefore hold coordinates and no token.
    if (p.Name && p.token && nvc::copy_exact(tok, p.token->c_str())) {
      nvc::copy(e.name, *p.Name);
      memcpy(e.token, tok, sizeof tok);
    }
    // The position and each of its vectors are optional in the reply; what is missing leaves the
    // slot's numbers unchanged.
    if (const tt__PTZVector *pos = p.PTZPosition) {
      if (pos->PanTilt) {
        e.pan = pos->PanTilt->x;
        e.tilt = pos->PanTilt->y;
      }
      if (pos->Zoom) e.zoom = pos->Zoom->x;
    }
  });
}

int NVC_Set_PTZ_Preset_Operation(void *handle, Ptz_Preset_s *preset) {
  NVC_ENTER(handle, preset);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  std::string name, token;
  _tptz__SetPreset req;
  req.ProfileToken = channel_token(dev, preset->channel, true);
  // An empty name or token is left out of the request. Without a token the device creates a new
  // preset; with one it overwrites that preset. The strings are declared outside the ifs because
  // the request keeps pointers to them until run is done.
  if (has_text(preset->name)) req.PresetName = &(name = std::string(preset->name, strnlen(preset->name, 64)));
  if (has_text(preset->token)) req.PresetToken = &(token = std::string(preset->token, strnlen(preset->token, 64)));
  _tptz__SetPresetResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__SetPreset(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (!rsp.PresetToken.empty()) {
    char tok[64];
    // The device has already stored the preset at this point. -1 here means that its token does
    // not fit into the field, not that the preset was refused.
    if (!nvc::copy_exact(tok, rsp.PresetToken.c_str())) return -1;
    memcpy(preset->token, tok, sizeof tok);
  }
  return 0;
}

int NVC_Remove_PTZ_Preset_Operation(void *handle, Ptz_Preset_s *preset) {
  NVC_ENTER(handle, preset);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__RemovePreset req;
  req.ProfileToken = channel_token(dev, preset->channel, true);
  // The token is required in this request, so it is sent even when empty. strnlen bounds the read
  // in case the 64-byte field is full and has no terminator.
  req.PresetToken.assign(preset->token, strnlen(preset->token, 64));
  _tptz__RemovePresetResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__RemovePreset(x, ep, nullptr, &req, rsp); });
}

int NVC_Goto_PTZ_Preset_Operation(void *handle, Ptz_Preset_s *preset) {
  NVC_ENTER(handle, preset);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GotoPreset req;
  req.ProfileToken = channel_token(dev, preset->channel, true);
  req.PresetToken.assign(preset->token, strnlen(preset->token, 64));
  // The speed is built in the context of c, which keeps it alive through the call. Pan and tilt
  // speeds are sent even when zero, zoom just above the threshold in goto_speed.
  req.Speed = goto_speed(c.soap(), preset->pan_speed, preset->tilt_speed, preset->zoom_speed);
  if (!req.Speed) return -1;
  _tptz__GotoPresetResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GotoPreset(x, ep, nullptr, &req, rsp); });
  if (r == 0) printf(" ##### Goto the preset success! #####\n");
  return r;
}

// Finds a preset by name and copies its token into preset->token. The preset list is read from the
// device on each call, and when nothing matches, or the read fails, preset->token stays as it was.
void AddOrRemove_PTZTokenName_Suffix(void *handle, WZNet_Ptz_Ctl_s *cmd, Ptz_Preset_s *preset) {
  // The one prologue's lookup; this member has no failure code to return.
  const std::shared_ptr<NVC_Dev_s> dev = nvc::enter(__func__, handle, cmd, preset);
  if (!dev) return;
  auto list = std::make_unique<WZNet_Ptz_Preset_s>();
  (void)NVC_Get_PTZ_Presets_Operation(dev.get(), list.get());
  printf("  ##### tokenSize : %d #####\n", list->count);
  // The result of the read was dropped because a failed call leaves count at the starting value of
  // the fresh list, and this test then ends the search.
  if (list->count < 1) return;
  char want[64];
  nvc::copy(want, cmd->preset_name);
  const int n = std::min(list->count, kNvcMaxPresets);
  for (int i = 0; i < n; ++i) {
    // The name has to contain the wanted text, ignoring case, and the first hit in reply order
    // wins: "2" picks "Preset 12" if it comes before "Preset 2". A slot that was left out has an
    // empty name and cannot match.
    if (!contains_nocase(list->presets[i].name, want)) continue;
    printf("  ##### stPreset->token : %.64s #####\n", preset->token);
    memcpy(preset->token, list->presets[i].token, sizeof preset->token);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Nodes, auxiliary commands, configuration

int NVC_Get_PTZ_Nodes(void *handle, NVC_PTZ_AUX_ *aux) {
  NVC_ENTER(handle, aux);
  // ptz_ready is not used, because this request needs no profile token and so works without a
  // profile table.
  if (!dev->capa || !dev->capa->ptz || !has_text(dev->capa->ptz->XAddr)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GetNodes req;
  _tptz__GetNodesResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GetNodes(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  // A reply without a node counts as success and leaves aux untouched, so a return of 0 does not
  // prove that aux was filled. Otherwise just the first node is used.
  if (rsp.PTZNode.empty() || !rsp.PTZNode[0]) return 0;
  const tt__PTZNode &node = *rsp.PTZNode[0];
  aux->max_presets = node.MaximumNumberOfPresets;
  if (!node.AuxiliaryCommands.empty()) {
    aux->count = static_cast<int32_t>(std::min<size_t>(node.AuxiliaryCommands.size(), 64));
    for (int i = 0; i < aux->count; ++i) {
      // Each command text is a separate 64-byte calloc block whose pointer is handed over through
      // aux, to be released with free. A failed allocation stores null but still counts, so
      // readers must test each slot.
      auto *text = static_cast<char *>(calloc(1, 64));
      if (text) nvc::copy_n(text, 64, node.AuxiliaryCommands[i].c_str());
      aux->commands[i] = text;
    }
  }
  return 0;
}

// Sends the device's own wording of a command. cmd selects two key words, and the first text in
// dev->aux_cmds that contains both is sent unchanged; without such a text the command fails before
// any request is made.
int NVC_SEND_AUXCMD(void *handle, AUX_CMD_ cmd) {
  NVC_ENTER(handle);
  if (!dev->profile_tn || !dev->capa || !dev->capa->ptz || !has_text(dev->capa->ptz->XAddr) || dev->aux_num <= 0)
    return -1;
  // cmd is the row index, so the rows must stay in the order of the AUX_CMD_ values. With the row
  // wiper and on, a device text such as "tt:Wiper|On" matches.
  static const char *const kWords[][2] = {{"wiper", "on"},      {"wiper", "off"},     {"lamp", "on"},
                                          {"lamp", "off"},      {"Diaphragm", "large"}, {"Diaphragm", "small"}};
  // The unsigned cast turns a negative value into a huge one, so this single test guards both ends
  // of kWords.
  if (static_cast<unsigned>(cmd) > AuxDiaphragmSmall) {
    printf("[%s][%d]--->>>Error: do not find cmdstr \n", __func__, __LINE__);
    return -1;
  }
  char data[64] = {0};
  const int n = std::min(dev->aux_num, 64);
  // A null first slot is taken to mean that there is no list. Later null slots are merely skipped.
  if (dev->aux_cmds[0]) {
    for (int i = 0; i < n; ++i) {
      const char *t = dev->aux_cmds[i];
      if (t && contains_nocase(t, kWords[cmd][0]) && contains_nocase(t, kWords[cmd][1])) {
        nvc::copy(data, t);
        break;
      }
    }
  }
  // data is still empty if the list was missing or no text matched, and both end here.
  if (!data[0]) {
    printf("[%s][%d]--->>>Error: do not support aux cmd\n", __func__, __LINE__);
    return -1;
  }
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__SendAuxiliaryCommand req;
  req.ProfileToken = default_token(dev);
  req.AuxiliaryData = data;
  _tptz__SendAuxiliaryCommandResponse rsp;
  return c.run(__func__,
               [&](struct soap *x, const char *ep) { soap_call___tptz__SendAuxiliaryCommand(x, ep, nullptr, &req, rsp); });
}

int NVC_Get_PTZConfiguration(void *handle, WZNet_Ptz_Config_t_s *cfg) {
  NVC_ENTER(handle, cfg);
  if (!dev->profile_tn) {
    NVC_INVALID(dev);
    return -1;
  }
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GetConfiguration req;
  // Starts from profile 0's token, and the loop replaces it with the first one that has text. When
  // none has, the token of profile 0 is sent as it is.
  req.PTZConfigurationToken = dev->profile_tn[0].ptz_token;
  for (int i = 0; i < scan_count(dev); ++i)
    if (has_text(dev->profile_tn[i].ptz_token)) {
      req.PTZConfigurationToken = dev->profile_tn[i].ptz_token;
      break;
    }
  _tptz__GetConfigurationResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GetConfiguration(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  const tt__PTZConfiguration *p = rsp.PTZConfiguration;
  // No configuration in the reply is reported as success with cfg unchanged. The same goes for
  // each field below: what the device leaves out keeps the caller's value, so clear cfg first to
  // tell the two apart.
  if (!p) return 0;
  if (!p->Name.empty()) nvc::copy(cfg->name, p->Name);
  if (!p->token.empty()) nvc::copy(cfg->token, p->token);
  if (!p->NodeToken.empty()) nvc::copy(cfg->node_token, p->NodeToken);
  if (const tt__PTZSpeed *sp = p->DefaultPTZSpeed) {
    if (sp->PanTilt) {
      cfg->pan_speed = sp->PanTilt->x;
      cfg->tilt_speed = sp->PanTilt->y;
    }
    if (sp->Zoom) cfg->zoom_speed = sp->Zoom->x;
  }
  if (p->DefaultPTZTimeout) cfg->timeout_ms = *p->DefaultPTZTimeout;
  return 0;
}

int NVC_Get_PTZConfigurationOptions(void *handle) {
  NVC_ENTER(handle);
  if (!dev->profile_tn) {
    NVC_INVALID(dev);
    return -1;
  }
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GetConfigurationOptions req;
  req.ConfigurationToken = dev->profile_tn[0].ptz_token;
  _tptz__GetConfigurationOptionsResponse rsp;
  // The options in rsp are not passed on; the return value just tells whether the device answered
  // the request.
  return c.run(__func__, [&](struct soap *x, const char *ep) {
    soap_call___tptz__GetConfigurationOptions(x, ep, nullptr, &req, rsp);
  });
}

int NVC_Set_PTZConfiguration(void *handle, WZNet_Ptz_Config_t_s *cfg) {
  NVC_ENTER(handle, cfg);
  if (!dev->profile_tn) {
    NVC_INVALID(dev);
    return -1;
  }
  if (!ptz_ready(dev)) return -1;
  // Both contexts are opened before anything is sent, so a failure to open one leaves the device
  // untouched. The write needs its own context because the request it sends points into the reply
  // held by the first.
  Call read(dev, dev->capa->ptz->XAddr), write(dev, dev->capa->ptz->XAddr);
  if (!read || !write) return -1;
  _tptz__GetConfiguration get;
  get.PTZConfigurationToken = dev->profile_tn[0].ptz_token;
  _tptz__GetConfigurationResponse cur;
  int r = read.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GetConfiguration(x, ep, nullptr, &get, cur); });
  if (r) return r;
  struct soap *w = write.soap();
  // Everything the device sent goes back as read (the read context lives until the write is
  // done), with our fields replaced.
  tt__PTZConfiguration *n = cur.PTZConfiguration ? cur.PTZConfiguration : soap_new_tt__PTZConfiguration(w);
  if (!n) return -1;
  n->Name.assign(cfg->name, strnlen(cfg->name, 64));
  // The same token that was read above, so the write goes back to the configuration it came from.
  n->token = dev->profile_tn[0].ptz_token;
  n->NodeToken.assign(cfg->node_token, strnlen(cfg->node_token, 64));
  // The default speed is replaced as a whole, not merged, so any space names the device had sent
  // with it are dropped. The new parts come from the write context even when n itself belongs to
  // the read context.
  n->DefaultPTZSpeed = soap_new_tt__PTZSpeed(w);
  n->DefaultPTZTimeout = static_cast<LONG64 *>(soap_malloc(w, sizeof(LONG64)));
  if (!n->DefaultPTZSpeed || !n->DefaultPTZTimeout) return -1;
  n->DefaultPTZSpeed->PanTilt = vec2(w, cfg->pan_speed, cfg->tilt_speed, nullptr);
  n->DefaultPTZSpeed->Zoom = vec1(w, cfg->zoom_speed, nullptr);
  if (!n->DefaultPTZSpeed->PanTilt || !n->DefaultPTZSpeed->Zoom) return -1;
  *n->DefaultPTZTimeout = cfg->timeout_ms;
  _tptz__SetConfiguration set;
  set.PTZConfiguration = n;
  // Asks the device to keep the configuration across a reboot.
  set.ForcePersistence = true;
  _tptz__SetConfigurationResponse done;
  return write.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__SetConfiguration(x, ep, nullptr, &set, done); });
}

int NVC_GotoHomePosition(void *handle, WZNet_Ptz_Speed_s *sp) {
  NVC_ENTER(handle, sp);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GotoHomePosition req;
  // The profile is chosen by its PTZ configuration, so sp->channel plays no part here.
  req.ProfileToken = ptz_profile_token(dev);
  req.Speed = goto_speed(c.soap(), sp->pan, sp->tilt, sp->zoom);
  if (!req.Speed) return -1;
  _tptz__GotoHomePositionResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GotoHomePosition(x, ep, nullptr, &req, rsp); });
}

// ---------------------------------------------------------------------------------------------
// Preset tours

int NVC_GetPresetTours(void *handle, std::list<WZNet_Ptz_PresetTour_s> *tours, int channel) {
  NVC_ENTER(handle, tours);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__GetPresetTours req;
  // The same token rule is used for reading, changing, creating, running and removing tours. They
  // have to agree, or a tour listed here could not be found by the other calls.
  req.ProfileToken = tour_token(dev, channel);
  _tptz__GetPresetToursResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__GetPresetTours(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  const size_t n = std::min<size_t>(rsp.PresetTour.size(), kNvcMaxPresets);
  for (size_t i = 0; i < n; ++i) {
    const tt__PresetTour *t = rsp.PresetTour[i];
    if (!t) continue;
    // Value-initialised, so a name, token or status missing from the reply reads as empty or zero.
    WZNet_Ptz_PresetTour_s out{};
    if (t->Name) nvc::copy(out.name, *t->Name);
    if (t->token) nvc::copy(out.token, *t->token);
    out.auto_start = t->AutoStart ? 1 : 0;
    if (t->Status) out.state = static_cast<uint8_t>(t->Status->State);
    const size_t spots = std::min<size_t>(t->TourSpot.size(), kNvcMaxPresets);
    for (size_t k = 0; k < spots; ++k) {
      const tt__PTZPresetTourSpot *ts = t->TourSpot[k];
      Ptz_Preset_s spot{};
      // A null spot is still added, as a zeroed entry, so the later spots keep their place in the
      // tour.
      if (ts) {
        if (ts->PresetDetail) copy_token(spot.token, ts->PresetDetail->PresetToken);
        if (ts->Speed && ts->Speed->PanTilt) {
          spot.pan_speed = ts->Speed->PanTilt->x;
          spot.tilt_speed = ts->Speed->PanTilt->y;
        }
        if (ts->Speed && ts->Speed->Zoom) spot.zoom_speed = ts->Speed->Zoom->x;
        // gSOAP gives the duration in milliseconds and stay_time holds whole seconds. The division
        // drops the rest: 2500 becomes 2.
        if (ts->StayTime) spot.stay_time = *ts->StayTime / 1000;
      }
      out.spots.push_back(spot);
    }
    // Tours are appended, so entries already in the caller's list stay in front of the new ones.
    tours->push_back(std::move(out));
  }
  return 0;
}

int NVC_ModifyPresetTour(void *handle, WZNet_Ptz_PresetTour_s *tour, int channel) {
  NVC_ENTER(handle, tour);
  if (!ptz_ready(dev)) return -1;
  // state is cast to the enum further down. Extended is its last value, and anything above it
  // would have no name to send.
  if (tour->state > tt__PTZPresetTourState__Extended) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  struct soap *s = c.soap();
  auto *t = soap_new_tt__PresetTour(s);
  if (!t) return -1;
  t->token = soap_new_std__string(s);
  if (!t->token) return -1;
  // The token tells the device which tour to change, so it is sent even when empty, while an empty
  // name is left out.
  t->token->assign(tour->token, strnlen(tour->token, 64));
  if (has_text(tour->name)) {
    t->Name = soap_new_std__string(s);
    if (!t->Name) return -1;
    t->Name->assign(tour->name, strnlen(tour->name, 64));
  }
  t->AutoStart = tour->auto_start != 0;
  // The schema requires Status and StartingCondition; a strict device refuses the tour without.
  t->Status = soap_new_tt__PTZPresetTourStatus(s);
  t->StartingCondition = soap_new_tt__PTZPresetTourStartingCondition(s);
  if (!t->Status || !t->StartingCondition) return -1;
  t->Status->State = static_cast<tt__PTZPresetTourState>(tour->state);
  // The request carries the complete list of spots in tour order. To change one spot, read the
  // tour, edit it and send all of its spots back.
  for (const Ptz_Preset_s &spot : tour->spots) {
    auto *ts = soap_new_tt__PTZPresetTourSpot(s);
    if (!ts) return -1;
    ts->PresetDetail = soap_new_tt__PTZPresetTourPresetDetail(s);
    // Holds the stay time in milliseconds, converted from the seconds in stay_time, the reverse of
    // NVC_GetPresetTours: 5 becomes 5000. soap_malloc returns raw memory, so the value must be
    // assigned before the request is sent.
    ts->StayTime = static_cast<LONG64 *>(soap_malloc(s, sizeof(LONG64)));
    ts->Speed = soap_new_tt__PTZSpeed(s);
    if (!ts->PresetDetail || !ts->StayTime || !ts->Speed) return -1;
    ts->PresetDetail->PresetToken = soap_new_std__string(s);
    if (!ts->PresetDetail->PresetToken) return -1;
    ts->PresetDetail->PresetToken->assign(spot.token, strnlen(spot.token, 64));
    *ts->StayTime = spot.stay_time * 1000;
    // Both speeds are sent for each spot, zero zoom included, unlike goto_speed with its
    // threshold.
    ts->Speed->PanTilt = vec2(s, spot.pan_speed, spot.tilt_speed, kPanTiltGenericSpeed);
    ts->Speed->Zoom = vec1(s, spot.zoom_speed, kZoomGenericSpeed);
    if (!ts->Speed->PanTilt || !ts->Speed->Zoom) return -1;
    // Stores just the pointer; the spot stays owned by the context until the call is over.
    t->TourSpot.push_back(ts);
  }
  _tptz__ModifyPresetTour req;
  req.ProfileToken = tour_token(dev, channel);
  req.PresetTour = t;
  _tptz__ModifyPresetTourResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__ModifyPresetTour(x, ep, nullptr, &req, rsp); });
}

// The unnamed last parameter is ignored; the channel comes from tour->channel. On success the new
// tour's token is written to tour->token, ready for the other tour calls.
int NVC_CreatePresetTour(void *handle, Ptz_Preset_s *tour, int) {
  NVC_ENTER(handle, tour);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__CreatePresetTour req;
  // Tours belong to a profile: the tour is made where the channel's tours are read and changed.
  req.ProfileToken = tour_token(dev, tour->channel);
  _tptz__CreatePresetTourResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__CreatePresetTour(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (!rsp.PresetTourToken.empty()) {
    char tok[64];
    // The tour already exists on the device when this returns -1; its token just does not fit into
    // the field. An empty token in the reply skips this block and leaves tour->token as it was.
    if (!nvc::copy_exact(tok, rsp.PresetTourToken.c_str())) return -1;
    memcpy(tour->token, tok, sizeof tok);
  }
  return 0;
}

int NVC_OperatePresetTour(void *handle, Ptz_Preset_s *tour, uint8_t operation) {
  NVC_ENTER(handle, tour);
  // operation is cast to the enum below, so values beyond its last member are refused before a
  // connection is set up.
  if (!ptz_ready(dev) || operation > tt__PTZPresetTourOperation__Extended) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__OperatePresetTour req;
  req.ProfileToken = tour_token(dev, tour->channel);
  req.PresetTourToken.assign(tour->token, strnlen(tour->token, 64));
  req.Operation = static_cast<tt__PTZPresetTourOperation>(operation);
  _tptz__OperatePresetTourResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__OperatePresetTour(x, ep, nullptr, &req, rsp); });
}

int NVC_RemovePresetTour(void *handle, Ptz_Preset_s *tour) {
  NVC_ENTER(handle, tour);
  if (!ptz_ready(dev)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__RemovePresetTour req;
  // tour->channel must be the channel the tour was read or created with, because the token names a
  // tour within that profile.
  req.ProfileToken = tour_token(dev, tour->channel);
  req.PresetTourToken.assign(tour->token, strnlen(tour->token, 64));
  _tptz__RemovePresetTourResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tptz__RemovePresetTour(x, ep, nullptr, &req, rsp); });
}

// ---------------------------------------------------------------------------------------------
// Focus

namespace {

bool focus_ready(NVC_Dev_s *dev, const char *func) {
  // profile_tn is required although focus goes through the imaging service: source_token falls
  // back to default_token, which reads profile_tn[0]. As with the relative move, an address under
  // two characters counts as missing.
  const bool ok = dev->capa && dev->profile_tn && dev->capa->imaging && strnlen(dev->capa->imaging, 256) >= 2;
  if (!ok) printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
  return ok;
}

}  // namespace

// Starts a continuous focus move; NVC_stopMove_Focus is the matching call that ends it.
int NVC_Move_Focus(void *handle, float speed, int channel) {
  NVC_ENTER(handle);
  if (!focus_ready(dev, __func__)) return -1;
  Call c(dev, dev->capa->imaging);
  if (!c) return -1;
  struct soap *s = c.soap();
  _timg__Move req;
  req.VideoSourceToken = source_token(dev, channel);
  req.Focus = soap_new_tt__FocusMove(s);
  // The inner object is allocated just when the outer one exists, so one test covers both
  // allocations.
  if (!req.Focus || !(req.Focus->Continuous = soap_new_tt__ContinuousFocus(s))) return -1;
  // speed is a percentage and the request takes a fraction: 50 becomes 0.5 and -100 becomes -1.
  // The range is not checked here, and the sign sets the direction.
  req.Focus->Continuous->Speed = speed / 100;
  _timg__MoveResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___timg__Move(x, ep, nullptr, &req, rsp); });
  if (r == 0) printf("<%s>:(%d), success\n", __func__, __LINE__);
  return r;
}

int NVC_stopMove_Focus(void *handle, int channel) {
  NVC_ENTER(handle);
  if (!focus_ready(dev, __func__)) return -1;
  Call c(dev, dev->capa->imaging);
  if (!c) return -1;
  _timg__Stop req;
  // Pass the channel that was given to NVC_Move_Focus, so that source_token resolves to the same
  // video source and the stop reaches the lens that is moving.
  req.VideoSourceToken = source_token(dev, channel);
  _timg__StopResponse rsp;
  return c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___timg__Stop(x, ep, nullptr, &req, rsp); });
}
