// The stream and time page offscreen against devsim's web-API devices on loopback: each device
// logs in over the JSON device API; a query shows every device's stream, a set copies the clicked
// device's stream to every checked device and a new query shows it there; a set without a
// queried template is refused; the time correction reaches every device's clock.
//
// One test per process (CTest runs each alone): the worker pool and the device SDK start once.
#include "AppTestSupport.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "PageDialogs.h"
#include "FixedField.h"
#include "StreamConfigFrame.h"
#include "ConfigPageFixture.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>

namespace {

using devsim::WebFault;

TEST_F(ConfigPage, QuerySetQueryCopiesClickedDeviceStreamToCheckedDevices)
{
    addDevices(2);
    Json::Value own(Json::objectValue);
    own["resolution"] = "1280*720";
    own["fps"] = 15;
    own["bitrate_mode"] = "UserDefined";
    own["bitrate"] = 0;
    own["custom_bitrate"] = 2500;
    own["video_encode_type"] = "H265";
    own["chn_index"] = "CH1";
    devices_[0]->set_state("stream_MainStream", own);
    StreamConfigFrame page;
    const auto painted = watchRows(page, {175, 176, 177, 181});
    checkAll(page);

    // Nothing queried yet: no template.
    QTest::mouseClick(page.setButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 193);
    EXPECT_FALSE(page.controller().busy());

    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    EXPECT_EQ(statusOf(0), 20);
    EXPECT_EQ(statusOf(1), 20);
    EXPECT_EQ(records_[0]->streamResolution, QStringLiteral("1280*720"));
    EXPECT_EQ(records_[1]->streamResolution, QStringLiteral("1920*1080"));
    expectRowsShown(*painted);

    // The template of the clicked device goes to both.
    clickRow(page, records_[0]);
    EXPECT_EQ(page.streamTemplate().resolution, QStringLiteral("1280*720"));
    ASSERT_TRUE(runAndWait(page, page.setButton()));
    EXPECT_EQ(statusOf(0), 5);
    EXPECT_EQ(statusOf(1), 5);
    const Json::Value set = devices_[1]->state()["stream_MainStream"];
    EXPECT_EQ(set["resolution"].asString(), "1280*720");
    EXPECT_EQ(set["bitrate_mode"].asString(), "UserDefined");
    EXPECT_EQ(set["custom_bitrate"].asInt(), 2500);

    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), 20);
        EXPECT_EQ(records_[i]->streamResolution, QStringLiteral("1280*720")) << i;
        EXPECT_EQ(records_[i]->streamFrameRate, QStringLiteral("15")) << i;
        EXPECT_EQ(records_[i]->streamEncodeType, QStringLiteral("H265")) << i;
        EXPECT_EQ(records_[i]->streamBitrate, 2500) << i;
    }

    // A template of the main stream does not serve the sub stream.
    page.streamCombo()->setCurrentIndex(1);
    dialogs_.messages.clear();
    QTest::mouseClick(page.setButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 193);
}

// Devices of one type, one of which cannot be queried: neither the failed device's row, which
// ends last, nor a click on the queried device (which moves its whole type to the top) takes the
// failed device's empty values for the template; the queried device's stream goes out.
TEST_F(ConfigPage, TheTemplateIsTheQueriedDeviceNotTheLastOfItsType)
{
    addDevices(2);
    for (DeviceInfo* r : records_)
        std::snprintf(r->searchRsp.deviceType, sizeof r->searchRsp.deviceType, "IPC");
    devices_[1]->set_fault("/API/StreamConfig/MainStream/Get", WebFault::status500);
    devices_[1]->set_answer_delay(300);
    StreamConfigFrame page;
    checkAll(page);
    for (bool click : {false, true}) {
        SCOPED_TRACE(click ? "after a click on the queried device" : "after the query");
        ASSERT_TRUE(runAndWait(page, page.queryButton()));
        ASSERT_EQ(statusOf(0), 20);
        ASSERT_EQ(statusOf(1), 21);
        if (click)
            clickRow(page, records_[0]);
        EXPECT_EQ(page.streamTemplate().streamIndex, 0);
        dialogs_.messages.clear();
        ASSERT_TRUE(runAndWait(page, page.setButton()));
        EXPECT_TRUE(dialogs_.messages.isEmpty());
        EXPECT_EQ(statusOf(0), 5);
        EXPECT_EQ(statusOf(1), 5);
        EXPECT_EQ(devices_[1]->state()["stream_MainStream"]["resolution"].asString(),
                  records_[0]->streamResolution.toStdString());
    }
}

// A device of devsim as `make run` plays it has its streams and its clock on the private road.
TEST_F(ConfigPage, ABedDeviceServesItsStreamsAndClockOnThePrivateRoad)
{
    addBedDevice("127.77.9.2", 18088);
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    StreamConfigFrame page;
    checkAll(page);
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        page.streamCombo()->setCurrentIndex(stream);
        ASSERT_TRUE(runAndWait(page, page.queryButton()));
        EXPECT_EQ(statusOf(0), 20);
        EXPECT_FALSE(records_[0]->streamResolution.isEmpty());
        ASSERT_TRUE(runAndWait(page, page.setButton()));
        EXPECT_EQ(statusOf(0), 5);
    }
    ASSERT_TRUE(runAndWait(page, page.setTimeButton()));
    EXPECT_EQ(statusOf(0), 5);
}

TEST_F(ConfigPage, TimeCorrectionReachesEveryCheckedDevice)
{
    addDevices(2);
    StreamConfigFrame page;
    checkAll(page);
    const QDate today = QDate::currentDate();
    ASSERT_TRUE(runAndWait(page, page.setTimeButton()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), 5);
        const Json::Value dt = devices_[i]->state()["date_time"];
        // The click may straddle midnight.
        const QString date = QString::fromStdString(dt["date"].asString());
        EXPECT_TRUE(date == today.toString("dd/MM/yyyy") || date == today.addDays(1).toString("dd/MM/yyyy"))
            << i << ": " << dt.toStyledString();
        EXPECT_EQ(dt["time_zone"].asString().rfind("GMT+", 0), 0u);
    }
}

TEST_F(ConfigPage, MissingCredentialsAndUnofferedStreamAreRefused)
{
    addDevices(1);
    StreamConfigFrame page;
    checkAll(page);
    page.passwordEdit()->clear();
    QTest::mouseClick(page.queryButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 222);
    EXPECT_EQ(page.streamCombo()->count(), 2) << "edition 5 offers no mobile stream";
}

TEST(StreamPageRows, ClickMovesTheDeviceAndItsTypeToTheTop)
{
    jttest::Records records;
    const char* types[] = {"A", "B", "C", "B", "B"};
    for (int i = 0; i < 5; ++i) {
        DeviceInfo* d = records.add({QStringLiteral("10.0.0.%1").arg(i + 1).toLatin1().constData()});
        std::snprintf(d->searchRsp.deviceType, sizeof d->searchRsp.deviceType, "%s", types[i]);
    }
    StreamConfigFrame page;
    page.model()->updateDeviceInfo(records.list);
    QAbstractItemModel* proxy = page.tableView()->model();
    const auto order = [&] {
        QStringList out;
        for (DeviceInfo* d : page.model()->getFilteredDevices())
            out << fixedText(d->searchRsp.ip);
        return out;
    };
    // Row of 10.0.0.4 (type B): it first, then the other Bs, the last found first.
    for (int row = 0; row < proxy->rowCount(); ++row)
        if (page.model()->objectPointFromIndex(proxy->index(row, 3)) == records.list[3])
            emit page.tableView()->clicked(proxy->index(row, 3));
    EXPECT_EQ(order(), (QStringList{"10.0.0.4", "10.0.0.5", "10.0.0.2", "10.0.0.1", "10.0.0.3"}));
}

// An encoding entry as devices send it (first word its size): resolution sets 1920*1080,
// 1280*720, 640*360; the given set, frame rate, bitrate index and encode type.
std::vector<uint8_t> encodingEntry(int set, int fps, int index, int enc)
{
    std::vector<uint8_t> e(132, 0);
    e[0] = 132;
    const int sizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* r = e.data() + 20 + 12 * i;
        r[4] = sizes[i][0] & 0xFF;
        r[5] = sizes[i][0] >> 8;
        r[6] = sizes[i][1] & 0xFF;
        r[7] = sizes[i][1] >> 8;
    }
    e[9] = index;
    e[17] = fps;
    e[18] = set;
    e[118] = enc;
    return e;
}

TEST_F(ConfigPage, PrivateRoadQuerySetQueryAndClock)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;  // the device SDK's private protocol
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
        store->put(570, {{}, {i == 0 ? encodingEntry(1, 15, 20, 1) : encodingEntry(0, 25, 22, 0)}});
        std::vector<uint8_t> block(292, 0x22);
        block[0] = 0x24;
        block[1] = 0x01;
        block[2] = block[3] = 0;
        store->put(524, {block, {}});
        stores.push_back(store);
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.mediaPort = dev->port();
        r->searchRsp.channelCount = 1;
        r->checkAddress();
        records.append(r);
    }
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    records_ = records;
    StreamConfigFrame page;
    const auto painted = watchRows(page, {175, 176, 177, 181});
    checkAll(page);

    // The first checked device was never queried: nothing is copied from it.
    QTest::mouseClick(page.setButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 193);
    EXPECT_EQ(stores[1]->sets(570), 0);

    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(statusOf(i), 20) << i;
    DeviceInfo* first = page.model()->getCheckedDevices().first();
    const int src = records_.indexOf(first);
    ASSERT_GE(src, 0);
    const int dst = 1 - src;
    EXPECT_EQ(records_[0]->streamResolution, QStringLiteral("1280*720"));
    EXPECT_EQ(records_[0]->streamBitrate, 1792);  // main table, index 20
    EXPECT_EQ(records_[1]->streamResolution, QStringLiteral("1920*1080"));
    EXPECT_EQ(records_[1]->streamBitrate, 4096);  // main table, index 22
    expectRowsShown(*painted);

    ASSERT_TRUE(runAndWait(page, page.setButton()));
    EXPECT_EQ(statusOf(dst), 5);
    EXPECT_EQ(stores[dst]->sets(570), 1);
    ASSERT_TRUE(runAndWait(page, page.queryButton()));
    for (DeviceInfo* r : records_) {
        EXPECT_EQ(r->streamResolution, first->streamResolution);
        EXPECT_EQ(r->streamFrameRate, first->streamFrameRate);
        EXPECT_EQ(r->streamEncodeType, first->streamEncodeType);
        EXPECT_EQ(r->streamBitrate, first->streamBitrate);
    }

    ASSERT_TRUE(runAndWait(page, page.setTimeButton()));
    const int year = QDate::currentDate().year() - 2000;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), 5) << i;
        const std::vector<uint8_t> block = stores[i]->get(524).head;
        ASSERT_EQ(block.size(), 292u);
        EXPECT_TRUE(block[8] == year || block[8] == year + 1) << "two-digit year " << int(block[8]);
        EXPECT_EQ(block[17], 1);
        EXPECT_EQ(block[82], 1);
        EXPECT_EQ(block[100], 0x22) << "the rest as the device sent it";
    }
}

}  // namespace
