// Motion and tamper settings over the analytics service against the simulated device: the rules
// and modules read into the records, and the single rule or module written back, item by item.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "onvif_test_util.h"
#include "onvif_wire.h"

using devsim::OnvifAnalyticsConfig;
using devsim::OnvifAnalyticsState;
using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_test::open_on;

namespace onvif_analytics_test {

namespace {

// One point more than the four the tests expect to be read. The fifth, (0.5, 0.5), differs from
// the corners, so it can also prove that a module's polygon is written back whole.
const char kPolygon5[] =
    "<tt:PolygonConfiguration><tt:Polygon><tt:Point x=\"-1.0\" y=\"-1.0\"/><tt:Point x=\"1.0\" y=\"-1.0\"/>"
    "<tt:Point x=\"1.0\" y=\"1.0\"/><tt:Point x=\"-1.0\" y=\"1.0\"/><tt:Point x=\"0.5\" y=\"0.5\"/></tt:Polygon>"
    "</tt:PolygonConfiguration>";

// Only the grid text varies; the three timing values are fixed and the read test expects exactly
// these. The last, empty list means the rule has no element items.
OnvifAnalyticsConfig motion_rule(const std::string &cells) {
  return {"MyMotionDetectorRule", "tt:CellMotionDetector", true,
          {{"MinCount", "5"}, {"AlarmOnDelay", "1000"}, {"AlarmOffDelay", "2000"}, {"ActiveCells", cells}}, {}};
}

// The polygon is raw XML for the Field item, so a test can pass markup without points. The name
// lets a test tell which of several tamper rules was picked.
OnvifAnalyticsConfig tamper_rule(const std::string &name, const std::string &polygon) {
  return {name, "tt:TamperDetector", true, {}, {{"Field", polygon}}};
}

// The grid's size comes from the Layout item of this module, not from the motion rule, which
// carries only the cells.
OnvifAnalyticsConfig motion_engine() {
  return {"MyCellMotionModule", "tt:CellMotionEngine", true,
          {{"Sensitivity", "60"}},
          {{"Layout", "<tt:CellLayout Columns=\"22\" Rows=\"18\"><tt:Transformation/></tt:CellLayout>"}}};
}

// "Other" is an item no record has a field for; it shows whether a rewrite keeps what it does not
// know.
OnvifAnalyticsConfig tamper_engine() {
  return {"MyTamperModule", "tt:TamperEngine", true,
          {{"Sensitivity", "33"}, {"Other", "keep"}},
          {{"Transformation", "<tt:Transformation><tt:Translate x=\"-1.0\" y=\"-1.0\"/><tt:Scale x=\"0.002\" y=\"0.002\"/>"
                              "</tt:Transformation>"},
           {"Field", kPolygon5}}};
}

// The handle is declared after the device, so it is destroyed first and closes while the device is
// still there.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // gtest's fatal assertions cannot be used in a constructor, so a failed open is only recorded
  // here. That is why each test asserts dev() before it goes on.
  explicit Bed(const OnvifAnalyticsState &a) {
    d = std::make_unique<OnvifDevice>(OnvifDeviceConfig{});
    EXPECT_TRUE(d->start());
    d->set_analytics(a);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  // What the device noted from a request, under the key "Operation/field". A later request of the
  // same operation replaces the value.
  std::string n(const std::string &key) const { return d->noted(key); }
};

TEST(OnvifAnalytics, RulesAndModulesAreRead) {
  OnvifAnalyticsState a;
  // FE FF 01 00 01: three bytes FF, then the literal 00 01.
  a.rules = {motion_rule("/v8BAAE="), tamper_rule("First", "<x/>"), tamper_rule("Last", kPolygon5)};
  a.modules = {motion_engine(), tamper_engine()};
  Bed b(a);
  ASSERT_NE(b.dev(), nullptr);
  t_Motion_alarm_s m{};
  // A fill that is neither 0x00 nor 0xFF shows any byte the read leaves untouched.
  memset(m.active_cells, 0x5A, sizeof m.active_cells);
  t_VideoCover_Alarm_s c{};
  ASSERT_EQ(NVC_Get_Motion_Cover_Param(b.dev(), &m, &c), 0);
  EXPECT_EQ(b.n("GetRules/ConfigurationToken"), "VAC_1");
  EXPECT_EQ(b.n("GetAnalyticsModules/ConfigurationToken"), "VAC_1");
  EXPECT_EQ(m.min_count, 5);
  EXPECT_EQ(m.alarm_on_delay, 1000);
  EXPECT_EQ(m.alarm_off_delay, 2000);
  // FE is 254, and 257 - 254 = 3 repeats of FF; 01 announces two literal bytes, 00 and 01. That
  // makes five bytes, so the sixth must be a cleared one.
  const uint8_t want[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00};
  EXPECT_EQ(0, memcmp(m.active_cells, want, sizeof want));
  EXPECT_EQ(m.active_cells[255], 0) << "the whole grid is replaced";
  EXPECT_EQ(m.columns, 22u);
  EXPECT_EQ(m.rows, 18u);
  EXPECT_EQ(m.sensitivity, 60);
  // Needs the tamper rule and the tamper engine together; the next test has the rule alone and
  // expects 0.
  EXPECT_EQ(c.enabled, 1);
  EXPECT_EQ(c.sensitivity, 33);
  EXPECT_FLOAT_EQ(c.translate_x, -1);
  EXPECT_FLOAT_EQ(c.translate_y, -1);
  EXPECT_FLOAT_EQ(c.scale_x, 0.002f);
  EXPECT_FLOAT_EQ(c.scale_y, 0.002f);
  // The last tamper rule is the one read; a polygon of five points gives its first four.
  EXPECT_FLOAT_EQ(c.rule_points[0].x, -1);
  // The rule named First holds no points at all, so these values can only come from Last.
  EXPECT_FLOAT_EQ(c.rule_points[2].x, 1);
  EXPECT_FLOAT_EQ(c.rule_points[3].y, 1);
  // The engine's points are read separately, from the Field item of the tamper module.
  EXPECT_FLOAT_EQ(c.engine_points[1].x, 1);
  EXPECT_FLOAT_EQ(c.engine_points[1].y, -1);

  std::vector<std::string> topics;
  ASSERT_EQ(NVC_Get_SupportedRules(b.dev(), &topics), 0);
  EXPECT_EQ(topics, b.d->analytics().rule_topics);
}

TEST(OnvifAnalytics, HostileOrMissingPiecesLeaveSafeValues) {
  struct Case {
    const char *name;
    std::string cells;
    bool engine;
    std::string polygon;
  };
  // None of the polygons fits the expected form: the first has y before x, the second is empty and
  // the third lacks y. In the first grid text 0x81 is 129, and 257 - 129 = 128 repeats per packet.
  const std::vector<Case> cases = {
      // 81 FF three times: 384 bytes, past the 256-byte grid: refused, the grid cleared.
      {"grid overrun", "gf+B/4H/", true, "<tt:Point y=\"0.5\" x=\"0.25\"/>"},
      {"not base64", "!!!!", false, ""},
      {"empty", "", true, "<tt:Point x=\"0.5\"/>"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    OnvifAnalyticsState a;
    a.rules = {motion_rule(k.cells), tamper_rule("T", k.polygon)};
    // The list is emptied first, so a row has a module only when it asks for one, whatever the
    // default state holds.
    a.modules = {};
    if (k.engine) a.modules = {motion_engine()};
    Bed b(a);
    ASSERT_NE(b.dev(), nullptr);
    t_Motion_alarm_s m{};
    memset(m.active_cells, 0x5A, sizeof m.active_cells);
    t_VideoCover_Alarm_s c{};
    // A marker value: it must survive, because a polygon that cannot be read may not overwrite the
    // caller's points.
    c.rule_points[0] = {7, 7};
    ASSERT_EQ(NVC_Get_Motion_Cover_Param(b.dev(), &m, &c), 0);
    EXPECT_EQ(c.enabled, 0) << "a tamper rule without a tamper engine";
    EXPECT_FLOAT_EQ(c.rule_points[0].x, 7) << "points that do not match the pattern leave the record";
    // A text that cannot be decoded clears all 256 bytes, even when part of it would fit: the
    // first two packets of the overrun row fill the grid exactly (2 x 128) and are still dropped.
    // An empty value counts as absent and leaves the caller's bytes.
    if (!k.cells.empty()) {
      uint8_t zero[256] = {0};
      EXPECT_EQ(0, memcmp(m.active_cells, zero, sizeof zero));
    } else {
      EXPECT_EQ(m.active_cells[0], 0x5A) << "an item without a value is not read";
    }
  }
}

TEST(OnvifAnalytics, RuleIsRewrittenWithTheEncodedGrid) {
  // The packed length is columns x rows / 8 + 1 bytes: 192 / 8 + 1 = 25 and 396 / 8 + 1 = 50. For
  // 45 x 46 it is 2070 / 8 + 1 = 259, more than the 256 bytes of the grid, so no cells are sent.
  // 0x10000 x 0x10000 is 2^32, which a 32-bit product would wrap to 0 and take for a tiny grid; it
  // must be refused too.
  struct Case {
    uint32_t columns, rows;
    int8_t min_count;
    std::string cells;
  };
  // 25 or 50 bytes of FF pack into one repeat packet: E8 FF, CF FF.
  const std::vector<Case> cases = {{16, 12, 3, "6P8="}, {22, 18, 0, "z/8="}, {45, 46, -4, ""}, {0x10000, 0x10000, 1, ""}};
  for (const auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.columns) + "x" + std::to_string(k.rows));
    OnvifAnalyticsState a;
    // The tamper rule stands first, so the motion rule has to be found by its type and not by its
    // position.
    a.rules = {tamper_rule("T", "<x/>"), motion_rule("x")};
    Bed b(a);
    ASSERT_NE(b.dev(), nullptr);
    t_Motion_alarm_s m{};
    memset(m.active_cells, 0xFF, sizeof m.active_cells);
    m.columns = k.columns;
    m.rows = k.rows;
    m.min_count = k.min_count;
    // alarm_off_delay stays 0 and is expected as an empty value, just like a min_count of 0 or -4.
    m.alarm_on_delay = 1500;
    ASSERT_EQ(NVC_Modify_Rules(b.dev(), &m, nullptr), 0);
    EXPECT_EQ(b.n("ModifyRules/count"), "1");
    EXPECT_EQ(b.n("ModifyRules/Name"), "MyMotionDetectorRule");
    EXPECT_EQ(b.n("ModifyRules/Type"), "tt:CellMotionDetector");
    EXPECT_EQ(b.n("ModifyRules/SimpleItems"),
              "MinCount=" + (k.min_count > 0 ? std::to_string(k.min_count) : std::string()) +
                  ";AlarmOnDelay=1500;AlarmOffDelay=;ActiveCells=" + k.cells + ";");
    EXPECT_EQ(b.n("ModifyRules/ElementItems"), "");
  }
}

// A device may bind the schema's namespace to any prefix, declared anywhere above the item: the
// module's element items go back with their namespaces, so the request binds every prefix it uses.
TEST(OnvifAnalytics, ModuleItemsKeepTheirNamespacesWhateverThePrefix) {
  Bed b(OnvifAnalyticsState{});
  ASSERT_NE(b.dev(), nullptr);
  using onvif_test::kNsTt;
  // The prefix ns9 is bound on the envelope only. A layout copied out as bare text would lose that
  // binding, and the request built from it would not parse.
  b.d->set_answer(
      "GetAnalyticsModules",
      onvif_test::envelope(
          "<an:GetAnalyticsModulesResponse><an:AnalyticsModule Name=\"Cells\" Type=\"ns9:CellMotionEngine\">"
          "<ns9:Parameters><ns9:SimpleItem Name=\"Sensitivity\" Value=\"60\"/><ns9:ElementItem Name=\"Layout\">"
          "<ns9:CellLayout Columns=\"22\" Rows=\"18\"><ns9:Transformation><ns9:Translate x=\"-1\" y=\"-1\"/>"
          "<ns9:Scale x=\"0.1\" y=\"0.1\"/></ns9:Transformation></ns9:CellLayout></ns9:ElementItem></ns9:Parameters>"
          "</an:AnalyticsModule></an:GetAnalyticsModulesResponse>",
          std::string("xmlns:an=\"") + onvif_test::kNsTan + "\" xmlns:ns9=\"" + kNsTt + "\""));
  t_Motion_alarm_s m{};
  // Differs from the 60 in the device's answer, so the value in the request shows that the
  // record's setting replaced it.
  m.sensitivity = 12;
  ASSERT_EQ(NVC_Modify_Motion_Cover_Param(b.dev(), &m, nullptr), 0);
  const onvif_test::Wire w =
      onvif_test::read_wire(onvif_test::last_request(*b.d, "ModifyAnalyticsModules").body);
  ASSERT_EQ(w.error, "") << "every prefix bound";
  const int module = w.index(w.find(onvif_test::kNsTan, "AnalyticsModule"));
  ASSERT_GE(module, 0);
  // Elements are looked up by namespace and local name, so the request may use any prefix of its
  // own.
  const onvif_test::WireElement *layout = w.find(kNsTt, "CellLayout", module);
  ASSERT_NE(layout, nullptr);
  ASSERT_NE(layout->attr("Columns"), nullptr);
  EXPECT_EQ(*layout->attr("Columns"), "22");
  const onvif_test::WireElement *scale = w.find(kNsTt, "Scale", w.index(layout));
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(*scale->attr("x"), "0.1");
  const onvif_test::WireElement *item = w.find(kNsTt, "SimpleItem", module);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item->attr("Value"), "12");
}

TEST(OnvifAnalytics, TamperRuleAndModuleAreRewritten) {
  OnvifAnalyticsState a;
  // Two tamper rules, to pin down which one a write changes: the first, whereas the read test
  // above expects the values of the last.
  a.rules = {motion_rule("x"), tamper_rule("First", "<x/>"), tamper_rule("Second", "<y/>")};
  a.modules = {motion_engine(), tamper_engine()};
  Bed b(a);
  ASSERT_NE(b.dev(), nullptr);
  t_VideoCover_Alarm_s c{};
  // Points 1 and 2 stay zero on purpose: a write sends all four points, set or not, each with six
  // decimals.
  c.rule_points[0] = {0.5f, -0.5f};
  c.rule_points[3] = {1, 1};
  c.sensitivity = 77;
  // A null motion record leaves the motion side alone. The one call writes both the rule and the
  // module of the tamper side.
  ASSERT_EQ(NVC_Modify_Motion_Cover_Param(b.dev(), nullptr, &c), 0);
  EXPECT_EQ(b.n("ModifyRules/Name"), "First") << "only the first tamper rule";
  EXPECT_EQ(b.n("ModifyRules/ElementItem.Field"),
            "<tt:PolygonConfiguration xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Polygon>"
            "<tt:Point x=\"0.500000\" y=\"-0.500000\"/>"
            "<tt:Point x=\"0.000000\" y=\"0.000000\"/><tt:Point x=\"0.000000\" y=\"0.000000\"/>"
            "<tt:Point x=\"1.000000\" y=\"1.000000\"/></tt:Polygon></tt:PolygonConfiguration>");
  EXPECT_EQ(b.n("ModifyRules/SimpleItems"), "");
  EXPECT_EQ(b.n("ModifyAnalyticsModules/Name"), "MyTamperModule");
  // Only the sensitivity comes from the record; the item it has no field for goes back as the
  // device gave it.
  EXPECT_EQ(b.n("ModifyAnalyticsModules/SimpleItems"), "Sensitivity=77;Other=keep;");
  // The record's own scale and engine points are zero here, so these values show that the module's
  // element items are returned from what was read, not rebuilt from the record.
  EXPECT_NE(b.n("ModifyAnalyticsModules/ElementItem.Transformation").find("Scale x=\"0.002\""), std::string::npos);
  EXPECT_NE(b.n("ModifyAnalyticsModules/ElementItem.Field").find("x=\"0.5\" y=\"0.5\""), std::string::npos);

  t_Motion_alarm_s m{};
  m.sensitivity = 12;
  ASSERT_EQ(NVC_Modify_Motion_Cover_Param(b.dev(), &m, nullptr), 0);
  EXPECT_EQ(b.n("ModifyAnalyticsModules/Name"), "MyCellMotionModule");
  EXPECT_EQ(b.n("ModifyAnalyticsModules/SimpleItems"), "Sensitivity=12;");

  // No such rule or module: -1 and nothing written.
  OnvifAnalyticsState none;
  // The two halves are mismatched: a motion rule without its engine, and a tamper engine without
  // its rule. Each call below therefore misses the piece it has to change.
  none.rules = {motion_rule("x")};
  none.modules = {tamper_engine()};
  Bed e(none);
  ASSERT_NE(e.dev(), nullptr);
  EXPECT_EQ(NVC_Modify_Rules(e.dev(), nullptr, &c), -1);
  EXPECT_EQ(NVC_Modify_Motion_Cover_Param(e.dev(), &m, nullptr), -1);
  EXPECT_FALSE(e.d->was_noted("ModifyAnalyticsModules/count"));
}

// Each row ties an operation of the device to a call that sends it, and the lambda returns the
// member's code unchanged for the shared check to judge.
TEST(OnvifAnalytics, FailuresGiveTheirCodes) {
  std::vector<onvif_test::OpCase> cases = {
      {"rules", "GetRules", [](NVC_Dev_s *d) {
         // The null second record limits the read to the motion part.
         t_Motion_alarm_s m{};
         return NVC_Get_Rules(d, &m, nullptr);
       }},
      {"supported", "GetSupportedRules", [](NVC_Dev_s *d) {
         std::vector<std::string> t;
         return NVC_Get_SupportedRules(d, &t);
       }},
      {"modify rules", "ModifyRules", [](NVC_Dev_s *d) {
         t_Motion_alarm_s m{};
         return NVC_Modify_Rules(d, &m, nullptr);
       }},
  };
  onvif_test::expect_failure_codes(OnvifDeviceConfig{}, cases);
}

}  // namespace
}  // namespace onvif_analytics_test
