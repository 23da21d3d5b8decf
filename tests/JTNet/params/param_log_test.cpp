// The device log search (160608) with honest and lying replies, and the restore-defaults flags
// (521), against devsim.
#include "param_bed.h"

#include "Devlog.h"

#include <cstring>

using namespace param_test;

namespace {

// The tests here put a hand-built reply into the simulated device's store, run a query or a set
// through ParamDevice, and then check both the JSON that comes back and the request the store
// recorded. The helpers lay the reply out at fixed byte offsets, so a change of the entry layout
// has to be made here as well as in the page.
class LogPages : public PageBed {};

// Byte 0 is left as it was; second, minute, hour, day and month take one byte each, and the year
// is little-endian in bytes 6 and 7, so 2024 becomes E8 07.
void put_time(uint8_t* t, int y, int mo, int d, int h, int mi, int s)
{
    t[1] = static_cast<uint8_t>(s);
    t[2] = static_cast<uint8_t>(mi);
    t[3] = static_cast<uint8_t>(h);
    t[4] = static_cast<uint8_t>(d);
    t[5] = static_cast<uint8_t>(mo);
    wznet::store_le16(t + 6, static_cast<uint16_t>(y));
}

// The count and size go into the 8-byte header as given, without being compared with the entries,
// so a test can state a header that its body does not fulfil.
std::vector<uint8_t> log_body(int32_t count, int32_t size, const std::vector<std::vector<uint8_t>>& entries)
{
    std::vector<uint8_t> b(8, 0);
    wznet::store_le32(b.data(), static_cast<uint32_t>(count));
    wznet::store_le32(b.data() + 4, static_cast<uint32_t>(size));
    for (const auto& e : entries)
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

TEST_F(LogPages, LogEntriesByMainType)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    // Byte 9 holds the main type, which decides how the rest is read: from byte 16 on, type 4 has
    // a name, two times and an address, while type 9 has one text.
    std::vector<uint8_t> e4(64, 0), e5(64, 0), e9(64, 0);
    put_time(e4.data(), 2024, 3, 5, 7, 8, 9);
    e4[9] = 4;
    wznet::store_le16(e4.data() + 12, 33);
    std::memcpy(e4.data() + 16, "admin", 5);
    put_time(e4.data() + 32, 2024, 3, 5, 7, 8, 9);
    put_time(e4.data() + 40, 2024, 3, 5, 8, 0, 0);
    std::memcpy(e4.data() + 48, "192.0.2.7", 9);
    e5[9] = 5;
    // Byte 47 is read as signed, so 255 comes out as -1; the four bytes at 28 are unsigned and
    // keep 0xFFFFFFFE.
    e5[47] = 255;
    wznet::store_le32(e5.data() + 28, 0xFFFFFFFEu);
    e9[9] = 9;
    std::memset(e9.data() + 16, 'm', 48);  // no NUL before the entry's end
    d.store->set_log_answer(log_body(3, 64, {e4, e5, e9}));
    const std::string cond = R"({"year1":2024,"month1":3,"day1":5,"year2":2024,"month2":3,"day2":6,"hour2":23,"MainType":4,"SubType":2})";
    int code = 0;
    const Json::Value v = parse(d.query(160608, 900, &code, cond));
    ASSERT_EQ(code, 0);
    const Json::Value& a = v["logArr"];
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]["time"].asString(), "2024-03-05 07:08:09");
    EXPECT_EQ(a[0]["Operation"].asInt(), 33);
    EXPECT_EQ(a[0]["LogInfo"]["StartTime"].asString(), "2024-03-05 07:08:09");
    EXPECT_EQ(a[0]["LogInfo"]["EndTime"].asString(), "2024-03-05 08:00:00");
    EXPECT_EQ(a[0]["LogInfo"]["IPaddr"].asString(), "192.0.2.7");
    EXPECT_EQ(a[1]["LogInfo"]["Result"].asInt(), -1);
    EXPECT_EQ(a[1]["LogInfo"]["HddID"].asUInt(), 0xFFFFFFFEu);
    EXPECT_EQ(a[2]["LogInfo"].size(), 1u);
    EXPECT_EQ(a[2]["LogInfo"]["MaxSize"].asString(), std::string(48, 'm'));
    // The condition as the device received it (after the 8 bytes ahead of it).
    const auto reqs = d.store->log_requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The start time lies at 8, the end time at 16, the main type at 24 and the sub type at 28, so
    // "hour2" is byte 16 + 3 = 19.
    ASSERT_GE(reqs[0].size(), 32u);
    EXPECT_EQ(wznet::load_le16(reqs[0].data() + 8 + 6), 2024);
    EXPECT_EQ(reqs[0][8 + 5], 3);
    EXPECT_EQ(reqs[0][8 + 8 + 3], 23);
    EXPECT_EQ(wznet::load_le32(reqs[0].data() + 8 + 16), 4u);
    EXPECT_EQ(wznet::load_le16(reqs[0].data() + 8 + 20), 2);
}

TEST_F(LogPages, LyingCountsAndSizesAreRefused)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::vector<uint8_t> e(64, 0);
    int code = 0;
    struct row {
        int32_t count, size;
        int entries;
    };
    // The first row claims 5 * 64 = 320 bytes but brings 128. The last one needs a product wider
    // than 32 bits: 0x7FFFFFFF * 64 cut to 32 bits is -64, which would pass a plain "not larger
    // than the body" check.
    for (const row& r : {row{5, 64, 2}, row{-1, 64, 0}, row{1, -64, 1}, row{2, 0, 0}, row{1, 1 << 30, 1},
                         row{0x7FFFFFFF, 64, 1}}) {
        d.store->set_log_answer(log_body(r.count, r.size, std::vector<std::vector<uint8_t>>(static_cast<size_t>(r.entries), e)));
        d.query(160608, 900, &code, "{}");
        EXPECT_EQ(code, -1) << r.count << " " << r.size;
    }
    // Entries shorter than the layout read as zeros beyond their end; longer ones step by their size.
    std::vector<uint8_t> small(12, 0);
    small[9] = 2;
    d.store->set_log_answer(log_body(2, 12, {small, small}));
    const Json::Value v = parse(d.query(160608, 900, &code, "{}"));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(v["logArr"].size(), 2u);
    EXPECT_EQ(v["logArr"][1]["LogInfo"]["ChnID"].asUInt(), 0u);
    // No body: "suc"; a condition that is not JSON: refused and nothing asked.
    d.store->set_log_answer({});
    EXPECT_EQ(d.query(160608, 900, &code, "{}"), "suc");
    // The count is taken before the two bad conditions, so an unchanged count afterwards shows
    // that neither reached the device.
    const size_t asked = d.store->log_requests().size();
    d.query(160608, 900, &code, "{");
    EXPECT_EQ(code, -1);
    d.query(160608, 900, &code, R"({"year1":-1})");
    EXPECT_EQ(code, -1);
    EXPECT_EQ(d.store->log_requests().size(), asked);
}

TEST_F(LogPages, RestoreDefaultsSendsOnlyTheGivenFlags)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    // The stored record is filled with 0xEE so that any byte carried over from it would show; the
    // sent record must be zero except for its length and the one flag at byte 5.
    d.store->put(521, {sized(24, 0xEE), {}});
    ASSERT_EQ(d.set(521, 2000, R"({"RecordSet_flag":1})"), 0);
    const auto r = d.store->get(521).head;
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(wznet::load_le32(r.data()), 24u);
    for (size_t i = 4; i < 24; ++i)
        EXPECT_EQ(r[i], i == 5 ? 1 : 0) << i;
    EXPECT_EQ(d.set(521, 2000, "null"), -1);
    EXPECT_EQ(d.set(521, 2000, R"({"RecordSet_flag":"yes"})"), -1);
    d.store->refuse(521, 50);
    EXPECT_EQ(d.set(521, 2000, "{}"), -18);
}

// Needs no device: one 64-byte entry makes a body of exactly 8 + 64 = 72 bytes. 71 cuts the entry
// short, and 7 cannot even hold the header.
TEST(LogReply, EntriesNeverReadBeyondTheBody)
{
    std::vector<uint8_t> b(8 + 64, 0);
    wznet::store_le32(b.data(), 1);
    wznet::store_le32(b.data() + 4, 64);
    EXPECT_TRUE(jtparam::Devlog::entries(b.data(), b.size()));
    EXPECT_FALSE(jtparam::Devlog::entries(b.data(), b.size() - 1));
    EXPECT_FALSE(jtparam::Devlog::entries(b.data(), 7));
}

}  // namespace
