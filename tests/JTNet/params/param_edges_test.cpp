// Edge rows of the parameter pages against devsim's parameter store: the region form the device
// chooses, page 531 for devices of type 4, one-channel queries, one-channel saves and the smart
// schedule.
#include "param_bed.h"

#include "CParamBase.h"
#include "field_codec.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace param_test;

namespace {

class ParamEdges : public PageBed {};

// Pushes a status report that gives each of three channels a different region form, then checks
// that queries show that form and that saves accept and write it.
TEST_F(ParamEdges, MotionRegionFormIsTheOneTheDeviceReports)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->put(516, {{}, {sized(440, 0), sized(440, 0), sized(440, 0)}});
    // Channel status reports: channel 0 polygons (bit 30), channel 1 rectangles (bit 8), channel 2 blocks.
    std::vector<uint8_t> rpt(3 * 312, 0);
    // The report is three entries of 312 bytes, each opening with its own size; the form bits are
    // in the u32 at offset 196 of an entry.
    for (int c = 0; c < 3; ++c)
        wznet::store_le32(rpt.data() + 312 * c, 312);
    wznet::store_le32(rpt.data() + 196, 1u << 30);
    wznet::store_le32(rpt.data() + 312 + 196, 1u << 8);
    d.dev->push_alarm(611, rpt);
    Json::Value v;
    // The report arrives asynchronously, so the query is repeated every 20 ms for up to 10 s until
    // channel 0 shows polygons. On a timeout the assertion after the loop fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        v = parse(d.query(516, 1000));
        if (v.isArray() && v.size() == 3 && v[0].isMember("DetectArea"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(v[0].isMember("DetectArea"));
    EXPECT_TRUE(v[1].isMember("RectRegion"));
    EXPECT_FALSE(v[1].isMember("DetectArea") || v[1].isMember("BlockRegion"));
    EXPECT_TRUE(v[2].isMember("BlockRegion"));
    // Four is the default alarm_outputs of device_info, not a count from the stored record.
    EXPECT_EQ(v[0]["AlarmOutManager"].size(), 4u);

    // The second element lacks its rectangles: nothing is sent.
    EXPECT_EQ(d.set(516, 2000, R"([{"DetectArea":{}},{},{"BlockRegion":[]}])"), -1);
    EXPECT_EQ(d.store->sets(516), 0);
    // More polygons or points than the record holds: refused.
    EXPECT_EQ(d.set(516, 2000, R"([{"DetectArea":{"MaxRectNum":7,"MaxPonitNum":4}}])"), -1);
    EXPECT_EQ(d.set(516, 2000, R"([{"DetectArea":{"MaxRectNum":2,"MaxPonitNum":7}}])"), -1);
    EXPECT_EQ(d.store->sets(516), 0);
    // Holds values that do not fit on purpose: a negative x, a y above 16 bits, an unused second
    // polygon with points, and more region settings than the record has room for.
    const char* save = R"([{"DetectArea":{"MaxRectNum":2,"MaxPonitNum":4,"Width":704,"Height":576,"RectCurNum":[3,0],
        "AreaCoordinates":[[{"x":1,"y":2},{"x":3,"y":4},{"x":5,"y":6},{"x":7,"y":8}],
                           [{"x":9,"y":9},{"x":9,"y":9},{"x":9,"y":9},{"x":9,"y":9}]]}},
        {"RectRegion":{"MotionNum":[1,2,3,4],"Rect":[{"x":-1,"y":70000,"w":3,"h":4}]}},
        {"BlockRegion":[7,7],"RegionSetting":[)" "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,5,5,5,5,5,5,5,5" R"(]}])";
    ASSERT_EQ(d.set(516, 2000, save), 0);
    const auto after = d.store->get(516).records;
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0][222], 4);
    EXPECT_EQ(after[0][223], 2);
    EXPECT_EQ(wznet::load_le16(after[0].data() + 224), 704);
    // A point is two u16, x then y, so the fourth point of the first polygon is at 72 + 3 * 4 = 84
    // and its x is 7. It is written although RectCurNum is 3.
    EXPECT_EQ(wznet::load_le16(after[0].data() + 72 + 12), 7);
    // The second polygon is unused: its points are written as zeros.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(wznet::load_le32(after[0].data() + 72 + 24 + 4 * k), 0u);
    EXPECT_EQ(after[1][72], 1);
    // The rectangle follows the four MotionNum bytes at 72 to 75. Coordinates keep their low 16
    // bits: -1 becomes 0xFFFF and 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(wznet::load_le16(after[1].data() + 76), 0xFFFF);
    EXPECT_EQ(wznet::load_le16(after[1].data() + 78), 70000 & 0xFFFF);
    EXPECT_EQ(after[2][72], 7);
    // BlockRegion gave two bytes, 72 and 73; the next one keeps its old 0.
    EXPECT_EQ(after[2][74], 0);
    // Forty region settings: only the first 32 fit.
    EXPECT_EQ(after[2][51], 1);
    // The settings end at byte 51, so the first 5 of the list, which would land here, is dropped.
    EXPECT_EQ(after[2][52], 0);
}

// The caller uses page 518 throughout; the records and the save are found under 531 because the
// login reported type 4.
TEST_F(ParamEdges, AlarmInputsOfTypeFourDevicesGoToPage531)
{
    device_info info;
    info.type = 4;
    info.alarm_outputs = 1;
    ParamDevice d(host, info);
    ASSERT_TRUE(d.ok);
    d.store->put(531, {{}, {sized(136, 0), sized(136, 0)}});
    const Json::Value v = parse(d.query(518, 1000));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FALSE(v[0].isMember("AlarmOutManager")) << "one output: no list";
    EXPECT_EQ(v[0]["StructSize"].asUInt(), 136u);
    // 4294967295 has all 32 bits set, so it checks that the channel mask is read as unsigned. Two
    // alarm values are given for a device with one output.
    ASSERT_EQ(d.set(518, 2000, R"([{"RecordChannel":4294967295,"AlarmOutManager":[9,9]}])"), 0);
    EXPECT_EQ(d.store->sets(518), 0);
    const auto after = d.store->get(531).records;
    EXPECT_EQ(wznet::load_le32(after[0].data() + 12), 0xFFFFFFFFu);
    EXPECT_EQ(after[0][20], 9);
    EXPECT_EQ(after[0][21], 0) << "only the device's one output";
}

// An answer for one channel may carry a selector naming several. The test shows that such a record
// replaces the held copy of each named channel, by saving without changes and looking at what is
// written.
TEST_F(ParamEdges, OneChannelQueriesLandInEveryChannelOfTheSelector)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::vector<std::vector<uint8_t>> recs;
    for (int c = 0; c < 6; ++c) {
        auto r = sized(472, static_cast<uint8_t>(c));
        // The u32 at offset 4 is the selector, one bit per channel; the remaining bytes hold the
        // channel number, so a record shows where it came from.
        wznet::store_le32(r.data() + 4, 1u << c);
        r[52] = 16;
        recs.push_back(r);
    }
    d.store->put(723, {{}, recs});
    ASSERT_EQ(parse(d.query(723, 1000)).size(), 6u);
    // The device now answers channel 3 with a record for channels 3 and 5.
    auto r3 = sized(472, 0x33);
    // Bits 3 and 5 give 8 + 32 = 40.
    wznet::store_le32(r3.data() + 4, (1u << 3) | (1u << 5));
    r3[52] = 16;
    recs[3] = r3;
    d.store->put(723, {{}, recs});
    const Json::Value one = parse(d.query(723, 3));
    EXPECT_EQ(one["ch"].asInt(), 3);
    EXPECT_EQ(one["Sensitivity"].asInt(), 0x33);
    int code = 0;
    // The first query delivered channels 0 to 5, so 6 is the first one out of range.
    d.query(723, 6, &code);
    EXPECT_EQ(code, -1) << "beyond the channels a query delivered";
    // Empty objects change no field, so the save writes back the records held from the queries:
    // channel 5 now carries 0x33 from channel 3's answer, while channel 4 still has its own 4.
    ASSERT_EQ(d.set(723, 2000, "[{},{},{},{},{},{}]"), 0);
    const auto after = d.store->get(723).records;
    EXPECT_EQ(after[5][8], 0x33);
    EXPECT_EQ(after[4][8], 4);

    // A device whose alarm outputs count 0 shows no list.
    device_info none;
    none.alarm_outputs = 0;
    ParamDevice z(host, none);
    ASSERT_TRUE(z.ok);
    z.store->put(723, {{}, {recs[0]}});
    EXPECT_FALSE(parse(z.query(723, 1000))[0].isMember("AlarmOutManager"));
}

// A save of one channel starts from the record last queried for that channel; without one it is
// refused with -1.
TEST_F(ParamEdges, LiveControlSavesFollowAQueryOfTheSameChannel)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r0 = sized(64, 0), r1 = sized(64, 0);
    r1[18] = 42;  // flash frequency
    d.store->put(715, {{}, {r0, r1}});
    EXPECT_EQ(d.set(715, 1, R"({"FlashLight":1})"), -1) << "no query before";
    ASSERT_FALSE(d.query(715, 0).empty());
    EXPECT_EQ(d.set(715, 1, R"({"FlashLight":1})"), -1) << "a query of another channel";
    const Json::Value q = parse(d.query(715, 1));
    EXPECT_EQ(q["chn"].asInt(), 1);
    EXPECT_EQ(q["FlashFrequency"].asInt(), 42);
    ASSERT_EQ(d.set(715, 1, R"({"FlashLight":1})"), 0);
    const auto after = d.store->get(715).records[1];
    EXPECT_EQ(after[16], 1);
    EXPECT_EQ(after[18], 42) << "a missing key keeps the queried value";
    // The selector was 0 in the stored record; the save sets it to 1 << 1 = 2 for channel 1.
    EXPECT_EQ(wznet::load_le32(after.data() + 4), 2u);
}

TEST_F(ParamEdges, SmartScheduleListsOnlyWhereTheDeviceUsesThem)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r = sized(2268, 0);
    r[137] = 0;
    // Day 0 has one byte per half-hour slot from offset 348, with bit 0 for normal and bit 1 for
    // motion.
    r[348] = 1;       // day 0 slot 0 normal
    r[348 + 47] = 1;  // day 0 slot 47 normal
    d.store->put(520, {{}, {r}});
    const Json::Value v = parse(d.query(520, 1000));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FALSE(v[0].isMember("SmartNormalHour"));
    EXPECT_EQ(v[0]["Normal"][0]["NormalLo"].asUInt(), 1u);
    // Slots 0 to 31 go to NormalLo and the rest to NormalHi, so slot 47 is bit 47 - 32 = 15, which
    // is 32768.
    EXPECT_EQ(v[0]["Normal"][0]["NormalHi"].asUInt(), 32768u);
    // ScheduleMode and SmartNormalHour are sent although the query did not list them; the save
    // succeeds and leaves their bytes at 0.
    ASSERT_EQ(d.set(520, 2000, R"([{"ScheduleMode":1,"SmartNormalHour":[{"item":5}],
        "Motion":[{"MotionLo":3,"MotionHi":0}]}])"), 0);
    const auto after = d.store->get(520).records[0];
    EXPECT_EQ(after[136], 0);
    EXPECT_EQ(wznet::load_le32(after.data() + 156), 0u) << "no smart schedule on this device";
    // Motion bits set on slots 0 and 1; the normal bits stay.
    EXPECT_EQ(after[348], 3);
    EXPECT_EQ(after[349], 2);
    EXPECT_EQ(after[348 + 47], 1);
}

// A query or save of page 815 covers page 570 too, with 815 going first; the zero counts for 570
// show that a refusal ends the work there.
TEST_F(ParamEdges, AlarmStreamRefusalStopsBeforeTheMainStream)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->put(570, {{}, {sized(132, 0)}});
    d.store->put(815, {{}, {sized(132, 0)}});
    d.store->refuse(815, 50);
    int code = 0;
    d.query(815, 1000, &code);
    EXPECT_EQ(code, -18);
    EXPECT_EQ(d.store->queries(570), 0);
    // Lifted for one successful query, then put back, so that the save is what meets the refusal.
    d.store->refuse(815, 0);
    ASSERT_FALSE(d.query(815, 1000).empty());
    d.store->refuse(815, 50);
    EXPECT_EQ(d.set(815, 2000, R"([{"Fps":1,"AlarmStream":{"Fps":2}}])"), -18);
    EXPECT_EQ(d.store->sets(570), 0);
}

}  // namespace

// The JSON text a list page writes straight from a record is the text of the object tree that
// to_json fills, written by the pages' writer: every field form, texts that need escaping, keys
// set twice, a field named like the channel member, fields beyond the record or not shown.
TEST(ParamJsonText, RecordTextEqualsTheObjectTreesText)
{
    using namespace jtparam;
    // Each layout gathers related cases: two nibbles sharing a byte, "Name" used by two fields,
    // arrays with a stride or no elements, a field called "ch", and one whose only field starts at
    // offset 200.
    std::vector<layout> layouts = {
        {num("b", 0, ftype::u8), num("a", 1, ftype::u16), num("s", 3, ftype::s16), num("U", 5, ftype::u32),
         num("i", 9, ftype::s32), nibble("nl", 13, false), nibble("nh", 13, true), flag_bit("f3", 14, 3)},
        {text("Name", 16, 12), texts("Names", 28, 5, 3), secret_text("Key", 43, 6), num("Name", 2, ftype::u8)},
        {arr("Arr", 0, ftype::u16, 5), arr("Strided", 1, ftype::u8, 4, QS, 3), items("It", 2, ftype::s16, 3, 6),
         arr("None", 4, ftype::u8, 0), rows("Rows", 10, ftype::u8, 3, 4), rows("NoCols", 10, ftype::u8, 2, 0)},
        {week("W", 0, 48, 1, 0), week("W4", 0, 192, 4, 5), num("ch", 7, ftype::u8), num("zz", 250, ftype::u8),
         num("hidden", 3, ftype::u8, S)},
        {num("late", 200, ftype::u32)},
    };
    // A fixed seed makes a failing layout and round repeatable.
    std::mt19937 rng(7);
    for (size_t li = 0; li < layouts.size(); ++li) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> rec(1400);
            for (auto& b : rec)
                b = static_cast<uint8_t>(rng());
            // Texts with quotes, control and non-ASCII bytes, cut by a NUL or filling the field.
            const char* sample = round % 2 ? "a\"b\\c\n\x01\xc3\xa9" : "plain";
            // The copy includes the NUL, so Name at offset 16 ends inside its 12 bytes, while the
            // other texts keep random bytes.
            std::memcpy(rec.data() + 16, sample, std::strlen(sample) + 1);
            // Every third round claims only 60 bytes, which puts "zz" at 250 and "late" at 200
            // beyond the record; the buffer itself keeps its full length.
            const size_t size = round % 3 == 0 ? 60 : rec.size();
            // -1 stands for no channel member; 0 is a real channel and must be written.
            for (int ch : {-1, 0, 5}) {
                Json::Value o;
                // Set before to_json fills the object, so a layout field named "ch" meets a key
                // that is already there.
                if (ch >= 0)
                    o["ch"] = ch;
                to_json(layouts[li], rec.data(), size, o);
                std::string text;
                json_object_text(layouts[li], size, ch >= 0).append(rec.data(), ch, text);
                // The writer ends its text with a newline, which append does not add.
                EXPECT_EQ(text + "\n", CParamBase::write(o)) << "layout " << li << " round " << round << " ch " << ch;
            }
        }
    }
}
