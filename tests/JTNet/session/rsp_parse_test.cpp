// The answer parsers on hand-built answers: lengths and counts that disagree with the body are
// refused, records are fitted to the caller's lengths.
#include "le_bytes.h"
#include "rsp_parse.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wznet;

namespace {

// The callback is given no length, so len must be set to the record size before parsing; it
// decides how many bytes each delivery copies. A null record is counted in nulls and leaves got
// unchanged.
struct Sink {
    std::vector<std::vector<uint8_t>> got;
    size_t len = 0;
    int nulls = 0;
    static void cb(const void* p, void* u)
    {
        auto* s = static_cast<Sink*>(u);
        if (!p) {
            ++s->nulls;
            return;
        }
        auto* b = static_cast<const uint8_t*>(p);
        s->got.emplace_back(b, b + s->len);
    }
};

// Puts a little-endian total in front of the block. The total leaves out its own four bytes, so an
// 8-byte block gives a 12-byte body that starts with 8.
std::vector<uint8_t> answer(std::vector<uint8_t> block)
{
    std::vector<uint8_t> body(4, 0);
    body.insert(body.end(), block.begin(), block.end());
    store_le32(body.data(), static_cast<uint32_t>(body.size() - 4));
    return body;
}

}  // namespace

TEST(RspParse, ShortBlockIsZeroExtendedAndItsLengthKeptOnlyForType524)
{
    std::vector<uint8_t> block(8, 0x77);
    // The block's first four bytes hold its own length, which leaves 0x77 only in bytes 4 to 7.
    store_le32(block.data(), 8);
    const auto body = answer(block);
    for (uint32_t type : {0u, 524u}) {
        Sink s;
        s.len = 20;
        ASSERT_EQ(ParseRspData(body.data(), body.size(), nullptr, 20, &Sink::cb, 0, nullptr, &s, type), 1);
        ASSERT_EQ(s.got.size(), 1u);
        // The caller asks for 20 bytes and the block has 8: type 524 still reads 8 here, type 0
        // reads the fitted 20.
        EXPECT_EQ(load_le32(s.got[0].data()), type == 524 ? 8u : 20u);
        EXPECT_EQ(s.got[0][7], 0x77);
        for (size_t i = 8; i < 20; ++i)
            EXPECT_EQ(s.got[0][i], 0);
    }
}

TEST(RspParse, MalformedAnswersAreRefused)
{
    std::vector<uint8_t> block(8, 1);
    store_le32(block.data(), 8);
    auto ok = answer(block);
    Sink s;
    s.len = 8;
    struct Case {
        std::vector<uint8_t> body;
    };
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back({});
    bad.push_back({1, 2, 3});
    auto wrong_total = ok;
    // The total says 3 while 8 bytes follow it.
    store_le32(wrong_total.data(), 3);
    bad.push_back(wrong_total);
    auto past_end = ok;
    // The total stays right at 8, so only the block's own length of 100 is wrong.
    store_le32(past_end.data() + 4, 100);
    bad.push_back(past_end);
    auto list_past_end = ok;
    // A list count of 65535 with nothing after it. The total is then rewritten to 12 so that it
    // agrees with the body and cannot be the cause of the refusal.
    list_past_end.insert(list_past_end.end(), {0xFF, 0xFF, 0, 0});
    store_le32(list_past_end.data(), static_cast<uint32_t>(list_past_end.size() - 4));
    bad.push_back(list_past_end);
    for (const auto& b : bad)
        EXPECT_EQ(ParseRspData(b.data(), b.size(), nullptr, 8, &Sink::cb, 8, &Sink::cb, &s, 0), 0);
    // The same arguments accept the unaltered answer, which ends after its block and has no list.
    EXPECT_EQ(ParseRspData(ok.data(), ok.size(), nullptr, 8, &Sink::cb, 8, &Sink::cb, &s, 0), 1);
}

TEST(RspParse, ExRefusesARecordLengthThatDoesNotDivideTheBody)
{
    std::vector<uint8_t> body(30, 0);
    store_le32(body.data(), 0);
    Sink s;
    s.len = 8;
    EXPECT_EQ(ParseRspDataEx(body.data(), body.size(), nullptr, 8, &Sink::cb, 8, &Sink::cb, &s), 0);
    // 30 bytes leave a remainder of 2 when divided by 7.
    store_le32(body.data(), 7);
    EXPECT_EQ(ParseRspDataEx(body.data(), body.size(), nullptr, 8, &Sink::cb, 8, &Sink::cb, &s), 0);
    store_le32(body.data(), 10);
    store_le32(body.data() + 10, 10);
    store_le32(body.data() + 20, 10);
    // With no first callback, got holds just the three 10-byte records, delivered at a length of
    // 12.
    EXPECT_EQ(ParseRspDataEx(body.data(), body.size(), nullptr, 8, nullptr, 12, &Sink::cb, &s), 1);
    EXPECT_EQ(s.got.size(), 3u);
}

TEST(RspParse, RecordDeliveryNeverDividesByADeviceZero)
{
    std::vector<uint8_t> zeros(40, 0);
    Sink s;
    s.len = 12;
    deliver_records(zeros.data(), zeros.size(), 12, &Sink::cb, &s);
    EXPECT_TRUE(s.got.empty());
    EXPECT_EQ(s.nulls, 1);
    EXPECT_EQ(raw_list_count(zeros.data(), zeros.size()), 0u);
    std::vector<uint8_t> three(36, 0);
    // Only the first record carries a length, and 36 / 12 still gives 3.
    store_le32(three.data(), 12);
    EXPECT_EQ(raw_list_count(three.data(), three.size()), 3u);
}

TEST(RspParse, ChunksAreJoinedWithinTheirList)
{
    // u32, block {len 8}, list {n, chunk c=8 {l=6 ...}, chunk c=6 {l=6}}
    std::vector<uint8_t> d = {0, 0, 0, 0, 8, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    // Here c counts the bytes after itself and l counts itself plus its data, so the first chunk
    // has two padding bytes that joining drops.
    std::vector<uint8_t> list = {8, 0, 0, 0, 6, 0, 0, 0, 'a', 'b', 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 'c', 'd'};
    std::vector<uint8_t> n(4);
    store_le32(n.data(), static_cast<uint32_t>(list.size()));
    d.insert(d.end(), n.begin(), n.end());
    d.insert(d.end(), list.begin(), list.end());
    const auto joined = join_chunks(d.data(), d.size());
    EXPECT_EQ(joined, (std::vector<uint8_t>{6, 0, 0, 0, 'a', 'b', 6, 0, 0, 0, 'c', 'd'}));
    // Offset 12 is the list's n, past the u32 and the 8-byte block.
    store_le32(d.data() + 12, 1000);  // a list longer than the data
    EXPECT_TRUE(join_chunks(d.data(), d.size()).empty());
}
