// The IP-range search page against devsim in a private test bed: a range of 1,009 addresses
// around the devices lists every device once, in address order, on the device SDK's road and on
// the JSON device API's; an inverted range ends with an empty table; a range above 65,536
// addresses is refused before anything is sent.
//
// One test per process: the search threads are created after the test has entered the bed.
#include "AppTestSupport.h"
#include "CheckBoxTableModel.h"
#include "DeviceInfoMng.h"
#include "ExtranetSearchRun.h"
#include "ExtranetsearchFrame.h"
#include "FixedField.h"
#include "NetBed.h"
#include "PageDialogs.h"
#include "RepeatedSearch.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <unistd.h>

namespace {

constexpr int kRangeDevices = 12;

// Keeps the order of the list and any duplicates, so comparing the result with an expected list
// checks order, count and uniqueness at once.
QStringList addressesOf(const QList<DeviceInfo*>& list)
{
    QStringList out;
    for (DeviceInfo* d : list)
        out << fixedText(d->searchRsp.ip);
    return out;
}

// Returns false when the click starts no search, when the search takes longer than 30 seconds, or
// when the button is still disabled at the end. The spy is connected before the click so that it
// is listening when the search begins.
bool searchAndWait(ExtranetsearchFrame& page, const QString& first, const QString& last)
{
    page.firstEdit()->setText(first);
    page.lastEdit()->setText(last);
    QSignalSpy done(&page, &ExtranetsearchFrame::searchFinished);
    page.queryButton()->click();
    if (!page.searching())
        return false;
    EXPECT_FALSE(page.queryButton()->isEnabled());
    return done.wait(30000) && page.queryButton()->isEnabled();
}

void expectAllDevicesInOrder(ExtranetsearchFrame& page)
{
    QStringList expected;
    for (int i = 2; i <= kRangeDevices + 1; ++i)
        expected << QStringLiteral("10.77.1.%1").arg(i);
    EXPECT_EQ(addressesOf(Singleton<DeviceInfoMng>::instance()->wanList), expected);
    EXPECT_EQ(addressesOf(page.model()->getDevices()), expected);
    EXPECT_EQ(page.model()->rowCount(), kRangeDevices);
}

}  // namespace

TEST(ExtranetSearchNet, RangeSearchListsDevicesInAddressOrderOnBothRoads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim({"--devices", std::to_string(kRangeDevices), "--base-ip", "10.77.1.2", "--protocols", "search9333"});
    ASSERT_TRUE(devsim.running());
    // A new thread inherits the network namespace of the thread that creates it, so the page and
    // its searches have to start after this line to reach devsim.
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    ScriptedPageDialogs dialogs;
    PageDialogs* previous = PageDialogs::install(&dialogs);
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    {
        // The inner block destroys the page before the shared device list is emptied and the
        // dialogs are put back.
        ExtranetsearchFrame page;
        page.show();

        // 10.77.0.200 to 10.77.4.184: 1,009 addresses.
        settings->currentProtocol = 1;
        // Protocol 1 selects the SDK road and protocol 0 the JSON road. The asserts make sure that
        // the two searches do not take the same road unnoticed.
        ASSERT_TRUE(ExtranetsearchFrame::useSdkRoad());
        ASSERT_TRUE(searchAndWait(page, "10.77.0.200", "10.77.4.184"));
        expectAllDevicesInOrder(page);

        settings->currentProtocol = 0;
        ASSERT_FALSE(ExtranetsearchFrame::useSdkRoad());
        ASSERT_TRUE(searchAndWait(page, "10.77.0.200", "10.77.4.184"));
        expectAllDevicesInOrder(page);

        // A range whose last address is below the first finds nothing; the page comes back.
        for (int protocol : {1, 0}) {
            settings->currentProtocol = protocol;
            ASSERT_TRUE(searchAndWait(page, "10.77.1.9", "10.77.1.1")) << "protocol " << protocol;
            // On the first pass the table still held twelve rows from the search before, so zero
            // rows shows that the inverted range cleared it.
            EXPECT_EQ(page.model()->rowCount(), 0);
            EXPECT_TRUE(Singleton<DeviceInfoMng>::instance()->wanList.isEmpty());
        }

        // 65,537 addresses: refused with a message, nothing starts, the table keeps its rows.
        settings->currentProtocol = 1;
        // Fills the table again, so that the refusal below can be seen to leave existing rows
        // alone.
        ASSERT_TRUE(jttest::searchUntil([&] { return searchAndWait(page, "10.77.1.1", "10.77.1.20"); },
                                        [&] { return page.model()->rowCount() == kRangeDevices; }));
        page.firstEdit()->setText("10.77.0.0");
        page.lastEdit()->setText("10.78.0.0");
        page.queryButton()->click();
        EXPECT_FALSE(page.searching());
        // Exactly one message in the whole test, so none of the searches before it raised one
        // either.
        ASSERT_EQ(dialogs.messages.size(), 1);
        EXPECT_EQ(dialogs.messages[0].textId, 402);
        EXPECT_TRUE(page.queryButton()->isEnabled());
        EXPECT_EQ(page.model()->rowCount(), kRangeDevices);
    }
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateWANDeviceInfo(none);
    // The scripted dialogs are a local object, so the earlier ones must be back before it goes out
    // of scope.
    PageDialogs::install(previous);
}

TEST(ExtranetSearchReply, JsonResultFillsRecordAndCutsLongTexts)
{
    SearchDevRsp r;
    const QByteArray json = R"({"ip":"10.0.0.9","netmask":"255.0.0.0","media port":9000,"web port":8080,
        "network mode":"static","device name":")" + QByteArray(60, 'n') + R"(","mac addr":"aa:bb",
        "channel number":4,"rtsp port":554,"is first login":1,"sys_channel_num":2,"analogy channel number":3})";
    ASSERT_TRUE(ExtranetSearchRun::parseReply(json.constData(), &r));
    EXPECT_STREQ(r.ip, "10.0.0.9");
    EXPECT_EQ(r.mediaPort, 9000);
    EXPECT_EQ(r.webPort, 8080);
    EXPECT_EQ(r.netMode, 2);
    // The 60 letters do not fit the field, so the text is cut to leave room for the final zero
    // byte. strnlen stays inside the field, and a missing terminator would give the full size and
    // fail.
    EXPECT_EQ(strnlen(r.deviceName, sizeof r.deviceName), sizeof r.deviceName - 1);
    EXPECT_EQ(r.channelCount, 4);
    EXPECT_EQ(r.rtspPort, 554);
    EXPECT_EQ(r.sysChannelCount, 2);
    EXPECT_EQ(r.analogChannelCount, 3);
    const struct {
        const char* mode;
        // "static" gave 2 above. A word outside the known modes, such as "other", becomes 5 and is
        // not an error.
        int value;
    } modes[] = {{"dhcp", 0}, {"pppoe", 1}, {"3g", 3}, {"wifi", 4}, {"other", 5}};
    for (const auto& m : modes) {
        // The reply holds nothing but the mode, so it also shows that missing keys do not make
        // parsing fail.
        ASSERT_TRUE(ExtranetSearchRun::parseReply(QByteArray(R"({"network mode":")") + m.mode + "\"}", &r));
        EXPECT_EQ(r.netMode, m.value) << m.mode;
    }
    EXPECT_FALSE(ExtranetSearchRun::parseReply("not json", &r));
    const QJsonObject req = QJsonDocument::fromJson(ExtranetSearchRun::jsonRequest(5, "1.2.3.4", "1.2.3.9")).object();
    EXPECT_EQ(req.value("oem type").toString(), QStringLiteral("default"));
    EXPECT_EQ(req.value("start ip").toString(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(req.value("stop ip").toString(), QStringLiteral("1.2.3.9"));
}
