// The batch upgrade page, offscreen, over 20 of devsim's web-API devices on loopback: devices
// activated and not, one whose activation fails, one whose token is refused, one whose upload
// fails and one that never comes back after its restart. Each ends with its own status, the
// reset reaches only devices whose flash was written, and the page goes idle; a run stopped
// midway ends every device with its own status and resets nothing.
//
// The web API (login, key, token, upload, restart after the flash, Reset/Range and Reset/Set) is
// devsim's. The multicast re-find and activation are played through the record's transport table
// on loopback, answering from each devsim device's own state: silent while it restarts.
//
// One test per process (CTest runs each alone): the worker pool and the device SDK start once.
#include "AppTestSupport.h"

#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "AutoUpgrade.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "DeviceRoads.h"
#include "EventLoop.h"
#include "FirmwareFiles.h"
#include "JTNet.h"
#include "PageDialogs.h"
#include "table/PaintedCells.h"
#include "ToolBarFrame.h"
#include "MulticastStandIn.h"
#include "WebApiBed.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using devsim::WebApiConfig;
using devsim::WebFault;
using batchbed::MulticastStandIn;
using batchbed::Played;

namespace {

constexpr char kActivationPassword[] = "Act1vatePassw0rd";

using jttest::eventually;

using jttest::makeFirmware;

// A page that notes whether a record reported its end.
class RecordingRows : public DeviceRowView {
public:
    void updateTableView(DeviceInfo*, bool finished) override { ended = ended || finished; }
    bool ended = false;
};

enum class Kind { Normal, NotActivated, ActivationFails, TokenRefused, NeverReturns, UploadFails };

class BatchPage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        jttest::registerTypes();
        JTNetInit();
        EventLoop::getLoop()->startLoop();
    }

    void SetUp() override
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->currentProtocol = 0;
        settings->edition = 0;
        settings->defaultUser = "admin";
        settings->defaultPassword = webbed::kPassword;
        settings->alternatePassword = kActivationPassword;
        previous_ = PageDialogs::install(&dialogs_);
        httpCurl::set_default_timeouts(2, 4, 2, 30);
        batch::BatchTimings t;
        t.firstRoundWaitMs = 100;
        t.multicastRoundLimit = 5;
        savedTimings_ = batch::installTimings(t);
        savedRoads_ = DeviceRoads::install(batchbed::playedRoads());
    }

    void TearDown() override
    {
        DeviceRoads::install(savedRoads_);
        batch::installTimings(savedTimings_);
        PageDialogs::install(previous_);
        httpCurl::set_default_timeouts(0, 0, 0, 0);
        QList<DeviceInfo*> none;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    }

    void addDevices(const std::vector<Kind>& kinds, int restartMs)
    {
        QList<DeviceInfo*> records;
        std::vector<Played> played;
        for (size_t i = 0; i < kinds.size(); ++i) {
            const Kind k = kinds[i];
            const bool activated = k != Kind::NotActivated && k != Kind::ActivationFails;
            WebApiConfig cfg;
            cfg.password = activated ? webbed::kPassword : kActivationPassword;
            cfg.restart_ms = k == Kind::NeverReturns ? 600000 : restartMs;
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            if (k == Kind::TokenRefused)
                dev->set_fault("/API/Maintenance/SystemUpgrade/Token", WebFault::refuse, "error");
            if (k == Kind::UploadFails)
                dev->set_fault("/API/Maintenance/SystemUpgrade/Upgrade", WebFault::status500);
            char mac[32];
            std::snprintf(mac, sizeof mac, "0A:1B:2C:3D:%02X:%02X", static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256));
            const std::string devId = "ZGV2aWNl" + std::to_string(i);
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            r->searchRsp.webPort = dev->port();
            std::snprintf(r->searchRsp.mac, sizeof r->searchRsp.mac, "%s", mac);
            std::snprintf(r->searchRsp.devIdB64, sizeof r->searchRsp.devIdB64, "%s", devId.c_str());
            std::snprintf(r->searchRsp.devEncB64, sizeof r->searchRsp.devEncB64, "a2V5LSVk");
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%zu", i);
            r->searchRsp.firstLogin = activated ? 0 : 1;
            r->checkAddress();
            records.append(r);
            std::string lower(mac);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            played.push_back({dev, lower, devId, k == Kind::ActivationFails ? "check error" : "success"});
            devices_.push_back(dev);
        }
        played_ = played;
        MulticastStandIn::instance().reset(played);
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }

    void startRun(AutoUpgrade& page)
    {
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        ASSERT_EQ(page.model()->getCheckedDevices().size(), records_.size());
        dialogs_.files << QString::fromStdString(makeFirmware(host_.dir().file("fw.sw"), 64 * 1024));
        QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
        ASSERT_TRUE(dialogs_.messages.isEmpty());
        ASSERT_TRUE(page.controller().busy());
    }

    int statusOf(int i) const { return records_[i]->pageStatus[DeviceInfo::PAGE_AUTO_UPGRADE].load(); }
    int resetsOf(int i) const { return devices_[i]->state().get("resets", 0).asInt(); }

    webbed::DeviceHost host_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    QList<DeviceInfo*> records_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
    std::vector<Played> played_;
    batch::BatchTimings savedTimings_;
    DeviceRoads savedRoads_{};
};

TEST_F(BatchPage, TwentyMixedDevicesEachEndWithTheirOwnStatus)
{
    std::vector<Kind> kinds(12, Kind::Normal);
    kinds.insert(kinds.end(), 4, Kind::NotActivated);
    kinds.insert(kinds.end(), {Kind::ActivationFails, Kind::TokenRefused, Kind::NeverReturns, Kind::UploadFails});
    addDevices(kinds, 300);
    AutoUpgrade page;
    ToolBarFrame toolBar;
    page.setMainToolBar(&toolBar);
    startRun(page);
    EXPECT_FALSE(page.upgradeButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 120000));

    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(i);
        const auto ups = devices_[i]->uploads();
        switch (kinds[i]) {
        case Kind::Normal:
        case Kind::NotActivated:
            EXPECT_EQ(statusOf(int(i)), 5) << "reset accepted";
            EXPECT_EQ(resetsOf(int(i)), 1);
            EXPECT_EQ(devices_[i]->restarts(), 1);
            ASSERT_EQ(ups.size(), 1u);
            EXPECT_TRUE(ups[0].complete);
            // The reset named the groups the device offered, and only those.
            EXPECT_TRUE(devices_[i]->state()["last_reset"]["network"].asBool());
            EXPECT_FALSE(devices_[i]->state()["last_reset"]["except_network_param"].asBool());
            // "storage" only stands in for "device", which the device offers.
            EXPECT_TRUE(devices_[i]->state()["last_reset"]["record"].asBool());
            EXPECT_FALSE(devices_[i]->state()["last_reset"].isMember("storage"));
            break;
        case Kind::ActivationFails:
            EXPECT_EQ(statusOf(int(i)), 59);
            EXPECT_TRUE(ups.empty());
            EXPECT_EQ(resetsOf(int(i)), 0);
            break;
        case Kind::TokenRefused:
        case Kind::UploadFails:
            EXPECT_EQ(statusOf(int(i)), 7);
            EXPECT_EQ(resetsOf(int(i)), 0) << "no reset without a written flash";
            EXPECT_EQ(devices_[i]->count("/API/Maintenance/Reset/Range"), 0);
            break;
        case Kind::NeverReturns:
            EXPECT_EQ(statusOf(int(i)), 73);
            EXPECT_EQ(resetsOf(int(i)), 0);
            break;
        }
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled()) << "the page is idle again";
    EXPECT_FALSE(page.stopButton()->isEnabled());
    EXPECT_EQ(page.controller().summary().done, 16);
    EXPECT_EQ(page.controller().summary().failed, 4);
    EXPECT_EQ(MulticastStandIn::instance().activations.load(), 5);
    // Shared rounds: fewer searches than one per waiting device and round.
    int perDevice = 0;
    for (DeviceInfo* r : records_)
        if (r->autoFlashWritten)
            perDevice += r->autoUpgradeCount + 1;
    EXPECT_LT(MulticastStandIn::instance().searches.load(), perDevice);
}

TEST_F(BatchPage, StopMidwayEndsEveryDeviceAndResetsNothing)
{
    addDevices(std::vector<Kind>(6, Kind::Normal), 2000);
    AutoUpgrade page;
    ToolBarFrame toolBar;
    page.setMainToolBar(&toolBar);
    startRun(page);
    // Stop once a device has written its flash: others may still be uploading or logging in.
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < records_.size(); ++i)
            if (statusOf(i) == 8 || statusOf(i) == 72 || statusOf(i) == 74)
                return true;
        return false;
    }, 60000));
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    // Give late results a chance to show any step that should not have started.
    QTest::qWait(2500);
    // 4: stopped before its first step ran; the page's failure status: a key or token request the
    // Stop cut; 84: the whole image was out when the Stop came.
    const std::set<int> own = {4, 7, 8, 15, 71, 72, 74, 78, DeviceInfo::kStatusStoppedWithImage,
                               page.controller().failureStatus()};
    for (int i = 0; i < records_.size(); ++i) {
        EXPECT_EQ(resetsOf(i), 0) << i;
        EXPECT_EQ(devices_[i]->count("/API/Maintenance/Reset/Set"), 0) << i;
        EXPECT_TRUE(own.count(statusOf(i))) << i << " status " << statusOf(i);
        EXPECT_FALSE(BatchRefindSearch::instance().waiting(records_[i]));
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
}

// A device whose activation is refused ends its run and lets go of its record: nothing holds it
// in use, the next run takes the device through to its reset, and a new device list frees it.
TEST_F(BatchPage, ARefusedActivationLeavesTheDeviceFreeForTheNextRun)
{
    addDevices({Kind::ActivationFails}, 300);
    const QPointer<DeviceInfo> record = records_[0];
    {
        AutoUpgrade page;
        ToolBarFrame toolBar;
        page.setMainToolBar(&toolBar);
        startRun(page);
        ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 60000));
        EXPECT_EQ(statusOf(0), 59);
        EXPECT_TRUE(eventually([&] { return !record->inUse(); }, 10000)) << "the refused activation still holds the record";

        played_[0].activation = "success";
        MulticastStandIn::instance().reset(played_);
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
        ASSERT_TRUE(page.controller().busy());
        ASSERT_TRUE(eventually([&] { return !page.controller().busy() && !record->inUse(); }, 60000));
        EXPECT_EQ(statusOf(0), 5);
        EXPECT_EQ(resetsOf(0), 1);
    }
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    records_.clear();
    EXPECT_TRUE(eventually([&] { return record.isNull(); }, 10000)) << "the record is never let go";
}

// The rows show each step as it happens, whichever column ends the edition's layout.
class BatchPageRows : public BatchPage, public ::testing::WithParamInterface<int> {};

TEST_P(BatchPageRows, StatusColumnIsPaintedAsTheRunGoes)
{
    const int edition = GetParam();
    Singleton<WZAppSetting>::instance()->edition = edition;
    jttest::ShippedTexts texts;
    addDevices(std::vector<Kind>(3, Kind::Normal), 300);
    AutoUpgrade page;
    page.resize(2400, 900);
    const int status = jttest::PaintedCells::columnsShowing(CheckBoxTableModel::AutoUpgradeModel, edition, {44}).value(0);
    ASSERT_GE(status, 0);
    jttest::PaintedCells painted(page.tableView(), {status}, [&page] { return page.controller().busy(); });
    startRun(page);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 60000));
    jttest::expectRowsShown(painted);
    for (int row = 0; row < records_.size(); ++row) {
        EXPECT_EQ(statusOf(row), 5) << row;
        const QStringList during = painted.paintedDuring(row, status);
        QStringList all;
        for (const auto& p : painted.history(row, status))
            all << (p.during ? "run:" : "") + p.text;
        EXPECT_GE(during.size(), 2) << "row " << row << " painted: " << all.join(" / ").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Editions, BatchPageRows, ::testing::Values(0, 5, 34));

TEST_F(BatchPage, StartIsRefusedInTheOrderOfItsChecks)
{
    addDevices({Kind::Normal}, 300);
    AutoUpgrade page;
    page.updateTableViewAll();
    page.show();
    // No file: message 50 before anything else.
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 50);
    page.filePathEdit()->setText(QString::fromStdString(makeFirmware(host_.dir().file("fw2.sw"), 2048)));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.back().textId, 51);
    jttest::pressHeaderBox(page.tableView());
    page.passwordEdit()->clear();
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.back().textId, 222);
    page.passwordEdit()->setText(webbed::kPassword);
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.back().textId, 261);
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    records_[0]->searchRsp.devIdB64[0] = '\0';
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.back().textId, 284);
    EXPECT_FALSE(page.controller().busy()) << "nothing was queued";
    EXPECT_EQ(devices_[0]->logins(), 0);
}

// Edition 33 gives devices that wait for their first password "1234", which the family's rule
// (8 to 16 characters of two kinds) refuses: the page says so and nothing is sent; a run of
// activated devices alone, which gives no first password, starts.
TEST_F(BatchPage, AFirstPasswordTheFamilysRuleRefusesIsNamedBeforeAnythingIsSent)
{
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->edition = 33;
    settings->alternatePassword = "1234";
    addDevices({Kind::Normal, Kind::NotActivated}, 300);
    AutoUpgrade page;
    page.updateTableViewAll();
    page.show();
    jttest::pressHeaderBox(page.tableView());
    page.filePathEdit()->setText(QString::fromStdString(makeFirmware(host_.dir().file("fw3.sw"), 2048)));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages.back().textId, 407);
    EXPECT_FALSE(page.controller().busy()) << "nothing was queued";
    for (const auto& dev : devices_)
        EXPECT_EQ(dev->logins(), 0);
    EXPECT_EQ(MulticastStandIn::instance().activations.load(), 0);

    page.model()->updateTableViewCheckState(Qt::Unchecked);
    QAbstractItemModel* proxy = page.tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row) {
        const DeviceInfo* r = page.model()->objectPointFromIndex(proxy->index(row, 1));
        if (r && r->searchRsp.firstLogin == 0)
            page.model()->setCheckState(proxy->index(row, 0), Qt::Checked);
    }
    page.model()->updateTableHeadCheckState();
    ASSERT_EQ(page.model()->getCheckedDevices().size(), 1);
    ASSERT_EQ(page.model()->getCheckedDevices().front()->searchRsp.firstLogin, 0);
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.size(), 1);
    EXPECT_TRUE(page.controller().busy());
    page.controller().stop();
    ASSERT_TRUE(eventually([&] { return !page.controller().busy() && !records_[0]->inUse() && !records_[1]->inUse(); }, 30000));
}

}  // namespace

namespace {

// The restore step of one logged-in device, on a worker thread as the pool runs it.
class BatchRestoreStep : public BatchPage {};

TEST_F(BatchRestoreStep, JudgedByTheAnswerAndNeverSentWithoutARange)
{
    struct Case {
        const char* name;
        const char* faultPath;
        WebFault fault;
        int status;
        int resetSets;   // Reset/Set requests that reached the device
    };
    const Case cases[] = {
        {"accepted", "", WebFault::none, 5, 1},
        {"refused with 200", "/API/Maintenance/Reset/Set", WebFault::refuse, 6, 1},
        {"server error", "/API/Maintenance/Reset/Set", WebFault::status500, 6, 1},
        {"range not JSON", "/API/Maintenance/Reset/Range", WebFault::not_json, 6, 0},
        {"range failed", "/API/Maintenance/Reset/Range", WebFault::status500, 6, 0},
        {"key step refused", "/API/Maintenance/TransKey/Get", WebFault::refuse, 25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records_.clear();
        devices_.clear();
        addDevices({Kind::Normal}, 300);
        DeviceInfo* record = records_[0];
        auto dev = devices_[0];
        if (*c.faultPath)
            dev->set_fault(c.faultPath, c.fault, "error");
        RecordingRows page;
        record->autoUpgradePage = &page;
        record->webCookie = webbed::kCookie;
        record->webToken = webbed::kToken;
        record->password = webbed::kPassword;
        record->operationCode = batch::kOpRestore;
        record->autoFlashWritten = true;
        // A range of an earlier query must not stand in for a failed one.
        record->resetRangeFlags.fill(true);
        std::thread step([record] { DeviceInfo::startAutoUpgradeRecovery(record); });
        step.join();
        ASSERT_TRUE(eventually([&] { return page.ended; }, 10000));
        EXPECT_EQ(statusOf(0), c.status);
        EXPECT_EQ(dev->count("/API/Maintenance/Reset/Set"), c.resetSets);
        EXPECT_EQ(resetsOf(0), c.status == 5 ? 1 : 0);
        record->autoUpgradePage = nullptr;
    }
}

}  // namespace
