// The parameter adapters served by the firmware, PTZ and OSD operations (331 upgrade address,
// 510 preset list, 573 live overlay): their conversions field by field, with values out of range
// on either side, and the facade calls against the simulated device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "onvif_device_test_util.h"
#include "onvif_http_files.h"
#include "param_adapters.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_dev_test::Connection;
using onvif_dev_test::count_ops;
using onvif_dev_test::Recorder;

namespace {

// The record starts zeroed, and snprintf cuts a text that is too long and still terminates it.
// Positions run from -1 to 1, with y pointing up.
WZNet_OSD_s osd(const char *type, float x, float y, const char *plain = "", const char *date = "", const char *time = "") {
  WZNet_OSD_s o{};
  snprintf(o.text_type, sizeof o.text_type, "%s", type);
  o.pos_x = x;
  o.pos_y = y;
  snprintf(o.plain_text, sizeof o.plain_text, "%s", plain);
  snprintf(o.date_format, sizeof o.date_format, "%s", date);
  snprintf(o.time_format, sizeof o.time_format, "%s", time);
  return o;
}

TEST(OnvifParamMedia, OverlaysMapToTheLiveRecordFieldByField) {
  // Expected values for one overlay. The x and y are in the live record's grid of 704 by 576,
  // whose origin is the upper left corner.
  struct Case {
    const char *name;
    WZNet_OSD_s in;
    bool handled;
    uint16_t x, y;
    const char *chn_name;
    uint8_t name_flag, time_flag, date_mode, time_mode;
  };
  // Sixty characters are more than the name field takes; 39 and the terminator are expected to
  // remain.
  const std::string long_name(60, 'n');
  // 38 ASCII then a two-byte character: the character does not fit the 39 places and goes whole.
  const std::string utf8 = std::string(38, 'a') + "\xc3\xa9" + "z";
  // The expected x is (x + 1) / 2 * 704 and y is (1 - y) / 2 * 576, so 0.5, 0.5 gives 528, 144.
  // Values outside -1 to 1 stop at the edge, and NaN lands where -1 would, at 0, 576. The time
  // mode follows the tt marker and not the case of the hours: hh:mm:ss gives 0 and HH:mm:ss tt
  // gives 1. Overlays that are not handled must leave the record zeroed.
  const Case cases[] = {
      {"plain upper left", osd("Plain", -1, 1, "Gate"), true, 0, 0, "Gate", 1, 0, 0, 0},
      {"plain centre", osd("Plain", 0, 0, "Gate"), true, 352, 288, "Gate", 1, 0, 0, 0},
      {"plain lower right", osd("Plain", 1, -1, "Gate"), true, 704, 576, "Gate", 1, 0, 0, 0},
      {"plain inside", osd("Plain", 0.5f, 0.5f, "Gate"), true, 528, 144, "Gate", 1, 0, 0, 0},
      {"plain beyond the grid", osd("Plain", 2.5f, -3, "Gate"), true, 704, 576, "Gate", 1, 0, 0, 0},
      {"plain not a number", osd("Plain", NAN, NAN, "Gate"), true, 0, 576, "Gate", 1, 0, 0, 0},
      {"plain long name", osd("Plain", 0, 0, long_name.c_str()), true, 352, 288, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 1, 0, 0, 0},
      {"plain utf-8 name", osd("Plain", 0, 0, utf8.c_str()), true, 352, 288, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, 0, 0, 0},
      {"date ymd dashes", osd("DateAndTime", 0.5f, 1, "", "yyyy-MM-dd", "HH:mm:ss"), true, 528, 0, "", 0, 1, 3, 0},
      {"date dmy slashes 12h", osd("DateAndTime", 0, 0, "", "dd/MM/yyyy", "hh:mm:ss tt"), true, 352, 288, "", 0, 1, 2, 1},
      {"date ymd slashes 12h", osd("DateAndTime", 0, 0, "", "yyyy/MM/dd", "HH:mm:ss tt"), true, 352, 288, "", 0, 1, 1, 1},
      {"date mdy", osd("DateAndTime", 0, 0, "", "MM/dd/yyyy", "hh:mm:ss"), true, 352, 288, "", 0, 1, 0, 0},
      {"date dmy dashes unknown", osd("DateAndTime", 0, 0, "", "dd-MM-yyyy", "HH:mm"), true, 352, 288, "", 0, 1, 0, 0},
      {"date text only", osd("Date", 0, 0, "", "yyyy-MM-dd"), false, 0, 0, "", 0, 0, 0, 0},
      {"image", osd("", 0, 0), false, 0, 0, "", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed record for each case shows which fields the call leaves alone: a name overlay
    // must not touch the clock flag, nor a clock the name.
    ChLive live{};
    EXPECT_EQ(wz_onvifs::overlay_to_live(c.in, live), c.handled);
    // The record holds separate positions for clock and name. Types that are not handled are
    // checked against the name position, which has to stay 0.
    const bool date = strcmp(c.in.text_type, "DateAndTime") == 0;
    EXPECT_EQ(date ? live.DateTimePos_X : live.ChnNamePos_X, c.x);
    EXPECT_EQ(date ? live.DateTimePos_Y : live.ChnNamePos_Y, c.y);
    // The length is bounded by the field, so a missing terminator shows up as a wrong name and not
    // as a read past the record. The next check asks for the terminator itself.
    EXPECT_EQ(std::string(live.ChnName, strnlen(live.ChnName, sizeof live.ChnName)), c.chn_name);
    EXPECT_EQ(live.ChnName[sizeof live.ChnName - 1], '\0');
    EXPECT_EQ(live.ChnNameFlag, c.name_flag);
    EXPECT_EQ(live.PreviewTimeFlag, c.time_flag);
    // One byte carries both modes, the date form in the upper four bits and the 12-hour flag in
    // the lower four. 0x21 is date mode 2 with a 12-hour clock.
    EXPECT_EQ(live.TimeDateMode >> 4, c.date_mode);
    EXPECT_EQ(live.TimeDateMode & 0x0F, c.time_mode);
  }
  // An unknown date format keeps what an earlier overlay set.
  ChLive live{};
  // Date mode 2 stands for dd/MM/yyyy and is not the zero default, so a call that reset the mode
  // would be noticed.
  live.TimeDateMode = 2 << 4;
  wz_onvifs::overlay_to_live(osd("DateAndTime", 0, 0, "", "d.M.yy", "HH:mm:ss"), live);
  EXPECT_EQ(live.TimeDateMode >> 4, 2);
}

// The reverse direction of the mapping. Each record is converted twice, once for the clock and
// once for the name, and both must give the same position.
TEST(OnvifParamMedia, LiveRecordMapsToOverlaysFieldByField) {
  struct Case {
    const char *name;
    uint16_t x, y;
    uint8_t modes;
    float ox, oy;
    const char *date, *time;
  };
  // Here x becomes x / 704 * 2 - 1 and y becomes 1 - y / 576 * 2, so 176, 144 gives -0.5, 0.5.
  // Positions past the grid are held at its edge first. In 0x3F the lower four bits are 15, and
  // any value there other than 0 is expected to mean 12 hours. Date mode 4 has no format and
  // yields an empty text, while the time format is still filled in.
  const Case cases[] = {
      {"upper left", 0, 0, 0x00, -1, 1, "MM/dd/yyyy", "HH:mm:ss"},
      {"centre", 352, 288, 0x10, 0, 0, "yyyy/MM/dd", "HH:mm:ss"},
      {"lower right", 704, 576, 0x21, 1, -1, "dd/MM/yyyy", "hh:mm:ss tt"},
      {"beyond the grid", 9000, 65535, 0x3F, 1, -1, "yyyy-MM-dd", "hh:mm:ss tt"},
      {"date mode above 3", 176, 144, 0x40, -0.5f, 0.5f, "", "HH:mm:ss"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChLive live{};
    // Clock and name get the same position, so one pair of expected values serves both
    // conversions.
    live.DateTimePos_X = live.ChnNamePos_X = c.x;
    live.DateTimePos_Y = live.ChnNamePos_Y = c.y;
    live.TimeDateMode = c.modes;
    memset(live.ChnName, 'c', sizeof live.ChnName);  // a name filling the field, unterminated
    WZNet_OSD_s date{}, name{};
    // The flag selects the part of the record to convert: false gives the clock overlay, true the
    // channel name.
    wz_onvifs::live_to_overlay(live, false, date);
    wz_onvifs::live_to_overlay(live, true, name);
    EXPECT_STREQ(date.text_type, "DateAndTime");
    EXPECT_FLOAT_EQ(date.pos_x, c.ox);
    EXPECT_FLOAT_EQ(date.pos_y, c.oy);
    EXPECT_STREQ(date.date_format, c.date);
    EXPECT_STREQ(date.time_format, c.time);
    EXPECT_STREQ(name.text_type, "Plain");
    EXPECT_FLOAT_EQ(name.pos_x, c.ox);
    EXPECT_FLOAT_EQ(name.pos_y, c.oy);
    // All 40 bytes of the field must arrive, followed by a terminator that the source did not
    // have.
    EXPECT_EQ(std::string(name.plain_text), std::string(40, 'c'));
  }
}

TEST(OnvifParamMedia, UpgradeAnswerMapsToTheUpgradeRecord) {
  // The delay comes as a number but the down time as text, so that one has to be parsed. The bool
  // is the expected return value, true when the record names a usable address.
  struct Case {
    const char *name;
    std::string uri;
    uint32_t delay;
    std::string down;
    bool named;
    uint64_t out_delay;
    int64_t out_down;
  };
  // A down time must be a number from end to end: 12x counts as 0, not 12, and so does a value too
  // large for 64 bits, while 9000000000 shows that 32 bits are not enough. The address prefix is
  // 16 characters long, so the two long cases come to 255, which fits with its terminator, and
  // 256, which does not.
  const Case cases[] = {
      {"plain", "http://10.0.0.1/fw", 1500, "500", true, 1500, 500},
      {"widest delay", "http://10.0.0.1/fw", 0xFFFFFFFFu, "0", true, 0xFFFFFFFFull, 0},
      {"large down time", "http://10.0.0.1/fw", 1, "9000000000", true, 1, 9000000000ll},
      {"down time not a number", "http://10.0.0.1/fw", 1, "12x", true, 1, 0},
      {"down time out of range", "http://10.0.0.1/fw", 1, "99999999999999999999", true, 1, 0},
      {"down time empty", "http://10.0.0.1/fw", 1, "", true, 1, 0},
      {"longest address", "http://10.0.0.1/" + std::string(255 - 16, 'f'), 1, "1", true, 1, 1},
      {"address too long", "http://10.0.0.1/" + std::string(256 - 16, 'f'), 1, "1", false, 1, 1},
      {"no address", "", 1, "1", false, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WZ_FirmwareUpgrade_s up{};
    up.file = c.uri;
    up.timeout = c.delay;
    up.response = c.down;
    UpgradeAddr rec;
    // Filling the record with 0xA5 proves that each field checked below was written by the call,
    // also when it returns false.
    memset(&rec, 0xA5, sizeof rec);
    EXPECT_EQ(wz_onvifs::upgrade_to_record(up, rec), c.named);
    EXPECT_EQ(rec.StructSize, 280u);
    EXPECT_EQ(rec.UploadDelay, c.out_delay);
    EXPECT_EQ(rec.DownTime, c.out_down);
    // An address that does not fit leaves the field empty, and the delay and down time are filled
    // in all the same.
    EXPECT_EQ(std::string(rec.UploadUri), c.uri.size() < 256 ? c.uri : "") << "a cut address names another place";
  }
}

TEST(OnvifParamMedia, PresetListAsJson) {
  // make_unique value-initialises the list, so count starts at 0 and the first expectation sees an
  // empty list.
  auto list = std::make_unique<WZNet_Ptz_Preset_s>();
  EXPECT_EQ(wz_onvifs::presets_json(*list, 255), "{\"presets\":[],\"max presets\":255}");
  list->count = 2;
  snprintf(list->presets[0].name, 64, "Ga\"te\\1");
  snprintf(list->presets[0].token, 64, "P1");
  snprintf(list->presets[1].name, 64, "Yard\n");
  snprintf(list->presets[1].token, 64, "P2");
  EXPECT_EQ(wz_onvifs::presets_json(*list, 8),
            "{\"presets\":[{\"name\":\"Ga\\\"te\\\\1\",\"token\":\"P1\"},{\"name\":\"Yard\\u000a\",\"token\":\"P2\"}],"
            "\"max presets\":8}");
  // A count beyond the list's capacity (as a device may report it) lists what the list holds.
  list->count = 5000;
  const std::string all = wz_onvifs::presets_json(*list, 1);
  size_t n = 0;
  // Counting the token keys counts the entries, including those with empty names. The search
  // resumes one past the last hit so that it moves on.
  for (size_t at = all.find("\"token\""); at != std::string::npos; at = all.find("\"token\"", at + 1)) ++n;
  EXPECT_EQ(n, static_cast<size_t>(kNvcMaxPresets));
  // A negative count is treated as an empty list; used as an unsigned limit it would become huge.
  list->count = -3;
  EXPECT_EQ(wz_onvifs::presets_json(*list, 1), "{\"presets\":[],\"max presets\":1}");
}

// --- against the simulated device -------------------------------------------------------------

struct ListLog {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::string> texts;
  int nulls = 0;
  size_t size = 0;
};

// A null record marks the end of a list and is counted first, before anything is read through the
// pointer. Texts and records are copied, so the log does not depend on the pointer after the
// callback returns.
void on_list(const void *rec, void *user) {
  auto *l = static_cast<ListLog *>(user);
  if (!rec) {
    ++l->nulls;
    return;
  }
  if (l->size == 0) {
    l->texts.emplace_back(static_cast<const char *>(rec));
    return;
  }
  l->records.emplace_back(static_cast<const uint8_t *>(rec), static_cast<const uint8_t *>(rec) + l->size);
}

// Runs one query and leaves only its results in the log. The element length is what the library is
// told, the record size is what on_list reads from each pointer, so the latter must not exceed
// what is delivered.
int query_list(void **h, uint32_t id, uint32_t element, ListLog &log, size_t record_size) {
  // The reset also clears the size, which is why it is set afterwards.
  log = ListLog{};
  log.size = record_size;
  JTNetQueryParamParam q{};
  q.param_type = id;
  q.list_element_length = element;
  q.list_callback = &on_list;
  q.user = &log;
  return JTOnvifQueryParam(h, &q);
}

class OnvifParamMediaDevice : public ::testing::Test {
 protected:
  void SetUp() override { onvif_dev_test::fast_layer(); }
};

TEST_F(OnvifParamMediaDevice, UpgradeAddressComesFromTheDeviceWithoutAnUpload) {
  OnvifDeviceConfig cfg;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  // The file server takes the same user and password as the simulated device, and it records its
  // exchanges, which lets the test show that nothing was uploaded.
  devsim::OnvifHttpFiles files(cfg.user, cfg.password);
  ASSERT_TRUE(files.start());
  devsim::OnvifTransferState t;
  t.upload_uri = files.url("/firmware");
  t.upload_delay_ms = 2500;
  t.down_time_ms = 90000;
  d.set_transfer(t);
  // The recorder is declared before the connection that refers to it, so it is destroyed after it.
  Recorder rec;
  Connection c(rec, d);
  // Event 101 has to arrive before the first query; each device test here waits for it.
  ASSERT_TRUE(rec.wait_code(101));
  ListLog log;
  EXPECT_EQ(query_list(c.handle(), 331, 0, log, sizeof(UpgradeAddr)), 1);
  ASSERT_EQ(log.records.size(), 1u);
  UpgradeAddr up;
  // The record was kept as plain bytes, so it is copied into a real structure before its fields
  // are read.
  memcpy(&up, log.records[0].data(), sizeof up);
  EXPECT_EQ(up.StructSize, 280u);
  EXPECT_EQ(std::string(up.UploadUri), files.url("/firmware"));
  EXPECT_EQ(up.UploadDelay, 2500u);
  EXPECT_EQ(up.DownTime, 90000);
  // Reading the address is not free of effects on the protocol side: the query sends
  // StartFirmwareUpgrade to the device once.
  EXPECT_EQ(count_ops(d, "StartFirmwareUpgrade"), 1);
  EXPECT_TRUE(files.exchanges().empty()) << "no image is sent by a query";
  // A device that names no address: the record still arrives, the answer is 0.
  d.set_transfer({});
  // The helper emptied the log, so the single record counted next belongs to this query, though
  // its answer is 0.
  EXPECT_EQ(query_list(c.handle(), 331, 0, log, sizeof(UpgradeAddr)), 0);
  EXPECT_EQ(log.records.size(), 1u);
}

TEST_F(OnvifParamMediaDevice, PresetListComesAsJsonOrRecords) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  ListLog log;
  // An element length of 0 asks for the whole list as one JSON text. The closing null callback
  // comes in this form too.
  EXPECT_EQ(query_list(c.handle(), 510, 0, log, 0), 1);
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_EQ(log.texts[0],
            "{\"presets\":[{\"name\":\"Gate\",\"token\":\"Preset_1\"},{\"name\":\"Yard\",\"token\":\"Preset_2\"}],"
            "\"max presets\":255}");
  EXPECT_EQ(log.nulls, 1);
  // With the length of a PresetEntry the same query gives one callback for each preset and then
  // the null.
  EXPECT_EQ(query_list(c.handle(), 510, sizeof(PresetEntry), log, sizeof(PresetEntry)), 1);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.nulls, 1);
  PresetEntry e;
  memcpy(&e, log.records[1].data(), sizeof e);
  EXPECT_STREQ(e.Name, "Yard");
  EXPECT_STREQ(e.token, "Preset_2");
  EXPECT_EQ(e.StructSize, 136u);
  // Any other record size: only the end of the list.
  EXPECT_EQ(query_list(c.handle(), 510, 100, log, 100), 1);
  EXPECT_TRUE(log.records.empty());
  EXPECT_EQ(log.nulls, 1);
  // The set only reads the preset list back (nothing at all without a list).
  JTNetSetParamParam set{};
  set.param_type = 510;
  // Emptying the request log here makes the operation counts below cover the set calls alone.
  d.clear_requests();
  EXPECT_EQ(RURarizIetParam(c.handle(), &set), 1);
  EXPECT_EQ(count_ops(d, "GetPresets"), 0);
  PresetEntry entry{};
  set.list = &entry;
  set.list_count = 1;
  EXPECT_EQ(RURarizIetParam(c.handle(), &set), 1);
  EXPECT_EQ(count_ops(d, "GetPresets"), 1);
  EXPECT_EQ(count_ops(d, "SetPreset"), 0);
  // No presets: an empty list with the node's maximum; a refused preset query: no callback.
  devsim::OnvifPtzState ptz = d.ptz();
  // The state is changed in a copy and handed back as a whole, which keeps the other PTZ settings
  // of the device.
  ptz.presets.clear();
  ptz.max_presets = 16;
  d.set_ptz(ptz);
  EXPECT_EQ(query_list(c.handle(), 510, 0, log, 0), 1);
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_EQ(log.texts[0], "{\"presets\":[],\"max presets\":16}");
  d.set_fault("GetPresets");
  EXPECT_EQ(query_list(c.handle(), 510, 0, log, 0), 0);
  // A failed query must not even send the closing null, so a caller can tell it from an empty
  // list.
  EXPECT_EQ(log.nulls, 0);
  EXPECT_TRUE(log.texts.empty());
}

// Writes one live record through parameter 573. The request carries only a pointer to the caller's
// record, which must stay valid during the call.
int set_live(void **h, const ChLive &live) {
  JTNetSetParamParam s{};
  s.param_type = 573;
  s.list = &live;
  s.list_count = 1;
  return RURarizIetParam(h, &s);
}

TEST_F(OnvifParamMediaDevice, LiveOverlayIsReadAndWrittenOnTheDevice) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  ListLog log;
  // The record is read first and edited below, so fields that the test does not change go back as
  // the device reported them.
  ASSERT_EQ(query_list(c.handle(), 573, sizeof(ChLive), log, sizeof(ChLive)), 1);
  ASSERT_EQ(log.records.size(), 1u);
  ChLive live;
  memcpy(&live, log.records[0].data(), sizeof live);
  EXPECT_EQ(live.StructSize, 1696u);
  EXPECT_STREQ(live.ChnName, "Gate");
  EXPECT_EQ(live.ChnNamePos_X, 0);
  EXPECT_EQ(live.ChnNamePos_Y, 0);
  EXPECT_EQ(live.ChnNameFlag, 1);
  // The device's clock sits at x 0.5, y 1, which is (0.5 + 1) / 2 * 704 = 528 and 0 on the grid.
  EXPECT_EQ(live.DateTimePos_X, 528);
  EXPECT_EQ(live.DateTimePos_Y, 0);
  EXPECT_EQ(live.PreviewTimeFlag, 1);
  EXPECT_EQ(live.TimeDateMode, 3 << 4);

  // New name in the centre, the clock switched off: the name is set as typed, the clock deleted.
  const std::string name = "Tor S\xC3\xBC" "d \xE9\x97\xA8";
  snprintf(live.ChnName, sizeof live.ChnName, "%s", name.c_str());
  live.ChnNamePos_X = 352;
  live.ChnNamePos_Y = 288;
  live.PreviewTimeFlag = 0;
  ASSERT_EQ(set_live(c.handle(), live), 1);
  auto osds = d.osd().osds;
  ASSERT_EQ(osds.size(), 1u);
  EXPECT_EQ(osds[0].token, "OSD_Name");
  EXPECT_EQ(osds[0].plain, name);
  // The centre of the grid, 352, 288, has to reach the device as 0, 0.
  EXPECT_FLOAT_EQ(osds[0].x, 0);
  EXPECT_FLOAT_EQ(osds[0].y, 0);
  EXPECT_EQ(d.noted("DeleteOSD/OSDToken"), "OSD_Date");

  // The clock switched on again with a 12-hour day-month-year form: created as a custom overlay.
  live.PreviewTimeFlag = 1;
  // The shift binds tighter than the or, so this is 0x21: dd/MM/yyyy with a 12-hour clock. The
  // corner 704, 576 set below becomes 1, -1.
  live.TimeDateMode = 2 << 4 | 1;
  live.DateTimePos_X = 704;
  live.DateTimePos_Y = 576;
  ASSERT_EQ(set_live(c.handle(), live), 1);
  osds = d.osd().osds;
  ASSERT_EQ(osds.size(), 2u);
  EXPECT_EQ(osds[1].text_type, "DateAndTime");
  EXPECT_EQ(osds[1].date_format, "dd/MM/yyyy");
  EXPECT_EQ(osds[1].time_format, "hh:mm:ss tt");
  EXPECT_EQ(d.noted("CreateOSD/Position"), "Custom 1,-1");
  // rfind with start position 0 can match only at the beginning, so this checks the prefix and
  // leaves the rest of the token open.
  EXPECT_EQ(d.noted("CreateOSD/token").rfind("osdtoken_", 0), 0u) << d.noted("CreateOSD/token");

  // Both off on a device without overlays: the overlay list is asked for and nothing is changed.
  // (The keep-alive, and a login again after it timed out on a busy machine, may ask too.)
  devsim::OnvifOsdState none = d.osd();
  none.osds.clear();
  d.set_osd(none);
  d.clear_requests();
  live.PreviewTimeFlag = live.ChnNameFlag = 0;
  EXPECT_EQ(set_live(c.handle(), live), 1);
  bool listed = false;
  // The loop looks for at least one GetOSDs instead of an exact number, and for no request that
  // would change an overlay.
  for (const auto &r : d.requests()) {
    listed = listed || r.op == "GetOSDs";
    EXPECT_TRUE(r.op != "CreateOSD" && r.op != "SetOSD" && r.op != "DeleteOSD") << r.op;
  }
  EXPECT_TRUE(listed);
}

}  // namespace
