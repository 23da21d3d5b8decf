// The OSD page and its record operations: the live-channel entry and web bodies against
// hand-made values, the position inputs and the channel-name limit, and the page offscreen against
// devsim on both roads (query, set, query again shows the set values).
#include "ConfigPageFixture.h"
#include "OSDConfig.h"
#include "DeviceEventTypes.h"
#include "OsdParams.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSlider>

namespace {

// ---- Entry and bodies ----

TEST(OsdParams, EntryReadAndWriteWithClampedPositionsAndCutName)
{
    // The entry starts filled with 0x5A so that bytes applyChoice leaves alone can be told from
    // bytes it writes.
    std::vector<uint8_t> e(osdparams::kEntrySize, 0x5A);
    OsdChoice c;
    c.channelName = QString(45, QLatin1Char('n'));
    // The page's range is 0 to 486 across and 0 to 551 down: 600 comes back as 486, -4 as 0 and
    // 9999 as 551, while 12 is in range and stays.
    c.nameX = 600;
    c.nameY = -4;
    c.dateX = 12;
    c.dateY = 9999;
    ASSERT_TRUE(osdparams::applyChoice(e.data(), e.size(), c));
    OsdValues v;
    ASSERT_TRUE(osdparams::readEntry(e.data(), e.size(), v));
    EXPECT_EQ(v.namePosition, QStringLiteral("486,0"));
    EXPECT_EQ(v.datePosition, QStringLiteral("12,551"));
    EXPECT_EQ(v.channelName, QString(39, QLatin1Char('n')));
    // The name field covers offsets 16 to 55. A name of 45 letters keeps 39 of them, and the 40th
    // byte stays zero as the terminator.
    EXPECT_EQ(e[16 + 39], 0);
    EXPECT_EQ(e[56], 0x5A) << "bytes after the name field stay";
    // A buffer one byte short of a whole entry is refused.
    EXPECT_FALSE(osdparams::readEntry(e.data(), e.size() - 1, v));
}

TEST(OsdParams, NameIsCutBetweenCharactersWithin39Bytes)
{
    // 13 ideographs are 39 bytes in UTF-8; with one ASCII letter first the 13th no longer fits.
    const QString ideographs = QString(14, QChar(0x4E2D));
    // 14 ideographs would take 42 bytes; 13 take exactly 39, so the limit itself is still allowed.
    // These sizes need a local 8-bit encoding that is UTF-8.
    EXPECT_EQ(osdparams::cutLocal8Bit(ideographs, 39).size(), 39);
    const QByteArray cut = osdparams::cutLocal8Bit(QStringLiteral("a") + ideographs, 39);
    // 1 + 12 * 3 = 37; a 13th ideograph would end at byte 40, so the two bytes left over stay
    // unused.
    EXPECT_EQ(cut.size(), 37);
    EXPECT_EQ(QString::fromUtf8(cut), QStringLiteral("a") + QString(12, QChar(0x4E2D)));
    // A character outside the BMP (4 bytes) is kept whole or left out.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The emoji is a surrogate pair, two QChars, so a cut made QChar by QChar could split it. 38 +
    // 4 passes 39, and the whole pair is dropped.
    EXPECT_EQ(osdparams::cutLocal8Bit(QString(38, QLatin1Char('x')) + emoji, 39).size(), 38);
}

TEST(OsdParams, ChannelArrayFollowsChannelCount)
{
    const QJsonObject q = QJsonDocument::fromJson(QByteArray::fromStdString(osdparams::webQueryBody(4))).object();
    EXPECT_EQ(q["version"].toString(), QStringLiteral("1.0"));
    EXPECT_EQ(q["channel"].toArray().size(), 4);
    EXPECT_EQ(q["channel"].toArray().last().toString(), QStringLiteral("CH4"));
    DeviceInfo d;
    // The two counts differ so that the result shows which one decides: the list gets 4 channels,
    // not 16.
    d.searchRsp.channelCount = 16;
    d.searchRsp.sysChannelCount = 4;
    EXPECT_EQ(osdparams::channelList(d.getChannelNum()).size(), 4);
}

TEST(OsdParams, WebSetSendsAlarmAtOriginAndClickTime)
{
    // The values go in by position: name, name x and y, then date x and y. Reordering the fields
    // of OsdChoice would shift them without a compile error.
    OsdChoice c{QStringLiteral("Gate"), 1, 2, 3, 4};
    const QJsonObject ch = QJsonDocument::fromJson(QByteArray::fromStdString(osdparams::webSetBody(
                                                       c, QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15)))))
                               .object()["data"].toObject()["channel_info"].toObject()["CH1"].toObject();
    // The alarm text and its origin position are not part of the choice; the body supplies them
    // itself.
    EXPECT_EQ(ch["alarm"].toObject()["text"].toString(), QStringLiteral("Alarm Pos"));
    EXPECT_EQ(ch["alarm"].toObject()["pos"].toObject()["x"].toInt(), 0);
    EXPECT_EQ(ch["name"].toObject()["text"].toString(), QStringLiteral("Gate"));
    EXPECT_EQ(ch["datetime"].toObject()["pos"].toObject()["y"].toInt(), 4);
    EXPECT_EQ(ch["datetime"].toObject()["time"].toObject()["day"].toInt(), 29);
    EXPECT_EQ(ch["datetime"].toObject()["time"].toObject()["second"].toInt(), 15);
}

// ---- Inputs ----

TEST(OsdInputs, PositionsAreDigitsClampedAndFollowTheirSliders)
{
    OSDConfig page;
    QTest::keyClicks(page.xEdit(), "600");
    EXPECT_EQ(page.xEdit()->text(), QStringLiteral("486"));
    EXPECT_EQ(page.getChnSldX()->value(), 486);
    page.yEdit()->clear();
    QTest::keyClicks(page.yEdit(), "600");
    EXPECT_EQ(page.yEdit()->text(), QStringLiteral("551"));
    // setText sends no key events, so the letter has to be dropped by handling of the changed
    // text, not by a filter on typing: 1a0 becomes 10.
    page.dateXEdit()->setText(QStringLiteral("1a0"));
    EXPECT_EQ(page.dateXEdit()->text(), QStringLiteral("10"));
    EXPECT_EQ(page.getDateSldX()->value(), 10);
    // The link also runs from slider to field.
    page.getDateSldY()->setValue(77);
    EXPECT_EQ(page.dateYEdit()->text(), QStringLiteral("77"));
    // An emptied field counts as 0 and gets the 0 written back, so the field and its slider still
    // agree.
    page.dateYEdit()->clear();
    EXPECT_EQ(page.getDateSldY()->value(), 0);
    EXPECT_EQ(page.dateYEdit()->text(), QStringLiteral("0"));
}

TEST(OsdInputs, ChannelNameKeeps31CountedBytes)
{
    EXPECT_EQ(OSDConfig::limitChannelName(QString(31, 'a')).size(), 31);
    EXPECT_EQ(OSDConfig::limitChannelName(QString(32, 'a')).size(), 31);
    EXPECT_EQ(OSDConfig::limitChannelName(QString(40, 'a')).size(), 31);
    // Ten ideographs count 30 bytes. An eleventh would make 33 and is dropped whole; "a" fills
    // byte 31, and "b" no longer fits.
    const QString ten(10, QChar(0x4E2D));
    EXPECT_EQ(OSDConfig::limitChannelName(ten), ten);
    EXPECT_EQ(OSDConfig::limitChannelName(ten + QChar(0x4E2D)), ten);
    EXPECT_EQ(OSDConfig::limitChannelName(ten + "ab"), ten + "a");
    OSDConfig page;
    QTest::keyClicks(page.channelNameEdit(), QString(35, 'b'));
    EXPECT_EQ(page.channelNameEdit()->text().size(), 31);
}

TEST(OsdInputs, TwoRowsBelow1580PixelsOneRowFromThere)
{
    OSDConfig page;
    // Mode 0 is the single row, which is also what a page has before it is first shown; mode 1 is
    // two rows.
    EXPECT_EQ(page.layoutMode(), 0);
    page.resize(1579, 435);
    page.show();
    // The layout follows the resize event, so the event loop has to run before the mode is read.
    QTest::qWait(20);
    EXPECT_EQ(page.layoutMode(), 1);
    // The + 1 turns "less than" into "at most": the upper slider may touch the lower one but not
    // overlap it.
    EXPECT_LT(page.getChnSldX()->y() + page.getChnSldX()->height(), page.getDateSldX()->y() + 1)
        << "the date inputs stand under the channel-name inputs";
    page.resize(1580, 435);
    QTest::qWait(20);
    EXPECT_EQ(page.layoutMode(), 0);
    EXPECT_EQ(page.getChnSldX()->y(), page.getDateSldX()->y());
}

TEST(OsdInputs, LanguageChangeResetsPositionsNotTheName)
{
    OSDConfig page;
    page.xEdit()->setText("12");
    page.channelNameEdit()->setText("Gate");
    QEvent change(static_cast<QEvent::Type>(DeviceEventType::LanguageChanged));
    // sendEvent delivers the event before it returns, so the reset can be checked at once without
    // waiting.
    QCoreApplication::sendEvent(&page, &change);
    EXPECT_EQ(page.xEdit()->text(), QStringLiteral("0"));
    EXPECT_EQ(page.getChnSldX()->value(), 0);
    EXPECT_EQ(page.channelNameEdit()->text(), QStringLiteral("Gate"));
}

// ---- The page against devsim ----

TEST_F(ConfigPage, OsdWebRoadQuerySetQuery)
{
    addDevices(2);
    OSDConfig page;
    // One watcher is installed before the first run and serves both expectRowsShown checks below.
    const auto painted = watchRows(page, {182, 183, 184});
    checkAll(page);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (int i = 0; i < 2; ++i) {
        // The page's status slot reads 20 after a good query, 5 after a good set and 6 after a set
        // that was turned down, so a leftover value from the step before cannot pass for success.
        EXPECT_EQ(statusOf(i, DeviceInfo::PAGE_OSD), 20);
        EXPECT_EQ(records_[i]->osdNamePosition, QStringLiteral("10,20"));
        EXPECT_EQ(records_[i]->osdDatePosition, QStringLiteral("300,40"));
    }
    expectRowsShown(*painted);
    page.channelNameEdit()->setText(QStringLiteral("Hof \u00fc"));
    page.xEdit()->setText("40");
    page.yEdit()->setText("50");
    page.dateXEdit()->setText("60");
    page.dateYEdit()->setText("70");
    ASSERT_TRUE(runAndWait(page, page.setButton()));
    // The rows show what was written, name and positions, before any new query.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i, DeviceInfo::PAGE_OSD), 5);
        EXPECT_EQ(records_[i]->osdChannelName, QStringLiteral("Hof \u00fc"));
        EXPECT_EQ(records_[i]->osdNamePosition, QStringLiteral("40,50"));
        EXPECT_EQ(records_[i]->osdDatePosition, QStringLiteral("60,70"));
    }
    expectRowsShown(*painted);
    // The records already hold these values from the set; this query checks that the devices' own
    // answers agree with them.
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records_[i]->osdChannelName, QStringLiteral("Hof \u00fc"));
        EXPECT_EQ(records_[i]->osdNamePosition, QStringLiteral("40,50"));
        EXPECT_EQ(records_[i]->osdDatePosition, QStringLiteral("60,70"));
        EXPECT_EQ(devices_[i]->state()["osd_channels_asked"].size(), 1u);
    }
    // An empty name goes to no device.
    page.channelNameEdit()->clear();
    // The set ends with status 6, and the device still holds the earlier name, its umlaut stored
    // as the two UTF-8 bytes c3 bc.
    ASSERT_TRUE(runAndWait(page, page.setButton()));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_OSD), 6);
    EXPECT_EQ(devices_[0]->state()["osd_CH1"]["name"]["text"].asString(), "Hof \xc3\xbc");
}

// A device of devsim as `make run` plays it shows its channel's display on the private road.
TEST_F(ConfigPage, ABedDeviceServesItsDisplayOnThePrivateRoad)
{
    addBedDevice("127.77.9.3", 18089);
    // The setting picks the road for the runs that follow, so it has to be in place before the
    // query is clicked.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    OSDConfig page;
    checkAll(page);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_OSD), 20);
    page.channelNameEdit()->setText(QStringLiteral("Gate"));
    ASSERT_TRUE(runAndWait(page, page.setButton()));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_OSD), 5);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    EXPECT_EQ(records_[0]->osdChannelName, QStringLiteral("Gate"));
}

TEST_F(ConfigPage, OsdPrivateRoadQuerySetQuery)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    // Declared before the page, the host is destroyed after it, so the devices outlast the page
    // that talks to them.
    devsim::MediaSessionHost media;
    std::vector<std::shared_ptr<devsim::ParamStore>> stores;
    QList<DeviceInfo*> records;
    for (int i = 0; i < 2; ++i) {
        devsim::MediaSessionConfig cfg;
        cfg.password = webbed::kPassword;
        auto dev = media.add(cfg);
        ASSERT_TRUE(dev);
        auto store = std::make_shared<devsim::ParamStore>();
        store->attach(*dev);
        std::vector<uint8_t> entry(osdparams::kEntrySize, 0);
        // The entry begins with its own size, low byte first.
        entry[0] = osdparams::kEntrySize & 0xFF;
        entry[1] = osdparams::kEntrySize >> 8;
        // Offsets 8 and 10 hold the name's x and y, which the first query must show as "5,6".
        entry[8] = 5;
        entry[10] = 6;
        // Only three bytes are copied; the zero-filled entry supplies the terminator.
        std::memcpy(entry.data() + 16, "CAM", 3);
        // A marker far behind the name and positions: a set that built a fresh entry instead of
        // changing the one it read would lose it.
        entry[1000] = 0x77;
        store->put(573, {{}, {entry}});
        stores.push_back(store);
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.mediaPort = dev->port();
        r->searchRsp.channelCount = 1;
        r->checkAddress();
        records.append(r);
    }
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    // The fixture's helpers read records_, so it must point to the same objects the manager was
    // given.
    records_ = records;
    OSDConfig page;
    const auto painted = watchRows(page, {182, 183, 184});
    checkAll(page);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    EXPECT_EQ(records_[0]->osdNamePosition, QStringLiteral("5,6"));
    EXPECT_EQ(records_[0]->osdChannelName, QStringLiteral("CAM"));
    expectRowsShown(*painted);

    // 13 ideographs after one letter pass 39 bytes: the last whole one that fits ends the name.
    const QString name = QStringLiteral("a") + QString(13, QChar(0x4E2D));
    // setText gets past the 31-byte limit that typing meets, so the 40 bytes of this name reach
    // the 39-byte cut of the entry.
    page.channelNameEdit()->setText(name);
    page.xEdit()->setText("486");
    page.yEdit()->setText("9");
    ASSERT_TRUE(runAndWait(page, page.setButton()));
    // The rows show what the devices now hold (the name as cut), before any new query.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i, DeviceInfo::PAGE_OSD), 5);
        // left(13) counts characters: the letter and 12 ideographs, 37 bytes.
        EXPECT_EQ(records_[i]->osdChannelName, name.left(13));
        EXPECT_EQ(records_[i]->osdNamePosition, QStringLiteral("486,9"));
    }
    expectRowsShown(*painted);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records_[i]->osdChannelName, name.left(13));
        EXPECT_EQ(records_[i]->osdNamePosition, QStringLiteral("486,9"));
        // Read straight from the simulated device's store, so the check does not depend on the
        // page's own decoding.
        const auto stored = stores[i]->get(573).records.at(0);
        EXPECT_EQ(stored[1000], 0x77) << "the rest of the entry as the device sent it";
        // The name occupies offsets 16 to 52, so the byte right after it must be the terminator.
        EXPECT_EQ(stored[16 + 37], 0);
    }
}

}  // namespace
