// Record search through jt_search_record_by_month and jt_search_record_by_day against devsim's
// record catalogue: the query the device receives, the JSON results, the record indexes (checked
// against keys built by hand and hashed), and the channel cache with its size estimate.
#include "task_bed.h"
#include "bounded_wait.h"

#include "hl/murmur3.h"
#include "msg_types.h"
#include "protocols/RecordListDevice.h"
#include "tasks/record_info.h"
#include "tasks/search_record.h"
#include "json_io.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using devsim::RecordEntry;
using devsim::RecordListDevice;
using jtapi::detail_info;

// timegm reads the fields as UTC, so the tests do not depend on the time zone of the machine. tm
// counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
uint64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<uint64_t>(timegm(&tm));
}

// Reads the year from two little-endian bytes, then month, day, hour, minute and second from one
// byte each. Zero padding gives all times the same form, whatever form the request text had.
std::string wire_time(const uint8_t* t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", wznet::load_le16(t), t[2], t[3], t[4], t[5], t[6]);
    return buf;
}

// The record index as the cache keys it: item, the address in 64 bytes, channel, port; MurmurHash3
// seeded with "WZFm".
uint32_t expected_index(std::vector<uint8_t> item, const std::string& address, int32_t channel, int32_t port)
{
    // The key grows by 64 + 4 + 4 = 72 zero bytes, so the address is padded with zeros up to its
    // full field. A 76-byte item gives a key of 148 bytes. The address must not be longer than 64
    // bytes, as the copy does not check it.
    const size_t at = item.size();
    item.resize(at + 72, 0);
    std::memcpy(item.data() + at, address.data(), address.size());
    wznet::store_le32(item.data() + at + 64, static_cast<uint32_t>(channel));
    wznet::store_le32(item.data() + at + 68, static_cast<uint32_t>(port));
    // Stored little-endian the seed is the bytes 57 5A 46 6D, which read "WZFm".
    return hl::murmur3_x86_32(item.data(), item.size(), 0x6D465A57u);
}

std::string compact(const Json::Value& v) { return jtapi::write_compact(v); }

TEST(RecordSearchParts, LastDaysOfFebruary)
{
    EXPECT_EQ(jtapi::last_day_of_month(2024, 2), 29);
    EXPECT_EQ(jtapi::last_day_of_month(2023, 2), 28);
    // 2000 is divisible by 400 and keeps its leap day, while 2100 is divisible by 100 but not by
    // 400 and has none. Months outside 1 to 12 give 0.
    EXPECT_EQ(jtapi::last_day_of_month(2000, 2), 29);
    EXPECT_EQ(jtapi::last_day_of_month(2100, 2), 28);
    EXPECT_EQ(jtapi::last_day_of_month(2024, 4), 30);
    EXPECT_EQ(jtapi::last_day_of_month(2024, 12), 31);
    EXPECT_EQ(jtapi::last_day_of_month(2024, 13), 0);
    EXPECT_EQ(jtapi::last_day_of_month(2024, 0), 0);
}

TEST(RecordSearchParts, MonthChannelSets)
{
    // The 256 channels are bits in eight 32-bit words: channel 255 is bit 31 of word 7, channel 32
    // is bit 0 of word 1.
    auto bits = [](std::initializer_list<int> chs) {
        std::array<uint32_t, 8> m{};
        for (int c : chs)
            m[static_cast<size_t>(c / 32)] |= 1u << (c % 32);
        return m;
    };
    std::array<uint32_t, 8> all;
    all.fill(0xFFFFFFFFu);
    EXPECT_EQ(jtapi::month_channel_mask("0 3"), bits({0, 3}));
    // Two spaces enclose an empty field, and that field counts as channel 0, so the set has three
    // members.
    EXPECT_EQ(jtapi::month_channel_mask("1  2"), bits({0, 1, 2}));
    EXPECT_EQ(jtapi::month_channel_mask("255 32"), bits({255, 32}));
    EXPECT_EQ(jtapi::month_channel_mask("all"), all);
    EXPECT_EQ(jtapi::month_channel_mask(""), all);
    // One bad number refuses the whole list: "1 300" gives no set, not the set with channel 1.
    for (const char* refused : {"256", "1 300", "-1", "99999999999999999999"})
        EXPECT_FALSE(jtapi::month_channel_mask(refused)) << refused;
}

TEST(RecordSearchParts, DetailJsonMembers)
{
    RecordEntry e;
    e.begin_s = utc(2024, 3, 5, 1, 2, 3);
    e.end_s = utc(2024, 3, 5, 4, 5, 6);
    e.size = 4096;
    e.type = 2;
    e.type_ex[0] = 5;
    e.type_ex[2] = 7;
    e.record_id = -9;
    e.lock = true;
    const auto classic = RecordListDevice::item_of(e, false);
    const Json::Value v3 = jtapi::detail_json(3, classic.data(), 77, nullptr);
    // Json::Value lists member names in sorted order, so the expected list is alphabetical. The
    // exact comparison also proves that format 3 adds no further members.
    EXPECT_EQ(v3.getMemberNames(), (std::vector<std::string>{"index", "size", "time", "type"}));
    EXPECT_EQ(v3["time"].asString(), "2024-03-05 01:02:03 - 2024-03-05 04:05:06");
    EXPECT_EQ(v3["size"].asUInt(), 4096u);
    EXPECT_EQ(v3["index"].asUInt(), 77u);

    auto ext = RecordListDevice::item_of(e, true);
    // Bytes are written straight into the item to reach fields this way: the text type starts at
    // byte 64, and byte 38 becomes the dst flag.
    std::memcpy(ext.data() + 64, "SMART", 5);
    ext[38] = 1;
    const Json::Value v4 = jtapi::detail_json(4, ext.data(), 1, nullptr);
    // Zeros between set values are kept and zeros at the end are dropped, so 5, 0, 7 followed by
    // nothing gives three entries.
    EXPECT_EQ(compact(v4["new reocrd type"]), "[5,0,7]");
    EXPECT_EQ(v4["record id"].asInt(), -9);
    EXPECT_EQ(v4["dst flag"].asInt(), 1);
    EXPECT_EQ(v4["new str record type"].asString(), "SMART");
    EXPECT_TRUE(v4["lock"].asBool());
    // With the 16 bytes of extra types cleared there is still one entry, so the list is [0] and
    // not empty.
    std::memset(ext.data() + 48, 0, 16);
    EXPECT_EQ(compact(jtapi::detail_json(4, ext.data(), 1, nullptr)["new reocrd type"]), "[0]");

    // Format 5 items are 84 bytes long. The type list is handed over as separate text, and its
    // member is copied into the result only if it is an array; the number 4 leaves the member out.
    ext.resize(84, 0);
    const std::string arr = R"({"record_type_arr":[{"a":1},3]})";
    EXPECT_EQ(compact(jtapi::detail_json(5, ext.data(), 1, &arr)["record type arr"]), R"([{"a":1},3])");
    const std::string broken = R"({"record_type_arr":4})";
    EXPECT_FALSE(jtapi::detail_json(5, ext.data(), 1, &broken).isMember("record type arr"));
}

// Lays the extended items end to end, the form in which detail_info::store reads several of them
// from one pointer.
std::vector<uint8_t> items76(std::initializer_list<RecordEntry> entries)
{
    std::vector<uint8_t> out;
    for (const auto& e : entries) {
        const auto v = RecordListDevice::item_of(e, true);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST(RecordCache, IndexesAreTheHashOfTheHandBuiltKeyAndStable)
{
    RecordEntry a{1, utc(2024, 1, 2, 3), utc(2024, 1, 2, 4), 1, 1000};
    RecordEntry b{1, utc(2024, 1, 2, 5), utc(2024, 1, 2, 6), 1, 2000};
    // The first item is repeated at the end to show what duplicates do: the call still returns
    // three indexes, and the third equals the first.
    const auto items = items76({a, b, a});
    detail_info cache(1);
    std::vector<uint32_t> first, second;
    ASSERT_TRUE(cache.store(4, 1, items.data(), 3, &first, "10.0.0.7", 8000));
    // The same items stored again must give the same numbers, since callers hold on to an index
    // between searches.
    ASSERT_TRUE(cache.store(4, 1, items.data(), 3, &second, "10.0.0.7", 8000));
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], expected_index(RecordListDevice::item_of(a, true), "10.0.0.7", 1, 8000));
    EXPECT_EQ(first[1], expected_index(RecordListDevice::item_of(b, true), "10.0.0.7", 1, 8000));
    EXPECT_EQ(first[2], first[0]) << "identical items share an index";
    const auto found = cache.find(4, first[1]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->channel, 1);
    EXPECT_EQ(found->stream_type, 1);
    EXPECT_EQ(found->item, RecordListDevice::item_of(b, true));
    EXPECT_FALSE(cache.find(3, first[1])) << "formats keep their own maps";

    std::vector<uint32_t> other_port;
    // The port is part of the key, so the same record from port 8001 has another index. This store
    // also drops the earlier content, and the old index is then not found.
    ASSERT_TRUE(cache.store(4, 1, items.data(), 3, &other_port, "10.0.0.7", 8001));
    EXPECT_NE(other_port[0], first[0]);
    EXPECT_FALSE(cache.find(4, first[0])) << "a new store replaces what the cache held";
    // 64 characters fill the address field and leave no zero byte after them. The index list may
    // be null when the caller does not need it.
    EXPECT_FALSE(cache.store(4, 1, items.data(), 3, nullptr, std::string(64, 'a'), 1))
        << "an address that does not fit its key field is refused";
}

TEST(RecordCache, TheTypeListTextIsHashedNotItsAddress)
{
    RecordEntry a{0, utc(2024, 1, 2, 3), utc(2024, 1, 2, 4), 1, 1000};
    // Two strings with equal text in different memory; the ASSERT below makes sure that the
    // addresses really differ, as the test would prove nothing otherwise.
    std::string t1 = R"({"record_type_arr":[1]})", t2 = t1;
    JTNetRecordFileInfoEx2 one{}, two{};
    const auto raw = RecordListDevice::item_of(a, true);
    std::memcpy(&one.info, raw.data(), 76);
    // The first 76 bytes come from the extended item, so its size word has to be raised to the 84
    // of the longer format.
    one.info.size = 84;
    two.info = one.info;
    one.record_type_array = t1.c_str();
    two.record_type_array = t2.c_str();
    ASSERT_NE(static_cast<const void*>(one.record_type_array), static_cast<const void*>(two.record_type_array));
    detail_info cache(0);
    std::vector<uint32_t> i1, i2;
    ASSERT_TRUE(cache.store(5, 0, &one, 1, &i1, "h", 1));
    ASSERT_TRUE(cache.store(5, 0, &two, 1, &i2, "h", 1));
    EXPECT_EQ(i1, i2);
    const auto found = cache.find(5, i1[0]);
    ASSERT_TRUE(found && found->record_type_array);
    // The cache can give the list back as text, so a later lookup does not need the caller's
    // pointer.
    EXPECT_EQ(*found->record_type_array, t1);
    std::string t3 = R"({"record_type_arr":[2]})";
    two.record_type_array = t3.c_str();
    ASSERT_TRUE(cache.store(5, 0, &two, 1, &i2, "h", 1));
    EXPECT_NE(i1, i2) << "another type list is another record";
}

TEST(RecordCache, ShortAndLongItemsAreCopiedToTheFormatsSize)
{
    RecordEntry a{0, utc(2024, 1, 2, 3), utc(2024, 1, 2, 4), 1, 1000};
    auto item = RecordListDevice::item_of(a, true);
    std::vector<uint8_t> two_long;
    for (int i = 0; i < 2; ++i) {
        auto v = item;
        // Each item is stretched to 90 bytes and says so in its first word, which is the step to
        // the next item. What the cache keeps equals the plain item again: the 14 bytes of 0xEE
        // are cut off and the size word is back to its former value.
        v.resize(90, 0xEE);
        wznet::store_le32(v.data(), 90);
        two_long.insert(two_long.end(), v.begin(), v.end());
    }
    detail_info cache(0);
    std::vector<uint32_t> idx;
    ASSERT_TRUE(cache.store(4, 0, two_long.data(), 2, &idx, "h", 1));
    const auto found = cache.find(4, idx[1]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->item, item);
    std::vector<uint8_t> bad(8, 0);
    // A size of 2 is smaller than the four bytes that hold it, so stepping by it would land inside
    // the same word. The store reports failure.
    wznet::store_le32(bad.data(), 2);
    EXPECT_FALSE(cache.store(4, 0, bad.data(), 2, &idx, "h", 1)) << "an item size below its own word";
}

TEST(RecordCache, SizeEstimateOfARange)
{
    // Builds the eight-byte time of the protocol for a minute on the test day.
    auto when = [](int h, int mi) {
        std::array<uint8_t, 8> t{};
        RecordListDevice::put_time(t.data(), utc(2024, 6, 1, h, mi));
        return t;
    };
    const RecordEntry half{0, utc(2024, 6, 1, 10, 0), utc(2024, 6, 1, 10, 10), 1, 1000};
    const RecordEntry whole{0, utc(2024, 6, 1, 10, 20), utc(2024, 6, 1, 10, 25), 1, 600};
    const RecordEntry outside{0, utc(2024, 6, 1, 12, 0), utc(2024, 6, 1, 12, 30), 1, 5000};
    const RecordEntry point{0, utc(2024, 6, 1, 10, 5), utc(2024, 6, 1, 10, 5), 1, 70};
    const RecordEntry tail{0, utc(2024, 6, 1, 10, 28), utc(2024, 6, 1, 10, 38), 1, 300};
    detail_info cache(0);
    auto items = items76({half, whole, outside});
    ASSERT_TRUE(cache.store(4, 0, items.data(), 3, nullptr, "h", 1));
    auto b = when(10, 5), e = when(10, 30);
    // Five of the ten minutes of the first item lie in 10:05 to 10:30, which is 500 of its 1000
    // bytes. The second lies fully inside with 600 and the third is outside, so the sum is 1100.
    EXPECT_EQ(cache.estimate_bytes(4, b.data(), e.data()), 1100u);
    items = items76({half, whole, outside, point, tail});
    ASSERT_TRUE(cache.store(4, 0, items.data(), 5, nullptr, "h", 1));
    // The item of no duration counts whole instead of dividing by zero; the tail counts 2/10.
    EXPECT_EQ(cache.estimate_bytes(4, b.data(), e.data()), 1100u + 70u + 60u);
    auto in_b = when(10, 2), in_e = when(10, 4);
    // The range covers 2 of the 10 minutes of the first item, 200 of 1000 bytes. The item at 10:05
    // has no duration and lies after the range, so it adds nothing.
    EXPECT_EQ(cache.estimate_bytes(4, in_b.data(), in_e.data()), 200u) << "a range inside one item";
    // Nothing was stored for format 3, and an empty map gives 0.
    EXPECT_EQ(cache.estimate_bytes(3, b.data(), e.data()), 0u);
}

class RecordSearch : public task_test::TaskBed {
protected:
    // Attaches a record catalogue to the device and has to be called before a search or a look at
    // list. A refuse value other than 0 is the code the device answers with in place of records.
    void serve(std::vector<RecordEntry> catalogue, uint16_t refuse = 0)
    {
        devsim::RecordListConfig cfg;
        cfg.catalogue = std::move(catalogue);
        cfg.refuse_ack = refuse;
        list = std::make_shared<RecordListDevice>(cfg);
        list->attach(*dev);
    }
    // Results of one search, up to its end call.
    std::vector<Json::Value> run(bool month, const std::string& json)
    {
        jtapi_test::recorder r;
        void* task = month ? jt_search_record_by_month(device, json.c_str(), &jtapi_test::recorder::result, &r)
                           : jt_search_record_by_day(device, json.c_str(), &jtapi_test::recorder::result, &r);
        EXPECT_NE(task, nullptr) << json;
        if (!task)
            return {};
        EXPECT_TRUE(r.wait_kind("end"));
        // Stops the task before the local recorder goes away. The second stop must give -5, as the
        // handle was released by the first.
        EXPECT_EQ(jt_stop_search_record(task), 0);
        EXPECT_EQ(jt_stop_search_record(task), -5);
        std::vector<Json::Value> out;
        for (const auto& e : r.events())
            if (e.kind == "result")
                out.push_back(jtapi_test::parse(e.text));
        // Counted after the stop, so an additional end call made by the stop itself would also be
        // found.
        EXPECT_EQ(r.count_in(r.events(), "end", ""), 1);
        return out;
    }
    std::shared_ptr<RecordListDevice> list;
};

TEST_F(RecordSearch, MonthSearchAsksForTheWholeMonthAndReportsTheDays)
{
    std::vector<RecordEntry> cat;
    // Many days and channels: channel c records on every day d with d % (c + 1) == 0.
    for (uint32_t ch = 0; ch < 8; ++ch)
        for (int d = 1; d <= 29; ++d)
            if (d % (ch + 1) == 0)
                cat.push_back({ch, utc(2024, 2, d, 8), utc(2024, 2, d, 9), 1, 100});
    cat.push_back({3, utc(2024, 3, 1, 0, 0, 5), utc(2024, 3, 1, 1), 1, 100});  // next month
    serve(cat);
    const auto days = run(true, R"({"time":"2024-02","channel":"2 3","stream type":"sub stream"})");
    std::vector<int> got;
    for (const auto& v : days)
        got.push_back(v["day"].asInt());
    // Channel 2 records on multiples of 3 and channel 3 on multiples of 4. Days 12 and 24 fit both
    // and are expected once, so the days of several channels are merged without repeats and in
    // order.
    std::vector<int> want;
    for (int d = 1; d <= 29; ++d)
        if (d % 3 == 0 || d % 4 == 0)
            want.push_back(d);
    EXPECT_EQ(got, want);
    const auto q = list->queries();
    // One query serves both channels: its first word is a bit set, 4 + 8 = 12. The times follow at
    // bytes 4 and 12.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].main, wznet::kMainRecordQuery);
    EXPECT_EQ(q[0].sub, wznet::kSubRecordDays);
    EXPECT_EQ(wire_time(q[0].body.data() + 4), "2024-02-01 00:00:00");
    EXPECT_EQ(wire_time(q[0].body.data() + 12), "2024-02-29 23:59:59");
    EXPECT_EQ(wznet::load_le32(q[0].body.data()), (1u << 2) | (1u << 3));
}

TEST_F(RecordSearch, FebruaryEndsOnItsLastDayInEveryCentury)
{
    serve({});
    const std::pair<const char*, const char*> months[] = {
        {"2000-02", "2000-02-29 23:59:59"}, {"2100-02", "2100-02-28 23:59:59"}, {"2023-12", "2023-12-31 23:59:59"}};
    for (const auto& [month, end] : months) {
        EXPECT_TRUE(run(true, std::string(R"({"channel":"all","time":")") + month + "\"}").empty());
        const auto q = list->queries();
        ASSERT_FALSE(q.empty());
        // The queries pile up over the loop, so back() is the one of this month. The end date is
        // the computed part of the request.
        EXPECT_EQ(wire_time(q.back().body.data() + 12), end);
        EXPECT_EQ(wznet::load_le32(q.back().body.data()), 0xFFFFFFFFu) << "all channels";
    }
    jtapi_test::recorder r;
    EXPECT_EQ(jt_search_record_by_month(device, R"({"time":"2024-02","channel":"0 256"})", &jtapi_test::recorder::result, &r),
              nullptr)
        << "a channel past the 256-bit set is refused";
    // An impossible month, broken JSON and a null device are refused at the start with a null
    // task.
    EXPECT_EQ(jt_search_record_by_month(device, R"({"time":"2024-13"})", &jtapi_test::recorder::result, &r), nullptr);
    EXPECT_EQ(jt_search_record_by_month(device, "{", &jtapi_test::recorder::result, &r), nullptr);
    EXPECT_EQ(jt_search_record_by_month(nullptr, R"({"time":"2024-02"})", &jtapi_test::recorder::result, &r), nullptr);
}

TEST_F(RecordSearch, DaySearchDeliversClassicItemsWithStableIndexes)
{
    std::vector<RecordEntry> cat;
    // One record of 50 seconds in each minute. The range 00:10:00 to 00:19:59 takes in minutes 10
    // to 19, ten records, so result i belongs to cat[10 + i]. The record of channel 1 added below
    // must not turn up.
    for (int i = 0; i < 40; ++i)
        cat.push_back({2, utc(2024, 5, 6, 0, i, 0), utc(2024, 5, 6, 0, i, 50), 1, 1000u + static_cast<uint32_t>(i)});
    cat.push_back({1, utc(2024, 5, 6, 0, 5), utc(2024, 5, 6, 0, 6), 1, 5});
    serve(cat);
    const std::string json = R"({"channel":2,"begin time":"2024-5-6 0:10:0","end time":"2024-05-06 00:19:59"})";
    const auto first = run(false, json);
    ASSERT_EQ(first.size(), 10u);
    for (size_t i = 0; i < first.size(); ++i) {
        const RecordEntry& e = cat[10 + i];
        EXPECT_EQ(first[i].getMemberNames(), (std::vector<std::string>{"index", "size", "time", "type"}));
        EXPECT_EQ(first[i]["size"].asUInt(), e.size);
        EXPECT_EQ(first[i]["index"].asUInt(),
                  expected_index(RecordListDevice::item_of(e, false), "127.0.0.1", 2, dev->port()));
    }
    // Compares the complete results, so size, time and type have to match along with the index.
    EXPECT_EQ(run(false, json), first) << "the same day searched again gives the same indexes";
    const auto q = list->queries();
    EXPECT_EQ(q.back().main, wznet::kMainRecordQuery);
    EXPECT_EQ(q.back().sub, wznet::kSubRecordFiles);
    // In a day search the first word is the channel number itself, not a bit set as in the month
    // search.
    EXPECT_EQ(wznet::load_le32(q.back().body.data()), 2u);
    EXPECT_EQ(wire_time(q.back().body.data() + 4), "2024-05-06 00:10:00");
}

TEST_F(RecordSearch, CountSelectsTheExtendedItems)
{
    RecordEntry e{0, utc(2024, 5, 6, 1), utc(2024, 5, 6, 2), 3, 777};
    e.type_ex[1] = 9;
    serve({e});
    // The count member alone switches to the newer query, whose items are the 76-byte ones. That
    // changes the index too, since the item bytes are part of the key.
    const auto got = run(false, R"({"channel":0,"count":5,"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 23:59:59"})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(compact(got[0]["new reocrd type"]), "[0,9]");
    EXPECT_EQ(got[0]["index"].asUInt(), expected_index(RecordListDevice::item_of(e, true), "127.0.0.1", 0, dev->port()));
    EXPECT_EQ(list->queries().back().main, wznet::kMainRecordQueryNew);
}

TEST_F(RecordSearch, RefusalForRightsIsReported)
{
    serve({}, wznet::kAckNoPermission);
    jtapi_test::recorder r;
    void* task = jt_search_record_by_day(device, R"({"channel":0,"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 1:0:0"})",
                                         &jtapi_test::recorder::result, &r);
    // The start succeeds although the device will refuse, because the refusal comes later as an
    // ordinary result with a status text.
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("result"));
    EXPECT_EQ(jtapi_test::parse(r.events()[0].text)["status"].asString(), "no authority");
    EXPECT_EQ(jt_stop_search_record(task), 0);
}

TEST_F(RecordSearch, ChannelsPastTheCachesGetOnlyTheEndCall)
{
    serve({{300, utc(2024, 5, 6, 1), utc(2024, 5, 6, 2), 1, 10}});
    // The device does return a record for channel 300, but there is no cache to hold it, so no
    // result is passed on. The end call still comes, otherwise run would fail.
    EXPECT_TRUE(run(false, R"({"channel":300,"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 23:0:0"})").empty());
    ASSERT_FALSE(list->queries().empty()) << "the device was asked and answered with a record";
}

}  // namespace

namespace {

TEST_F(RecordSearch, TypeListSearchDeliversTheLongForm)
{
    RecordEntry e{1, utc(2024, 5, 6, 1), utc(2024, 5, 6, 2), 3, 321};
    serve({e});
    const auto got = run(false, R"({"channel":1,"record type arr":[1,2],"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 23:0:0"})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["size"].asUInt(), 321u);
    EXPECT_TRUE(got[0].isMember("new reocrd type"));
    EXPECT_FALSE(got[0].isMember("record type arr")) << "the private road carries no type list";
    auto item = RecordListDevice::item_of(e, true);
    // Rebuilds the item as the cache hashes it: the size word says 84 and the eight added bytes
    // are zero, because there is no list. With the 76-byte form the hash would differ.
    wznet::store_le32(item.data(), 84);
    item.resize(84, 0);
    EXPECT_EQ(got[0]["index"].asUInt(), expected_index(item, "127.0.0.1", 1, dev->port()));
    EXPECT_EQ(list->queries().back().main, wznet::kMainRecordQueryNew);
}

}  // namespace

namespace {

// A caller whose callback takes its time, so that a stop meets a delivery under way.
struct slow_caller {
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    // Callbacks running at this moment. It goes up on entry and down after the pause, so a value
    // above 0 after the stop means that the stop did not wait.
    std::atomic<int> busy{0};
    static void result(const char*, void* user)
    {
        auto* c = static_cast<slow_caller*>(user);
        ++c->busy;
        if (c->stopped)
            ++c->after_stop;
        ++c->calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --c->busy;
    }
};

TEST_F(RecordSearch, NoResultReachesTheCallerAfterTheStopReturns)
{
    std::vector<RecordEntry> cat;
    // 600 results at 2 ms or more each take at least 1.2 seconds to deliver, so a stop after about
    // 20 of them lands in the middle.
    for (int i = 0; i < 600; ++i)
        cat.push_back({0, utc(2024, 5, 6, 0, 0, 0) + 60u * i, utc(2024, 5, 6, 0, 0, 30) + 60u * i, 1, 10});
    serve(cat);
    slow_caller c;
    void* task = jt_search_record_by_day(device, R"({"channel":0,"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 23:59:59"})",
                                         &slow_caller::result, &c);
    ASSERT_NE(task, nullptr);
    for (int i = 0; i < 1000 && c.calls < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(c.calls, 20);
    EXPECT_EQ(jt_stop_search_record(task), 0);
    // Read before anything else, as a callback still running would finish within a few
    // milliseconds and hide the error.
    EXPECT_EQ(c.busy, 0) << "the stop returned while the caller's callback still ran";
    c.stopped = true;
    const int at_stop = c.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.after_stop, 0);
    EXPECT_EQ(c.calls, at_stop);
    // A complete delivery would be 600 results and the end call, 601 calls. Fewer show that the
    // stop really cut it short.
    EXPECT_LT(at_stop, 601) << "the delivery ended early";
}

}  // namespace

namespace {

// A caller that ends its search from the search's own end call.
struct self_stopper {
    std::atomic<void*> task{nullptr};  // set by the test once the start returned
    // Starts at 1 so that a stop that was never made cannot pass for the expected 0.
    std::atomic<int> stop_result{1};
    std::atomic<bool> done{false};
    static void result(const char* json, void* user)
    {
        auto* c = static_cast<self_stopper*>(user);
        // Results carry text and the end call carries null, so only the end call goes on to the
        // stop.
        if (json)
            return;
        // The end call can come before the start has returned and the test has stored the handle,
        // so the callback waits for it.
        if (!testwait::holds_within([c] { return c->task.load() != nullptr; }, std::chrono::seconds(30)))
            return;  // the test finds the search not done
        // This stop runs inside the callback that it would normally wait for. It has to recognise
        // that case, or it would wait for itself.
        c->stop_result = jt_stop_search_record(c->task);
        // Set after the result, so a test that sees done also sees the value of stop_result.
        c->done = true;
    }
};

TEST_F(RecordSearch, TheCallerMayStopTheSearchFromItsEndCall)
{
    serve({{0, utc(2024, 5, 6, 1), utc(2024, 5, 6, 2), 1, 10}});
    self_stopper c;
    void* task = jt_search_record_by_day(device, R"({"channel":0,"begin time":"2024-5-6 0:0:0","end time":"2024-5-6 23:59:59"})",
                                         &self_stopper::result, &c);
    ASSERT_NE(task, nullptr);
    c.task = task;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An ASSERT, since the callback may still be inside the stop if the time ran out. The last
    // check shows that the stop from the callback released the handle for good.
    ASSERT_TRUE(c.done);
    EXPECT_EQ(c.stop_result, 0);
    EXPECT_EQ(jt_stop_search_record(task), -5);
}

}  // namespace
