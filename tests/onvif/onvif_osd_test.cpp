// On-screen display and privacy mask members against the simulated device, and the rule that
// keeps the handle's four mask token slots in step with the device.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "onvif_test_util.h"
#include "onvif_wire.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifOsdState;
using onvif_test::open_on;

namespace onvif_osd_test {

namespace {

// Gives Bed its default device: media2 is switched on because the mask operations tested below are
// answered in the tr2 namespace.
OnvifDeviceConfig withMedia2() {
  OnvifDeviceConfig cfg;
  cfg.media2 = true;
  return cfg;
}

// One simulated device with one client handle opened on it. The handle is declared after the
// device, so it is destroyed first, while the device still exists; keep that order.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // The overlay state, when given, goes in before the handle is opened. ASSERT macros return from
  // the function and so cannot be used in a constructor; the checks here are EXPECT, and each test
  // using a Bed asserts dev() itself before going on.
  explicit Bed(const OnvifOsdState *st = nullptr, const OnvifDeviceConfig &cfg = withMedia2()) {
    d = std::make_unique<OnvifDevice>(cfg);
    EXPECT_TRUE(d->start());
    if (st) d->set_osd(*st);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  std::string n(const std::string &key) const { return d->noted(key); }
  // Token of the first profile's video source configuration, which is what requests for stream
  // index 0 are expected to carry.
  std::string vsc() const { return h->dev->profile_tn[0].vsc_token; }
};

TEST(OnvifOsd, OptionsAndOsdsAreRead) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // Zeroing the record also sets stream_index to 0, so the first call asks about the first
  // profile.
  WZNet_OSDOpt_s o{};
  o.background_color_range[2] = 99;  // Y min: the device gives no Y range for the background
  ASSERT_EQ(NVC_Get_OSDOptions(b.dev(), &o), 0);
  EXPECT_EQ(b.n("GetOSDOptions/ConfigurationToken"), b.vsc());
  EXPECT_EQ(o.max_osds, 8);
  EXPECT_EQ(o.position_count, 5);
  EXPECT_STREQ(o.positions[4], "Custom");
  EXPECT_EQ(o.text_type_count, 4);
  EXPECT_STREQ(o.text_types[3], "DateAndTime");
  EXPECT_EQ(o.date_format_count, 12) << "as reported";
  EXPECT_STREQ(o.date_formats[9], "fmt9");
  EXPECT_EQ(o.time_format_count, 2);
  EXPECT_EQ(o.font_size_min, 16);
  EXPECT_EQ(o.font_size_max, 64);
  EXPECT_FLOAT_EQ(o.font_color_range[2], 16);
  EXPECT_FLOAT_EQ(o.font_color_range[3], 240);
  EXPECT_EQ(o.font_transparent_max, 100);
  EXPECT_FLOAT_EQ(o.background_color_range[1], 235);
  EXPECT_FLOAT_EQ(o.background_color_range[2], 99) << "no Y range: untouched";
  EXPECT_EQ(o.background_transparent_max, 80);
  // Valid stream indexes run from 0 to profile_num - 1, so profile_num itself is the first bad one
  // and must give -1.
  o.stream_index = b.dev()->profile_num;
  EXPECT_EQ(NVC_Get_OSDOptions(b.dev(), &o), -1);

  OnvifOsdState st;
  st.osds.clear();
  // Twenty overlays, OSD_0 to OSD_19, are more than one read hands back: the list stops at 16, in
  // device order, so its last entry is OSD_15.
  for (int i = 0; i < 20; ++i) st.osds.push_back({"OSD_" + std::to_string(i), "Plain", "text" + std::to_string(i), "", "", 0.1f, 0.2f});
  b.d->set_osd(st);
  std::list<WZNet_OSD_s> list;
  ASSERT_EQ(NVC_Get_OSDs(b.dev(), &list, 0), 0);
  ASSERT_EQ(list.size(), 16u);
  EXPECT_STREQ(list.back().token, "OSD_15");
  EXPECT_STREQ(list.back().plain_text, "text15");
  EXPECT_STREQ(list.front().position_type, "Custom");
  EXPECT_FLOAT_EQ(list.front().pos_y, 0.2f);
  EXPECT_EQ(list.front().font_size, 32);
  EXPECT_EQ(list.front().background_transparent, 50);
  EXPECT_EQ(NVC_Get_OSDs(b.dev(), &list, 99), -1);

  // The single read picks the overlay by the token already in the record. The device holds "text3"
  // for OSD_3, so finding "kept" afterwards shows that the field was not written.
  WZNet_OSD_s one{};
  snprintf(one.token, sizeof one.token, "OSD_3");
  snprintf(one.plain_text, sizeof one.plain_text, "kept");
  ASSERT_EQ(NVC_Get_OSD(b.dev(), &one), 0);
  EXPECT_EQ(one.type, 0u);
  EXPECT_STREQ(one.text_type, "Plain");
  EXPECT_STREQ(one.plain_text, "kept") << "the single read leaves the plain text";
  EXPECT_FLOAT_EQ(one.font_color[0], 235);
}

TEST(OnvifOsd, OsdsAreCreatedSetAndDeleted) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  WZNet_OSD_s o{};
  o.type = 1;  // created as Text whatever the record says
  snprintf(o.token, sizeof o.token, "mine");
  snprintf(o.position_type, sizeof o.position_type, "Custom");
  // -0.5 and 0.75 have exact binary values, so the position can be compared as the text
  // "-0.5,0.75" with no rounding digits.
  o.pos_x = -0.5f;
  o.pos_y = 0.75f;
  snprintf(o.text_type, sizeof o.text_type, "Plain");
  snprintf(o.plain_text, sizeof o.plain_text, "Front door");
  o.font_color[0] = 200;
  // Creating replaces the token in the caller's record. The request still carries "mine", while
  // the record comes back with OSD_1, and the set and delete calls below depend on that new token.
  ASSERT_EQ(NVC_Cre_OSD(b.dev(), &o, 1), 0);
  EXPECT_STREQ(o.token, "OSD_1") << "the device's token";
  EXPECT_EQ(b.n("CreateOSD/Type"), "Text");
  EXPECT_EQ(b.n("CreateOSD/token"), "mine");
  EXPECT_EQ(b.n("CreateOSD/VideoSourceConfigurationToken"), b.vsc());
  EXPECT_EQ(b.n("CreateOSD/Position"), "Custom -0.5,0.75");
  EXPECT_EQ(b.n("CreateOSD/PlainText"), "Front door");
  EXPECT_EQ(b.n("CreateOSD/DateFormat"), "(absent)");
  EXPECT_EQ(b.n("CreateOSD/FontSize"), "(absent)") << "font size 0 is not sent";
  EXPECT_EQ(b.n("CreateOSD/FontColor"), "200,0,0");

  // The record still holds "Front door" in plain_text, but with DateAndTime the text is left out
  // and the date and time formats go instead. The text type decides which of these fields are
  // sent, not whether they are filled.
  snprintf(o.text_type, sizeof o.text_type, "DateAndTime");
  snprintf(o.date_format, sizeof o.date_format, "yyyy/MM/dd");
  snprintf(o.time_format, sizeof o.time_format, "HH:mm:ss");
  o.font_size = 24;
  o.background_transparent = 30;
  o.type = 0;
  ASSERT_EQ(NVC_Set_OSD(b.dev(), &o, 0), 0);
  EXPECT_EQ(b.n("SetOSD/token"), "OSD_1");
  EXPECT_EQ(b.n("SetOSD/PlainText"), "(absent)");
  EXPECT_EQ(b.n("SetOSD/DateFormat"), "yyyy/MM/dd");
  EXPECT_EQ(b.n("SetOSD/TimeFormat"), "HH:mm:ss");
  EXPECT_EQ(b.n("SetOSD/FontSize"), "24");
  EXPECT_EQ(b.n("SetOSD/BackgroundColor"), "0,0,0 t30");

  ASSERT_EQ(NVC_Del_OSD(b.dev(), &o, 0), 0);
  EXPECT_EQ(b.n("DeleteOSD/OSDToken"), "OSD_1");
  // One overlay was created and one deleted, so the count is back to the two the device started
  // with.
  EXPECT_EQ(b.d->osd().osds.size(), 2u);
  o.stream_index = 77;
  // Clearing the log first means that an empty log afterwards proves both calls refused stream
  // index 77 before sending anything.
  b.d->clear_requests();
  EXPECT_EQ(NVC_Set_OSD(b.dev(), &o, 0), -1);
  EXPECT_EQ(NVC_Del_OSD(b.dev(), &o, 0), -1);
  EXPECT_TRUE(b.d->requests().empty());
}

// Texts outside ASCII travel as written both ways: what the device reports (its information, a
// profile's name, an overlay's text) comes out in UTF-8, and an overlay's text goes out as typed,
// the same text to an XML reader of its own.
TEST(OnvifOsd, TextsOutsideAsciiTravelAsWritten) {
  // The literal is split after \x9C because a hex escape takes every hex digit that follows, and
  // the "b" and "e" of the next word would be swallowed. The "e" that ends the profile name
  // further down is split off for the same reason.
  const std::string maker = "\xC3\x9C" "berwachung GmbH", model = "\xE6\x91\x84\xE5\x83\x8F X1";
  const std::string text = "T\xC3\xBCr \xE9\x97\xA8\xE5\x8F\xA3 \xE2\x98\x82";
  OnvifDeviceConfig cfg = withMedia2();
  cfg.manufacturer = maker;
  cfg.model = model;
  Bed b(nullptr, cfg);
  ASSERT_NE(b.dev(), nullptr);

  WZNet_DevInfo_s info{};
  ASSERT_EQ(NVC_Get_DeviceInfo(b.dev(), &info), 0);
  EXPECT_EQ(std::string(info.manufacturer), maker);
  EXPECT_EQ(std::string(info.model), model);

  WZNet_OSD_s o{};
  snprintf(o.token, sizeof o.token, "mine");
  snprintf(o.position_type, sizeof o.position_type, "Custom");
  snprintf(o.text_type, sizeof o.text_type, "Plain");
  // The text goes through "%s" so that a percent sign in it would be copied and not taken as a
  // format.
  snprintf(o.plain_text, sizeof o.plain_text, "%s", text.c_str());
  ASSERT_EQ(NVC_Cre_OSD(b.dev(), &o, 1), 0);
  EXPECT_EQ(b.n("CreateOSD/PlainText"), text);
  // The device's note shows how the device understood the text; this reads the raw request body
  // again, so both readings must agree.
  const onvif_test::Wire sent = onvif_test::read_wire(onvif_test::last_request(*b.d, "CreateOSD").body);
  ASSERT_EQ(sent.error, "");
  const onvif_test::WireElement *plain = sent.find(onvif_test::kNsTt, "PlainText");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->text, text);
  std::list<WZNet_OSD_s> osds;
  ASSERT_EQ(NVC_Get_OSDs(b.dev(), &osds, 0), 0);
  // The device has overlays of its own besides the new one, so the text is looked for in the whole
  // list and not at a fixed place.
  bool read_back = false;
  for (const auto &one : osds) read_back = read_back || std::string(one.plain_text) == text;
  EXPECT_TRUE(read_back) << "the overlay's text as the device holds it";

  const std::string profile = "\xE4\xB8\xBB\xE7\xA0\x81\xE6\xB5\x81 Stra\xC3\x9F" "e", source = "Quelle \xC3\xA4";
  const std::string xmlns = std::string("xmlns:tt=\"") + onvif_test::kNsTt + "\" xmlns:trt=\"" + onvif_test::kNsTrt +
                            "\" xmlns:tr2=\"" + onvif_test::kNsTr2 + "\"";
  // Both services have an operation called GetProfiles, so the prefix in the key tells the two
  // answers apart. They describe the same token, Profile_101, but this one names it "Main" and is
  // the one that carries the video source configuration.
  b.d->set_answer("trt:GetProfiles", onvif_test::envelope(
      "<trt:GetProfilesResponse><trt:Profiles token=\"Profile_101\" fixed=\"true\"><tt:Name>Main</tt:Name>"
      "<tt:VideoSourceConfiguration token=\"VSC_1\"><tt:Name>" + source + "</tt:Name><tt:UseCount>1</tt:UseCount>"
      "<tt:SourceToken>VideoSource_1</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/>"
      "</tt:VideoSourceConfiguration></trt:Profiles></trt:GetProfilesResponse>", xmlns));
  b.d->set_answer("tr2:GetProfiles", onvif_test::envelope(
      "<tr2:GetProfilesResponse><tr2:Profiles token=\"Profile_101\" fixed=\"true\"><tr2:Name>" + profile +
      "</tr2:Name></tr2:Profiles></tr2:GetProfilesResponse>", xmlns));
  // The order matters: the second read must update the profile found by the first, not add
  // another. One profile remains, its name comes from the tr2 answer, and the source name from the
  // first read survives although the tr2 answer has none.
  ASSERT_EQ(NVC_Get_profiles(b.dev()), 0);
  ASSERT_EQ(NVC_Get_Profiles2(b.dev()), 0);
  ASSERT_EQ(b.dev()->profile_num, 1u);
  EXPECT_EQ(std::string(b.dev()->profile_tn[0].vsc_name), source);
  EXPECT_EQ(std::string(b.dev()->profile_tn[0].name), profile);
}

// A token the device still lists keeps its slot, one it no longer lists is blanked, and new tokens
// take the free slots from the front. Keeping places stable is the point, so the expected order
// can differ from the device's.
TEST(OnvifOsd, MaskSlotsFollowTheDevice) {
  struct Case {
    std::vector<std::string> slots, device, want;
  };
  // In the first case "a" is gone, "b" stays in slot 1 and "c" takes the freed slot 0. In the
  // second, "c" and "d" fill the two free slots and "e" is dropped because there are four. In the
  // last, "z" takes the slot of "x" while "y" stays in slot 2.
  const std::vector<Case> cases = {
      {{"a", "b", "", ""}, {"b", "c"}, {"c", "b", "", ""}},
      {{"a", "b", "", ""}, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},
      {{"", "", "", ""}, {}, {"", "", "", ""}},
      {{"x", "", "y", ""}, {"y", "z"}, {"z", "", "y", ""}},
  };
  for (const auto &c : cases) {
    // The function changes the slots in place, so it works on a copy of the constant case.
    std::vector<std::string> slots = c.slots;
    nvc_update_mask_slots(slots, c.device);
    EXPECT_EQ(slots, c.want);
  }
}

// MaxMasks and MaxPoints are elements of MaskOptions, not attributes: the device writes them so
// and the client reads them so, from a device of ours and from an answer written by hand.
TEST(OnvifOsd, MaskLimitsAreElements) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  WZNet_MaskOpt_s opt{};
  ASSERT_EQ(NVC_Get_MaskOptions(b.dev(), &opt), 0);
  EXPECT_EQ(opt.max_masks, 4);
  EXPECT_EQ(opt.max_points, 4);
  const onvif_test::Wire w = onvif_test::read_wire(onvif_test::last_request(*b.d, "GetMaskOptions").reply);
  ASSERT_EQ(w.error, "");
  const int options = w.index(w.find(onvif_test::kNsTr2, "Options"));
  ASSERT_GE(options, 0);
  for (const char *name : {"MaxMasks", "MaxPoints"}) {
    const onvif_test::WireElement *e = w.find(onvif_test::kNsTr2, name, options);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->text, "4") << name;
    EXPECT_EQ(w.elements[static_cast<size_t>(options)].attr(name), nullptr) << name << " is no attribute";
  }

  // The prefixes m and s are bound to the same namespaces as usual, so elements have to be matched
  // by namespace and not by a familiar prefix. The limits 6 and 5 differ from the device's own 4
  // and 4, so they can come only from this answer.
  b.d->set_answer("GetMaskOptions",
                  onvif_test::envelope("<m:GetMaskOptionsResponse><m:Options RectangleOnly=\"false\">"
                                       "<m:MaxMasks>6</m:MaxMasks><m:MaxPoints>5</m:MaxPoints><m:Types>Blurred</m:Types>"
                                       "<m:Color><s:ColorList X=\"1\" Y=\"2\" Z=\"3\"/></m:Color>"
                                       "</m:Options></m:GetMaskOptionsResponse>",
                                       std::string("xmlns:m=\"") + onvif_test::kNsTr2 + "\" xmlns:s=\"" +
                                           onvif_test::kNsTt + "\""));
  WZNet_MaskOpt_s hand{};
  ASSERT_EQ(NVC_Get_MaskOptions(b.dev(), &hand), 0);
  EXPECT_EQ(hand.max_masks, 6);
  EXPECT_EQ(hand.max_points, 5);
  EXPECT_STREQ(hand.types[0], "Blurred");
  // X, Y and Z land in positions 0, 1 and 2 of a colour, so Z="3" is read from index 2.
  EXPECT_FLOAT_EQ(hand.colors[0][2], 3);
}

TEST(OnvifOsd, MasksAreCreatedListedAndDeleted) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  WZNet_MaskOpt_s opt{};
  ASSERT_EQ(NVC_Get_MaskOptions(b.dev(), &opt), 0);
  EXPECT_EQ(opt.max_masks, 4);
  EXPECT_EQ(opt.rectangle_only, 1);
  EXPECT_STREQ(opt.types[1], "Pixelated");
  EXPECT_FLOAT_EQ(opt.colors[15][0], 15) << "the first 16 colours";

  WZNet_Masks_s m{};
  snprintf(m.type, sizeof m.type, "Color");
  // Points 1 and 3 stay at zero, and the polygon is still sent with four points, the unset ones as
  // "0,0".
  m.points[0] = {-1, 1};
  m.points[2] = {0.5f, -0.5f};
  m.color[1] = 64;
  m.enabled = 1;
  ASSERT_EQ(NVC_Cre_Mask(b.dev(), &m), 0);
  EXPECT_STREQ(m.token, "Mask_1");
  EXPECT_EQ(b.n("CreateMask/Polygon"), "-1,1;0,0;0.5,-0.5;0,0;");
  EXPECT_EQ(b.n("CreateMask/Color"), "0,64,0");
  EXPECT_EQ(b.n("CreateMask/Enabled"), "true");
  EXPECT_EQ(b.n("CreateMask/ConfigurationToken"), b.vsc());
  // The copy carries the token Mask_1, yet creating it gives a second mask: the device assigns
  // Mask_2, as the slots show below.
  WZNet_Masks_s m2 = m;
  ASSERT_EQ(NVC_Cre_Mask(b.dev(), &m2), 0);
  m.enabled = 0;
  ASSERT_EQ(NVC_Set_Mask(b.dev(), &m), 0);
  EXPECT_EQ(b.n("SetMask/token"), "Mask_1");
  EXPECT_EQ(b.n("SetMask/Enabled"), "false");

  std::list<WZNet_Masks_s> list;
  ASSERT_EQ(NVC_Get_Masks(b.dev(), &list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list.front().type, "Color");
  EXPECT_FLOAT_EQ(list.front().points[1].x, 0);
  // Listing the masks also refreshes the handle's slots, which is why the slots are checked after
  // a listing here and again after the delete.
  EXPECT_EQ(b.dev()->mask_tokens, (std::vector<std::string>{"Mask_1", "Mask_2", "", ""}));
  ASSERT_EQ(NVC_Del_Mask(b.dev(), &m), 0);
  list.clear();
  ASSERT_EQ(NVC_Get_Masks(b.dev(), &list), 0);
  // Mask_2 keeps slot 1 when Mask_1 goes; the remaining tokens do not move up.
  EXPECT_EQ(b.dev()->mask_tokens, (std::vector<std::string>{"", "Mask_2", "", ""}));

  // 100 masks: nothing appended, slots untouched.
  OnvifOsdState st = b.d->osd();
  st.masks.assign(100, devsim::OnvifMask{});
  b.d->set_osd(st);
  // Mask_2 is still in the list from the previous read, so without this the check for an empty
  // list would fail.
  list.clear();
  ASSERT_EQ(NVC_Get_Masks(b.dev(), &list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(b.dev()->mask_tokens, (std::vector<std::string>{"", "Mask_2", "", ""}));
}

TEST(OnvifOsd, FailuresGiveTheirCodes) {
  OnvifDeviceConfig cfg;
  cfg.media2 = true;
  // Each case pairs the operation concerned with a call that makes it. The records are zeroed, so
  // the calls use stream index 0, and what they read is thrown away because the return code is
  // what counts.
  std::vector<onvif_test::OpCase> cases = {
      {"options", "GetOSDOptions", [](NVC_Dev_s *d) {
         WZNet_OSDOpt_s o{};
         return NVC_Get_OSDOptions(d, &o);
       }},
      {"create", "CreateOSD", [](NVC_Dev_s *d) {
         WZNet_OSD_s o{};
         return NVC_Cre_OSD(d, &o, 1);
       }},
      {"masks", "GetMasks", [](NVC_Dev_s *d) {
         std::list<WZNet_Masks_s> l;
         return NVC_Get_Masks(d, &l);
       }},
  };
  onvif_test::expect_failure_codes(cfg, cases);
}

}  // namespace
}  // namespace onvif_osd_test
