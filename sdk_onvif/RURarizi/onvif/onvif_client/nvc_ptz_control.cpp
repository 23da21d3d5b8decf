// The PTZ command dispatcher: one numbered command of the device layer becomes one or several
// PTZ, preset, tour or focus calls.
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>

#include "nvc_internal.h"

namespace {

using Tours = std::list<WZNet_Ptz_PresetTour_s>;

// Carries out a single command. run() picks the case, and the helpers build each request from cmd
// on its channel. Neither pointer is owned. cmd is also an output: setting a preset or creating a
// tour writes a token back into it.
struct Dispatch {
  NVC_Dev_s *dev;
  WZNet_Ptz_Ctl_s *cmd;
  float v;

  // A nonzero mode sends a relative move, zero a continuous one, with the same three values. The
  // signs used by run() are positive for right, up and zoom in.
  int move(float p, float t, float z) const {
    WZNet_Ptz_Speed_s sp{p, t, z, cmd->channel};
    return cmd->mode ? NVC_RelativeMove_PTZ_Operation(dev, &sp) : NVC_ContinusMove_PTZ_Operation(dev, &sp);
  }

  Ptz_Preset_s preset() const {
    Ptz_Preset_s p{};
    nvc::copy(p.name, cmd->preset_name);
    nvc::copy(p.token, cmd->preset_token);
    p.channel = cmd->channel;
    return p;
  }

  int presets(WZNet_Ptz_Preset_s &l) const {
    memset(&l, 0, sizeof l);
    l.channel = cmd->channel;
    return NVC_Get_PTZ_Presets_Operation(dev, &l);
  }

  int tours(Tours &t) const {
    t.clear();
    return NVC_GetPresetTours(dev, &t, cmd->channel);
  }

  // Drops the spots whose preset is not in `l` (all of them when `l` is empty) and, when given,
  // those naming `also`.
  static void prune(std::list<Ptz_Preset_s> &spots, const WZNet_Ptz_Preset_s &l, const char *also) {
    // The count is clamped before it bounds the loop over presets: a count of -1 becomes 0, and
    // one above kNvcMaxPresets stops at the array's end.
    const int n = std::max(0, std::min(l.count, kNvcMaxPresets));
    spots.remove_if([&](const Ptz_Preset_s &s) {
      // Tested before the list, so the named spot goes even while its preset still exists on the
      // device.
      if (also && strncmp(s.token, also, sizeof s.token) == 0) return true;
      for (int i = 0; i < n; ++i)
        if (strncmp(s.token, l.presets[i].token, sizeof s.token) == 0) return false;
      return true;
    });
  }

  int tour_add_preset() const {
    Tours t;
    if (int r = tours(t)) return r;
    if (t.empty()) {
      Ptz_Preset_s p = preset();
      if (int r = NVC_CreatePresetTour(dev, &p, 0)) return r;
      // The tour is read back after creation because the code below edits and resends the device's
      // own entry. If none is listed even now, the result is -2.
      if (tours(t) != 0 || t.empty()) return -2;
    }
    auto l = std::make_unique<WZNet_Ptz_Preset_s>();
    WZNet_Ptz_PresetTour_s r = t.front();
    // Pruning is skipped when the query fails or lists nothing, since an empty list would make
    // prune() drop every existing spot.
    if (presets(*l) == 0 && l->count > 0) prune(r.spots, *l, nullptr);
    Ptz_Preset_s spot{};
    nvc::copy(spot.name, cmd->preset_name);
    nvc::copy(spot.token, cmd->preset_token);
    spot.pan_speed = spot.tilt_speed = v;
    spot.stay_time = cmd->stay_time;
    r.spots.push_back(spot);
    return NVC_ModifyPresetTour(dev, &r, cmd->channel);
  }

  int tour_remove_preset() const {
    Tours t;
    if (int r = tours(t)) return r;
    if (t.empty()) return 0;
    auto l = std::make_unique<WZNet_Ptz_Preset_s>();
    // A failed query must end here: pruning against the zeroed list would wipe the whole tour. A
    // query that succeeds with no presets does empty it.
    if (int r = presets(*l)) return r;
    WZNet_Ptz_PresetTour_s r = t.front();
    char tok[64];
    nvc::copy(tok, cmd->preset_token);
    prune(r.spots, *l, tok);
    return NVC_ModifyPresetTour(dev, &r, cmd->channel);
  }

  int run() const {
    const float v_ = v;
    switch (cmd->enPtzCmd) {
      case 0: case PtzIrisOpen: case PtzIrisClose: case PtzRefresh: case 23:
        return 0;
      case PtzUp: return move(0, v_, 0);
      case PtzDown: return move(0, -v_, 0);
      case PtzLeft: case PtzAutoScan: return move(-v_, 0, 0);
      case PtzRight: return move(v_, 0, 0);
      case PtzUpLeft: return move(-v_, v_, 0);
      case PtzUpRight: return move(v_, v_, 0);
      case PtzDownLeft: return move(-v_, -v_, 0);
      case PtzDownRight: return move(v_, -v_, 0);
      case PtzZoomIn: return move(0, 0, v_);
      case PtzZoomOut: return move(0, 0, -v_);
      case PtzPresetSet: {
        Ptz_Preset_s p = preset();
        int r = NVC_Set_PTZ_Preset_Operation(dev, &p);
        // Hands the token left in p by the call back to the caller, who can use it for a later
        // goto or clear.
        if (r == 0) memcpy(cmd->preset_token, p.token, sizeof cmd->preset_token);
        return r;
      }
      case PtzPresetGoto: case PtzPresetClear: {
        auto l = std::make_unique<WZNet_Ptz_Preset_s>();
        // A failed preset query ends the command before any goto or remove is sent.
        if (int r = presets(*l)) return r;
        Ptz_Preset_s p = preset();
        const bool go = cmd->enPtzCmd == PtzPresetGoto;
        int r = go ? NVC_Goto_PTZ_Preset_Operation(dev, &p) : NVC_Remove_PTZ_Preset_Operation(dev, &p);
        if (r) printf(go ? "  ##### Goto Preset failed : %.64s #####\n" : "  ##### Remove Preset failed : %.64s #####\n", p.name);
        return r;
      }
      // A positive continuous focus speed moves towards far, a negative one towards near.
      case PtzFocusFar:
        // Focus takes cmd->speed itself, not the hundredth in v: a speed of 50 goes out as 50.0,
        // not 0.5.
        return NVC_Move_Focus(dev, static_cast<float>(cmd->speed), cmd->channel);
      case PtzFocusNear:
        return NVC_Move_Focus(dev, -static_cast<float>(cmd->speed), cmd->channel);
      case PtzStop: {
        WZNet_Ptz_Stop_s st{1, 1, cmd->channel};
        return NVC_Stop_PTZ_Preset_Operation(dev, &st);
      }
      // Nudges the zoom by -0.01 and stops at once. The result of the nudge is dropped, so the
      // stop alone decides the return value.
      case PtzAutoFocus: {
        (void)move(0, 0, -0.01f);
        WZNet_Ptz_Stop_s st{1, 1, cmd->channel};
        return NVC_Stop_PTZ_Preset_Operation(dev, &st);
      }
      case PtzHome: {
        WZNet_Ptz_Config_t_s c{};
        if (int r = NVC_Get_PTZConfiguration(dev, &c)) return r;
        // The speeds come from the device's PTZ configuration; the speed in cmd plays no part.
        WZNet_Ptz_Speed_s sp{c.pan_speed, c.tilt_speed, c.zoom_speed, cmd->channel};
        return NVC_GotoHomePosition(dev, &sp);
      }
      case PtzPresetQuery: {
        auto l = std::make_unique<WZNet_Ptz_Preset_s>();
        return presets(*l) == 0 ? 0 : -1;
      }
      case PtzTourOperate: {
        Tours t;
        if (int r = tours(t)) return r;
        if (t.empty()) return -2;
        Ptz_Preset_s p{};
        // The first tour listed is the one operated, whatever token cmd holds. Its name and token
        // travel in a preset structure, and mode here selects the tour operation.
        memcpy(p.name, t.front().name, sizeof p.name);
        memcpy(p.token, t.front().token, sizeof p.token);
        p.channel = cmd->channel;
        return NVC_OperatePresetTour(dev, &p, cmd->mode);
      }
      case PtzTourQuery: {
        Tours t;
        return tours(t);
      }
      case PtzTourRemove: {
        Tours t;
        if (int r = tours(t)) return r;
        if (t.empty()) return 0;
        Ptz_Preset_s p = preset();
        return NVC_RemovePresetTour(dev, &p);
      }
      case PtzTourCreate: {
        Tours t;
        if (int r = tours(t)) return r;
        // An existing tour counts as success: no second one is created, and cmd->preset_token
        // stays as it was.
        if (!t.empty()) return 0;
        Ptz_Preset_s p = preset();
        int r = NVC_CreatePresetTour(dev, &p, 0);
        if (r == 0) memcpy(cmd->preset_token, p.token, sizeof cmd->preset_token);
        return r;
      }
      case PtzTourAddPreset: return tour_add_preset();
      case PtzTourClear: {
        Tours t;
        if (int r = tours(t)) return r;
        if (t.empty()) return 0;
        WZNet_Ptz_PresetTour_s r = t.front();
        // Only the spots go; the tour itself stays on the device and can be filled again.
        r.spots.clear();
        return NVC_ModifyPresetTour(dev, &r, cmd->channel);
      }
      case PtzTourRemovePreset: return tour_remove_preset();
      case PtzFocusStop: return NVC_stopMove_Focus(dev, cmd->channel);
      default: return -1;
    }
  }
};

}  // namespace

int NVC_Control_PTZ_Operation(void *handle, WZNet_Ptz_Ctl_s *cmd) {
  NVC_ENTER(handle);
  if (!cmd) return -1;
  if (!dev->profile_tn) {
    NVC_INVALID(dev);
    return -1;
  }
  // Too high a speed falls back to 50 rather than to 100: 150 becomes 50 and v is 0.5, while 100
  // is kept and gives 1.0. The caller's structure is changed too.
  if (cmd->speed >= 101) cmd->speed = 50;
  const float v = static_cast<float>(static_cast<double>(cmd->speed) / 100);
  if (cmd->enPtzCmd > PtzFocusStop) {
    printf("[%s][%s] ###### Invalid parameter or enPtzCmd error : %p\n", NVC_SRC_CLIENT, __func__, static_cast<void *>(cmd));
    return -1;
  }
  const int r = Dispatch{dev, cmd, v}.run();
  // The tour commands return -2 when the device lists no tour, so that result reaches the caller
  // without a failure message.
  if (r != 0 && r != -2) printf(" ##### ptz control failed  \n");
  return r;
}
