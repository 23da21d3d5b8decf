// Report records to JSON messages, fed straight into a login's converter: every record type the
// device pushes, short (zero-filled), long (cut) and malformed, and the caches built from them.
#include "connection.h"
#include "le_bytes.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using jtapi::login_context;
using jtapi_test::parse;
using jtapi_test::recorder;

// The few properties of a device that the converter's rules depend on; setup() writes them to
// their places in the device information. The defaults describe a class-4 device with one channel.
struct device_setup {
    int device_class = 4;
    int channels = 1;
    // Makes byte 247 nonzero, which switches alarm and device status records to their long layout.
    bool alarm_channels = false;
    bool page_bit18 = false;
    // Goes to byte 245, apart from the channel count at 166.
    int analog = 0;
};

// Works without a network or the API: a test builds a login state by hand, feeds a record and
// reads what reached the recorder. Converting only queues messages; flush_outbox then delivers
// them.
class Reports : public ::testing::Test {
protected:
    // Replaces the whole login state, so a test can call it again to change the device class and
    // drop the cached values. The recorder is kept, which is why tests clear it themselves.
    void setup(const device_setup& s)
    {
        ctx = std::make_shared<login_context>();
        ctx->dev_info[5] = static_cast<uint8_t>(s.device_class);
        ctx->dev_info[166] = static_cast<uint8_t>(s.channels);
        ctx->dev_info[245] = static_cast<uint8_t>(s.analog);
        if (s.alarm_channels)
            ctx->dev_info[247] = 4;
        if (s.page_bit18)
            wznet::store_le32(ctx->dev_info.data() + 416, 1u << 18);
        // Bytes of 0xFF match none of the real states, so the first alarm list after this counts
        // each value as changed and carries every key.
        std::memset(ctx->alarm_state_sent.data(), 0xFF, sizeof ctx->alarm_state_sent);
        // Without this the converter drops the record, as the logged-out test shows.
        ctx->logged_in = true;
        ctx->gate->open();  // as a login opens it
        ctx->alarm_callback = &recorder::alarm;
        ctx->status_callback = &recorder::status;
        ctx->user = &rec;
        ctx->log_name = "dev";
    }
    // The converter is called with mu held, and the inner block frees it before the queued
    // messages are sent. An empty vector is passed as a null pointer with length 0, the form of a
    // record without a body.
    void feed(uint16_t type, const std::vector<uint8_t>& bytes)
    {
        {
            std::lock_guard<std::mutex> lock(ctx->mu);
            connection::convert_alarm_report(*ctx, type, bytes.empty() ? nullptr : bytes.data(),
                                             static_cast<uint32_t>(bytes.size()));
        }
        jtapi::flush_outbox(*ctx);
    }
    // The same two steps as feed(), for reports that arrive as JSON text.
    void http(uint16_t type, const std::string& text)
    {
        {
            std::lock_guard<std::mutex> lock(ctx->mu);
            connection::parse_http_report(*ctx, type, text.c_str(), text.size());
        }
        jtapi::flush_outbox(*ctx);
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const auto& e : rec.events())
            out.push_back(e.kind);
        return out;
    }
    // Gives a null value if no such message came. Its size is 0 and its members read as null, so
    // the tests check the size before they look into a list.
    Json::Value first(const std::string& name)
    {
        const auto t = rec.texts(name);
        return t.empty() ? Json::Value() : parse(t.front());
    }
    // The newest message of a name, for lists that are sent again after each report.
    Json::Value last(const std::string& name)
    {
        const auto t = rec.texts(name);
        return t.empty() ? Json::Value() : parse(t.back());
    }

    std::shared_ptr<login_context> ctx;
    recorder rec;
};

// Builds a zeroed record and writes 32-bit words at byte offsets, low byte first: bytes(36, {{0,
// 1}, {4, 1}}) has a 1 in bytes 0 and 4. An offset must leave room for four bytes, since nothing
// checks it here.
std::vector<uint8_t> bytes(size_t n, std::initializer_list<std::pair<size_t, uint32_t>> words = {})
{
    std::vector<uint8_t> b(n, 0);
    for (const auto& [off, v] : words)
        wznet::store_le32(b.data() + off, v);
    return b;
}

// Takes the record by value and returns the changed copy. It writes seven bytes from off on, a
// 16-bit year and then month to second, which a message shows as 2024-01-02-03-04-05.
std::vector<uint8_t> with_time(std::vector<uint8_t> b, size_t off)
{
    wznet::store_le16(b.data() + off, 2024);
    b[off + 2] = 1;
    b[off + 3] = 2;
    b[off + 4] = 3;
    b[off + 5] = 4;
    b[off + 6] = 5;
    return b;
}

// One row of the table: a device, a record fed to it and the message expected. check gets the
// parsed message and stays empty in rows that expect none.
struct report_case {
    const char* what;
    device_setup device;
    uint16_t type;
    std::vector<uint8_t> record;
    const char* message;  // nullptr: no message at all
    std::function<void(const Json::Value&)> check;
};

TEST_F(Reports, EachRecordTypeBecomesItsMessage)
{
    // The record ends at 264, 8 bytes of header and a name of 256; the 36 bytes beyond are there
    // to be ignored.
    std::vector<uint8_t> name_rec = bytes(300, {{4, 3}});
    std::memcpy(name_rec.data() + 8, "Front door", 10);
    // Fills the whole record with letters, so no zero ends the name and the field width of 256 has
    // to.
    std::vector<uint8_t> unterminated(264, 'A');
    std::vector<uint8_t> forbid = bytes(528, {{4, 7}});
    wznet::store_le16(forbid.data() + 8, 2023);
    std::memcpy(forbid.data() + 16, "aa:bb", 5);
    std::vector<uint8_t> remote = bytes(1056);
    std::memcpy(remote.data(), "OLDVERSIONTOOLONG", 17);  // runs into the next field: cut at 8
    std::memcpy(remote.data() + 32, "hello", 5);
    // Bit 1 of the word at 4 is the charge state of channel 1, while the bytes from 104 on hold
    // one power value for each channel. One record thus serves the types 184, 185 and 274.
    std::vector<uint8_t> power = bytes(616, {{4, 0b10}});
    power[104] = 7;
    power[105] = 9;
    // Bit 1 is set in both words, so of four channels just channel 1 is listed, with state 1.
    std::vector<uint8_t> vloss = bytes(616, {{0, 0b10}, {4, 0b10}});
    // Bit 0 selects channel 0, whose mode is at byte 552; channel 1 is not selected and stays out
    // of the list.
    std::vector<uint8_t> chmode = bytes(616, {{0, 0b01}});
    chmode[552] = 3;
    // Seven user entries of 40 bytes fill the first 280 bytes, and the covert preview words
    // follow. User 1 starts at 40, so its channel word is there and its preview flag at 40 + 32 =
    // 72.
    std::vector<uint8_t> dov = bytes(312, {{280, 0xAA}, {40, 0x5}});
    dov[72] = 1;
    // Has values far beyond the 36 bytes of the short form, which show up in the message only if
    // the long layout is read.
    std::vector<uint8_t> stat_ext = bytes(616, {{0, 2}, {4, 2}, {20, 9}, {560, 11}});
    stat_ext[552] = 1;
    stat_ext[564] = 6;

    const std::vector<report_case> cases = {
        {"forbidden ip", {}, 113, forbid, "JTNetMsgLoginForbidIP",
         [](const Json::Value& v) {
             EXPECT_EQ(v["times"].asInt(), 7);
             EXPECT_EQ(v["Year"].asInt(), 2023);
             EXPECT_EQ(v["mac"].asString(), "aa:bb");
         }},
        {"charge power lists every channel", {4, 3}, 184, power, "MsgChargePower",
         [](const Json::Value& v) {
             // The list has an entry for each of the three channels, also for those whose bit is
             // clear.
             ASSERT_EQ(v.size(), 3u);
             EXPECT_EQ(v[1]["Status"].asInt(), 1);
             EXPECT_EQ(v[2]["Status"].asInt(), 0);
         }},
        {"power change", {4, 2}, 185, power, "MsgPowerChange",
         [](const Json::Value& v) {
             ASSERT_EQ(v.size(), 2u);
             EXPECT_EQ(v[1]["PowerStat"].asInt(), 9);
         }},
        {"audio report as charge power", {4, 2}, 274, power, "MsgAudioReport",
         [](const Json::Value& v) { EXPECT_EQ(v[1]["Status"].asInt(), 1); }},
        {"video loss on a class-6 recorder", {6, 4}, 189, vloss, "MsgVLossAlarm",
         [](const Json::Value& v) {
             ASSERT_EQ(v.size(), 1u);
             EXPECT_EQ(v[0]["ch"].asInt(), 1);
             EXPECT_EQ(v[0]["state"].asInt(), 1);
         }},
        {"video loss elsewhere sends nothing", {4, 4}, 189, vloss, nullptr, nullptr},
        {"device status with alarm channels", {4, 2, true}, 190, stat_ext, "MsgDevStatReport",
         [](const Json::Value& v) {
             EXPECT_EQ(v["Channel"].asUInt(), 2u);
             EXPECT_EQ(v["bChnMode"].asInt(), 1);
             EXPECT_EQ(v["AbilitiesEx"].asUInt(), 11u);
             EXPECT_EQ(v["u8WirelessIpcType"].asInt(), 6);
         }},
        {"device status, short form on class 3", {3, 2}, 190, bytes(36, {{0, 1}, {32, 5}}), "MsgDevStatReport",
         [](const Json::Value& v) { EXPECT_EQ(v["Data"]["AbilitiesEx"].asUInt(), 5u); }},
        {"device status, short form elsewhere", {4, 2}, 190, bytes(36), nullptr, nullptr},
        {"ftp upgrade, truncated", {}, 203, std::vector<uint8_t>{55}, "MsgFtpUpgradeAlarm",
         [](const Json::Value& v) {
             // The one byte present is the position; the status behind it is missing and reads as
             // zero.
             EXPECT_EQ(v["pos"].asInt(), 55);
             EXPECT_EQ(v["status"].asInt(), 0);
         }},
        {"intel pea builds nothing", {}, 205, bytes(64), nullptr, nullptr},
        {"osc rule builds nothing", {}, 206, bytes(64), nullptr, nullptr},
        {"video hidden", {}, 207, with_time(bytes(20, {{0, 1}, {4, 1}}), 8), "MsgVideoHideAlarm",
         [](const Json::Value& v) { EXPECT_EQ(v["AlarmTime"].asString(), "2024-01-02-03-04-05"); }},
        {"record status", {}, 212, bytes(32, {{0, 2}, {12, 4}}), "MsgRecordStatusReport",
         [](const Json::Value& v) { EXPECT_EQ(v["ChannelNum"].asUInt(), 4u); }},
        {"disk status", {}, 213, bytes(44, {{0, 1}}), "MsgHddStatusReport",
         [](const Json::Value& v) { EXPECT_EQ(v["HddStatus"].asInt(), 1); }},
        {"fish eye", {}, 252, std::vector<uint8_t>{0, 0, 3}, "MsgAlarmFishEyeIpcStat",
         [](const Json::Value& v) { EXPECT_EQ(v["curStreamNum"].asInt(), 3); }},
        {"ptz state", {}, 253, bytes(56, {{8, 100}}), "MsgAlarmPTZIpcStat",
         [](const Json::Value& v) { EXPECT_EQ(v["curZoomValue"].asUInt(), 100u); }},
        {"channel name, oversized record", {}, 255, name_rec, "MsgChNameChange",
         [](const Json::Value& v) {
             EXPECT_EQ(v["chn"].asUInt(), 3u);
             EXPECT_EQ(v["Name"].asString(), "Front door");
         }},
        {"device name without a terminating zero stays in its field", {}, 256, unterminated, "MsgDevNameChange",
         [](const Json::Value& v) { EXPECT_EQ(v["Name"].asString(), std::string(256, 'A')); }},
        {"param change", {}, 257, bytes(140, {{8, 511}}), "MsgDevParamChangeReport",
         [](const Json::Value& v) { EXPECT_EQ(v["pageType"].asUInt(), 511u); }},
        {"preview change of 10 bytes", {}, 258, std::vector<uint8_t>(10, 1), "MsgDevPreviewChangeReport",
         [](const Json::Value& v) {
             // Ten bytes reach the first fields and not the later ones, which read as 0 and not as
             // 1.
             EXPECT_EQ(v["FloodLightValue"].asInt(), 1);
             EXPECT_EQ(v["FlashFrequency"].asInt(), 0);
             EXPECT_EQ(v["isDualtalkWorking"].asInt(), 0);
         }},
        {"channel mode", {4, 2}, 259, chmode, "MsgDevChModeReport",
         [](const Json::Value& v) {
             ASSERT_EQ(v["arrChMode"].size(), 1u);
             EXPECT_EQ(v["arrChMode"][0]["bChnMode"].asInt(), 3);
         }},
        {"logout time builds nothing", {}, 275, bytes(616), nullptr, nullptr},
        {"covert preview", {}, 279, dov, "MsgDovPCAlarmReport",
         [](const Json::Value& v) {
             EXPECT_EQ(v["PreviewCovert"][0].asUInt(), 0xAAu);
             ASSERT_EQ(v["alluser"].size(), 7u);
             EXPECT_EQ(v["alluser"][1]["PreviewChannel"][0].asUInt(), 5u);
             EXPECT_EQ(v["alluser"][1]["UserPreview"].asInt(), 1);
         }},
        {"custom report", {}, 286, bytes(768, {{4, 2}}), "MsgCustomReportInfo",
         [](const Json::Value& v) { EXPECT_EQ(v["type"].asInt(), 2); }},
        {"remote param, fields cut at their width", {}, 615, remote, "MsgGetRemoteParam",
         [](const Json::Value& v) {
             EXPECT_EQ(v["OldVersion"].asString(), "OLDVERSI");
             EXPECT_EQ(v["message"].asString(), "hello");
         }},
        {"unknown type", {}, 300, bytes(64), nullptr, nullptr},
        {"empty record of a known type", {}, 255, {}, "MsgChNameChange",
         [](const Json::Value& v) { EXPECT_EQ(v["Name"].asString(), ""); }},
    };
    // Each row starts with an empty recorder and a fresh login state, so no cached value of an
    // earlier row can change its messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        setup(c.device);
        feed(c.type, c.record);
        // These rows have no check function, and calling an empty std::function would throw, so
        // the loop moves on here.
        if (!c.message) {
            EXPECT_TRUE(rec.events().empty());
            continue;
        }
        const auto got = names();
        ASSERT_FALSE(got.empty());
        // Other messages may follow, such as the channel lists after a video loss, but the
        // converted record has to come first.
        EXPECT_EQ(got[0], c.message);
        const std::string text = rec.texts(c.message).front();
        // Report messages are indented with line breaks and tabs, unlike the compact login status.
        EXPECT_NE(text.find("\n\t"), std::string::npos) << "styled form";
        c.check(parse(text));
    }
}

TEST_F(Reports, AlarmRulesNameAndReadByDeviceClass)
{
    // One record for both layouts, with a different alarm type in each place: 0x33 at 24 for the
    // short one and 0x28 at 100 for the long one. The value in the message tells which layout was
    // read.
    auto alarm = with_time(bytes(616, {{0, 1}, {4, 1}, {20, 8}, {24, 0x33}, {100, 0x28}, {560, 9}}), 8);
    alarm[96] = 1;
    alarm[99] = 3;
    // The record has 616 bytes, yet without alarm channels the short layout applies: the device
    // decides, not the length.
    setup({4, 1});
    feed(191, alarm);
    Json::Value v = first("MsgMotionAlarm");
    EXPECT_EQ(v["Channel"].asUInt(), 1u);
    EXPECT_EQ(v["AlarmType"].asUInt(), 0x33u);  // the short record: offset 24
    EXPECT_EQ(v["MsgValidFlagIPCWeb"].asInt(), 0);
    EXPECT_EQ(v["AlarmTime"].asString(), "2024-01-02-03-04-05");

    rec.clear();
    // The same bytes with alarm channels: the type now comes from 100, and the fields beyond the
    // short record appear.
    setup({4, 1, true});
    feed(191, alarm);
    v = first("MsgMotionAlarm");
    EXPECT_EQ(v["AlarmType"].asUInt(), 0x28u);
    EXPECT_EQ(v["bBoxEnable"].asInt(), 1);
    EXPECT_EQ(v["bBoxDisplay"].asInt(), 1);
    EXPECT_EQ(v["AbilitiesEx"].asUInt(), 9u);

    rec.clear();
    // Class 3 gets the same report under another message name and without the box fields.
    setup({3, 1});
    feed(191, alarm);
    EXPECT_TRUE(rec.texts("MsgMotionAlarm").empty());
    v = first("MsgAlarmIntManage");
    EXPECT_EQ(v["ProtocolType"].asUInt(), 8u);
    EXPECT_FALSE(v.isMember("bBoxEnable"));

    rec.clear();
    // Class 6 sends nothing for 191 but does convert 272, so the rule belongs to the pair of class
    // and type.
    setup({6, 1});
    feed(191, alarm);
    EXPECT_TRUE(rec.events().empty());
    feed(272, alarm);
    EXPECT_FALSE(rec.texts("MsgSoundAlarmReport").empty());
}

TEST_F(Reports, JsonReportTextIsPassedUnchanged)
{
    setup({});
    const std::string text = R"({"a":1,"bb":[true]})";
    // The bytes have no ending zero, so the length alone marks the end of the text. The comparison
    // is with the raw string, because parsing would hide a change of layout.
    feed(287, std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(rec.texts("MsgAlarmJsonInfo").size(), 1u);
    EXPECT_EQ(rec.texts("MsgAlarmJsonInfo")[0], text);
    rec.clear();
    // An empty text sends nothing, whereas an empty record of type 255 still becomes a message
    // with an empty name.
    feed(287, {});
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(Reports, MotionAlarmStatusListsChangesOnly)
{
    setup({4, 1});
    const auto on = bytes(36, {{0, 1}, {4, 1}});
    feed(191, on);
    Json::Value list = last("JTSDKAlarmStatus");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["motion"].asInt(), 1);
    EXPECT_EQ(list[0].size(), static_cast<Json::ArrayIndex>(jtapi::av_count));  // every key after a login
    // The same state again: a list is still sent, but the entry of the unchanged channel is null
    // in both forms of the list.
    feed(191, on);
    list = last("JTSDKAlarmStatus");
    EXPECT_TRUE(list[0].isNull());
    EXPECT_EQ(last("WZSDKAlarmStatusEx")["alarm_list"][0].isNull(), true);
    // Only the motion value differs from what was sent last, so the entry has that one key.
    feed(191, bytes(36, {{0, 1}, {4, 0}}));
    list = last("JTSDKAlarmStatus");
    EXPECT_EQ(list[0].size(), 1u);
    EXPECT_EQ(list[0]["motion"].asInt(), 0);
}

TEST_F(Reports, RecordStatusHoldsMotionUntilItEnds)
{
    setup({4, 1});
    // Uses up the first list, which carries every key, so that the later ones show just what the
    // record status changes.
    feed(191, bytes(36, {{0, 1}, {4, 0}}));  // first list: everything
    // A running record of this kind sets motion to 2, not 1, and motion_via_record remembers where
    // the value came from.
    feed(212, bytes(32, {{0, 2}, {16, 1}}));
    EXPECT_EQ(last("JTSDKAlarmStatus")[0]["motion"].asInt(), 2);
    EXPECT_TRUE(ctx->motion_via_record);
    rec.clear();
    // While that flag is set, a motion report with status 0 must not end the state, so no list
    // goes out.
    feed(191, bytes(36, {{0, 1}, {4, 0}}));
    EXPECT_TRUE(rec.texts("JTSDKAlarmStatus").empty());
    // The record status that turns the value on is also the kind of report that ends it and clears
    // the flag.
    feed(212, bytes(32, {{0, 5}, {16, 0}}));
    EXPECT_EQ(last("JTSDKAlarmStatus")[0]["motion"].asInt(), 0);
    EXPECT_FALSE(ctx->motion_via_record);
}

TEST_F(Reports, AllStatusRuleCombinesRecordTypesAndBits)
{
    setup({6, 3, false, true});
    std::vector<uint8_t> all(2220, 0);
    // The first disk status is 1, and the list below gives hdd as 0, so the value is translated
    // and not copied.
    all[36] = 1;
    // The record types lie from byte 300 on, one byte for each channel.
    all[302] = 10;                              // record type of channel 2
    wznet::store_le32(all.data() + 20, 0b100);  // motion bit of channel 2
    all[332] = 4;
    feed(610, all);
    const Json::Value msg = first("MsgDevAllStatusReq");
    EXPECT_TRUE(msg["OldVer"].asBool());
    EXPECT_EQ(msg["VersFlag"].asInt(), 4);
    EXPECT_EQ(msg["RecordAllStatusExt"].size(), 8u);
    EXPECT_EQ(msg["PageIntelligentChn"][200].asInt(), 0);
    const Json::Value list = last("JTSDKAlarmStatus");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["hdd"].asInt(), 0);
    // Two sources meet in channel 2: its motion bit gives motion 1, and record type 10 gives io
    // and pir 2. The type does not overwrite the motion value.
    EXPECT_EQ(ctx->alarm_state[2].value[jtapi::av_motion], 1);
    EXPECT_EQ(ctx->alarm_state[2].value[jtapi::av_io], 2);
    EXPECT_EQ(ctx->alarm_state[2].value[jtapi::av_pir], 2);
    // Truncated: the missing part reads as zero, and a class-4 report has no version keys.
    rec.clear();
    setup({4, 1});
    // Forty bytes of 0xFF reach the video loss word, which reads as all ones, but not the alarm
    // switch, which reads as 0.
    feed(610, std::vector<uint8_t>(40, 0xFF));
    const Json::Value cut = first("MsgDevAllStatusReq");
    EXPECT_EQ(cut["VLossStatus"].asUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(cut["AlarmSwitch"].asUInt(), 0u);
    EXPECT_FALSE(cut.isMember("OldVer"));
}

TEST_F(Reports, ChannelStatusRecordsFollowTheStride)
{
    setup({3, 4});
    // A held-back success, as a class-3 login leaves it; the first channel report has to release
    // it ahead of its own message.
    ctx->pending_status.push_back(R"({"status":"success"})");
    // Stride 320: four records, each cut to 312 bytes.
    std::vector<uint8_t> r(4 * 320, 0);
    for (int k = 0; k < 4; ++k) {
        // The stride is 8 bytes longer than the part that is read. Stepping by 312 would look for
        // record 3 at 936, 24 bytes before its true start at 960.
        wznet::store_le32(r.data() + 320 * k, 320);
        r[320 * k + 16] = static_cast<uint8_t>('a' + k);
        r[320 * k + 36] = 2;
    }
    feed(611, r);
    const auto ev = rec.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, "status");
    EXPECT_EQ(ev[1].kind, "MsgRemoteCHStatusReq");
    Json::Value list = first("MsgRemoteCHStatusReq");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3]["CurChnName"].asString(), "d");
    // Only two of four records arrive: the rest stay zero.
    rec.clear();
    // The list keeps one entry for each of the device's four channels, however many records
    // arrive.
    std::vector<uint8_t> two(2 * 312, 0);
    wznet::store_le32(two.data(), 312);
    two[36] = 2;
    two[312 + 36] = 2;
    feed(611, two);
    list = first("MsgRemoteCHStatusReq");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2]["CurChnState"].asInt(), 0);
    EXPECT_EQ(list[3]["CurChnName"].asString(), "");
    // A stride of 0 or a negative one fills nothing; a 3-byte report has no stride at all.
    for (const auto& bad : {bytes(8, {{0, 0}}), bytes(8, {{0, 0x80000000u}}), std::vector<uint8_t>{1, 2, 3}}) {
        rec.clear();
        feed(611, bad);
        // The state must be 0 for each bad stride; 0x80000000 is negative as a signed 32-bit
        // number.
        EXPECT_EQ(first("MsgRemoteCHStatusReq")[0]["CurChnState"].asInt(), 0);
    }
    // A huge stride does not read past the record.
    rec.clear();
    // The stride is the largest signed 32-bit number, so the place of a second record lies far
    // outside the 320 bytes.
    feed(611, bytes(320, {{0, 0x7FFFFFFF}}));
    EXPECT_EQ(first("MsgRemoteCHStatusReq").size(), 4u);
}

TEST_F(Reports, ChannelOnlineValuesFromVideoLossAndChannelStatus)
{
    setup({6, 3, false, false, 2});
    // Bit 1 marks channel 1 as lost, which turns it offline in both lists.
    feed(189, bytes(616, {{0, 0b10}, {4, 0b10}}));
    Json::Value online = last("WZSDKChannelStatus");
    ASSERT_EQ(online.size(), 3u);
    EXPECT_FALSE(online[1]["online"].asBool());
    EXPECT_EQ(last("JTSDKChannelStatusEx")[1]["online"].asInt(), 0);
    // A sleeping camera (ability bit 25) reads 3; state 2 with the bit reads 0.
    std::vector<uint8_t> r(3 * 312, 0);
    for (int k = 0; k < 3; ++k) {
        wznet::store_le32(r.data() + 312 * k, 312);
        // Only channel 2 gets the ability bit; together with its state 3 below it makes the
        // sleeping camera.
        wznet::store_le32(r.data() + 312 * k + 52, k == 2 ? (1u << 25) : 0);
    }
    r[36] = 2;
    r[312 + 36] = 2;
    // Channel 1 has the same connected state 2 as channel 0, so this byte alone makes it read as
    // offline.
    r[312 + 41] = 1;  // video lost
    r[624 + 36] = 3;
    rec.clear();
    feed(611, r);
    online = last("WZSDKChannelStatus");
    // The plain list knows just on and off, while the extended one also has 3 for a sleeping
    // camera.
    EXPECT_TRUE(online[0]["online"].asBool());
    EXPECT_FALSE(online[1]["online"].asBool());
    const Json::Value ex = last("JTSDKChannelStatusEx");
    EXPECT_EQ(ex[0]["online"].asInt(), 1);
    EXPECT_EQ(ex[1]["online"].asInt(), 0);
    EXPECT_EQ(ex[2]["online"].asInt(), 3);
    // Channel -1 in a device status report changes nothing and sends nothing.
    rec.clear();
    // The long layout is needed here, since the short form sends no device status for this class.
    setup({6, 3, true});
    feed(190, bytes(616, {{0, 0xFFFFFFFFu}}));
    EXPECT_TRUE(rec.texts("JTSDKChannelStatusEx").empty());
}

TEST_F(Reports, HttpReportsFillTablesAndSendStates)
{
    setup({4, 3});
    http(65500, R"({"data":{"support_ai_pic_report":false,"device_preview_AI_item":[1],"talkback":"TalkFull",
                  "support_playback_new_rec_detail":true}})");
    // The items of the text set separate entries of one table; a report of this type fills the
    // table and sends nothing.
    EXPECT_EQ(ctx->http_ability_table[1], 1);
    EXPECT_EQ(ctx->http_ability_table[2], 1);
    EXPECT_EQ(ctx->http_ability_table[5], 1);
    http(65501, R"({"data":{"channel_param":{"items":[
        {"channel":"CH1","connect_status":"Online","ability":["Ptz","Bogus",3]},
        {"channel":"A twenty-char name!!","connect_status":"Sleep"},
        {"channel":"CH3","connect_status":"Weird"}]}}})");
    // "Ptz" of the first channel sets this entry. The unknown "Bogus" and the number 3 beside it
    // are passed over, and the channels after them are still read.
    EXPECT_EQ(ctx->http_ability_table[6 + 5], 1);
    // Fifteen characters are kept of a name of twenty, which matters for the lookup by name
    // further down.
    EXPECT_STREQ(ctx->http_channel_table[1].name, "A twenty-char n");
    EXPECT_EQ(ctx->http_channel_table[1].online, 3);
    // A connect status that is not known is stored as -1, apart from 0 for offline and 3 for
    // sleeping.
    EXPECT_EQ(ctx->http_channel_table[2].online, -1);
    EXPECT_TRUE(rec.events().empty());

    http(65502, R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":"CH3","videoloss":true},
        {"channel":"A twenty-char name!!","videoloss":true}]}]}})");
    // CH3 is found by name and goes offline. The long name is compared with its cut copy, finds
    // nothing, and so that channel keeps its 3.
    Json::Value ex = last("JTSDKChannelStatusEx");
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[2]["online"].asInt(), 0);
    EXPECT_EQ(ex[1]["online"].asInt(), 3) << "the full name finds no channel";
    // Video loss belongs to the channel states and does not start an alarm list.
    EXPECT_TRUE(rec.texts("JTSDKAlarmStatus").empty());

    http(65502, R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":"CH1","record_flag":{"m":"R","i":"x"}}]}]}})");
    const Json::Value list = last("JTSDKAlarmStatus");
    // The flag "R" gives 2, the other text "x" gives 1, and the missing pir key gives 0.
    EXPECT_EQ(list[0]["motion"].asInt(), 2);
    EXPECT_EQ(list[0]["io"].asInt(), 1);
    EXPECT_EQ(list[0]["pir"].asInt(), 0);
    EXPECT_FALSE(rec.texts("WZSDKAlarmStatusEx").empty());

    // An error report has no alarms of its own, but the message still lists the three channels
    // next to the error texts.
    http(65502, R"({"data":{"error_code":"E1","reason":"why","type":"t","alarm_list":[]}})");
    const Json::Value err = last("WZSDKAlarmStatusEx");
    EXPECT_EQ(err["error_code"].asString(), "E1");
    EXPECT_EQ(err["reason"].asString(), "why");
    EXPECT_EQ(err["alarm_list"].size(), 3u);

    // Malformed texts change nothing and send nothing.
    rec.clear();
    // In turn: broken JSON, data that is not an object, a list that is a string, and fields of the
    // wrong type inside a well-formed list.
    for (const char* t : {"{", R"({"data":7})", R"({"data":{"alarm_list":"x"}})",
                          R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":5,"videoloss":"yes"}]}]}})"})
        http(65502, t);
    http(65501, R"({"data":{"channel_param":{"items":{"channel":"x"}}}})");
    EXPECT_TRUE(rec.texts("JTSDKAlarmStatus").empty());
}

TEST_F(Reports, NothingIsConvertedWhileLoggedOut)
{
    setup({4, 1});
    // Everything else is set up as for a live login, so this flag alone has to stop the
    // conversion.
    ctx->logged_in = false;
    feed(191, bytes(36, {{0, 1}, {4, 1}}));
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(Reports, StatusMessagesClearHoldAndCarryModeRecords)
{
    setup({3, 1});
    // Follows feed(): the status is processed with mu held, and the messages go out after it is
    // free.
    auto status = [&](uint32_t code, const JTNetP2PModeInfo* mode, const char* text) {
        {
            std::lock_guard<std::mutex> lock(ctx->mu);
            connection::process_status(*ctx, code, mode, text, false, nullptr, nullptr);
        }
        jtapi::flush_outbox(*ctx);
    };
    status(103, nullptr, nullptr);
    EXPECT_EQ(rec.texts("status").back(), R"({"status":"user or password error"})");
    // A code without a text of its own sends nothing, so the count stays at 1.
    status(999, nullptr, nullptr);
    EXPECT_EQ(rec.texts("status").size(), 1u);
    // Value initialization sets the fields not named here to zero, and they still appear in the
    // message, as gid and pid show. The keys come out in alphabetical order, so the text can be
    // compared as a whole.
    JTNetP2PModeInfo mode{};
    mode.vid = 1;
    mode.regions_list = "eu,us";
    status(121, &mode, nullptr);
    EXPECT_EQ(rec.texts("status").back(), R"({"gid":0,"pid":0,"regions_list":"eu,us","status":"p2p mode","vid":1})");
    status(163, nullptr, "body");
    EXPECT_EQ(rec.texts("status").back(), R"({"http_body":"body","status":"device reboot"})");
    // Held back: a waiting message keeps later ones waiting; "connecting" throws them away.
    ctx->pending_status.push_back(R"({"status":"success"})");
    rec.clear();
    // The success ahead of it has not been released, so this status joins the queue, which then
    // holds two. Sending it at once would turn the order round.
    status(102, nullptr, nullptr);
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(ctx->pending_status.size(), 2u);
    // A new attempt makes the waiting messages obsolete: code 0 empties the queue and is itself
    // sent at once, as the only message.
    status(0, nullptr, nullptr);
    EXPECT_EQ(rec.texts("status"), std::vector<std::string>{R"({"status":"connecting"})"});
    EXPECT_TRUE(ctx->pending_status.empty());
}

}  // namespace
