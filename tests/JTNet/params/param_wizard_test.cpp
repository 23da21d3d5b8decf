// The start-up wizard (720) and the IP-camera recording schedule (160825 on device page 520)
// against devsim.
#include "param_bed.h"

#include <cstring>

using namespace param_test;

namespace {

// Checks that a save changes the fields its JSON names and keeps the rest of the device's record.
// The wizard page does this field by field, while the schedule page does it bit by bit, because
// two JSON pages share the same bytes of device page 520. In both tests the record is stored,
// queried and saved, and then read from devsim's store.
class WizardPages : public PageBed {};

TEST_F(WizardPages, WizardKeepsWhatTheSaveDoesNotName)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r = sized(184, 0);
    wznet::store_le16(r.data() + 8, 2024);
    // Clearing just bit 0 of a full mask exposes any rounding or sign error on the way through
    // JSON.
    wznet::store_le64(r.data() + 16, 0xFFFFFFFFFFFFFFFEull);
    r[37] = 8;
    r[56] = 0x07;  // a control byte: no name shown
    d.store->put(720, {r, {}});
    Json::Value v = parse(d.query(720, 1000));
    EXPECT_EQ(v["time"]["Year"].asInt(), 2024);
    EXPECT_EQ(v["LanguageMask"].asUInt64(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(v["cityName"].asString(), "");
    // AreaMask is 2^64 - 1, the largest unsigned 64-bit value, and must be stored whole. The time
    // object names the hour alone, so the year beside it stays.
    ASSERT_EQ(d.set(720, 2000, R"({"cityName":"Lisbon","AreaMask":18446744073709551615,"time":{"Hour":5}})"), 0);
    const auto after = d.store->get(720).head;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 56)), "Lisbon");
    EXPECT_EQ(wznet::load_le64(after.data() + 24), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(wznet::load_le16(after.data() + 8), 2024) << "the year is kept";
    EXPECT_EQ(after[12], 5);
    EXPECT_EQ(after[37], 8) << "the time zone is kept";
    // A city name of 128 characters is refused, not shortened.
    EXPECT_EQ(d.set(720, 2000, R"({"cityName":")" + std::string(128, 'c') + "\"}"), -1);
    d.store->refuse(720, 50);
    EXPECT_EQ(d.set(720, 2000, "{}"), -18) << "a refusal is not success";
}

TEST_F(WizardPages, IpcSchedulesKeepTheBitsOfTheOtherSchedulePage)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r = sized(2268, 0);
    // A day has 48 half-hour slots with one byte each, and different bits of that byte stand for
    // different kinds of recording.
    for (int s = 0; s < 48; ++s)
        r[348 + s] = 0x01 | 0x08;  // normal recording all day 0, and a bit neither page shows
    wznet::store_le32(r.data() + 732, 0x41);  // sound and intelligent bits of slot 0, day 0
    d.store->put(520, {{}, {r}});
    const Json::Value v = parse(d.query(160825, 1000));
    ASSERT_EQ(v.size(), 1u);
    // The 48 slots are split over two numbers: 32 bits in Lo, 4294967295 when full, and 16 bits in
    // Hi, 65535.
    EXPECT_EQ(v[0]["Normal"][0]["NormalLo"].asUInt(), 4294967295u);
    EXPECT_EQ(v[0]["Normal"][0]["NormalHi"].asUInt(), 65535u);
    EXPECT_EQ(v[0]["Sound"][0]["SoundLo"].asUInt(), 1u);
    // Bit 0 of the first MotionLo sets 0x02 in slot 0 of day 0, so 0x09 becomes 0x0B; the other
    // slots of that day keep 0x09.
    ASSERT_EQ(d.set(160825, 2000, R"([{"MotionLo":[1,0,0,0,0,0,0],"MotionHi":[0,0,0,0,0,0,0]}])"), 0);
    const auto after = d.store->get(520).records[0];
    EXPECT_EQ(after[348], 0x01 | 0x02 | 0x08);
    for (int s = 1; s < 48; ++s)
        EXPECT_EQ(after[348 + s], 0x09) << s;
    EXPECT_EQ(wznet::load_le32(after.data() + 732), 0x41u) << "no sound arrays: kept, and bit 0 is RecPlan's";
    // SoundLo without SoundHi is accepted. It clears bit 6 of the word, 0x41 to 0x01, and leaves
    // bit 0, which page 520 shows as Intelligent.
    ASSERT_EQ(d.set(160825, 2000, R"([{"SoundLo":[0,0,0,0,0,0,0]}])"), 0);
    EXPECT_EQ(wznet::load_le32(d.store->get(520).records[0].data() + 732), 0x01u);
    // The other schedule page still sees its own bits.
    const Json::Value plan = parse(d.query(520, 1000));
    EXPECT_EQ(plan[0]["Intelligent"][0]["IntelligentLo"].asUInt(), 1u);
    EXPECT_EQ(plan[0]["Normal"][0]["NormalLo"].asUInt(), 4294967295u);
}

}  // namespace
