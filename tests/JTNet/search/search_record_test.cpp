// Wire records of the search and modify, the search's result delivery and its range rules
// that need no network.
#include "JTNet.h"
#include "WZNetSearchDevParamWrapper.h"
#include "le_bytes.h"
#include "protocols/Search9333.h"
#include "search_record.h"
#include "udp_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(SearchRecord, MessageTypeTable)
{
    // Pairs of search type and expected main message type. Type -1 has an entry of its own (631),
    // while 17 and -2 lie outside the known types and fall back to 11, the value type 0 also
    // gives.
    const struct {
        int type;
        uint16_t main;
    } cases[] = {{-1, 631}, {0, 11}, {1, 618}, {3, 620}, {4, 623}, {6, 625}, {7, 628}, {8, 630},
                 {11, 636}, {12, 639}, {13, 640}, {14, 643}, {15, 644}, {16, 646}, {17, 11}, {-2, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(wznet::search_main_type(c.type), c.main) << c.type;
}

TEST(SearchRecord, RequestBodyCarriesZoneDateAndTime)
{
    // A POSIX TZ offset is what must be added to local time to reach UTC, so its sign is the
    // reverse of the usual one: "UTC-8" lies east and the body must carry +8. tzset makes the C
    // library take up the changed variable before mktime runs.
    setenv("TZ", "UTC-8", 1);  // eight hours east
    tzset();
    tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 14;
    when.tm_hour = 9;
    when.tm_min = 41;
    when.tm_sec = 7;
    const time_t t = mktime(&when);
    auto body = wznet::build_search_body(t);
    // The zone is a signed 32-bit count of hours at 228, the year a 16-bit word at 232, and month
    // to second take one byte each from 234 to 238. The month is sent counted from 1, so tm_mon 11
    // becomes 12.
    EXPECT_EQ(static_cast<int32_t>(wznet::load_le32(&body[228])), 8);
    EXPECT_EQ(wznet::load_le16(&body[232]), 2026);
    EXPECT_EQ(body[234], 12);
    EXPECT_EQ(body[235], 14);
    EXPECT_EQ(body[236], 9);
    EXPECT_EQ(body[237], 41);
    EXPECT_EQ(body[238], 7);

    setenv("TZ", "UTC+5", 1);  // five hours west: 19 o'clock at the epoch gives -5
    tzset();
    body = wznet::build_search_body(t);
    // The loader returns an unsigned word. The cast turns 0xFFFFFFFB back into -5, so a zone west
    // of UTC depends on the sign being kept through the store.
    EXPECT_EQ(static_cast<int32_t>(wznet::load_le32(&body[228])), -5);
    // TZ is shared by the whole process, so it is removed here, or tests that run later would work
    // in the zone set above.
    unsetenv("TZ");
    tzset();
    size_t nonzero = 0;
    // Bytes 228 to 238 are the only ones the body may fill. A non-zero byte elsewhere means a
    // field moved or the buffer was not cleared.
    for (size_t i = 0; i < body.size(); ++i)
        if (i < 228 || i > 238)
            nonzero += body[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST(SearchRecord, DeviceRecordDecodesAtTheDocumentedOffsets)
{
    devsim::Device d;
    d.index = 4;
    d.mac = {0x02, 0x4a, 0x54, 0x00, 0x00, 0x05};
    d.serial = "SN0005";
    d.name = "IPC0005";
    d.model = "IPC-T100";
    d.software = "V5.2.0";
    d.manufacturer = "7";
    d.activated = true;
    d.net.ip = "10.77.1.5";
    d.net.mask = "255.255.0.0";
    d.net.gateway = "10.77.0.1";
    d.net.dns1 = "10.77.0.53";
    d.net.ip6 = "fe80::1";
    d.mediaPort = 9001;
    d.webPort = 81;
    d.rtspPort = 555;
    d.channels = 4;
    // The same device is encoded in both record lengths and must decode to the same values. In the
    // 632-byte form this also shows that the tail is ignored, since the two checks at the end
    // expect empty fields there as well.
    for (const bool long_form : {false, true}) {
        const auto bytes = devsim::Search9333Protocol::searchRecord(d, long_form);
        ASSERT_EQ(bytes.size(), long_form ? 632u : 452u);
        const SearchDevRsp r = wznet::decode_search_reply(bytes.data(), bytes.size());
        EXPECT_STREQ(r.ip, "10.77.1.5");
        EXPECT_STREQ(r.hostName, "IPC0005");
        EXPECT_STREQ(r.netmask, "255.255.0.0");
        EXPECT_STREQ(r.gateway, "10.77.0.1");
        EXPECT_STREQ(r.dns1, "10.77.0.53");
        EXPECT_EQ(r.mediaPort, 9001);
        EXPECT_EQ(r.webPort, 81);
        EXPECT_EQ(r.netMode, 2);
        EXPECT_STREQ(r.deviceType, "IPC-T100");
        EXPECT_STREQ(r.deviceVersion, "V5.2.0");
        // The simulated device has index 4, and the record is expected to carry 5 as its id.
        EXPECT_EQ(r.deviceId, 5);
        EXPECT_STREQ(r.mac, "02:4a:54:00:00:05");
        EXPECT_EQ(r.channelCount, 4);
        EXPECT_STREQ(r.manufacture, "7");
        EXPECT_EQ(r.rtspPort, 555);
        EXPECT_EQ(r.firstLogin, 0);
        // Neither this version text nor the HTTPS port 443 below is set on the device above, so a
        // change of the defaults outside this test shows up here.
        EXPECT_STREQ(r.httpApiVersion, "1.0");
        EXPECT_EQ(r.httpsPort, 443);
        EXPECT_EQ(r.sysChannelCount, 4);
        EXPECT_STREQ(r.serialNumber, "SN0005");
        // The text fe80::1 becomes 16 bytes in network order: 0xfe first, 0x01 last.
        EXPECT_EQ(r.ipv6Binary[0], 0xfe);
        EXPECT_EQ(r.ipv6Binary[15], 0x01);
        // Only the 452 bytes a device search defines are kept.
        EXPECT_EQ(r.devIdB64[0], '\0');
        EXPECT_EQ(r.analogChannelCount, 0);
    }
}

TEST(SearchRecord, LongReplyIsCutTo452Bytes)
{
    std::vector<uint8_t> body(1000, 'A');
    const SearchDevRsp r = wznet::decode_search_reply(body.data(), body.size());
    // Raw bytes pin the exact cut whatever field it falls in: 451 is the last byte copied, 452 the
    // first left at zero, and 631 the last index of the 632-byte form.
    const auto* raw = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(raw[451], 'A');
    EXPECT_EQ(raw[452], 0);
    EXPECT_EQ(raw[631], 0);
}

TEST(UdpMessage, HeadRoundTripAndShortInput)
{
    wznet::udp_msg_head h;
    h.ack = 7;
    h.main = 631;
    h.sub = 2;
    h.size = 3;
    h.seq = 0x01020304;
    const auto bytes = wznet::build_udp_message(h, "abc", 3);
    // The head is 16 bytes, little-endian: ack at 2, main at 4 (631 is 0x0277, so 77 02), sub at
    // 6, the size as 32 bits at 8 and seq as 32 bits at 12. With the three body bytes the datagram
    // is 19 long.
    const uint8_t expect[16] = {0, 0, 7, 0, 0x77, 0x02, 2, 0, 3, 0, 0, 0, 4, 3, 2, 1};
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(std::memcmp(bytes.data(), expect, 16), 0);
    auto m = wznet::parse_udp_message(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->head.main, 631);
    EXPECT_EQ(m->head.seq, 0x01020304u);
    EXPECT_EQ(m->body_len, 3u);

    // One byte less than the head is refused. With 17 bytes the head is whole and one body byte
    // remains, so code that reads the body must go by body_len (1) and not by the size in the head
    // (3).
    EXPECT_FALSE(wznet::parse_udp_message(bytes.data(), 15));
    // A body shorter than its size is taken with the bytes present.
    auto cut = wznet::parse_udp_message(bytes.data(), 17);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->body_len, 1u);
    // An extension is skipped; one longer than the datagram fails.
    std::vector<uint8_t> ext = bytes;
    // The first byte becomes 8 | 2 = 10 and eight filler bytes follow the head, so the datagram
    // grows from 19 to 27 bytes and the body moves from 16 to 24. Cut to 20 bytes, it holds only
    // four of the eight extension bytes and must be refused.
    ext[0] = 8 | 2;
    ext.insert(ext.begin() + 16, 8, 0xEE);
    auto withExt = wznet::parse_udp_message(ext.data(), ext.size());
    ASSERT_TRUE(withExt);
    EXPECT_EQ(std::memcmp(withExt->body, "abc", 3), 0);
    EXPECT_FALSE(wznet::parse_udp_message(ext.data(), 20));
}

TEST(ModifyRecord, LayoutsConvertFieldByField)
{
    JTNetNewDevInfoEx ex;
    // The texts below are copied without a terminator, so they rely on this clearing for the zero
    // after them, and unset fields need it to be predictable.
    std::memset(&ex, 0, sizeof ex);
    std::memcpy(ex.checkText, "12", 2);
    std::memcpy(ex.user, "administrator", 13);
    std::memcpy(ex.password, "password-of-20-chars", 20);
    const uint8_t cur[4] = {192, 168, 1, 20};
    std::memcpy(ex.curIp, cur, 4);
    ex.newDns1[0] = 8;
    ex.newDns1[3] = 1;
    // Chosen not to fit 16 bits. The old layout keeps the low half, 70000 - 65536 = 4464, and the
    // way back cannot recover the rest.
    ex.mediaPort = 70000;
    ex.webPort = 8080;
    ex.netMode = 2;
    ex.byte225 = 1;
    ex.deviceTypeCode = 0x1122334455667788ull;
    std::memcpy(ex.mac, "02:4a:54:00:00:05", 17);
    ex.word200 = 0xABCD;
    ex.unicast = 1;

    const JTNetNewDevInfo old = wznet::modify_record_to_old(ex);
    const auto* raw = reinterpret_cast<const uint8_t*>(&old);
    // The old user field spans bytes 16 to 25 and the password starts at 26, so "administrator" is
    // cut to the ten characters "administra" and leaves no room for a terminator.
    EXPECT_EQ(std::memcmp(raw + 16, "administ", 8), 0);
    EXPECT_EQ(raw[25], 'a');  // the first ten bytes of the user name
    EXPECT_EQ(std::memcmp(raw + 26, "password-of-2", 13), 0);
    EXPECT_EQ(raw[40], 192);
    EXPECT_EQ(wznet::load_le32(raw + 56), 0x01000008u);
    EXPECT_EQ(wznet::load_le16(raw + 64), static_cast<uint16_t>(70000));
    EXPECT_EQ(wznet::load_le16(raw + 66), 8080);
    EXPECT_EQ(raw[68], 2);
    EXPECT_EQ(raw[69], 1);
    EXPECT_EQ(wznet::load_le64(raw + 72), 0x1122334455667788ull);
    EXPECT_EQ(std::memcmp(raw + 80, "02:4a:54:00:00:05", 17), 0);
    EXPECT_EQ(wznet::load_le32(raw + 112), 0xABCDu);

    const JTNetNewDevInfoEx back = wznet::modify_record_from_old(old);
    // The old field is full and unterminated, so the conversion must take ten bytes at most and
    // leave a zero after them, or this string would run on into the password.
    EXPECT_EQ(std::string(back.user), "administra");
    EXPECT_EQ(back.mediaPort, 70000u & 0xFFFFu);
    // The old layout does not carry this flag, so the 1 set in the wide record comes back as 0.
    EXPECT_EQ(back.unicast, 0);
    EXPECT_EQ(std::memcmp(back.newDns1, ex.newDns1, 4), 0);
    EXPECT_EQ(back.word200, 0xABCDu);
    const auto* wide = reinterpret_cast<const uint8_t*>(&back);
    EXPECT_EQ(wide[224], 2);  // network mode: 2 static
}

// Collects one search's callbacks: a record adds its MAC, a null record marks the end. There is no
// lock, so a test may read it only when no callback can still be running.
struct Delivery {
    std::vector<std::string> macs;
    int ends = 0;
    std::thread::id thread;
    static void cb(const SearchDevRsp* r, void* user)
    {
        auto* d = static_cast<Delivery*>(user);
        if (r)
            d->macs.emplace_back(r->mac);
        else {
            ++d->ends;
            // The thread of the end call is kept so that a test can tell an end reported inside
            // the call from one posted to another thread.
            d->thread = std::this_thread::get_id();
        }
    }
};

std::unique_ptr<SearchDevRsp> rec(const char* mac)
{
    auto r = std::make_unique<SearchDevRsp>();
    std::memset(r.get(), 0, sizeof *r);
    snprintf(r->mac, sizeof r->mac, "%s", mac);
    return r;
}

TEST(SearchDelivery, DuplicatesByMacAreDroppedInListOrder)
{
    Delivery d;
    {
        // The wrapper reports the end when its last reference goes, which is why it lives in an
        // inner scope: ends is still 0 after both batches and 1 after the brace. The Delivery is
        // declared outside because that last callback still writes to it.
        auto w = std::make_shared<wznet::WZNetSearchDevParamWrapper>(&Delivery::cb, &d, 0, 0);
        std::vector<std::unique_ptr<SearchDevRsp>> a;
        a.push_back(rec("aa"));
        a.push_back(rec(""));
        a.push_back(rec("bb"));
        w->add_records(std::move(a));
        std::vector<std::unique_ptr<SearchDevRsp>> b;
        b.push_back(rec("bb"));
        b.push_back(rec(""));
        b.push_back(rec("cc"));
        w->add_records(std::move(b));
        EXPECT_EQ(d.ends, 0);
    }
    // Duplicates are found across batches as well as within one: the second "bb" is dropped
    // although it came in a later list. An empty MAC counts as a key like any other, so the second
    // "" goes too.
    EXPECT_EQ(d.macs, (std::vector<std::string>{"aa", "", "bb", "cc"}));
    EXPECT_EQ(d.ends, 1);
}

TEST(SearchDelivery, RangeThatStartsNoTaskEndsOnTheCallersThread)
{
    // A reversed range, a text that is no address, an octet above 255, and the whole address
    // space, whose 2^32 addresses are one more than a 32-bit count can hold. In these cases the
    // caller still gets exactly one end call.
    const struct {
        const char* first;
        const char* last;
    } cases[] = {{"10.0.0.9", "10.0.0.1"}, {"not an address", "10.0.0.1"}, {"10.0.0.1", "10.0.0.256"},
                 {"0.0.0.0", "255.255.255.255"}};
    for (const auto& c : cases) {
        Delivery d;
        JTNetSearchDevPoint2PointParam p{};
        p.callback = &Delivery::cb;
        p.user = &d;
        snprintf(p.beginIp, sizeof p.beginIp, "%s", c.first);
        snprintf(p.endIp, sizeof p.endIp, "%s", c.last);
        JTNetSearchDevPoint2Point(&p);
        // The end must have arrived by the time the call returns. The Delivery goes at the end of
        // this loop pass, so a later callback would write to a dead object.
        EXPECT_EQ(d.ends, 1) << c.first;
        EXPECT_EQ(d.thread, std::this_thread::get_id());
        EXPECT_TRUE(d.macs.empty());
    }
    // An address text that fills its whole field without a terminator is refused, not overrun.
    Delivery d;
    JTNetSearchDevPoint2PointParam p{};
    p.callback = &Delivery::cb;
    p.user = &d;
    std::memset(p.beginIp, '1', sizeof p.beginIp);
    snprintf(p.endIp, sizeof p.endIp, "10.0.0.1");
    JTNetSearchDevPoint2Point(&p);
    EXPECT_EQ(d.ends, 1);
    // With no record there is no callback to report to, so a null pointer must simply return.
    JTNetSearchDevPoint2Point(nullptr);
    JTNetSearchDev(nullptr);
}

}  // namespace
