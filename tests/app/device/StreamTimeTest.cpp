// Stream parameters and time correction of a device record on both roads: the private road
// against a parameter store behind the device SDK's entry points (570-572 encoding entries, the
// 524 system block), the web road against devsim's web-API device on loopback. Query, set and
// query again show the set values; the bitrate tables, the two-digit year and the time-zone
// texts are checked against hand-made values.
#include "DeviceInfo.h"
#include "DeviceRoads.h"
#include "Singleton.h"
#include "StreamParams.h"
#include "WZAppSetting.h"
#include "WebApiBed.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace streamparams;

// ---- Hand-made values ----

struct RateCase {
    // The stream picks the bitrate table and the index the row in it; kbps is the value expected
    // back.
    int stream, index, kbps;
};

TEST(StreamParams, PredefinedBitratesByStreamAndIndex)
{
    // The table isn't sorted by rate: on stream 0, index 27 gives 12288, 28 drops to 3072 and 29
    // gives 16384, so no row can be worked out from its neighbours. Index 30 gives 1024 on stream
    // 0 but 512 on stream 1, and -1 on stream 0 yields 1024 rather than an error.
    const RateCase cases[] = {{0, 0, 32},   {0, 17, 1024}, {0, 27, 12288}, {0, 28, 3072}, {0, 29, 16384},
                              {0, 30, 1024}, {1, 0, 8},    {1, 23, 5120},  {1, 30, 512},  {2, 16, 512},
                              {2, 24, 512},  {0, -1, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(predefinedBitrate(c.stream, c.index), c.kbps) << c.stream << "/" << c.index;
}

// Builds one encoding entry byte by byte, so the tests check the parser against offsets written
// out here rather than against its own constants. The set argument is the index of the resolution
// slot in use, a nonzero mode makes the custom bitrate count instead of the table index, and enc
// is the encode type.
std::vector<uint8_t> entryWith(int set, int fps, int mode, int index, int custom, int enc)
{
    std::vector<uint8_t> e(kEntrySize, 0);
    // Stored in a single byte, so the length fits only while kEntrySize stays below 256.
    e[0] = kEntrySize;
    // The order matters to the callers: slot 0 is 1920*1080, slot 1 is 1280*720 and slot 3 is
    // 640*360. The last two slots have no size.
    const int sizes[8][2] = {{1920, 1080}, {1280, 720}, {704, 576}, {640, 360}, {352, 288}, {2560, 1440}, {0, 0}, {0, 0}};
    for (int i = 0; i < 8; ++i) {
        // Slots start at byte 20 and take 12 bytes each, so slot 3 begins at 56 and slot 7 ends at
        // 115, just short of the encode byte at 118.
        uint8_t* s = e.data() + 20 + 12 * i;
        s[0] = 1;
        s[1] = 30;
        // Sizes are stored low byte first: 1920 is 0x0780, so s[4] is 0x80 and s[5] is 0x07.
        s[4] = sizes[i][0] & 0xFF;
        s[5] = sizes[i][0] >> 8;
        s[6] = sizes[i][1] & 0xFF;
        s[7] = sizes[i][1] >> 8;
    }
    e[8] = mode;
    e[9] = index;
    // Also low byte first and 16 bits wide: 3000 is 0x0BB8, stored as 0xB8 then 0x0B.
    e[10] = custom & 0xFF;
    e[11] = custom >> 8;
    e[17] = fps;
    e[18] = set;
    e[118] = enc;
    return e;
}

TEST(StreamParams, EntryReadsResolutionRateBitrateAndEncode)
{
    StreamValues v;
    // Set 1 selects the 1280*720 slot, and mode 0 makes table index 30 decide the bitrate. The
    // entry doesn't say which stream it belongs to, so the same bytes read as 512 for stream 1 and
    // as 1024 for stream 0.
    auto e = entryWith(1, 20, 0, 30, 0, 1);
    ASSERT_TRUE(readEntry(e.data(), e.size(), 1, v));
    EXPECT_EQ(v.resolution, QStringLiteral("1280*720"));
    EXPECT_EQ(v.frameRate, QStringLiteral("20"));
    EXPECT_EQ(v.bitrate, 512);
    EXPECT_EQ(v.encode, QStringLiteral("H265"));
    ASSERT_TRUE(readEntry(e.data(), e.size(), 0, v));
    EXPECT_EQ(v.bitrate, 1024);
    // With mode 1 the custom 3000 is taken and table index 3 is ignored. Encode type 5 has no
    // text, so a recognisable one is placed in v first to show that the read leaves it alone.
    e = entryWith(0, 25, 1, 3, 3000, 5);
    v.encode = QStringLiteral("MJPEG");
    ASSERT_TRUE(readEntry(e.data(), e.size(), 0, v));
    EXPECT_EQ(v.custom, 1);
    EXPECT_EQ(v.bitrate, 3000);
    EXPECT_EQ(v.encode, QStringLiteral("MJPEG")) << "an unknown encode type keeps the previous text";
    // An entry one byte short is refused as a whole.
    EXPECT_FALSE(readEntry(e.data(), kEntrySize - 1, 0, v));
}

TEST(StreamParams, ChoiceSelectsMatchingResolutionOrKeepsIt)
{
    auto e = entryWith(0, 25, 0, 3, 0, 0);
    // The slots in the entry are searched for the resolution text: 640*360 matches slot 3, so byte
    // 18 goes from 0 to 3. The last member, 7, is the table index that lands in byte 9.
    StreamChoice c{QStringLiteral("640*360"), 15, 2, 0, 0, 7};
    ASSERT_TRUE(applyChoice(e.data(), e.size(), c));
    EXPECT_EQ(e[18], 3);
    EXPECT_EQ(e[17], 15);
    EXPECT_EQ(e[118], 2);
    EXPECT_EQ(e[9], 7);
    c.resolution = QStringLiteral("999*999");
    c.custom = 1;
    // Needs more than 16 bits on purpose: the entry has two bytes for the bitrate, so 0x12345 is
    // cut to 0x2345.
    c.bitrate = 0x12345;
    ASSERT_TRUE(applyChoice(e.data(), e.size(), c));
    EXPECT_EQ(e[18], 3) << "no set matches: the resolution set stays";
    EXPECT_EQ(e[8], 1);
    EXPECT_EQ(e[10] | (e[11] << 8), 0x2345) << "the low 16 bits";
}

TEST(StreamParams, TimeBlockHoldsTwoDigitYearAndFlags)
{
    uint8_t b[kTimeBlockSize];
    // A fill that none of the expected values equals, so a byte that still holds 0xAB was not
    // written.
    std::memset(b, 0xAB, sizeof b);
    ASSERT_TRUE(applyTime(b, sizeof b, QDateTime(QDate(2024, 3, 5), QTime(9, 7, 5))));
    // The year is counted from 2000 and takes two bytes, low byte first: 2024 becomes 24 and 0.
    // Month, day, hour, minute and second follow in one byte each.
    EXPECT_EQ(b[8] | (b[9] << 8), 24);
    EXPECT_EQ(b[10], 3);
    EXPECT_EQ(b[11], 5);
    EXPECT_EQ(b[12], 9);
    EXPECT_EQ(b[13], 7);
    EXPECT_EQ(b[14], 5);
    // Bytes 15 and 83 sit right beside written ones, and keeping the fill shows that the writes
    // don't spill over.
    EXPECT_EQ(b[15], 0xAB);
    EXPECT_EQ(b[16], 0);
    EXPECT_EQ(b[17], 1);
    EXPECT_EQ(b[82], 1);
    EXPECT_EQ(b[83], 0xAB);
    EXPECT_FALSE(applyTime(b, sizeof b - 1, QDateTime::currentDateTime()));
}

TEST(StreamParams, TimeZoneTexts)
{
    const QDate d(2024, 3, 5);
    const QTime t(9, 7, 5);
    // The offset is cut to whole hours and the minutes are fixed text: 19800 seconds are 5.5
    // hours, which gives "GMT+5:00". The plus sign is fixed as well, so a negative offset shows as
    // "+-3". The device is sent these exact texts.
    EXPECT_EQ(timeZoneText(QDateTime(d, t, Qt::OffsetFromUTC, 5 * 3600 + 1800)), QStringLiteral("GMT+5:00"));
    EXPECT_EQ(timeZoneText(QDateTime(d, t, Qt::OffsetFromUTC, -3 * 3600)), QStringLiteral("GMT+-3:00"));
    EXPECT_EQ(timeZoneText(QDateTime(d, t, Qt::UTC)), QStringLiteral("GMT+0:00"));
    // An unknown zone name makes an invalid QTimeZone, and the text then falls back to offset
    // zero.
    EXPECT_EQ(timeZoneText(QDateTime(d, t, QTimeZone("No/Such_Zone"))), QStringLiteral("GMT+0:00"));
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(
                                                         dateTimeBody(QDateTime(d, t, Qt::OffsetFromUTC, -3 * 3600))))
                                 .object();
    const QJsonObject data = body["data"].toObject();
    // Day comes first, matching the date_format sent along with it: 5 March is "05/03/2024".
    EXPECT_EQ(data["date"].toString(), QStringLiteral("05/03/2024"));
    EXPECT_EQ(data["time"].toString(), QStringLiteral("09:07:05"));
    EXPECT_EQ(data["time_zone"].toString(), QStringLiteral("GMT+-3:00"));
    EXPECT_EQ(data["date_format"].toString(), QStringLiteral("DD/MM/YYYY"));
    EXPECT_EQ(data["time_format"].toInt(), 24);
    EXPECT_TRUE(data["synchronize_computer_time"].toBool());
}

// For the sub stream the mode text passed in goes out as it is, so a record that has not queried
// the device yet sends an empty one. The bitrate still travels in "custom_bitrate" although the
// custom flag is 0.
TEST(StreamParams, WebSetOfUnqueriedSubStreamSendsEmptyMode)
{
    const QJsonObject ch = QJsonDocument::fromJson(QByteArray::fromStdString(webSetBody(
                                                       1, "640*360", "15", 768, 0, QString(), "H264")))
                               .object()["data"].toObject()["channel_info"].toObject()["CH1"].toObject();
    EXPECT_EQ(ch["bitrate_mode"].toString(), QString());
    EXPECT_EQ(ch["fps"].toInt(), 15);
    EXPECT_EQ(ch["custom_bitrate"].toInt(), 768);
    EXPECT_EQ(ch["chn_index"].toString(), QStringLiteral("CH1"));
    // Main stream with the custom flag set: the mode is written as "UserDefined" and the "x"
    // passed in is dropped.
    const QJsonObject main = QJsonDocument::fromJson(QByteArray::fromStdString(webSetBody(
                                                         0, "1920*1080", "25", 3000, 1, QStringLiteral("x"), "H265")))
                                 .object()["data"].toObject()["channel_info"].toObject()["CH1"].toObject();
    EXPECT_EQ(main["bitrate_mode"].toString(), QStringLiteral("UserDefined"));
}

// ---- The private road against a parameter store ----

struct PrivateStore {
    // Held by the entry points, which run on the work item's thread. The tests touch the members
    // without it, which works because they do so only between calls of run(), and run() joins that
    // thread.
    std::mutex lock;
    std::map<uint32_t, std::vector<uint8_t>> params;   // 570-572: one entry; 524: the block
    // Counts successful writes only; a refused set leaves it alone.
    int sets = 0;
    // Makes a list query report success while filling in nothing.
    bool emptyList = false;
};
// The table of roads takes plain function pointers, which can't carry the fixture, so they find
// the store here. It is set only between SetUp and TearDown.
PrivateStore* g_store = nullptr;

// Returns 0 only for a parameter type the store doesn't hold. A buffer of another size, or
// emptyList, still returns 1 with the caller's buffer untouched, so the caller has to notice
// missing data by itself.
int storeQuery(void*, JTNetQueryParamParamEx* q)
{
    std::lock_guard<std::mutex> hold(g_store->lock);
    auto it = g_store->params.find(q->param_type);
    if (it == g_store->params.end())
        return 0;
    if (q->list_dest) {
        if (!g_store->emptyList && q->list_capacity >= 1 && q->list_element_length == it->second.size())
            std::memcpy(q->list_dest, it->second.data(), it->second.size());
    } else if (q->dest && q->param_length == it->second.size()) {
        std::memcpy(q->dest, it->second.data(), it->second.size());
    }
    return 1;
}

// Overwrites only parameters that already exist, so a test must put an entry in the store before a
// set can succeed.
int storeSet(void*, JTNetSetParamParam* s)
{
    std::lock_guard<std::mutex> hold(g_store->lock);
    auto it = g_store->params.find(s->param_type);
    if (it == g_store->params.end())
        return 0;
    const uint8_t* src = static_cast<const uint8_t*>(s->list ? s->list : s->param);
    // Encoding entries may arrive as a list, which must then hold exactly one element.
    if (!src || (s->list && s->list_count != 1))
        return 0;
    std::memcpy(it->second.data(), src, it->second.size());
    ++g_store->sets;
    return 1;
}

// Replaces just the parameter query and set with the store; the other roads stay at their
// defaults. Each test picks its road through currentProtocol: 1 for the private one, 0 for the web
// one.
class RecordRoads : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_store = &store_;
        DeviceRoads roads = DeviceRoads::defaults();
        roads.queryParamEx = &storeQuery;
        roads.setParam = &storeSet;
        previous_ = DeviceRoads::install(roads);
        settings()->edition = 5;
    }
    void TearDown() override
    {
        // The table goes back first, so that storeQuery and storeSet are no longer installed when
        // g_store becomes null.
        DeviceRoads::install(previous_);
        settings()->currentProtocol = savedProtocol_;
        g_store = nullptr;
    }
    static WZAppSetting* settings() { return Singleton<WZAppSetting>::instance(); }
    // Runs one work item on a thread of its own, as the pool would, then lets the record apply
    // its results on this (GUI) thread.
    static void run(WorkFn fn, DeviceInfo& d, int operation)
    {
        // Set before the thread starts, so the work item sees the code of the operation it belongs
        // to.
        d.operationCode = operation;
        // The lambda holds fn and d by reference, which is sound because the join comes before
        // this function returns.
        testwait::bounded_thread([&] { fn(&d); }, "the work item").join(std::chrono::seconds(60));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }

    PrivateStore store_;
    DeviceRoads previous_{};
    // Read when the fixture is constructed, before a test body changes the protocol.
    int savedProtocol_ = settings()->currentProtocol;
};

TEST_F(RecordRoads, PrivateStreamQuerySetQueryShowsSetValues)
{
    settings()->currentProtocol = 1;
    ASSERT_FALSE(DeviceInfo::useWebRoad());
    // Encoding parameters are numbered 570 plus the stream index, so stream 1 is read from 571.
    // Slot 0 and table index 10 give the values expected below.
    store_.params[571] = entryWith(0, 25, 0, 10, 0, 0);
    DeviceInfo d;
    d.streamIndex = 1;
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 20);
    EXPECT_EQ(d.streamResolution, QStringLiteral("1920*1080"));
    EXPECT_EQ(d.streamBitrate, 192);  // sub table, index 10

    // The last four numbers are the stream, the table index, the bitrate and the custom flag. With
    // the flag at 0, index 14 decides the rate and the bitrate of 0 is not used.
    d.updateUserAndPassword("admin", "pw", {}, {}, "12", "H265", "640*360", 1, 14, 0, 0);
    run(&DeviceInfo::startSetStream, d, DeviceInfo::OP_SET_STREAM);
    // The page status tells the operations apart: a set ends in 5 or, on failure, 6, and a query
    // ends in 20 or 21.
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 5);
    EXPECT_EQ(store_.sets, 1);

    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 20);
    EXPECT_EQ(d.streamResolution, QStringLiteral("640*360"));
    EXPECT_EQ(d.streamFrameRate, QStringLiteral("12"));
    EXPECT_EQ(d.streamEncodeType, QStringLiteral("H265"));
    EXPECT_EQ(d.streamBitrate, 384);  // sub table, index 14
}

TEST_F(RecordRoads, PrivateEmptyListOrMissingParameterFails)
{
    settings()->currentProtocol = 1;
    DeviceInfo d;
    d.streamIndex = 0;
    // The store is still empty, so the query itself returns 0.
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 21);
    store_.params[570] = entryWith(0, 25, 0, 10, 0, 0);
    // Now the query returns 1 but delivers no entry, and the record must report the same failure.
    store_.emptyList = true;
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 21);
    // A set reads the current entry first and changes only the chosen fields, so it fails when
    // that read brings nothing.
    run(&DeviceInfo::startSetStream, d, DeviceInfo::OP_SET_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 6);
    EXPECT_EQ(store_.sets, 0) << "nothing is written from an entry that never came";
}

TEST_F(RecordRoads, PrivateTimeCorrectionWritesTheClickTime)
{
    settings()->currentProtocol = 1;
    // Filled with a known byte so that the parts a time correction must leave alone can be told
    // from those it writes.
    std::vector<uint8_t> block(kTimeBlockSize, 0x11);
    store_.params[524] = block;
    DeviceInfo d;
    // The time is handed over before the work item runs, and the block must hold this moment
    // rather than the time of the write.
    d.updateTimecorrection(QDateTime(QDate(2031, 12, 24), QTime(23, 59, 58)));
    run(&DeviceInfo::startTimeCorrection, d, DeviceInfo::OP_TIME_CORRECTION);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 5);
    const auto& b = store_.params[524];
    EXPECT_EQ(b[8], 31);
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(b[10], 12);
    EXPECT_EQ(b[11], 24);
    EXPECT_EQ(b[12], 23);
    EXPECT_EQ(b[14], 58);
    EXPECT_EQ(b[40], 0x11) << "other bytes keep the device's values";
    // This ends the life of the vector b refers to, so b must not be used from here on. Without
    // the block there is nothing to read and change, and the correction fails with 6.
    store_.params.erase(524);
    run(&DeviceInfo::startTimeCorrection, d, DeviceInfo::OP_TIME_CORRECTION);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 6);
}

// ---- The web road against devsim ----

void pointAt(DeviceInfo& d, uint16_t port)
{
    std::strcpy(d.searchRsp.ip, "127.0.0.1");
    d.searchRsp.webPort = port;
    // The session values are put in directly, so the work items run without a login before them.
    d.webCookie = webbed::kCookie;
    d.webToken = webbed::kToken;
}

TEST_F(RecordRoads, WebStreamQuerySetQueryShowsSetValues)
{
    settings()->currentProtocol = 0;
    ASSERT_TRUE(DeviceInfo::useWebRoad());
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    DeviceInfo d;
    pointAt(d, dev->port());
    d.streamIndex = 1;
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 20);
    // Nothing was set yet, so these are the values the simulated device starts with.
    EXPECT_EQ(d.streamResolution, QStringLiteral("640*360"));
    EXPECT_EQ(d.streamBitrateMode, QStringLiteral("Predefined"));
    EXPECT_EQ(d.streamBitrate, 512);

    d.updateUserAndPassword("admin", "pw", {}, {}, "15", "H265", "1280*720", 1, 0, 768, 0);
    run(&DeviceInfo::startSetStream, d, DeviceInfo::OP_SET_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 5);
    const Json::Value stored = dev->state()["stream_SubStream"];
    EXPECT_EQ(stored["bitrate_mode"].asString(), "Predefined") << "the sub stream sends back the mode it read";

    // Blank texts and zeros replace the values just set, so the checks after the query rest on
    // what the device returns.
    d.updateUserAndPassword("admin", "pw", {}, {}, {}, {}, {}, 1, 0, 0, 0);
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.streamResolution, QStringLiteral("1280*720"));
    EXPECT_EQ(d.streamFrameRate, QStringLiteral("15"));
    EXPECT_EQ(d.streamEncodeType, QStringLiteral("H265"));
    EXPECT_EQ(d.streamBitrate, 768);

    // User-defined on the main stream: the query takes "custom_bitrate".
    d.streamIndex = 0;
    // Custom flag 1 with bitrate 5000; the table index of 0 plays no part.
    d.updateUserAndPassword("admin", "pw", {}, {}, "30", "H264", "1920*1080", 0, 0, 5000, 1);
    run(&DeviceInfo::startSetStream, d, DeviceInfo::OP_SET_STREAM);
    EXPECT_EQ(dev->state()["stream_MainStream"]["bitrate_mode"].asString(), "UserDefined");
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.customBitrate, 1);
    EXPECT_EQ(d.streamBitrate, 5000);

    // Only the sub stream's Get is made to fail, which is why the record goes back to stream 1
    // before querying.
    dev->set_answer("/API/StreamConfig/SubStream/Get", 500, "{}");
    d.streamIndex = 1;
    run(&DeviceInfo::startQueryStream, d, DeviceInfo::OP_QUERY_STREAM);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 21);
}

TEST_F(RecordRoads, WebTimeCorrectionSendsDateTimeAndZone)
{
    settings()->currentProtocol = 0;
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    DeviceInfo d;
    pointAt(d, dev->port());
    const struct {
        QDateTime when;
        const char* zone;
    } cases[] = {
        {QDateTime(QDate(2024, 3, 5), QTime(9, 7, 5), Qt::OffsetFromUTC, 5 * 3600 + 1800), "GMT+5:00"},
        {QDateTime(QDate(2025, 11, 30), QTime(23, 0, 1), Qt::OffsetFromUTC, -3 * 3600), "GMT+-3:00"},
    };
    for (const auto& c : cases) {
        d.updateTimecorrection(c.when);
        run(&DeviceInfo::startTimeCorrection, d, DeviceInfo::OP_TIME_CORRECTION);
        EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 5);
        const Json::Value dt = dev->state()["date_time"];
        EXPECT_EQ(dt["time_zone"].asString(), c.zone);
        EXPECT_EQ(dt["date"].asString(), c.when.date().toString("dd/MM/yyyy").toStdString());
        EXPECT_EQ(dt["time"].asString(), c.when.time().toString("HH:mm:ss").toStdString());
    }
    // A Get answered with anything but 200: no Set follows.
    const int gets = dev->state()["date_time_gets"].asInt();
    dev->set_answer("/API/SystemConfig/DateTime/Get", 403, "{}");
    // A Set would be answered with success, so the status 6 below has to come from the refused
    // Get.
    dev->set_answer("/API/SystemConfig/DateTime/Set", 200, "{\"result\":\"success\"}");
    d.updateTimecorrection(QDateTime(QDate(2030, 1, 1), QTime(0, 0, 0), Qt::UTC));
    run(&DeviceInfo::startTimeCorrection, d, DeviceInfo::OP_TIME_CORRECTION);
    EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_STREAM].load(), 6);
    EXPECT_EQ(dev->state()["date_time_gets"].asInt(), gets);
    EXPECT_NE(dev->state()["date_time"]["date"].asString(), "01/01/2030");
}

}  // namespace
