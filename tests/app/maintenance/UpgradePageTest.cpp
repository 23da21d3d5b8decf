// The firmware upgrade page, offscreen, against devsim's web-API devices on loopback: devices
// checked in the table, a firmware file picked through the dialog seam, Upgrade pressed, and the
// page followed until it is idle. Each device logs in over the JSON device API, gets its key and
// upgrade token, receives the image (devsim's SHA-256 must equal the file's) and reaches its
// flash phase. Failures end each device with its own status; Stop cancels a run.
//
// One test per process (CTest runs each alone): the worker pool and the device SDK start once.
#include "AppTestSupport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "FileSha256.h"
#include "FirmwareFiles.h"
#include "FirmwareImage.h"
#include "JTNet.h"
#include "LineEdit.h"
#include "table/PaintedCells.h"
#include "PageBedTest.h"
#include "PageDialogs.h"
#include "QUpgradeEvent.h"
#include "ToolBarFrame.h"
#include "UpgradeFrame.h"
#include "WebApiBed.h"
#include "httpCurl.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/UpgradeDevice.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <array>
#include <map>
#include <thread>
#include <vector>

using devsim::WebApiConfig;
using devsim::WebFault;

namespace {

using webbed::kTokenPath;
using webbed::kUpgradePath;
constexpr int kFailed = 7;
constexpr int kSucceeded = 8;

using jttest::makeFirmware;
using jttest::makePartsFirmware;

// Devices of the private protocol (devsim's media session with its upgrade side) on loopback.
class PrivateUpgradeHost {
public:
    PrivateUpgradeHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~PrivateUpgradeHost()
    {
        for (auto& d : devices_)
            d->stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::pair<std::shared_ptr<devsim::MediaSessionDevice>, std::shared_ptr<devsim::UpgradeDevice>> add()
    {
        devsim::MediaSessionConfig cfg;
        cfg.password = webbed::kPassword;
        auto d = std::make_shared<devsim::MediaSessionDevice>(io_, cfg);
        if (!d->start("127.0.0.1", 0))
            return {};
        auto up = std::make_shared<devsim::UpgradeDevice>(devsim::UpgradeDeviceConfig{});
        up->attach(*d);
        devices_.push_back(d);
        return {d, up};
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> devices_;
};

// The upgrade codes each record receives, in order.
class UpgradeLog : public QObject {
public:
    std::map<QObject*, std::vector<int>> codes;
    std::map<QObject*, std::vector<std::array<int, 3>>> events;  // code, value, channel
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (static_cast<int>(e->type()) == DeviceEventType::Upgrade) {
            auto* u = static_cast<QUpgradeEvent*>(e);
            codes[o].push_back(u->code());
            events[o].push_back({u->code(), u->value(), u->channel()});
        }
        return false;
    }
};

using jttest::eventually;

class UpgradePage : public jttest::PageBedTest {
protected:
    // The web road. No test here waits a time-out out: room for TLS handshakes with devices of a
    // loaded machine (several at once over HTTPS).
    void SetUp() override { setUpPages(0, {10, 20, 10, 60}); }

    void TearDown() override
    {
        // Every logout of the test's devices is sent while they still listen.
        eventually([this] { return allIdle(); }, 10000);
        tearDownPages();
    }

    // Devices of devsim, and a record of each in the device lists.
    void addDevices(int n, bool https = false)
    {
        WebApiConfig cfg;
        cfg.https = https;
        addDevices(n, cfg);
    }
    void addDevices(int n, const WebApiConfig& cfg)
    {
        QList<DeviceInfo*> records;
        for (int i = 0; i < n; ++i) {
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            DeviceInfo* r = loopbackRecord(dev->port(), 0);
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            records.append(r);
            devices_.push_back(dev);
        }
        listRecords(records);
    }

    // Devices of the private protocol on `media`, and a record of each in the device lists; the
    // upgrade side of each device, in order (empty when one could not start).
    std::vector<std::shared_ptr<devsim::UpgradeDevice>> addMediaDevices(PrivateUpgradeHost& media, int n)
    {
        QList<DeviceInfo*> records;
        std::vector<std::shared_ptr<devsim::UpgradeDevice>> upgrades;
        for (int i = 0; i < n; ++i) {
            auto [dev, up] = media.add();
            if (!dev || !up) {
                qDeleteAll(records);
                return {};
            }
            records.append(loopbackRecord(0, dev->port()));
            upgrades.push_back(up);
        }
        listRecords(records);
        return upgrades;
    }

    // A record of a device on loopback with its ports, its upgrade codes logged.
    DeviceInfo* loopbackRecord(uint16_t webPort, uint16_t mediaPort)
    {
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.webPort = webPort;
        r->searchRsp.mediaPort = mediaPort;
        r->checkAddress();
        r->installEventFilter(&log_);
        return r;
    }

    // The records become the device list and the test's records.
    void listRecords(QList<DeviceInfo*> records)
    {
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }

    // No record of the test is in use any more.
    bool allIdle() const
    {
        for (DeviceInfo* r : records_)
            if (r->inUse())
                return false;
        return true;
    }

    void checkAll(UpgradeFrame& page)
    {
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        ASSERT_EQ(page.model()->getCheckedDevices().size(), records_.size());
    }

    void pickAndUpgrade(UpgradeFrame& page, const std::string& file)
    {
        dialogs_.files << QString::fromStdString(file);
        QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
        ASSERT_EQ(page.filePathEdit()->text().toStdString(), file);
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    }

    int statusOf(int i) const { return records_[i]->pageStatus[DeviceInfo::PAGE_UPGRADE].load(); }

    webbed::DeviceHost host_;
    UpgradeLog log_;
    QList<DeviceInfo*> records_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
};

TEST_F(UpgradePage, ThreeDevicesOnTheWebRoadReachTheirFlashPhase)
{
    addDevices(3, true);
    UpgradeFrame page;
    ToolBarFrame toolBar;
    page.setMainToolBar(&toolBar);
    checkAll(page);
    const std::string file = makeFirmware(host_.dir().file("fw.bin"), 3u << 20);
    pickAndUpgrade(page, file);
    EXPECT_TRUE(dialogs_.messages.isEmpty());
    EXPECT_FALSE(toolBar.pageButton(ToolBarFrame::BtnSearch)->isEnabled()) << "the tool bar is off during the run";
    EXPECT_TRUE(page.controller().busy());
    EXPECT_FALSE(page.upgradeButton()->isEnabled()) << "the busy set is off during the run";
    EXPECT_FALSE(page.openFileButton()->isEnabled());
    EXPECT_TRUE(page.stopButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 90000));
    const std::string sha = fileSha256Hex(file);
    for (int i = 0; i < 3; ++i) {
        const auto ups = devices_[i]->uploads();
        ASSERT_EQ(ups.size(), 1u) << i << " codes " << ::testing::PrintToString(log_.codes[records_[i]])
                                  << " status " << statusOf(i);
        EXPECT_EQ(ups[0].sha256, sha) << i;
        EXPECT_EQ(devices_[i]->state()["upgrade_phase"].asString(), "flash") << i;
        EXPECT_EQ(devices_[i]->state()["upgrade_file"].asString(), "fw.bin") << i;
        EXPECT_EQ(devices_[i]->secured_accepted(), 1) << "the token request carried the proof";
        EXPECT_EQ(statusOf(i), kSucceeded) << i;
        // 764 (token accepted), per-cent reports, then the result.
        const auto& codes = log_.codes[records_[i]];
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes.front(), 764);
        EXPECT_EQ(codes.back(), 391);
        for (size_t k = 1; k + 1 < codes.size(); ++k)
            EXPECT_EQ(codes[k], 394);
        EXPECT_EQ(records_[i]->uploadThread, nullptr);
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    EXPECT_TRUE(toolBar.pageButton(ToolBarFrame::BtnSearch)->isEnabled());
    EXPECT_FALSE(page.stopButton()->isEnabled());
    const auto s = page.controller().summary();
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.running, 0);
    if (!LoadStringFromID(401).isEmpty()) {
        EXPECT_EQ(page.summaryLabel()->text(), LoadStringFromID(401).arg(3).arg(0).arg(0));
    }
}

TEST_F(UpgradePage, ThreeDevicesOnThePrivateRoadReceiveTheImage)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;  // the device SDK's private protocol
    PrivateUpgradeHost media;
    const auto upgrades = addMediaDevices(media, 3);
    ASSERT_EQ(upgrades.size(), 3u);
    UpgradeFrame page;
    checkAll(page);
    const std::string file = makePartsFirmware(host_.dir().file("parts.sw"), 2, 256u << 10);
    pickAndUpgrade(page, file);
    EXPECT_FALSE(page.upgradeButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 90000));
    const std::string sha = fileSha256Hex(file);
    for (int i = 0; i < 3; ++i) {
        const auto results = upgrades[i]->results();
        ASSERT_EQ(results.size(), 1u) << i << " codes " << ::testing::PrintToString(log_.codes[records_[i]]);
        EXPECT_TRUE(results[0].complete);
        EXPECT_EQ(results[0].sha256, sha) << i;
        EXPECT_EQ(statusOf(i), kSucceeded) << i;
        const auto& codes = log_.codes[records_[i]];
        EXPECT_NE(std::find(codes.begin(), codes.end(), 394), codes.end());
        EXPECT_NE(std::find(codes.begin(), codes.end(), 764), codes.end()) << "the flash phase";
        EXPECT_EQ(codes.back(), 391);
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
}

TEST_F(UpgradePage, APrivateStartWithoutAHandleEndsAsAFailure)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    PrivateUpgradeHost media;
    ASSERT_EQ(addMediaDevices(media, 1).size(), 1u);
    DeviceInfo* r = records_[0];
    DeviceRoads roads = DeviceRoads::defaults();
    roads.startRemoteUpgrade = [](void*, const JTNetRemoteUpgradeParam*) -> void* { return nullptr; };
    const DeviceRoads previous = DeviceRoads::install(roads);
    UpgradeFrame page;
    checkAll(page);
    pickAndUpgrade(page, makePartsFirmware(host_.dir().file("parts.sw"), 1, 4096));
    const bool idle = eventually([&] { return !page.controller().busy(); }, 30000);
    DeviceRoads::install(previous);
    ASSERT_TRUE(idle);
    EXPECT_EQ(statusOf(0), kFailed);
    EXPECT_EQ(log_.codes[r], std::vector<int>{390});
}

// An image the device SDK refuses (its check sum does not match) is named as such, not as a file
// that cannot be read; nothing reaches the device.
TEST_F(UpgradePage, AnImageThePrivateRoadRefusesIsNamedNotValid)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    PrivateUpgradeHost media;
    const auto upgrades = addMediaDevices(media, 1);
    ASSERT_EQ(upgrades.size(), 1u);
    const std::shared_ptr<devsim::UpgradeDevice>& up = upgrades[0];
    DeviceInfo* r = records_[0];
    const std::string file = makePartsFirmware(host_.dir().file("bad.sw"), 1, 4096);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        const char last = static_cast<char>(f.get());
        f.seekp(-1, std::ios::end);
        f.put(static_cast<char>(~last));  // the check sum no longer matches
    }
    UpgradeFrame page;
    checkAll(page);
    pickAndUpgrade(page, file);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    EXPECT_EQ(log_.codes[r], std::vector<int>{393});
    EXPECT_EQ(statusOf(0), 81);
    EXPECT_EQ(DeviceInfo::statusTextId(81), 405);
    EXPECT_NE(DeviceInfo::statusTextId(81), DeviceInfo::statusTextId(11));
    EXPECT_TRUE(up->results().empty()) << "no part reached the device";
}

TEST_F(UpgradePage, EditionsShowTheirControls)
{
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const int edition = settings->edition;
    struct Case {
        int edition;
        bool versionTools, defaults;
    };
    for (const Case& c : {Case{13, true, false}, Case{36, false, true}, Case{5, false, false}}) {
        settings->edition = c.edition;
        UpgradeFrame page;
        for (const char* name : {"m_pBtnQuery", "m_pBtnMatch", "m_pLabelVersion", "m_pEditVersion"})
            EXPECT_EQ(!page.findChild<QWidget*>(name)->isHidden(), c.versionTools) << name << " " << c.edition;
        EXPECT_EQ(!page.findChild<QWidget*>("m_pBtnDefault")->isHidden(), c.defaults) << c.edition;
    }
    settings->edition = edition;
}

TEST(UpgradeOperation, TheFirmwareIsReadOnceAndShared)
{
    httptest::TempDir dir;
    const std::string path = makeFirmware(dir.file("fw.bin"), 1u << 20);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    auto a = FirmwareImage::load(QString::fromStdString(path));
    auto b = FirmwareImage::load(QString::fromStdString(path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get()) << "the devices of a run share one image";
    EXPECT_EQ(a->size(), 1 << 20);
    EXPECT_FALSE(FirmwareImage::load(QString::fromStdString(dir.file("absent.bin"))));
    EXPECT_FALSE(FirmwareImage::load(QString::fromStdString(dir.path()))) << "a folder is no firmware";
}

TEST(UpgradeOperation, VariantTokenBodyAndChannelReports)
{
    uint8_t rsp[1232] = {};
    EXPECT_EQ(DeviceInfo::upgradeVariant(rsp, sizeof rsp), 3);
    rsp[557] = 0x01;  // bit 8 of the word at byte 556
    EXPECT_EQ(DeviceInfo::upgradeVariant(rsp, sizeof rsp), 7);
    EXPECT_EQ(DeviceInfo::upgradeVariant(rsp, 500), 3) << "a short response is no capability";

    const QByteArray shortFile("\x01\xff\x02", 3);
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(DeviceInfo::upgradeTokenBody("c1ph3r", 7, "fw.sw", shortFile)))
            .object();
    EXPECT_EQ(body["version"].toString(), "1.0");
    const QJsonObject data = body["data"].toObject();
    EXPECT_EQ(data["file_name"].toString(), "fw.sw");
    EXPECT_EQ(data["file_size"].toInt(), 3);
    EXPECT_EQ(data["base_secondary_authentication"].toObject()["seq"].toInt(), 7);
    const QJsonArray head = data["upgrade_head"].toArray();
    ASSERT_EQ(head.size(), 1024);
    EXPECT_EQ(head[0].toInt(), 1);
    EXPECT_EQ(head[1].toInt(), 255);
    EXPECT_EQ(head[2].toInt(), 2);
    EXPECT_EQ(head[3].toInt(), 0);
    EXPECT_EQ(head[1023].toInt(), 0);

    // A per-channel report (402) carries its own code, value and channel.
    DeviceInfo record;
    UpgradeLog log;
    record.installEventFilter(&log);
    uint8_t progress[10] = {10, 0, 0, 0, 5, 0, 0, 0, 1, 55};
    DeviceInfo::upgradeCallback(402, reinterpret_cast<uintptr_t>(progress), &record);
    DeviceInfo::upgradeCallback(394, 42, &record);
    QCoreApplication::sendPostedEvents(&record);
    ASSERT_EQ(log.events[&record].size(), 2u);
    EXPECT_EQ(log.events[&record][0], (std::array<int, 3>{1, 55, 5}));
    EXPECT_EQ(log.events[&record][1], (std::array<int, 3>{394, 42, -1}));
}

TEST_F(UpgradePage, ADeviceRestartsAfterItsFlashAndAnswersAgain)
{
    WebApiConfig cfg;
    cfg.restart_ms = 1500;
    addDevices(1, cfg);
    ASSERT_EQ(devices_.size(), 1u);
    const std::shared_ptr<devsim::WebApiDevice> dev = devices_[0];
    const uint16_t port = dev->port();
    UpgradeFrame page;
    checkAll(page);
    pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 1u << 20));
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    EXPECT_EQ(statusOf(0), kSucceeded);
    ASSERT_TRUE(eventually([&] { return dev->restarts() == 1; }, 10000));
    EXPECT_EQ(dev->port(), port) << "back on the same address and port";
    EXPECT_EQ(dev->state()["upgrade_phase"].asString(), "restarted");
    httpCurl client;
    client.set_dstIp("127.0.0.1");
    EXPECT_TRUE(client.build_curl_header("http://127.0.0.1:" + std::to_string(port) + "/API/Login/Range"));
}

TEST_F(UpgradePage, EachFailureEndsItsOwnDeviceAndLeavesTheOthers)
{
    addDevices(5);
    devices_[0]->set_fault(kTokenPath, WebFault::refuse, "no_permission");
    devices_[1]->set_fault(kUpgradePath, WebFault::status500);
    devices_[2]->set_fault(kTokenPath, WebFault::stall);  // the client's time-out ends it
    devices_[3]->set_fault(kUpgradePath, WebFault::stall);
    UpgradeFrame page;
    checkAll(page);
    pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 1u << 20));
    // Device 3's upload stalls: the device drops it.
    ASSERT_TRUE(eventually([&] { return devices_[3]->count(kUpgradePath) == 1; }, 30000));
    QTest::qWait(300);
    devices_[3]->drop_connections();
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 60000));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(statusOf(i), kFailed) << i;
    EXPECT_EQ(statusOf(4), kSucceeded) << "the healthy device is not touched";
    EXPECT_EQ(devices_[4]->uploads().size(), 1u);
    EXPECT_TRUE(devices_[0]->uploads().empty());
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    const auto s = page.controller().summary();
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.failed, 4);
}

TEST_F(UpgradePage, StopCancelsEveryRunningDevice)
{
    addDevices(2);
    UpgradeFrame page;
    checkAll(page);
    // 64 MiB at the cap of 8 MiB/s: the run takes seconds, Stop comes well before its end.
    pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 64u << 20));
    ASSERT_TRUE(eventually([&] { return records_[0]->upgradePercent.load() > 0 && records_[1]->upgradePercent.load() > 0; },
                           30000));
    const auto pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 15000));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), kFailed) << i;
        EXPECT_EQ(log_.codes[records_[i]].back(), 390) << i;
        // The device notes the cut upload when its read fails, on its own thread.
        ASSERT_TRUE(eventually([&] { return !devices_[i]->uploads().empty(); }, 15000)) << i;
        ASSERT_EQ(devices_[i]->uploads().size(), 1u);
        EXPECT_FALSE(devices_[i]->uploads()[0].complete) << "the upload was cut";
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
}

TEST_F(UpgradePage, ChecksBeforeTheRun)
{
    addDevices(1);
    UpgradeFrame page;
    page.updateTableViewAll();
    page.show();
    // A path that names no file: message 50, whatever is checked.
    page.filePathEdit()->setText(QString::fromStdString(host_.dir().file("absent.bin")));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 50);
    EXPECT_EQ(dialogs_.messages[0].buttons, PageDialogs::OkCancel);
    // A file, nothing checked: message 51.
    page.filePathEdit()->setText(QString::fromStdString(makeFirmware(host_.dir().file("fw.bin"), 4096)));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 51);
    // Checked, no password: message 222, every control stays enabled.
    jttest::pressHeaderBox(page.tableView());
    page.passwordEdit()->clear();
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 3);
    EXPECT_EQ(dialogs_.messages[2].textId, 222);
    EXPECT_FALSE(page.controller().busy());
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    EXPECT_EQ(devices_[0]->requests().size(), 0u);
    // A cancelled file dialog empties the path.
    QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
    EXPECT_TRUE(page.filePathEdit()->text().isEmpty());
}

TEST_F(UpgradePage, AFileThatCannotBeReadEndsWithoutAnyDeviceStep)
{
    addDevices(1);
    UpgradeFrame page;
    checkAll(page);
    // The file goes away between the page's check and the device's step.
    page.controller().start(records_, UpgradeFrame::upgradeOperation("admin", webbed::kPassword,
                                                                     QString::fromStdString(host_.dir().file("gone.bin"))));
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    EXPECT_EQ(statusOf(0), 11) << "393: the file cannot be opened";
    EXPECT_EQ(devices_[0]->count(kTokenPath), 0);
    EXPECT_EQ(devices_[0]->count("/API/Maintenance/TransKey/Get"), 0);
}

TEST_F(UpgradePage, ARowThatNeverReportsItsEndFailsAtTheCheckTimer)
{
    addDevices(1);
    UpgradeFrame page;
    checkAll(page);
    PageOperation op = UpgradeFrame::upgradeOperation("admin", webbed::kPassword, "unused");
    op.work = +[](void*) {};  // a work item that never reports
    page.controller().start(records_, op);
    EXPECT_TRUE(page.controller().busy());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 5000));
    EXPECT_EQ(statusOf(0), kFailed);
    EXPECT_TRUE(page.controller().isDone());
}

// The rows show the run as it goes, in every column layout: each step repaints the device's
// Status cell while the user watches, and the final status is painted when the run ends.
TEST_F(UpgradePage, StatusColumnIsPaintedAsTheRunGoes)
{
    jttest::ShippedTexts texts;
    // 5: Status before two more columns; 34: Status third; 20: Status after the MAC.
    for (int edition : {5, 34, 20}) {
        SCOPED_TRACE(edition);
        jttest::EditionScope scope(edition);
        addDevices(2);
        UpgradeFrame page;
        page.resize(2400, 900);
        checkAll(page);
        const int status =
            jttest::PaintedCells::columnsShowing(CheckBoxTableModel::UpgradeModel, edition, {44}).value(0);
        ASSERT_GE(status, 0);
        jttest::PaintedCells painted(page.tableView(), {status}, [&page] { return page.controller().busy(); });
        // 16 MiB at the upload cap of 8 MiB/s: seconds of per-cent steps.
        pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 16u << 20));
        ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 90000));
        jttest::expectRowsShown(painted);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(statusOf(row), kSucceeded) << row;
            const QStringList during = painted.paintedDuring(row, status);
            EXPECT_GE(during.size(), 3) << "row " << row << " painted during the run: "
                                        << during.join(" / ").toStdString();
        }
        ASSERT_TRUE(eventually([this] { return allIdle(); }, 10000));
    }
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(UpgradePage, AClickOnTheAddressOpensTheDevicesWebPage)
{
    addDevices(1);
    UpgradeFrame page;
    page.updateTableViewAll();
    page.show();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    const QModelIndex address = page.tableView()->model()->index(0, 1);
    emit page.tableView()->clicked(address);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString().toStdString(), "http://127.0.0.1:" + std::to_string(devices_[0]->port()));
    emit page.tableView()->clicked(page.tableView()->model()->index(0, 2));
    EXPECT_EQ(catcher.urls.size(), 1) << "another column opens nothing";
    QDesktopServices::unsetUrlHandler("http");
}

}  // namespace

#include "UpgradePageTest.moc"
