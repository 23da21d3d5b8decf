// PTZ members, the PTZ command dispatcher and the focus moves against the simulated device: what
// the device receives, element by element, and what the caller's records get back.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "onvif_raw_post.h"
#include "onvif_test_util.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifPtzState;
using onvif_test::open_on;

namespace onvif_ptz_test {

namespace {

// Velocity spaces expected beside the values of a ContinuousMove. The degree and millimetre spaces
// below are expected in the Speed of GotoPreset and GotoHomePosition instead.
constexpr char kPtVel[] = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr char kZVel[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr char kPtDeg[] = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SpeedSpaceDegrees";
constexpr char kZMm[] = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocitySpaceMillimeter";

// One simulated device with one handle opened on it. Members are destroyed in reverse order of
// declaration, so h goes while the device d still exists; keep d declared first.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
  // is recorded here and the tests assert dev() themselves before using it. A null ptz leaves the
  // device with its default PTZ state.
  explicit Bed(const OnvifPtzState *ptz = nullptr) {
    d = std::make_unique<OnvifDevice>(OnvifDeviceConfig{});
    EXPECT_TRUE(d->start());
    // Set before the handle is opened, so anything the open reads from the device already comes
    // from this state.
    if (ptz) d->set_ptz(*ptz);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  // Keys have the form "Operation/Element"; the expected answer for an element the device did not
  // receive is "(absent)".
  std::string n(const std::string &key) const { return d->noted(key); }
  std::string profile() const { return h->dev->profile_tn[0].token; }
  // Sends one command through the dispatcher. The record starts zeroed, so channel and stay_time
  // stay 0; a test that needs them fills its own WZNet_Ptz_Ctl_s. Over-long names and tokens are
  // cut by snprintf and stay terminated.
  int run(uint32_t code, uint8_t speed = 40, uint8_t mode = 0, const char *name = "", const char *token = "",
          WZNet_Ptz_Ctl_s *out = nullptr) {
    WZNet_Ptz_Ctl_s c{};
    c.enPtzCmd = code;
    c.speed = speed;
    c.mode = mode;
    snprintf(c.preset_name, sizeof c.preset_name, "%s", name);
    snprintf(c.preset_token, sizeof c.preset_token, "%s", token);
    int r = NVC_Control_PTZ_Operation(dev(), &c);
    // Copied after the call, and even when it fails, so the caller sees what the dispatcher wrote
    // into the command, such as a corrected speed or a new token.
    if (out) *out = c;
    return r;
  }
};

std::string pt(const char *xy, const char *space) { return std::string(xy) + (space ? std::string(" ") + space : ""); }

TEST(OnvifPtz, DispatcherMovesSendTheirVelocities) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  struct Case {
    uint32_t code;
    std::string pan_tilt, zoom;
  };
  // The default speed of 40 goes out as 40/100 = 0.4. Up and right are positive, down and left
  // negative, and a diagonal uses the full 0.4 on both axes. Auto scan is sent exactly as a move
  // to the left.
  const std::vector<Case> cases = {
      {PtzUp, pt("0,0.4", kPtVel), "(absent)"},        {PtzDown, pt("0,-0.4", kPtVel), "(absent)"},
      {PtzLeft, pt("-0.4,0", kPtVel), "(absent)"},     {PtzRight, pt("0.4,0", kPtVel), "(absent)"},
      {PtzUpLeft, pt("-0.4,0.4", kPtVel), "(absent)"}, {PtzUpRight, pt("0.4,0.4", kPtVel), "(absent)"},
      {PtzDownLeft, pt("-0.4,-0.4", kPtVel), "(absent)"}, {PtzDownRight, pt("0.4,-0.4", kPtVel), "(absent)"},
      {PtzZoomIn, "(absent)", pt("0.4", kZVel)},      {PtzZoomOut, "(absent)", pt("-0.4", kZVel)},
      {PtzAutoScan, pt("-0.4,0", kPtVel), "(absent)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    // Without this, a note from the previous case could stand in for an element the current
    // command failed to send, or spoil an expected "(absent)".
    b.d->clear_notes();
    ASSERT_EQ(b.run(c.code), 0);
    EXPECT_EQ(b.n("ContinuousMove/ProfileToken"), b.profile());
    EXPECT_EQ(b.n("ContinuousMove/Velocity.PanTilt"), c.pan_tilt);
    EXPECT_EQ(b.n("ContinuousMove/Velocity.Zoom"), c.zoom);
    EXPECT_EQ(b.n("ContinuousMove/Timeout"), "(absent)");
  }
  // A non-zero mode moves relatively, without space URIs and without speed.
  ASSERT_EQ(b.run(PtzUpRight, 40, 1), 0);
  // Unlike the continuous move, which leaves the unused axis out, the relative one carries a zoom
  // of 0.
  EXPECT_EQ(b.n("RelativeMove/Translation.PanTilt"), "0.4,0.4");
  EXPECT_EQ(b.n("RelativeMove/Translation.Zoom"), "0");
  EXPECT_EQ(b.n("RelativeMove/Speed"), "(absent)");

  // Speed 0 sends an empty Velocity; 255 is taken as 50 and written back.
  b.d->clear_notes();
  ASSERT_EQ(b.run(PtzLeft, 0), 0);
  EXPECT_EQ(b.n("ContinuousMove/Velocity"), "present");
  EXPECT_EQ(b.n("ContinuousMove/Velocity.PanTilt"), "(absent)");
  EXPECT_EQ(b.n("ContinuousMove/Velocity.Zoom"), "(absent)");
  WZNet_Ptz_Ctl_s out{};
  // The corrected speed also governs the move itself: 255 becomes 50, and 50/100 is the 0.5
  // expected below.
  ASSERT_EQ(b.run(PtzRight, 255, 0, "", "", &out), 0);
  EXPECT_EQ(out.speed, 50);
  EXPECT_EQ(b.n("ContinuousMove/Velocity.PanTilt"), pt("0.5,0", kPtVel));

  ASSERT_EQ(b.run(PtzStop), 0);
  EXPECT_EQ(b.n("Stop/PanTilt"), "true");
  EXPECT_EQ(b.n("Stop/Zoom"), "true");
  EXPECT_EQ(b.n("Stop/ProfileToken"), b.profile());

  b.d->clear_notes();
  // Auto focus is a tiny zoom-out followed by a stop. The notes were cleared just before because
  // the PtzStop above already left Stop/Zoom as "true", which would hide a missing stop here.
  ASSERT_EQ(b.run(PtzAutoFocus), 0);
  EXPECT_EQ(b.n("ContinuousMove/Velocity.Zoom"), pt("-0.01", kZVel));
  EXPECT_EQ(b.n("Stop/Zoom"), "true");
}

// Two kinds of code end without a request: those accepted as having nothing to do, which return 0,
// and unknown ones, which return -1. The request log is cleared first so that traffic from opening
// the handle does not count.
TEST(OnvifPtz, CommandsWithoutWorkAndUnknownCodesNeverReachTheDevice) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  b.d->clear_requests();
  for (uint32_t code : {0u, 16u, 17u, 21u, 23u}) EXPECT_EQ(b.run(code), 0) << code;
  EXPECT_EQ(b.run(33), -1);
  EXPECT_EQ(b.run(1000), -1);
  EXPECT_TRUE(b.d->requests().empty());
  // A null handle or a null command gives -1 as well.
  EXPECT_EQ(NVC_Control_PTZ_Operation(nullptr, nullptr), -1);
  EXPECT_EQ(NVC_Control_PTZ_Operation(b.dev(), nullptr), -1);
}

TEST(OnvifPtz, PresetsAreListedSetGoneToAndRemoved) {
  OnvifPtzState s;
  s.presets.clear();
  // Pan encodes the index, so preset 7 must come back with pan 7 * 0.001 = 0.007. Preset 1 gets an
  // empty name to exercise the entry without a Name.
  for (int i = 0; i < 400; ++i) s.presets.push_back({"P" + std::to_string(i), i == 1 ? "" : "Name" + std::to_string(i), i * 0.001f, -0.5f, 0.25f});
  Bed b(&s);
  ASSERT_NE(b.dev(), nullptr);
  // make_unique value-initialises the record, so an entry the call does not fill reads back as an
  // empty string rather than as leftover memory.
  auto list = std::make_unique<WZNet_Ptz_Preset_s>();
  ASSERT_EQ(NVC_Get_PTZ_Presets_Operation(b.dev(), list.get()), 0);
  EXPECT_EQ(list->count, 400) << "the reported count, not the capacity";
  EXPECT_STREQ(list->presets[0].token, "P0");
  EXPECT_STREQ(list->presets[0].name, "Name0");
  EXPECT_STREQ(list->presets[1].token, "") << "a preset without a Name leaves its entry";
  // The nameless preset 1 does not shift its successors: P300 is still found at index 300.
  EXPECT_STREQ(list->presets[300].token, "P300");
  EXPECT_EQ(b.n("GetPresets/ProfileToken"), b.profile());

  // The second listing call fills a different record, which also holds the position of each
  // preset.
  auto pos = std::make_unique<NVC_PTZ_Preset_s>();
  ASSERT_EQ(Get_PTZ_Presets_Operation(b.dev(), pos.get()), 0);
  EXPECT_EQ(pos->count, 400);
  EXPECT_STREQ(pos->presets[7].name, "Name7");
  EXPECT_FLOAT_EQ(pos->presets[7].pan, 0.007f);
  EXPECT_FLOAT_EQ(pos->presets[7].tilt, -0.5f);
  EXPECT_FLOAT_EQ(pos->presets[7].zoom, 0.25f);

  // Set without a token: the device's token comes back into the command.
  WZNet_Ptz_Ctl_s out{};
  ASSERT_EQ(b.run(PtzPresetSet, 40, 0, "Door", "", &out), 0);
  EXPECT_EQ(b.n("SetPreset/PresetName"), "Door");
  EXPECT_EQ(b.n("SetPreset/PresetToken"), "(absent)");
  EXPECT_STREQ(out.preset_token, "Preset_10");
  // The opposite case: a token without a name addresses the existing preset P5, and the empty name
  // is left out instead of being sent as an empty element.
  ASSERT_EQ(b.run(PtzPresetSet, 40, 0, "", "P5"), 0);
  EXPECT_EQ(b.n("SetPreset/PresetName"), "(absent)");
  EXPECT_EQ(b.n("SetPreset/PresetToken"), "P5");

  // Go to: a list read first, then the preset with a zero speed and no Zoom.
  b.d->clear_requests();
  ASSERT_EQ(b.run(PtzPresetGoto, 40, 0, "Door", "Preset_10"), 0);
  ASSERT_FALSE(b.d->requests().empty());
  EXPECT_EQ(b.d->requests().front().op, "GetPresets");
  EXPECT_EQ(b.d->requests().back().op, "GotoPreset");
  EXPECT_EQ(b.n("GotoPreset/PresetToken"), "Preset_10");
  // The command's speed of 40 does not reach the request; the pan and tilt speeds go out as zero.
  EXPECT_EQ(b.n("GotoPreset/Speed.PanTilt"), pt("0,0", kPtDeg));
  EXPECT_EQ(b.n("GotoPreset/Speed.Zoom"), "(absent)");

  // Tries both sides of the zoom threshold. A speed of exactly 0.01 is left out and 0.011 is sent,
  // so the comparison must stay strictly greater. Pan and tilt are sent in both rounds.
  for (float z : {0.01f, 0.011f}) {
    Ptz_Preset_s p{};
    snprintf(p.token, sizeof p.token, "P3");
    p.pan_speed = 0.5f;
    p.tilt_speed = 0.25f;
    p.zoom_speed = z;
    ASSERT_EQ(NVC_Goto_PTZ_Preset_Operation(b.dev(), &p), 0);
    EXPECT_EQ(b.n("GotoPreset/Speed.PanTilt"), pt("0.5,0.25", kPtDeg));
    EXPECT_EQ(b.n("GotoPreset/Speed.Zoom"), z > 0.01f ? pt("0.011", kZMm) : "(absent)");
  }

  ASSERT_EQ(b.run(PtzPresetClear, 40, 0, "Door", "Preset_10"), 0);
  EXPECT_EQ(b.n("RemovePreset/PresetToken"), "Preset_10");
  // The same command succeeded a moment ago, so the non-zero result here comes from the device's
  // refusal being passed on.
  EXPECT_NE(b.run(PtzPresetClear, 40, 0, "Door", "Preset_10"), 0) << "the device no longer has it";
  EXPECT_EQ(b.run(PtzPresetQuery), 0);

  // The name lookup takes the first preset whose name holds the text, ignoring case.
  WZNet_Ptz_Ctl_s cmd{};
  snprintf(cmd.preset_name, sizeof cmd.preset_name, "name12");
  Ptz_Preset_s target{};
  // "name12" is also part of Name120 to Name129, but Name12 comes earlier in the list, so its
  // token P12 is the one returned.
  AddOrRemove_PTZTokenName_Suffix(b.dev(), &cmd, &target);
  EXPECT_STREQ(target.token, "P12");
}

TEST(OnvifPtz, ToursFollowThePresetList) {
  OnvifPtzState s;
  Bed b(&s);
  ASSERT_NE(b.dev(), nullptr);
  // Without a tour, operating one is an error with its own code, while clearing and removing a
  // preset count as done and return 0.
  EXPECT_EQ(b.run(PtzTourOperate), -2) << "no tour to operate";
  EXPECT_EQ(b.run(PtzTourClear), 0);
  EXPECT_EQ(b.run(PtzTourRemovePreset, 40, 0, "", "Preset_1"), 0);

  WZNet_Ptz_Ctl_s out{};
  ASSERT_EQ(b.run(PtzTourCreate, 40, 0, "Round", "", &out), 0);
  EXPECT_STREQ(out.preset_token, "Tour_10");
  // With a tour already present the call still returns 0 and leaves the caller's token alone; the
  // device's count of one tour confirms that nothing was added.
  ASSERT_EQ(b.run(PtzTourCreate, 40, 0, "Round", "keep", &out), 0);
  EXPECT_STREQ(out.preset_token, "keep") << "a tour exists: nothing is created";
  EXPECT_EQ(b.d->ptz().tours.size(), 1u);

  // Adding a spot keeps the existing ones whose presets still exist and drops the others.
  {
    OnvifPtzState cur = b.d->ptz();
    // One gone preset stands before the valid spot and two adjacent ones after it, so a removal
    // that skips the neighbour of a dropped spot would show. The valid spot's position and 4000 ms
    // stay must survive unchanged.
    cur.tours[0].spots = {{"Gone1"}, {"Preset_1", 0.1f, 0.2f, 0.3f, 4000}, {"Gone2"}, {"Gone3"}};
    // State 2 is the one expected back as "Paused" when the tour is modified. cur is a copy, so
    // these edits count once set_ptz hands it back.
    cur.tours[0].state = 2;
    b.d->set_ptz(cur);
  }
  WZNet_Ptz_Ctl_s add{};
  add.enPtzCmd = PtzTourAddPreset;
  // Speed 30 becomes 0.3 for both pan and tilt, with zoom 0, and a stay of 7 seconds becomes 7000
  // ms on the wire.
  add.speed = 30;
  add.stay_time = 7;
  snprintf(add.preset_token, sizeof add.preset_token, "Preset_2");
  ASSERT_EQ(NVC_Control_PTZ_Operation(b.dev(), &add), 0);
  const std::string gs = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
  const std::string zs = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
  // Spots are noted as preset@milliseconds, then pan,tilt and zoom each with its space, joined by
  // semicolons. The old spot comes first and the new one is appended.
  EXPECT_EQ(b.n("ModifyPresetTour/TourSpot"),
            "Preset_1@4000 0.1,0.2 " + gs + " 0.3 " + zs + ";Preset_2@7000 0.3,0.3 " + gs + " 0 " + zs);
  EXPECT_EQ(b.n("ModifyPresetTour/token"), "Tour_10");
  EXPECT_EQ(b.n("ModifyPresetTour/Status"), "Paused");
  EXPECT_EQ(b.n("ModifyPresetTour/StartingCondition"), "present");
  ASSERT_EQ(b.d->ptz().tours[0].spots.size(), 2u);

  // Reading back reverses the conversion: 7000 ms returns as 7, and state 2 has survived the
  // modification.
  std::list<WZNet_Ptz_PresetTour_s> tours;
  ASSERT_EQ(NVC_GetPresetTours(b.dev(), &tours, 0), 0);
  ASSERT_EQ(tours.size(), 1u);
  ASSERT_EQ(tours.front().spots.size(), 2u);
  EXPECT_STREQ(tours.front().spots.back().token, "Preset_2");
  EXPECT_EQ(tours.front().spots.back().stay_time, 7);
  EXPECT_FLOAT_EQ(tours.front().spots.back().pan_speed, 0.3f);
  EXPECT_EQ(tours.front().state, 2);

  // Mode 1 selects the Stop operation. The command names no tour, so the token in the request is
  // that of the tour found on the device.
  ASSERT_EQ(b.run(PtzTourOperate, 40, 1), 0);
  EXPECT_EQ(b.n("OperatePresetTour/PresetTourToken"), "Tour_10");
  EXPECT_EQ(b.n("OperatePresetTour/Operation"), "Stop");

  // Removing a preset's spot also drops spots of presets that are gone.
  ASSERT_EQ(b.run(PtzTourRemovePreset, 40, 0, "", "Preset_2"), 0);
  EXPECT_EQ(b.n("ModifyPresetTour/TourSpot"), "Preset_1@4000 0.1,0.2 " + gs + " 0.3 " + zs);
  {
    OnvifPtzState cur = b.d->ptz();
    cur.presets.clear();
    b.d->set_ptz(cur);
  }
  // The token "x" matches no spot, so the emptied tour is due entirely to the missing presets.
  ASSERT_EQ(b.run(PtzTourRemovePreset, 40, 0, "", "x"), 0);
  EXPECT_EQ(b.n("ModifyPresetTour/TourSpot"), "") << "no presets: every spot goes";

  ASSERT_EQ(b.run(PtzTourRemove, 40, 0, "", "Tour_10"), 0);
  EXPECT_EQ(b.n("RemovePresetTour/PresetTourToken"), "Tour_10");
  EXPECT_TRUE(b.d->ptz().tours.empty());
}

// Tours belong to a profile: on a recorder's second channel the tour a preset joins is made, read,
// changed, operated and removed on that channel's profile, and channel 0 keeps none.
TEST(OnvifPtz, TourOfAChannelStaysOnThatChannelsProfile) {
  // A recorder with four channels, so that channel 1 has a profile of its own to tell apart from
  // channel 0.
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  cfg.recorder_ptz = true;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  auto h = open_on(d);
  ASSERT_NE(h->dev, nullptr);
  ASSERT_GE(h->dev->capa->device->chn_num, 2);
  const NVC_ChnProfiles_s &e = h->dev->capa->device->chn_profiles[1];
  ASSERT_TRUE(e.records && e.count > 0);
  const std::string ch1 = e.records[0].token;
  // If both channels shared a profile token, the comparisons below would pass whichever channel
  // was used.
  ASSERT_NE(ch1, h->dev->profile_tn[0].token);

  // Channel 1 has no tour yet, so adding a preset first creates one and then modifies it; both
  // requests must name the channel's profile.
  WZNet_Ptz_Ctl_s c{};
  c.enPtzCmd = PtzTourAddPreset;
  c.channel = 1;
  c.speed = 40;
  snprintf(c.preset_token, sizeof c.preset_token, "Preset_1");
  ASSERT_EQ(NVC_Control_PTZ_Operation(h->dev, &c), 0);
  EXPECT_EQ(d.noted("CreatePresetTour/ProfileToken"), ch1);
  EXPECT_EQ(d.noted("ModifyPresetTour/ProfileToken"), ch1);
  ASSERT_EQ(d.ptz().tours.size(), 1u);
  EXPECT_EQ(d.ptz().tours[0].profile, ch1);
  ASSERT_EQ(d.ptz().tours[0].spots.size(), 1u);
  EXPECT_EQ(d.ptz().tours[0].spots[0].preset, "Preset_1");

  std::list<WZNet_Ptz_PresetTour_s> ch0;
  ASSERT_EQ(NVC_GetPresetTours(h->dev, &ch0, 0), 0);
  EXPECT_TRUE(ch0.empty());

  // No token is given: the tour to operate is found through the channel. Resetting c also drops
  // the preset token of the previous command.
  c = {};
  c.enPtzCmd = PtzTourOperate;
  c.channel = 1;
  ASSERT_EQ(NVC_Control_PTZ_Operation(h->dev, &c), 0);
  EXPECT_EQ(d.noted("OperatePresetTour/ProfileToken"), ch1);
  c = {};
  c.enPtzCmd = PtzTourRemove;
  c.channel = 1;
  // Removal goes by token, which is taken from the device's own state.
  snprintf(c.preset_token, sizeof c.preset_token, "%s", d.ptz().tours[0].token.c_str());
  ASSERT_EQ(NVC_Control_PTZ_Operation(h->dev, &c), 0);
  EXPECT_TRUE(d.ptz().tours.empty());
}

// A device that follows the schema refuses a tour without Status and StartingCondition: the tour
// as it was first specified (both left out) fails there, ours goes through.
TEST(OnvifPtz, ModifiedTourCarriesTheElementsTheSchemaRequires) {
  OnvifPtzState s;
  // The device must know tour T1 beforehand, since both requests below address it by that token.
  s.tours.push_back({"T1", "Round", true, 1, {{"Preset_1", 0.5f, 0.5f, 0, 2000}}, ""});
  Bed b(&s);
  ASSERT_NE(b.dev(), nullptr);

  // The request as the tour was first specified: no Status, no StartingCondition.
  b.d->set_auth(devsim::OnvifAuth::None);
  // Written by hand because the library's own call sends both elements. It has no security header,
  // which is why authentication is switched off around it and restored before the library call.
  const std::string bare =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><SOAP-ENV:Body>"
      "<tptz:ModifyPresetTour><tptz:ProfileToken>" + b.profile() + "</tptz:ProfileToken><tptz:PresetTour token=\"T1\">"
      "<tt:AutoStart>true</tt:AutoStart></tptz:PresetTour></tptz:ModifyPresetTour></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string answer = onvif_test::post_raw(b.d->http_port(), b.dev()->capa->ptz->XAddr, bare);
  EXPECT_NE(answer.find("lacks Status or StartingCondition"), std::string::npos) << answer;
  b.d->set_auth(devsim::OnvifAuth::Either);

  // State 1 goes out as "Touring" and auto_start 1 as "true". The empty name is left out rather
  // than sent as an empty element.
  WZNet_Ptz_PresetTour_s t{};
  snprintf(t.token, sizeof t.token, "T1");
  t.state = 1;
  t.auto_start = 1;
  EXPECT_EQ(NVC_ModifyPresetTour(b.dev(), &t, 0), 0);
  EXPECT_EQ(b.n("ModifyPresetTour/Status"), "Touring");
  EXPECT_EQ(b.n("ModifyPresetTour/AutoStart"), "true");
  EXPECT_EQ(b.n("ModifyPresetTour/Name"), "(absent)");
}

TEST(OnvifPtz, ConfigurationIsReadAndWrittenBackWhole) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  WZNet_Ptz_Config_t_s c{};
  // The caller passes no configuration token; the one in the request comes from the handle.
  ASSERT_EQ(NVC_Get_PTZConfiguration(b.dev(), &c), 0);
  EXPECT_EQ(b.n("GetConfiguration/PTZConfigurationToken"), "PTZCFG_1");
  EXPECT_STREQ(c.name, "PTZConfig");
  EXPECT_STREQ(c.token, "PTZCFG_1");
  EXPECT_STREQ(c.node_token, "PTZNODE_1");
  EXPECT_FLOAT_EQ(c.pan_speed, 0.5f);
  EXPECT_FLOAT_EQ(c.tilt_speed, 0.4f);
  EXPECT_FLOAT_EQ(c.zoom_speed, 0.3f);
  EXPECT_EQ(c.timeout_ms, 10000);
  EXPECT_EQ(NVC_Get_PTZConfigurationOptions(b.dev()), 0);
  EXPECT_EQ(b.n("GetConfigurationOptions/ConfigurationToken"), "PTZCFG_1");

  // Each value differs from what was just read, so a field that is sent back unchanged instead of
  // being taken from the record shows up.
  WZNet_Ptz_Config_t_s w{};
  snprintf(w.name, sizeof w.name, "Renamed");
  snprintf(w.token, sizeof w.token, "ignored");
  snprintf(w.node_token, sizeof w.node_token, "NODE_B");
  w.pan_speed = 0.75f;
  w.tilt_speed = 0.5f;
  w.zoom_speed = 0.125f;
  w.timeout_ms = 2500;
  ASSERT_EQ(NVC_Set_PTZConfiguration(b.dev(), &w), 0);
  const std::string op = "SetConfiguration/";
  EXPECT_EQ(b.n(op + "Name"), "Renamed");
  EXPECT_EQ(b.n(op + "token"), "PTZCFG_1") << "the record's own token is not sent";
  EXPECT_EQ(b.n(op + "NodeToken"), "NODE_B");
  EXPECT_EQ(b.n(op + "DefaultPTZSpeed.PanTilt"), "0.75,0.5");
  EXPECT_EQ(b.n(op + "DefaultPTZSpeed.Zoom"), "0.125");
  EXPECT_EQ(b.n(op + "DefaultPTZTimeout"), "2500");
  EXPECT_EQ(b.n(op + "ForcePersistence"), "true");
  // What the device sent and we do not change goes back as read.
  EXPECT_EQ(b.n(op + "PanTiltLimits"), "-0.5..0.5");
  EXPECT_EQ(b.n(op + "MoveRamp"), "3");
  EXPECT_EQ(b.n(op + "UseCount"), "2");
  EXPECT_EQ(b.n(op + "DefaultContinuousPanTiltVelocitySpace"), kPtVel);

  // Home goes at the configuration's default speed.
  ASSERT_EQ(b.run(PtzHome), 0);
  // These are the speeds stored by the SetConfiguration above, not the command's speed of 40, so
  // this check depends on that earlier step.
  EXPECT_EQ(b.n("GotoHomePosition/Speed.PanTilt"), pt("0.75,0.5", kPtDeg));
  EXPECT_EQ(b.n("GotoHomePosition/Speed.Zoom"), pt("0.125", kZMm));
  EXPECT_EQ(b.n("GotoHomePosition/ProfileToken"), b.profile());
}

TEST(OnvifPtz, NodeCommandsAreStoredAndAuxiliaryCommandsPicked) {
  OnvifPtzState s;
  s.aux.clear();
  for (int i = 0; i < 100; ++i) s.aux.push_back("tt:Cmd" + std::to_string(i));
  // The two special commands sit at indices 3 and 5, well inside the first 64 that the record
  // keeps out of the 100 offered.
  s.aux[3] = "tt:Wiper|Off";
  s.aux[5] = "tt:IRLamp|On";
  Bed b(&s);
  ASSERT_NE(b.dev(), nullptr);
  NVC_PTZ_AUX_ aux{};
  ASSERT_EQ(NVC_Get_PTZ_Nodes(b.dev(), &aux), 0);
  EXPECT_EQ(aux.count, 64);
  EXPECT_EQ(aux.max_presets, 255);
  // Index 63 is the last slot. It is checked for null first because EXPECT_STREQ would otherwise
  // compare against a missing text.
  ASSERT_NE(aux.commands[63], nullptr);
  EXPECT_STREQ(aux.commands[63], "tt:Cmd63");

  EXPECT_EQ(NVC_SEND_AUXCMD(b.dev(), AuxWiperOff), -1) << "nothing fills the handle's commands";
  // The handle owns its command texts: hand them over.
  for (int i = 0; i < aux.count; ++i) b.dev()->aux_cmds[i] = aux.commands[i];
  // The count has to go with the pointers. From here on the handle owns the texts, so aux must not
  // free them.
  b.dev()->aux_num = aux.count;
  ASSERT_EQ(NVC_SEND_AUXCMD(b.dev(), AuxWiperOff), 0);
  EXPECT_EQ(b.n("SendAuxiliaryCommand/AuxiliaryData"), "tt:Wiper|Off");
  ASSERT_EQ(NVC_SEND_AUXCMD(b.dev(), AuxLampOn), 0);
  EXPECT_EQ(b.n("SendAuxiliaryCommand/AuxiliaryData"), "tt:IRLamp|On");
  // None of the stored texts serves this command, so there is nothing to pick and the call fails;
  // the cast value 6 fails the same way.
  EXPECT_EQ(NVC_SEND_AUXCMD(b.dev(), AuxDiaphragmLarge), -1);
  EXPECT_EQ(NVC_SEND_AUXCMD(b.dev(), static_cast<AUX_CMD_>(6)), -1);
}

TEST(OnvifPtz, FocusMovesOnTheChannelsVideoSource) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // Focus requests are addressed by the video source's token rather than the profile's, unlike the
  // PTZ moves.
  const std::string src = b.dev()->profile_tn[0].vsc_source_token;
  ASSERT_FALSE(src.empty());
  ASSERT_EQ(b.run(PtzFocusFar, 60), 0);
  EXPECT_EQ(b.n("Move/VideoSourceToken"), src);
  // Speed 60 becomes 60/100 = 0.6, positive for far and negative for near.
  EXPECT_EQ(b.n("Move/Focus.Continuous.Speed"), "0.6");
  ASSERT_EQ(b.run(PtzFocusNear, 60, 0), 0);
  EXPECT_EQ(b.n("Move/Focus.Continuous.Speed"), "-0.6");
  ASSERT_EQ(b.run(PtzFocusStop, 60, 0), 0);
  // The prefix tells the imaging service's Stop apart from the PTZ service's, which is noted
  // without one.
  EXPECT_EQ(b.n("timg:Stop/VideoSourceToken"), src);
}

TEST(OnvifPtz, MembersRefuseAHandleWithoutProfilesOrPtz) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  b.d->clear_requests();
  // Kept so that the pointer can be put back. The checks after the restore then fail because of
  // the blank PTZ address alone, and not for want of profiles.
  NVC_Profile_s *keep = b.dev()->profile_tn;
  b.dev()->profile_tn = nullptr;
  WZNet_Ptz_Speed_s sp{0.1f, 0.1f, 0, 0};
  EXPECT_EQ(NVC_RelativeMove_PTZ_Operation(b.dev(), &sp), -1);
  EXPECT_EQ(NVC_ContinusMove_PTZ_Operation(b.dev(), &sp), -1);
  EXPECT_EQ(NVC_Move_Focus(b.dev(), 10, 0), -1);
  EXPECT_EQ(b.run(PtzUp), -1);
  b.dev()->profile_tn = keep;
  b.dev()->capa->ptz->XAddr[0] = '\0';
  EXPECT_EQ(NVC_ContinusMove_PTZ_Operation(b.dev(), &sp), -1);
  EXPECT_EQ(NVC_GotoHomePosition(b.dev(), &sp), -1);
  // Refusal happens before anything is sent: the log has stayed empty since it was cleared at the
  // top.
  EXPECT_TRUE(b.d->requests().empty());
}

TEST(OnvifPtz, FailuresGiveTheirCodes) {
  // Static, so that the lambdas below can use it without a capture.
  static WZNet_Ptz_Speed_s sp{0.2f, 0.2f, 0.2f, 0};
  // A case pairs a label with the operation concerned and a call that triggers it. Stop and Move
  // carry a service prefix here; Stop exists in both the PTZ and the imaging service.
  std::vector<onvif_test::OpCase> cases = {
      {"continuous", "ContinuousMove", [](NVC_Dev_s *d) { return NVC_ContinusMove_PTZ_Operation(d, &sp); }},
      {"relative", "RelativeMove", [](NVC_Dev_s *d) { return NVC_RelativeMove_PTZ_Operation(d, &sp); }},
      {"presets", "GetPresets",
       [](NVC_Dev_s *d) {
         auto l = std::make_unique<WZNet_Ptz_Preset_s>();
         return NVC_Get_PTZ_Presets_Operation(d, l.get());
       }},
      {"nodes", "GetNodes", [](NVC_Dev_s *d) {
         NVC_PTZ_AUX_ a{};
         return NVC_Get_PTZ_Nodes(d, &a);
       }},
      {"set config", "SetConfiguration", [](NVC_Dev_s *d) {
         WZNet_Ptz_Config_t_s c{};
         return NVC_Set_PTZConfiguration(d, &c);
       }},
      {"tours", "GetPresetTours", [](NVC_Dev_s *d) {
         std::list<WZNet_Ptz_PresetTour_s> t;
         return NVC_GetPresetTours(d, &t, 0);
       }},
      {"focus", "timg:Move", [](NVC_Dev_s *d) { return NVC_Move_Focus(d, 20, 0); }},
      {"dispatcher stop", "tptz:Stop", [](NVC_Dev_s *d) {
         WZNet_Ptz_Ctl_s c{};
         c.enPtzCmd = PtzStop;
         return NVC_Control_PTZ_Operation(d, &c);
       }},
  };
  onvif_test::expect_failure_codes(OnvifDeviceConfig{}, cases);
}

}  // namespace
}  // namespace onvif_ptz_test
