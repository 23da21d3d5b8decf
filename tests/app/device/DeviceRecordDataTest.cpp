// The record's data: construction, setters, status texts, accessors, and the device lists.
#include "DeviceInfoMng.h"
#include "DeviceRecordFixture.h"
#include "QConnectEvent.h"

using namespace devtest;

// The credentials come from the defaults that SetUp writes into the settings, so a record
// constructed before those are set would show other values.
TEST_F(DeviceRecordTest, FreshRecordShowsNoStatusAndDefaultCredentials)
{
    DeviceInfo record;
    // Pages 0 to 15 are each read, since a status slot left without its initial -1 would show a
    // text for an operation that never ran.
    for (int page = 0; page <= 15; ++page)
        EXPECT_TRUE(record.getStatus(page).isEmpty()) << page;
    EXPECT_EQ(record.userName, QStringLiteral("admin"));
    EXPECT_EQ(record.password, QStringLiteral("secret"));
    EXPECT_EQ(record.newNetMode, 2);
    EXPECT_EQ(record.upgradePercent.load(), -1);
    EXPECT_EQ(record.connection, nullptr);
    EXPECT_FALSE(record.inUse());
}

// Pins the mapping from status codes to catalogue text numbers. Several codes may share one text,
// such as 71, 72 and 74 with 293, while 73 between them has its own; -1 means the code has no
// text.
TEST_F(DeviceRecordTest, StatusTextTable)
{
    const std::pair<int, int> cases[] = {
        {0, 15},   {11, 26},  {13, 28},  {15, 30},  {16, 121}, {19, 124}, {20, 140}, {42, 140},
        {21, 141}, {22, 162}, {23, 163}, {24, 186}, {25, 201}, {29, 205}, {30, 206}, {31, 76},
        {32, 225}, {33, 75},  {34, 226}, {35, 230}, {38, 233}, {39, 237}, {40, 248}, {41, 247},
        {43, 245}, {44, 78},  {45, 249}, {46, 77},  {47, 246}, {48, 250}, {51, 253}, {52, 254},
        {56, 258}, {57, 263}, {69, 275}, {70, 280}, {71, 293}, {72, 293}, {74, 293}, {73, 294},
        {78, 292}, {79, 304}, {80, 307}, {-1, -1}, {75, -1}, {76, -1}, {77, -1}, {81, 405}, {82, 412}, {83, 413}, {84, 414}, {85, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceInfo::statusTextId(c.first), c.second) << c.first;
}

TEST_F(DeviceRecordTest, UpgradingStatusCarriesThePercentage)
{
    DeviceInfo record;
    // The operation code decides which page's slot receives the status: 1 files it under the
    // upgrade page as well as the current one, and the search page stays empty.
    record.operationCode = 1;
    record.upgradePercent = 57;
    record.setOperationStatus(12);
    // The percentage is appended to the text: status 12 uses text 27, which reads "T27" in the
    // test catalogue, followed by 57.
    EXPECT_EQ(record.getStatus(DeviceInfo::PAGE_UPGRADE), QStringLiteral("T2757"));
    EXPECT_EQ(record.getStatus(DeviceInfo::PAGE_CURRENT), QStringLiteral("T2757"));
    EXPECT_EQ(record.getStatus(DeviceInfo::PAGE_SEARCH), QString());
    EXPECT_EQ(record.getStatus(99), QStringLiteral("T2757")) << "unknown page reads the current";
}

// One reply is read three times, by a fresh record each time so that nothing carries over. The
// chosen road decides which of its IPv6 fields counts and whether the multicast identity is kept.
TEST_F(DeviceRecordTest, SdkReplyIPv6TextAndMulticastFieldsCleared)
{
    SearchDevRsp rsp{};
    setText(rsp.ip, "10.0.0.9");
    setText(rsp.devIdB64, "abc");
    // The reply's one-byte count is carried over to analogChannelCount, the field that the rest of
    // the record reads.
    rsp.analogChannelCount8 = 4;
    DeviceInfo plain;
    plain.updateDeviceInfo(&rsp, false);
    EXPECT_TRUE(plain.ipv6Address.isEmpty());
    EXPECT_EQ(plain.searchRsp.devIdB64[0], '\0');
    EXPECT_EQ(plain.searchRsp.analogChannelCount, 4);

    // Two bytes make one group, written with its leading zeros and without "::" shortening, so
    // 0x02 0x4a gives "024a". Sixteen zero bytes, as in the reply above, count as no address.
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x4a, 0x54, 0xff, 0xfe, 0, 0, 1};
    std::memcpy(rsp.ipv6Binary, v6, 16);
    DeviceInfo withV6;
    withV6.updateDeviceInfo(&rsp, false);
    EXPECT_EQ(withV6.ipv6Address,
              QStringLiteral("fe80:0000:0000:0000:024a:54ff:fe00:0001"));

    // On the web road the text field wins although the binary address is still filled in, and
    // devIdB64 is no longer cleared.
    useWebRoad();
    setText(rsp.ipv6Text, "fd00::1");
    DeviceInfo multicast;
    multicast.updateDeviceInfo(&rsp, false);
    EXPECT_EQ(multicast.ipv6Address, QStringLiteral("fd00::1"));
    EXPECT_STREQ(multicast.searchRsp.devIdB64, "abc");
}

// With the ONVIF flag set, fields are overridden whatever the reply holds: media port 9000 becomes
// 0, net mode 0 becomes 2, and the P2P id and serial number are emptied. The address is kept.
TEST_F(DeviceRecordTest, OnvifReplyHasNoMediaPortStaticModeNoP2PId)
{
    SearchDevRsp rsp{};
    setText(rsp.ip, "10.0.0.9");
    rsp.mediaPort = 9000;
    rsp.netMode = 0;
    setText(rsp.p2pId, "P2P123");
    setText(rsp.serialNumber, "SN1");
    DeviceInfo record;
    record.updateDeviceInfo(&rsp, true);
    EXPECT_TRUE(record.foundByOnvif);
    EXPECT_EQ(record.searchRsp.mediaPort, 0);
    EXPECT_EQ(record.searchRsp.netMode, 2);
    EXPECT_EQ(record.searchRsp.p2pId[0], '\0');
    EXPECT_EQ(record.searchRsp.serialNumber[0], '\0');
    EXPECT_STREQ(record.searchRsp.ip, "10.0.0.9");
    EXPECT_TRUE(record.getDevP2PID().isEmpty());
}

// On the private road the encode text is turned into an index and the frame rate into a number; on
// the web road both are kept as text and the index is not touched.
TEST_F(DeviceRecordTest, StreamChoiceByRoad)
{
    DeviceInfo record;
    record.updateUserAndPassword("u", "p", "n1", "n2", "25", "H265+", "1920*1080", 1, 3, 2048, 1);
    EXPECT_EQ(record.encodeTypeIndex, 4);
    EXPECT_EQ(record.chosenFrameRate, 25);
    EXPECT_EQ(record.chosenResolution, QStringLiteral("1920*1080"));
    EXPECT_EQ(record.activatePassword, QStringLiteral("n1"));
    // A frame rate that is not a number becomes 0, while an unknown encode text leaves the earlier
    // choice of 4 in place.
    record.updateUserAndPassword("u", "p", "", "", "x", "VP9", "", 0, 0, 0, 0);
    EXPECT_EQ(record.encodeTypeIndex, 4) << "an unknown encode text keeps the index";
    EXPECT_EQ(record.chosenFrameRate, 0);

    useWebRoad();
    record.updateUserAndPassword("u", "p", "", "", "30", "H264", "720P", 2, 0, 512, 0);
    EXPECT_EQ(record.streamFrameRateText, QStringLiteral("30"));
    EXPECT_EQ(record.streamEncodeText, QStringLiteral("H264"));
    EXPECT_EQ(record.encodeTypeIndex, 4);
}

// Empty text and port 0 mean "no new value" and fall back to the reply. The net mode has no such
// fallback: 0 is a real value, DHCP, and replaces the reply's 2.
TEST_F(DeviceRecordTest, EmptyNetworkValuesKeepTheReplysOnes)
{
    DeviceInfo* record = makeRecord();
    record->updateSearchIPInfo("", 0, 0, "", "", 0);
    EXPECT_EQ(record->newIp, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(record->newMediaPort, 9000);
    EXPECT_EQ(record->newWebPort, 80);
    EXPECT_EQ(record->newGateway, QStringLiteral("10.1.2.1"));
    EXPECT_EQ(record->newMask, QStringLiteral("255.255.255.0"));
    EXPECT_EQ(record->newNetMode, 0);

    record->updateSearchIPInfo("10.1.2.50", 0, 8080, "", "", 2, "", "1.1.1.1");
    EXPECT_EQ(record->newWebPort, 8080);
    EXPECT_EQ(record->newDns1, QStringLiteral("8.8.8.8"));
    EXPECT_EQ(record->newDns2, QStringLiteral("1.1.1.1"));
    useWebRoad();
    record->updateSearchIPInfo("10.1.2.50", 0, 8181, "", "", 2, "", "");
    EXPECT_EQ(record->webApiNewWebPort, 8181);
    EXPECT_EQ(record->newWebPort, 8080) << "the other port is left as it was";
}

TEST_F(DeviceRecordTest, Accessors)
{
    DeviceInfo record;
    // An id is returned only if its first character fits: a dash, a space or nothing at all gives
    // an empty result, while a letter or a digit is accepted.
    for (const char* id : {"-abc", " abc", ""}) {
        setText(record.searchRsp.p2pId, id);
        EXPECT_TRUE(record.getDevP2PID().isEmpty()) << id;
    }
    for (const char* id : {"zed", "7ab"}) {
        setText(record.searchRsp.p2pId, id);
        EXPECT_EQ(record.getDevP2PID(), QString::fromLatin1(id));
    }
    // Modes 0 to 4 have texts of their own; values outside that range, here 5 and -1, fall back to
    // text 55.
    const std::pair<int, const char*> modes[] = {{0, "T56"}, {1, "T57"}, {2, "T58"}, {3, "T188"},
                                                 {4, "T187"}, {5, "T55"}, {-1, "T55"}};
    for (const auto& m : modes) {
        record.searchRsp.netMode = m.first;
        EXPECT_EQ(record.getNetworkModeString(), QLatin1String(m.second));
    }
    struct Date {
        int y, m, d;
        const char* text;
    };
    // Only ranges are checked, not the calendar: 31 February passes, while year 0, month 13, day 0
    // and day 32 give an empty text. Month and day are written without leading zeros.
    const Date dates[] = {{2023, 2, 31, "2023-2-31"}, {2023, 7, 4, "2023-7-4"}, {2023, 13, 1, ""},
                          {0, 5, 5, ""}, {2023, 5, 0, ""}, {2023, 5, 32, ""}};
    for (const Date& d : dates) {
        record.searchRsp.timeYear = static_cast<uint16_t>(d.y);
        record.searchRsp.timeMonth = static_cast<uint8_t>(d.m);
        record.searchRsp.timeDay = static_cast<uint8_t>(d.d);
        EXPECT_EQ(record.getSysDate(), QLatin1String(d.text));
    }
    // The result is the reverse of the field: 1 gives false and 0 gives true.
    record.searchRsp.firstLogin = 1;
    EXPECT_FALSE(record.getFirstLoginStatus());
    record.searchRsp.firstLogin = 0;
    EXPECT_TRUE(record.getFirstLoginStatus());

    struct Channels {
        int edition, channels, sys, analog, expected;
    };
    // The system count is used when it lies between 1 and the channel count; 0 or a larger value,
    // such as 6 of 4, gives the channel count. In edition 43 a nonzero analog count comes first,
    // so 8 wins over 2.
    const Channels channels[] = {{0, 4, 2, 0, 2}, {0, 4, 4, 0, 4}, {0, 4, 0, 0, 4},
                                 {0, 4, 6, 0, 4}, {43, 4, 2, 8, 8}, {43, 4, 2, 0, 2}};
    for (const Channels& c : channels) {
        Singleton<WZAppSetting>::instance()->edition = c.edition;
        record.searchRsp.channelCount = c.channels;
        record.searchRsp.sysChannelCount = c.sys;
        record.searchRsp.analogChannelCount = c.analog;
        EXPECT_EQ(record.getChannelNum(), c.expected);
    }
}

TEST_F(DeviceRecordTest, ListReplacementDeletesIdleRecordsAndDefersBusyOnes)
{
    DeviceInfoMng lists;
    // A QPointer turns null when its object is deleted, which is how the test sees which record is
    // gone and which is only retired.
    QPointer<DeviceInfo> idle = new DeviceInfo;
    QPointer<DeviceInfo> busy = new DeviceInfo;
    // The null entry checks that both adding the list and replacing it later cope with one.
    QList<DeviceInfo*> found{idle.data(), nullptr, busy.data()};
    lists.addDeviceInfo(found);
    // busy has a login under way: a callback may still post to it.
    SearchDevRsp reply{};
    setText(reply.ip, "10.1.2.4");
    busy->updateDeviceInfo(&reply, false);
    // Starting a login makes the record busy, since the connection's callback holds a pointer to
    // it until a result comes.
    busy->operationCode = 21;
    busy->loginDevice();
    ASSERT_TRUE(busy->inUse());

    QList<DeviceInfo*> none;
    lists.updateDeviceInfo(none);
    EXPECT_TRUE(lists.lanList.isEmpty());
    EXPECT_TRUE(idle.isNull());
    ASSERT_FALSE(busy.isNull());
    EXPECT_TRUE(busy->isRetired());

    // The late connection result still reaches it safely; its logout (on the pool) makes it idle.
    DeviceInfo::connectionCallbackFun(3, busy.data());
    pump();
    ASSERT_FALSE(busy.isNull()) << "the queued logout keeps it";
    runWork();
    EXPECT_TRUE(busy.isNull());

    // A callback that arrives after deletion is dropped, not delivered to freed memory.
    DeviceInfo::connectionCallbackFun(101, busy.data());
    pump();
}

TEST_F(DeviceRecordTest, QueuedWorkKeepsARetiredRecordAlive)
{
    DeviceInfoMng lists;
    QPointer<DeviceInfo> record = new DeviceInfo;
    QList<DeviceInfo*> found{record.data()};
    lists.addDeviceInfo(found);
    // addWork in the recording table only stores the item, so the record stays in the queued state
    // for as long as the test needs.
    record->queueWork(&DeviceInfo::doSaveMacWork, false);
    QList<DeviceInfo*> none;
    lists.updateDeviceInfo(none);
    ASSERT_FALSE(record.isNull()) << "the queued item still points to it";
    runWork();
    pump();
    EXPECT_TRUE(record.isNull());
}

// Also called once on empty lists, which must do no harm.
TEST_F(DeviceRecordTest, ClearDevStatusClearsEveryLanRecord)
{
    DeviceInfoMng lists;
    lists.clearDevStatus();
    QList<DeviceInfo*> found{new DeviceInfo, new DeviceInfo};
    for (DeviceInfo* r : found) {
        // Operation 21 files its status under the reboot page, so both the current status and that
        // page's slot have to be back at -1 afterwards.
        r->operationCode = 21;
        r->setOperationStatus(33);
    }
    lists.addDeviceInfo(found);
    lists.clearDevStatus();
    for (DeviceInfo* r : found) {
        EXPECT_EQ(r->status.load(), -1);
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_REBOOT].load(), -1);
    }
    QList<DeviceInfo*> none;
    // The lists own these records, so replacing them with an empty list is what deletes the two;
    // the fixture never sees them.
    lists.updateDeviceInfo(none);
}
