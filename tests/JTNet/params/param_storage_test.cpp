// Disks (503), recording status (702), date, time and DST (524) and the query conditions of the
// list pages against devsim.
#include "param_bed.h"

#include <cstring>

using namespace param_test;

namespace {

// Puts byte records into devsim's store, reads them back as JSON through a ParamDevice, saves JSON
// and then checks the stored bytes at their offsets. Each test makes its own device and fills the
// store before it queries, so the expected values follow from bytes set a few lines above. The
// store also keeps the requests and counts queries and saves, which is how the tests tell a page
// that was asked or sent from one that was not.
class StoragePages : public PageBed {};

// The request a list query sends: none for the pages read whole (disks, users), the channel block
// with all 256 bits set (a u32 length, then the block with its own size) for the others.
TEST_F(StoragePages, WholePagesAreQueriedWithoutAConditionRecord)
{
    // Four bytes of length and a 36-byte block. The block's size field takes 4 of those bytes, and
    // the other 32 stay 0xFF, which are the 256 channel bits.
    std::vector<uint8_t> channel_block(4 + 36, 0xFF);
    wznet::store_le32(channel_block.data(), 36);
    wznet::store_le32(channel_block.data() + 4, 36);
    struct page_case {
        uint16_t page;
        devsim::StoredPage stored;
        std::vector<uint8_t> request;
    };
    const std::vector<page_case> cases{
        {503, {sized(912, 0), {sized(48, 0)}}, {}},
        {505, devsim::user_page("admin", "pw123456"), {}},
        {805, {sized(196, 0), {sized(164, 0)}}, channel_block},
    };
    // The current and the default query must send the same request, so both run over one expected
    // value.
    const std::vector<std::pair<int, const char*>> kinds{{1000, "current"}, {1200, "default"}};
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    for (const auto& c : cases) {
        d.store->put(c.page, c.stored);
        d.store->put_default(c.page, c.stored);
        for (const auto& [type, kind] : kinds) {
            SCOPED_TRACE(std::to_string(c.page) + " " + kind);
            // The request list grows across both kinds of query on a page, so the test compares
            // with the count taken here and looks at the newest entry.
            const size_t before = d.store->query_requests(c.page).size();
            const Json::Value v = parse(d.query(c.page, type));
            ASSERT_TRUE(v.isArray());
            EXPECT_EQ(v.size(), c.stored.records.size());
            const auto requests = d.store->query_requests(c.page);
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(hex(requests.back()), hex(c.request));
        }
    }
}

TEST_F(StoragePages, DisksShowSizesInKibAndSaveOnlyTheOverwriteSwitches)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto head = sized(912, 0);
    head[4] = 1;
    head[5] = 3;
    // The name has no terminating zero, so reading must stop at the field width. The 24 names of
    // 16 bytes run from 528 to the record's end: 528 + 24 * 16 = 912.
    std::memset(head.data() + 528, 'd', 16);  // a name filling its field
    auto a = sized(48, 0), b = sized(48, 0);
    // Sizes are divided by 1024 and rounded down: 1048576 gives 1024, and the 1023 free bytes
    // below give 0.
    wznet::store_le64(a.data() + 16, 1048576);
    wznet::store_le64(a.data() + 24, 1023);
    // Dividing by 1024 gives 2^32 + 2, and the JSON value keeps the low 32 bits, so 2 is expected.
    wznet::store_le64(b.data() + 16, (uint64_t{1} << 42) + 2048);
    b[41] = 2;
    d.store->put(503, {head, {a, b}});
    const Json::Value v = parse(d.query(503, 1000));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["HddTotalSize"].asUInt(), 1024u);
    EXPECT_EQ(v[0]["HddFreeSize"].asUInt(), 0u);
    EXPECT_EQ(v[1]["HddTotalSize"].asUInt(), 2u);
    EXPECT_EQ(v[1]["HddNo"].asInt(), 2);
    EXPECT_EQ(v[1]["OverWriteList"].size(), 24u);
    EXPECT_EQ(v[1]["OverWriteList"][0].asString(), std::string(16, 'd'));
    EXPECT_FALSE(v[0].isMember("ch"));
    // The switches live in the one head, not in the disk records. Element 0 sets byte 7, the
    // OverWrite of element 1 does not clear byte 4, and RecordState 9 leaves byte 5 at 3.
    ASSERT_EQ(d.set(503, 2000, R"([{"ESataRecEnable":1,"RecordState":9},{"OverWrite":0}])"), 0);
    const auto after = d.store->get(503);
    EXPECT_EQ(after.head[4], 1) << "element 0 has no OverWrite: kept";
    EXPECT_EQ(after.head[5], 3);
    EXPECT_EQ(after.head[7], 1);
    EXPECT_EQ(after.records.size(), 2u);
}

TEST_F(StoragePages, RecordStatusIsQueryOnly)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto on = sized(32, 0), off = sized(32, 0);
    wznet::store_le32(on.data() + 4, 1);
    on[8] = 1;
    wznet::store_le32(on.data() + 12, 4096);
    wznet::store_le16(on.data() + 16, 1920);
    wznet::store_le16(on.data() + 18, 1080);
    d.store->put(702, {{}, {off, on}});
    // Type 1200 asks for defaults, but nothing was stored as default here: the values must come
    // from the current page, in a single query.
    const Json::Value v = parse(d.query(702, 1200));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].size(), 1u);
    EXPECT_EQ(v[1]["ChnNo"].asInt(), 1);
    EXPECT_EQ(v[1]["Resolution"].asString(), "1920 x 1080");
    EXPECT_EQ(v[1]["Bitrate"].asUInt(), 4096u);
    EXPECT_EQ(d.store->queries(702), 1) << "defaults still read the current values";
    EXPECT_EQ(d.set(702, 2000, "[{}]"), -1) << "no save: not a success";
    EXPECT_EQ(d.store->sets(702), 0);
}

TEST_F(StoragePages, DateTimeNestsDstAndNtpAndKeepsTheDevicesLength)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r = sized(292, 0);
    wznet::store_le16(r.data() + 8, 2024);
    r[56] = 1;
    // Fills the 64-byte address field without a terminator; the text must end at byte 152 and not
    // run on.
    std::memset(r.data() + 88, 'n', 64);
    d.store->put(524, {r, {}});
    Json::Value v = parse(d.query(524, 1000));
    EXPECT_EQ(v["DSTSet"]["Year"].asInt(), 2024);
    EXPECT_EQ(v["NtpSet"]["UseNtp"].asInt(), 1);
    EXPECT_EQ(v["NtpServAddr"].asString(), std::string(64, 'n'));
    EXPECT_FALSE(v.isMember("bIEChangeTime"));
    // Values too large for their field are stored narrowed, not refused: 300 becomes 300 - 256 =
    // 44 and 70000 becomes 70000 - 65536 = 4464. The dates differ from the hours: 256 is expected
    // as 48. bIEChangeTime goes to byte 82, though a query does not show it.
    ASSERT_EQ(d.set(524, 2000, R"({"bIEChangeTime":1,"DSTSet":{"StartDate":[1,255,256],"StartHour":[300,2,3],"Year":70000}})"), 0);
    auto after = d.store->get(524).head;
    EXPECT_EQ(after[82], 1);
    EXPECT_EQ(after[32], 1);
    EXPECT_EQ(after[33], 255);
    EXPECT_EQ(after[34], 48);
    EXPECT_EQ(after[36], 44);
    EXPECT_EQ(wznet::load_le16(after.data() + 8), 4464);
    // The DST sub-record starts at byte 4 with its own size, and 4 + 44 = 48 is where the NTP
    // sub-record begins.
    EXPECT_EQ(wznet::load_le32(after.data() + 4), 44u);
    EXPECT_EQ(after[56], 1) << "no NtpSet: the NTP values stay";
    EXPECT_EQ(wznet::load_le32(after.data() + 48), 20u) << "the NTP sub-record's size is set all the same";

    // Sub-record sizes other than their own are set right by a save that names neither sub-record.
    auto odd = sized(292, 0);
    wznet::store_le32(odd.data() + 4, 0x55667788);
    wznet::store_le32(odd.data() + 48, 0x11223344);
    odd[56] = 1;
    d.store->put(524, {odd, {}});
    // The query hands the record with the odd sizes to the client before the save.
    ASSERT_FALSE(d.query(524, 1000).empty());
    ASSERT_EQ(d.set(524, 2000, R"({"Language":3})"), 0);
    after = d.store->get(524).head;
    EXPECT_EQ(wznet::load_le32(after.data() + 4), 44u);
    EXPECT_EQ(wznet::load_le32(after.data() + 48), 20u);
    EXPECT_EQ(after[56], 1);
    EXPECT_EQ(after[72], 3);

    // A device with a 160-byte record: the save sends no more than it delivered.
    auto shorter = sized(160, 0);
    d.store->put(524, {shorter, {}});
    v = parse(d.query(524, 1000));
    EXPECT_EQ(v["ServiceUrl"].asString(), "");
    ASSERT_EQ(d.set(524, 2000, R"({"ServiceUrl":"https://example.invalid/x"})"), 0);
    EXPECT_EQ(d.store->get(524).head.size(), 160u);
}

}  // namespace
