// PTZ service, imaging focus moves and analytics service of the simulated ONVIF device. Every
// request writes its elements down as notes ("Op/Element"); presets, tours, configuration, rules
// and modules live in the device's state and change with the sets.
#include <algorithm>
#include <sstream>
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

// The namespace table that ItemTrees gives its context, so that prefixes in the stored item XML
// are resolved against the same names the table lists. It is only declared here and must be
// defined once in the program.
extern struct Namespace namespacess[];

using devsim::dev_of;
using devsim::str;
using devsim::text;
using devsim::OnvifAnalyticsConfig;
using devsim::OnvifAnalyticsState;
using devsim::OnvifDevice;
using devsim::OnvifPtzState;

namespace devsim {

// Hands out a copy made under the lock. Read-only handlers use this; those that change presets,
// tours or configuration take d->mutex() and work on ptz_locked().
OnvifPtzState OnvifDevice::ptz() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ptz_;
}

// Overwrites everything, including the next_token counter that numbers new presets and tours.
void OnvifDevice::set_ptz(const OnvifPtzState &p) {
  std::lock_guard<std::mutex> lock(mu_);
  ptz_ = p;
}

// A copy as well, so an answer is built from one consistent set of rules and modules even if a
// test replaces them meanwhile.
OnvifAnalyticsState OnvifDevice::analytics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return analytics_;
}

void OnvifDevice::set_analytics(const OnvifAnalyticsState &a) {
  std::lock_guard<std::mutex> lock(mu_);
  analytics_ = a;
}

}  // namespace devsim

namespace {

// Writes the elements of one request down under "Op/".
class PtzNotes {
 public:
  // Keeps the device pointer without owning it; the handlers use these objects within a single
  // call.
  PtzNotes(OnvifDevice *d, std::string op) : d_(d), op_(std::move(op)) {}
  void operator()(const std::string &key, const std::string &value) { d_->note(op_ + "/" + key, value); }
  void operator()(const std::string &key, const char *value) { d_->note(op_ + "/" + key, value); }
  // A plain bool or int would convert to float and land here, so handlers turn such values into
  // text first, as SetConfiguration does with ForcePersistence and UseCount.
  void operator()(const std::string &key, float value) { d_->note(op_ + "/" + key, str(value)); }
  // The pointer overloads take optional elements as the bindings hold them, and a null becomes
  // "(absent)".
  void operator()(const std::string &key, const std::string *value) { (*this)(key, value ? *value : "(absent)"); }
  // Three outcomes: "true", "false" or "(absent)". An omitted flag is therefore not confused with
  // one sent as false.
  void operator()(const std::string &key, const bool *value) { (*this)(key, value ? (*value ? "true" : "false") : "(absent)"); }
  // "x,y space" of a PanTilt and "x space" of a Zoom; "(absent)" when not sent.
  void speed(const std::string &key, const tt__Vector2D *pt, const tt__Vector1D *z) {
    (*this)(key + ".PanTilt", pt ? str(pt->x) + "," + str(pt->y) + (pt->space ? " " + *pt->space : "") : "(absent)");
    (*this)(key + ".Zoom", z ? str(z->x) + (z->space ? " " + *z->space : "") : "(absent)");
  }

 private:
  OnvifDevice *d_;
  std::string op_;
};

// Leaves `space` unset, so positions and speeds in the answers name no coordinate space.
tt__Vector2D *v2(struct soap *s, float x, float y) {
  auto *v = soap_new_tt__Vector2D(s);
  v->x = x;
  v->y = y;
  return v;
}

tt__Vector1D *v1(struct soap *s, float x) {
  auto *v = soap_new_tt__Vector1D(s);
  v->x = x;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PTZ

int __tptz__ContinuousMove(struct soap *soap, _tptz__ContinuousMove *req, _tptz__ContinuousMoveResponse &) {
  DEVSIM_AUTH(soap, "ContinuousMove");
  PtzNotes n(dev_of(soap), "ContinuousMove");
  n("ProfileToken", req->ProfileToken);
  n("Velocity", req->Velocity ? "present" : "(absent)");
  // The parts are noted only when Velocity was sent. A zoom-only move gives Velocity "present",
  // Velocity.PanTilt "(absent)" and the value under Velocity.Zoom.
  if (req->Velocity) n.speed("Velocity", req->Velocity->PanTilt, req->Velocity->Zoom);
  // Only the presence of the timeout is noted, not its length. No movement is simulated, so
  // nothing has to expire.
  n("Timeout", req->Timeout ? "present" : "(absent)");
  return SOAP_OK;
}

int __tptz__RelativeMove(struct soap *soap, _tptz__RelativeMove *req, _tptz__RelativeMoveResponse &) {
  DEVSIM_AUTH(soap, "RelativeMove");
  PtzNotes n(dev_of(soap), "RelativeMove");
  n("ProfileToken", req->ProfileToken);
  // Without a Translation no note is written for it at all, unlike Speed below, whose absence is
  // noted.
  if (req->Translation) n.speed("Translation", req->Translation->PanTilt, req->Translation->Zoom);
  n("Speed", req->Speed ? "present" : "(absent)");
  return SOAP_OK;
}

int __tptz__Stop(struct soap *soap, _tptz__Stop *req, _tptz__StopResponse &) {
  DEVSIM_AUTH(soap, "tptz:Stop");
  // The notes go under plain "Stop/", while the focus stop uses "timg:Stop/", which keeps the two
  // services apart.
  PtzNotes n(dev_of(soap), "Stop");
  n("ProfileToken", req->ProfileToken);
  n("PanTilt", req->PanTilt);
  n("Zoom", req->Zoom);
  return SOAP_OK;
}

int __tptz__GetPresets(struct soap *soap, _tptz__GetPresets *req, _tptz__GetPresetsResponse &r) {
  DEVSIM_AUTH(soap, "GetPresets");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetPresets")("ProfileToken", req->ProfileToken);
  for (const auto &p : d->ptz().presets) {
    auto *o = soap_new_tt__PTZPreset(soap);
    o->token = text(soap, p.token);
    // An unnamed preset is sent without a Name element rather than with an empty one.
    if (!p.name.empty()) o->Name = text(soap, p.name);
    o->PTZPosition = soap_new_tt__PTZVector(soap);
    o->PTZPosition->PanTilt = v2(soap, p.pan, p.tilt);
    o->PTZPosition->Zoom = v1(soap, p.zoom);
    r.Preset.push_back(o);
  }
  return SOAP_OK;
}

int __tptz__SetPreset(struct soap *soap, _tptz__SetPreset *req, _tptz__SetPresetResponse &r) {
  DEVSIM_AUTH(soap, "SetPreset");
  OnvifDevice *d = dev_of(soap);
  PtzNotes n(d, "SetPreset");
  n("ProfileToken", req->ProfileToken);
  n("PresetName", req->PresetName);
  n("PresetToken", req->PresetToken);
  // Held from choosing the token to storing the name, so two requests can't draw the same number
  // and `it` stays valid.
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifPtzState &s = d->ptz_locked();
  // A token in the request addresses that preset; without one a new token is made. Presets and
  // tours share the counter: with next_token at 5, this gives "Preset_5" and a CreatePresetTour
  // after it "Tour_6".
  std::string token = req->PresetToken ? *req->PresetToken : "Preset_" + std::to_string(s.next_token++);
  auto it = std::find_if(s.presets.begin(), s.presets.end(), [&](const auto &p) { return p.token == token; });
  // An unknown token, even one the client chose, creates a preset at position 0, 0, 0. `it` must
  // take the iterator insert returns, since growing the vector invalidates the old ones.
  if (it == s.presets.end()) it = s.presets.insert(s.presets.end(), {token, "", 0, 0, 0});
  // Without a PresetName an existing preset keeps its name. The stored position isn't touched
  // either way.
  if (req->PresetName) it->name = *req->PresetName;
  r.PresetToken = token;
  return SOAP_OK;
}

int __tptz__RemovePreset(struct soap *soap, _tptz__RemovePreset *req, _tptz__RemovePresetResponse &) {
  DEVSIM_AUTH(soap, "RemovePreset");
  OnvifDevice *d = dev_of(soap);
  PtzNotes n(d, "RemovePreset");
  n("ProfileToken", req->ProfileToken);
  n("PresetToken", req->PresetToken);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &v = d->ptz_locked().presets;
  auto it = std::remove_if(v.begin(), v.end(), [&](const auto &p) { return p.token == req->PresetToken; });
  // remove_if returns the end when nothing matched, which is how an unknown token is told apart.
  // This must be tested before the erase, after which the difference is lost.
  if (it == v.end()) return soap_sender_fault_subcode(soap, "ter:NoToken", "no such preset", nullptr);
  v.erase(it, v.end());
  return SOAP_OK;
}

int __tptz__GotoPreset(struct soap *soap, _tptz__GotoPreset *req, _tptz__GotoPresetResponse &) {
  DEVSIM_AUTH(soap, "GotoPreset");
  // Only notes the request: the preset isn't looked up, so any token is answered with OK.
  PtzNotes n(dev_of(soap), "GotoPreset");
  n("ProfileToken", req->ProfileToken);
  n("PresetToken", req->PresetToken);
  n("Speed", req->Speed ? "present" : "(absent)");
  if (req->Speed) n.speed("Speed", req->Speed->PanTilt, req->Speed->Zoom);
  return SOAP_OK;
}

int __tptz__GetNodes(struct soap *soap, _tptz__GetNodes *, _tptz__GetNodesResponse &r) {
  DEVSIM_AUTH(soap, "GetNodes");
  const OnvifPtzState s = dev_of(soap)->ptz();
  auto *node = soap_new_tt__PTZNode(soap);
  // The node takes its token from the configuration's node, so the NodeToken that GetConfiguration
  // answers always names this node. A SetConfiguration with another NodeToken renames it here too.
  node->token = s.cfg_node;
  node->Name = text(soap, "PTZ Node");
  node->MaximumNumberOfPresets = s.max_presets;
  node->HomeSupported = true;
  node->AuxiliaryCommands = s.aux;
  r.PTZNode.push_back(node);
  return SOAP_OK;
}

int __tptz__SendAuxiliaryCommand(struct soap *soap, _tptz__SendAuxiliaryCommand *req, _tptz__SendAuxiliaryCommandResponse &r) {
  DEVSIM_AUTH(soap, "SendAuxiliaryCommand");
  PtzNotes n(dev_of(soap), "SendAuxiliaryCommand");
  n("ProfileToken", req->ProfileToken);
  n("AuxiliaryData", req->AuxiliaryData);
  // The same response for every command; the list in `aux` is what GetNodes announces and isn't
  // checked here.
  r.AuxiliaryResponse = "OK";
  return SOAP_OK;
}

// Builds the device's single PTZ configuration. Name, tokens, default speeds and timeout come from
// the state; use count, velocity space, limits and move ramp are constants, so a SetConfiguration
// doesn't alter them.
static tt__PTZConfiguration *ptz_config(struct soap *soap, const OnvifPtzState &s) {
  auto *c = soap_new_tt__PTZConfiguration(soap);
  c->Name = s.cfg_name;
  c->token = s.cfg_token;
  c->UseCount = 2;
  c->NodeToken = s.cfg_node;
  c->DefaultContinuousPanTiltVelocitySpace = text(soap, "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace");
  c->DefaultPTZSpeed = soap_new_tt__PTZSpeed(soap);
  c->DefaultPTZSpeed->PanTilt = v2(soap, s.speed_pan, s.speed_tilt);
  c->DefaultPTZSpeed->Zoom = v1(soap, s.speed_zoom);
  c->DefaultPTZTimeout = devsim::make<LONG64>(soap, s.timeout_ms);
  c->PanTiltLimits = soap_new_tt__PanTiltLimits(soap);
  c->PanTiltLimits->Range = soap_new_tt__Space2DDescription(soap);
  c->PanTiltLimits->Range->URI = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
  c->PanTiltLimits->Range->XRange = soap_new_tt__FloatRange(soap);
  c->PanTiltLimits->Range->XRange->Min = -1;
  c->PanTiltLimits->Range->XRange->Max = 1;
  c->PanTiltLimits->Range->YRange = soap_new_tt__FloatRange(soap);
  // The tilt range is narrower than the pan range. SetConfiguration notes this YRange, which shows
  // whether a client sent the limits back unchanged.
  c->PanTiltLimits->Range->YRange->Min = -0.5f;
  c->PanTiltLimits->Range->YRange->Max = 0.5f;
  c->MoveRamp = devsim::make<int>(soap, 3);
  return c;
}

int __tptz__GetConfiguration(struct soap *soap, _tptz__GetConfiguration *req, _tptz__GetConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "GetConfiguration");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetConfiguration")("PTZConfigurationToken", req->PTZConfigurationToken);
  // The requested token is noted but not compared, so any token gets the one configuration.
  r.PTZConfiguration = ptz_config(soap, d->ptz());
  return SOAP_OK;
}

int __tptz__GetConfigurationOptions(struct soap *soap, _tptz__GetConfigurationOptions *req,
                                    _tptz__GetConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "GetConfigurationOptions");
  PtzNotes(dev_of(soap), "GetConfigurationOptions")("ConfigurationToken", req->ConfigurationToken);
  // The options element is present but has nothing filled in.
  r.PTZConfigurationOptions = soap_new_tt__PTZConfigurationOptions(soap);
  return SOAP_OK;
}

int __tptz__SetConfiguration(struct soap *soap, _tptz__SetConfiguration *req, _tptz__SetConfigurationResponse &) {
  DEVSIM_AUTH(soap, "SetConfiguration");
  OnvifDevice *d = dev_of(soap);
  PtzNotes n(d, "SetConfiguration");
  n("ForcePersistence", req->ForcePersistence ? "true" : "false");
  const tt__PTZConfiguration *c = req->PTZConfiguration;
  // Checked after the first note, so a request without a configuration still leaves its
  // ForcePersistence note. Nothing below may run on a null `c`.
  if (!c) return soap_sender_fault(soap, "missing PTZConfiguration", nullptr);
  n("Name", c->Name);
  n("token", c->token);
  n("NodeToken", c->NodeToken);
  n("UseCount", std::to_string(c->UseCount));
  n("DefaultContinuousPanTiltVelocitySpace", c->DefaultContinuousPanTiltVelocitySpace);
  if (c->DefaultPTZSpeed) n.speed("DefaultPTZSpeed", c->DefaultPTZSpeed->PanTilt, c->DefaultPTZSpeed->Zoom);
  n("DefaultPTZTimeout", c->DefaultPTZTimeout ? std::to_string(*c->DefaultPTZTimeout) : "(absent)");
  n("PanTiltLimits", c->PanTiltLimits && c->PanTiltLimits->Range && c->PanTiltLimits->Range->YRange
                         ? str(c->PanTiltLimits->Range->YRange->Min) + ".." + str(c->PanTiltLimits->Range->YRange->Max)
                         : "(absent)");
  n("MoveRamp", c->MoveRamp ? std::to_string(*c->MoveRamp) : "(absent)");
  // From here on the state changes. Limits, move ramp and velocity space were noted above but
  // aren't stored, and the configuration keeps its own token.
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifPtzState &s = d->ptz_locked();
  s.cfg_name = c->Name;
  s.cfg_node = c->NodeToken;
  // Missing speeds keep their stored values: a request with only a Zoom speed changes speed_zoom
  // and leaves pan and tilt alone.
  if (c->DefaultPTZSpeed && c->DefaultPTZSpeed->PanTilt) {
    s.speed_pan = c->DefaultPTZSpeed->PanTilt->x;
    s.speed_tilt = c->DefaultPTZSpeed->PanTilt->y;
  }
  if (c->DefaultPTZSpeed && c->DefaultPTZSpeed->Zoom) s.speed_zoom = c->DefaultPTZSpeed->Zoom->x;
  if (c->DefaultPTZTimeout) s.timeout_ms = *c->DefaultPTZTimeout;
  return SOAP_OK;
}

int __tptz__GotoHomePosition(struct soap *soap, _tptz__GotoHomePosition *req, _tptz__GotoHomePositionResponse &) {
  DEVSIM_AUTH(soap, "GotoHomePosition");
  PtzNotes n(dev_of(soap), "GotoHomePosition");
  n("ProfileToken", req->ProfileToken);
  // An omitted Speed leaves no note here, whereas GotoPreset writes "(absent)" for it.
  if (req->Speed) n.speed("Speed", req->Speed->PanTilt, req->Speed->Zoom);
  return SOAP_OK;
}

// Tours belong to the profile they were made on.
static bool on_profile(const devsim::OnvifPtzTour &t, const std::string &profile) {
  // A tour with an empty profile matches every profile. Tours made by CreatePresetTour carry the
  // profile token of their request.
  return t.profile.empty() || t.profile == profile;
}

int __tptz__GetPresetTours(struct soap *soap, _tptz__GetPresetTours *req, _tptz__GetPresetToursResponse &r) {
  DEVSIM_AUTH(soap, "GetPresetTours");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetPresetTours")("ProfileToken", req->ProfileToken);
  for (const auto &t : d->ptz().tours) {
    if (!on_profile(t, req->ProfileToken)) continue;
    auto *o = soap_new_tt__PresetTour(soap);
    o->token = text(soap, t.token);
    if (!t.name.empty()) o->Name = text(soap, t.name);
    o->AutoStart = t.auto_start;
    o->Status = soap_new_tt__PTZPresetTourStatus(soap);
    // The state is kept as a number and cast unchecked, so it has to be one of the values of the
    // generated enum.
    o->Status->State = static_cast<tt__PTZPresetTourState>(t.state);
    // Sent for every tour, as is Status. A client that returns the whole tour therefore meets the
    // strict_tours check in ModifyPresetTour.
    o->StartingCondition = soap_new_tt__PTZPresetTourStartingCondition(soap);
    for (const auto &sp : t.spots) {
      auto *ts = soap_new_tt__PTZPresetTourSpot(soap);
      ts->PresetDetail = soap_new_tt__PTZPresetTourPresetDetail(soap);
      ts->PresetDetail->PresetToken = text(soap, sp.preset);
      ts->Speed = soap_new_tt__PTZSpeed(soap);
      ts->Speed->PanTilt = v2(soap, sp.pan_speed, sp.tilt_speed);
      ts->Speed->Zoom = v1(soap, sp.zoom_speed);
      ts->StayTime = devsim::make<LONG64>(soap, sp.stay_ms);
      o->TourSpot.push_back(ts);
    }
    r.PresetTour.push_back(o);
  }
  return SOAP_OK;
}

int __tptz__ModifyPresetTour(struct soap *soap, _tptz__ModifyPresetTour *req, _tptz__ModifyPresetTourResponse &) {
  DEVSIM_AUTH(soap, "ModifyPresetTour");
  OnvifDevice *d = dev_of(soap);
  PtzNotes n(d, "ModifyPresetTour");
  n("ProfileToken", req->ProfileToken);
  const tt__PresetTour *t = req->PresetTour;
  if (!t) return soap_sender_fault(soap, "missing PresetTour", nullptr);
  n("token", t->token);
  n("Name", t->Name);
  n("AutoStart", t->AutoStart ? "true" : "false");
  n("Status", t->Status ? soap_tt__PTZPresetTourState2s(soap, t->Status->State) : "(absent)");
  n("StartingCondition", t->StartingCondition ? "present" : "(absent)");
  // Joins the spots as "preset@stay", separated by ";", with "-" for a missing part. A spot on P1
  // staying 5000 followed by one with neither gives "P1@5000;-@-". If a Speed was sent, pan and
  // tilt and then zoom follow after spaces, again with "-" for the one left out.
  std::string spots;
  for (const tt__PTZPresetTourSpot *s : t->TourSpot) {
    if (!spots.empty()) spots += ";";
    if (!s) continue;
    spots += s->PresetDetail && s->PresetDetail->PresetToken ? *s->PresetDetail->PresetToken : "-";
    spots += "@" + (s->StayTime ? std::to_string(*s->StayTime) : std::string("-"));
    if (s->Speed) {
      const tt__Vector2D *pt = s->Speed->PanTilt;
      const tt__Vector1D *z = s->Speed->Zoom;
      spots += pt ? " " + str(pt->x) + "," + str(pt->y) + (pt->space ? " " + *pt->space : "") : " -";
      spots += z ? " " + str(z->x) + (z->space ? " " + *z->space : "") : " -";
    }
  }
  n("TourSpot", spots);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifPtzState &s = d->ptz_locked();
  // Comes after the notes, so a refused request can still be examined, and before any change, so
  // it leaves the tour as it was. The lock is needed already because strict_tours is part of the
  // shared state.
  if (s.strict_tours && (!t->Status || !t->StartingCondition))
    return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "PresetTour lacks Status or StartingCondition", nullptr);
  auto it = std::find_if(s.tours.begin(), s.tours.end(), [&](const auto &x) {
    // A request without a token matches no tour and gets the fault below. A tour made on another
    // profile counts as not found.
    return t->token && x.token == *t->token && on_profile(x, req->ProfileToken);
  });
  if (it == s.tours.end()) return soap_sender_fault_subcode(soap, "ter:NoToken", "no such tour", nullptr);
  // The name is optional and kept when not sent, while AutoStart and the spots are always
  // replaced. The Status in the request is only noted; the stored state stays.
  if (t->Name) it->name = *t->Name;
  it->auto_start = t->AutoStart;
  // The new list replaces the old one, so a request without spots empties the tour.
  it->spots.clear();
  for (const tt__PTZPresetTourSpot *ts : t->TourSpot) {
    // Whatever the request leaves out keeps the defaults of OnvifPtzSpot. Even an empty entry adds
    // a spot, which keeps number and order as sent.
    devsim::OnvifPtzSpot sp;
    if (ts && ts->PresetDetail && ts->PresetDetail->PresetToken) sp.preset = *ts->PresetDetail->PresetToken;
    if (ts && ts->StayTime) sp.stay_ms = *ts->StayTime;
    if (ts && ts->Speed && ts->Speed->PanTilt) {
      sp.pan_speed = ts->Speed->PanTilt->x;
      sp.tilt_speed = ts->Speed->PanTilt->y;
    }
    if (ts && ts->Speed && ts->Speed->Zoom) sp.zoom_speed = ts->Speed->Zoom->x;
    it->spots.push_back(sp);
  }
  return SOAP_OK;
}

int __tptz__CreatePresetTour(struct soap *soap, _tptz__CreatePresetTour *req, _tptz__CreatePresetTourResponse &r) {
  DEVSIM_AUTH(soap, "CreatePresetTour");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "CreatePresetTour")("ProfileToken", req->ProfileToken);
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifPtzState &s = d->ptz_locked();
  // Only token and profile are set, the rest stays at the defaults of OnvifPtzTour. Clients fill
  // the tour in with ModifyPresetTour, using the returned token and the same profile.
  devsim::OnvifPtzTour t;
  t.token = "Tour_" + std::to_string(s.next_token++);
  t.profile = req->ProfileToken;
  s.tours.push_back(t);
  r.PresetTourToken = t.token;
  return SOAP_OK;
}

int __tptz__OperatePresetTour(struct soap *soap, _tptz__OperatePresetTour *req, _tptz__OperatePresetTourResponse &) {
  DEVSIM_AUTH(soap, "OperatePresetTour");
  PtzNotes n(dev_of(soap), "OperatePresetTour");
  n("ProfileToken", req->ProfileToken);
  n("PresetTourToken", req->PresetTourToken);
  n("Operation", soap_tt__PTZPresetTourOperation2s(soap, req->Operation));
  // A named copy, because begin and end below must come from the same vector; calling ptz() for
  // each would give two separate ones. The operation is noted but doesn't change the tour's state.
  const auto tours = dev_of(soap)->ptz().tours;
  if (std::none_of(tours.begin(), tours.end(), [&](const auto &t) {
        return t.token == req->PresetTourToken && on_profile(t, req->ProfileToken);
      }))
    return soap_sender_fault_subcode(soap, "ter:NoToken", "no such tour on this profile", nullptr);
  return SOAP_OK;
}

int __tptz__RemovePresetTour(struct soap *soap, _tptz__RemovePresetTour *req, _tptz__RemovePresetTourResponse &) {
  DEVSIM_AUTH(soap, "RemovePresetTour");
  OnvifDevice *d = dev_of(soap);
  PtzNotes n(d, "RemovePresetTour");
  n("ProfileToken", req->ProfileToken);
  n("PresetTourToken", req->PresetTourToken);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &v = d->ptz_locked().tours;
  // Both token and profile must match, so asking with the wrong profile removes nothing and gets
  // the fault.
  auto gone = std::remove_if(v.begin(), v.end(), [&](const auto &t) {
    return t.token == req->PresetTourToken && on_profile(t, req->ProfileToken);
  });
  if (gone == v.end()) return soap_sender_fault_subcode(soap, "ter:NoToken", "no such tour on this profile", nullptr);
  v.erase(gone, v.end());
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Focus

int __timg__Move(struct soap *soap, _timg__Move *req, _timg__MoveResponse &) {
  DEVSIM_AUTH(soap, "timg:Move");
  PtzNotes n(dev_of(soap), "Move");
  n("VideoSourceToken", req->VideoSourceToken);
  // Only a continuous move has its speed noted. An absolute or relative move reads "(absent)", the
  // same as a request without Focus.
  n("Focus.Continuous.Speed", req->Focus && req->Focus->Continuous ? str(req->Focus->Continuous->Speed) : "(absent)");
  return SOAP_OK;
}

int __timg__Stop(struct soap *soap, _timg__Stop *req, _timg__StopResponse &) {
  DEVSIM_AUTH(soap, "timg:Stop");
  PtzNotes(dev_of(soap), "timg:Stop")("VideoSourceToken", req->VideoSourceToken);
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Analytics

namespace {

// Element item contents, kept as XML text in the state, parsed into the trees the bindings write.
// The trees live in this serving thread's own context until its next answer.
class ItemTrees {
 public:
  // One instance per thread, made at its first use and destroyed when the thread ends. A gSOAP
  // context mustn't be used by two threads at once, and this way no lock is needed.
  static ItemTrees &of_thread() {
    thread_local ItemTrees trees;
    return trees;
  }
  // Frees every tree that parse() has returned on this thread. Call it before building an answer,
  // never after: the trees are written out only once the handler has returned. soap_destroy goes
  // first because it deletes the C++ objects, then soap_end releases the remaining memory.
  void clear() {
    soap_destroy(soap_);
    soap_end(soap_);
  }
  xsd__anyType *parse(const std::string &xml) {
    // Made in this context, which owns the node; the caller must not delete it.
    xsd__anyType *e = soap_elt_new(soap_, nullptr, nullptr);
    if (!e) return nullptr;
    std::istringstream in(xml);
    in >> *e;
    return e;
  }
  // soap_free releases the context but not the data it manages, so that has to be cleared first.
  ~ItemTrees() {
    clear();
    soap_free(soap_);
  }
  // A copy would free the same context twice.
  ItemTrees(const ItemTrees &) = delete;
  ItemTrees &operator=(const ItemTrees &) = delete;

 private:
  ItemTrees() : soap_(soap_new()) { soap_set_namespaces(soap_, namespacess); }
  struct soap *soap_;
};

// An element item's content as XML text; empty without content. Written by a context of its
// own: the request's context would put an HTTP head first.
std::string item_text(const _tt__ItemList_ElementItem &it) {
  if (!it.__any) return {};
  // SOAP_XML_TREE writes the content as a plain tree, without id and href references between
  // elements.
  struct soap *t = soap_new1(SOAP_XML_TREE);
  if (!t) return {};
  std::ostringstream os;
  // Sends the output to the string stream instead of a socket.
  t->os = &os;
  // Each call returns nonzero on failure, which skips the rest. The text is then emptied, so a
  // half-written element is never noted.
  if (soap_begin_send(t) || soap_out_xsd__anyType(t, nullptr, 0, it.__any, nullptr) || soap_end_send(t)) os.str("");
  t->os = nullptr;
  soap_end(t);
  soap_free(t);
  return os.str();
}

// Turns a stored rule or module into the schema's form. The element items point into this thread's
// ItemTrees, so the caller clears those once before its first call and not between calls.
tt__Config *to_config(struct soap *soap, const OnvifAnalyticsConfig &c) {
  auto *o = soap_new_tt__Config(soap);
  o->Name = c.name;
  o->Type = c.type;
  // Distinguishes a configuration without a Parameters element from one whose Parameters are
  // empty.
  if (!c.parameters) return o;
  o->Parameters = soap_new_tt__ItemList(soap);
  for (const auto &s : c.simple) {
    _tt__ItemList_SimpleItem it;
    // The item is a local object, so its members are set to their defaults before the known ones
    // are filled in.
    it.soap_default(soap);
    it.Name = s.first;
    it.Value = s.second;
    o->Parameters->SimpleItem.push_back(it);
  }
  for (const auto &e : c.element) {
    _tt__ItemList_ElementItem it;
    it.soap_default(soap);
    it.Name = e.first;
    it.__any = ItemTrees::of_thread().parse(e.second);
    o->Parameters->ElementItem.push_back(it);
  }
  return o;
}

// "Name=Value;..." of the simple items and "Name{content}..." of the element items.
void note_configs(OnvifDevice *d, const std::string &op, const std::vector<tt__Config *> &list) {
  PtzNotes n(d, op);
  n("count", std::to_string(list.size()));
  // Only the first configuration is noted in detail; "count" tells how many were sent. An empty
  // list leaves just that count.
  if (list.empty() || !list[0]) return;
  const tt__Config *c = list[0];
  n("Name", c->Name);
  n("Type", c->Type);
  n("Parameters", c->Parameters ? "present" : "(absent)");
  if (!c->Parameters) return;
  std::string simple, element;
  for (const auto &it : c->Parameters->SimpleItem) {
    // Each item is noted by itself under its name and again in the joined text, which also shows
    // the order. Two items A with 1 and B with 2 give "A=1;B=2;".
    simple += it.Name + "=" + it.Value + ";";
    n("SimpleItem." + it.Name, it.Value);
  }
  for (const auto &it : c->Parameters->ElementItem) {
    element += it.Name + "{" + item_text(it) + "}";
    n("ElementItem." + it.Name, item_text(it));
  }
  n("SimpleItems", simple);
  n("ElementItems", element);
}

}  // namespace

int __tan__GetSupportedRules(struct soap *soap, _tan__GetSupportedRules *req, _tan__GetSupportedRulesResponse &r) {
  DEVSIM_AUTH(soap, "GetSupportedRules");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetSupportedRules")("ConfigurationToken", req->ConfigurationToken);
  r.SupportedRules = soap_new_tt__SupportedRules(soap);
  for (const std::string &topic : d->analytics().rule_topics) {
    auto *desc = soap_new_tt__ConfigDescription(soap);
    // The name is what stands between the first and the last slash:
    // "tns1:RuleEngine/CellMotionDetector/Motion" gives "tt:CellMotionDetector". With a single
    // slash the length wraps around to the largest value, and substr takes everything after the
    // slash; without one it takes the whole topic.
    desc->Name = "tt:" + topic.substr(topic.find('/') + 1, topic.rfind('/') - topic.find('/') - 1);
    auto *m = soap_new__tt__ConfigDescription_Messages(soap);
    m->ParentTopic = text(soap, topic);
    desc->Messages.push_back(m);
    r.SupportedRules->RuleDescription.push_back(desc);
  }
  return SOAP_OK;
}

int __tan__GetRules(struct soap *soap, _tan__GetRules *req, _tan__GetRulesResponse &r) {
  DEVSIM_AUTH(soap, "GetRules");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetRules")("ConfigurationToken", req->ConfigurationToken);
  // Drops the trees of this thread's previous answer, which has been written by now. Without it
  // they would pile up for as long as the thread lives.
  ItemTrees::of_thread().clear();
  for (const auto &c : d->analytics().rules) r.Rule.push_back(to_config(soap, c));
  return SOAP_OK;
}

int __tan__ModifyRules(struct soap *soap, _tan__ModifyRules *req, _tan__ModifyRulesResponse &) {
  DEVSIM_AUTH(soap, "ModifyRules");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "ModifyRules")("ConfigurationToken", req->ConfigurationToken);
  // The rules are noted and not stored, so GetRules goes on answering the state given by
  // set_analytics.
  note_configs(d, "ModifyRules", req->Rule);
  return SOAP_OK;
}

int __tan__GetAnalyticsModules(struct soap *soap, _tan__GetAnalyticsModules *req, _tan__GetAnalyticsModulesResponse &r) {
  DEVSIM_AUTH(soap, "GetAnalyticsModules");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "GetAnalyticsModules")("ConfigurationToken", req->ConfigurationToken);
  // The same trees serve GetRules, so either request frees what the other left behind on this
  // thread.
  ItemTrees::of_thread().clear();
  for (const auto &c : d->analytics().modules) r.AnalyticsModule.push_back(to_config(soap, c));
  return SOAP_OK;
}

int __tan__ModifyAnalyticsModules(struct soap *soap, _tan__ModifyAnalyticsModules *req,
                                  _tan__ModifyAnalyticsModulesResponse &) {
  DEVSIM_AUTH(soap, "ModifyAnalyticsModules");
  OnvifDevice *d = dev_of(soap);
  PtzNotes(d, "ModifyAnalyticsModules")("ConfigurationToken", req->ConfigurationToken);
  // Noted only, as with ModifyRules; the modules in the state don't change.
  note_configs(d, "ModifyAnalyticsModules", req->AnalyticsModule);
  return SOAP_OK;
}
