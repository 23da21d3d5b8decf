// The initialisation page against devsim's multicast devices in a private test bed: new devices
// found by the multicast search are activated with their first password and report themselves
// activated to the next search; initialised again before that search, they are asked again and
// answer that they are activated; the device's password rule and an already activated device end
// with their own statuses; each row says what happened to its device.
//
// One test per process: the worker pool's threads are created on the test thread after
// it has entered the bed, so every multicast exchange of this process stays inside the bed.
#include "AppTestSupport.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "InitialDevice.h"
#include "maintenance/MulticastBed.h"
#include "NetBed.h"
#include "PageDialogs.h"
#include "table/PaintedCells.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kNewDevices = 3;

// The records of a multicast search that found all `devices`.
QList<DeviceInfo*> searchRecords(int devices = kNewDevices)
{
    return jttest::multicastRecords(devices, R"({"delay":50,"timeout":800})");
}

using jttest::eventually;

// Checks the rows of `rows` (all when empty), types the password and runs the page to its end.
bool initialise(InitialDevice& page, const QString& password, const QList<int>& rows = {})
{
    page.updateTableViewAll();
    page.model()->updateTableViewCheckState(Qt::Unchecked);
    QAbstractItemModel* proxy = page.tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row)
        if (rows.isEmpty() || rows.contains(row))
            page.model()->setCheckState(proxy->index(row, 0), Qt::Checked);
    page.model()->updateTableHeadCheckState();
    page.passwordEdit()->setText(password);
    page.confirmEdit()->setText(password);
    QTest::mouseClick(page.initialiseButton(), Qt::LeftButton);
    if (!page.controller().busy())
        return false;
    return eventually([&] { return !page.controller().busy(); }, 40000);
}

int statusOf(const QList<DeviceInfo*>& records, int i)
{
    return records[i]->pageStatus[DeviceInfo::PAGE_INITIAL].load();
}

// A bed with devsim's multicast devices, the test thread on its tool side, the web road and
// scripted page dialogs; the device lists are emptied at the end.
class InitialPageNet : public ::testing::Test {
protected:
    // False (the test skips) when this process may not make namespaces.
    bool enterBed(std::vector<std::string> devsimArgs)
    {
        if (geteuid() != 0) {
            why_ = "needs root for network namespaces";
            return false;
        }
        bed_ = std::make_unique<netbed::NetBed>();
        if (!bed_->ok()) {
            why_ = bed_->error();
            return false;
        }
        devsimArgs.insert(devsimArgs.end(), {"--protocols", "multicast"});
        devsim_ = bed_->startDevsim(devsimArgs);
        EXPECT_TRUE(devsim_.running());
        inTool_ = std::make_unique<netbed::NsGuard>(bed_->enterTool());
        EXPECT_TRUE(inTool_->ok());
        jttest::registerTypes();
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->currentProtocol = 0;
        settings->edition = 0;
        settings->defaultUser = "admin";
        previous_ = PageDialogs::install(&dialogs);
        return devsim_.running() && inTool_->ok();
    }
    void TearDown() override
    {
        if (!inTool_)
            return;
        QList<DeviceInfo*> none;
        lists->updateDeviceInfo(none);
        PageDialogs::install(previous_);
    }

    std::string why_;
    ScriptedPageDialogs dialogs;
    DeviceInfoMng* lists = Singleton<DeviceInfoMng>::instance();

private:
    std::unique_ptr<netbed::NetBed> bed_;
    netbed::Process devsim_;
    std::unique_ptr<netbed::NsGuard> inTool_;
    PageDialogs* previous_ = nullptr;
};

}  // namespace

TEST_F(InitialPageNet, NewDevicesAreActivatedAndReportItToTheNextSearch)
{
    if (!enterBed({"--devices", std::to_string(kNewDevices)}))
        GTEST_SKIP() << why_;
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();

    QList<DeviceInfo*> records = searchRecords();
    ASSERT_EQ(records.size(), kNewDevices);
    for (DeviceInfo* r : records)
        EXPECT_EQ(r->searchRsp.firstLogin, 1) << "new devices";
    lists->updateDeviceInfo(records);
    InitialDevice page;
    page.resize(1400, 500);
    page.show();

    // The page refuses the private protocol and a batch with a device without a multicast identity.
    page.updateTableViewAll();
    page.model()->updateTableViewCheckState(Qt::Checked);
    page.model()->updateTableHeadCheckState();
    page.passwordEdit()->setText("F1rstPassw0rd");
    page.confirmEdit()->setText("F1rstPassw0rd");
    settings->currentProtocol = 1;
    QTest::mouseClick(page.initialiseButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages.last().textId, 261);
    settings->currentProtocol = 0;
    char savedKey[sizeof records[1]->searchRsp.devEncB64];
    std::memcpy(savedKey, records[1]->searchRsp.devEncB64, sizeof savedKey);
    std::memset(records[1]->searchRsp.devEncB64, 0, sizeof savedKey);
    QTest::mouseClick(page.initialiseButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_EQ(dialogs.messages.last().textId, 284);
    EXPECT_FALSE(page.controller().busy());
    std::memcpy(records[1]->searchRsp.devEncB64, savedKey, sizeof savedKey);
    page.confirmEdit()->setText("F1rstPassw0rX");
    QTest::mouseClick(page.initialiseButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs.messages.last().textId, 223);
    dialogs.messages.clear();

    // The device's own rule (at least 8 characters) refuses a short first password.
    ASSERT_TRUE(initialise(page, "short1", {0})) << (dialogs.messages.isEmpty() ? 0 : dialogs.messages.last().textId);
    EXPECT_TRUE(dialogs.messages.isEmpty());
    EXPECT_EQ(statusOf(records, 0), 61) << "rule not met";

    // Every device takes a valid one; mode item 1 sends the typed IPC password.
    page.modeCombo()->setCurrentIndex(1);
    EXPECT_TRUE(page.ipcPasswordEdit()->isEnabled());
    ASSERT_TRUE(initialise(page, "F1rstPassw0rd"));
    for (int i = 0; i < kNewDevices; ++i)
        EXPECT_EQ(statusOf(records, i), 57) << i;
    EXPECT_TRUE(page.initialiseButton()->isEnabled());
    EXPECT_TRUE(page.ipcPasswordEdit()->isEnabled()) << "mode item 1 after the run";
    page.modeCombo()->setCurrentIndex(0);
    EXPECT_FALSE(page.ipcPasswordEdit()->isEnabled());

    // Initialise again on the same rows, still in the table and checked: each device is asked
    // again, and its row says what it answers (activated already).
    QTest::mouseClick(page.initialiseButton(), Qt::LeftButton);
    ASSERT_TRUE(page.controller().busy()) << (dialogs.messages.isEmpty() ? 0 : dialogs.messages.last().textId);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 40000));
    {
        jttest::ShippedTexts texts;
        for (int i = 0; i < kNewDevices; ++i) {
            EXPECT_EQ(statusOf(records, i), 63) << i;
            EXPECT_EQ(records[i]->getStatus(DeviceInfo::PAGE_INITIAL).toStdString(),
                      LoadStringFromID(269).toStdString())
                << i;
        }
    }

    // The next search reports them activated; a second run ends at once with status 26.
    records = searchRecords();
    ASSERT_EQ(records.size(), kNewDevices);
    for (DeviceInfo* r : records)
        EXPECT_EQ(r->searchRsp.firstLogin, 0) << "activated";
    lists->updateDeviceInfo(records);
    page.updateTableViewAll();
    page.model()->updateTableViewCheckState(Qt::Checked);
    EXPECT_TRUE(page.model()->getCheckedDevices().isEmpty()) << "activated devices cannot be checked here";
    // The record's own check, as a run that reached it would meet it: the run still ends.
    PageOperation op;
    op.work = &DeviceInfo::doInitialDevice;
    ASSERT_TRUE(page.controller().start(records, op));
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 20000));
    for (int i = 0; i < kNewDevices; ++i)
        EXPECT_EQ(statusOf(records, i), 26) << i;
}

// A row says what happened to its device: the one the device activated reads "Succeeded" and
// activated; the one whose activation the device refused reads the device's reason and not
// activated. The table shows both without being shown again.
TEST_F(InitialPageNet, EachRowSaysWhatHappenedToItsDevice)
{
    if (!enterBed({"--devices", "2", "--set", "multicast.activate_fail=1"}))
        GTEST_SKIP() << why_;
    jttest::ShippedTexts texts;
    QList<DeviceInfo*> records = searchRecords(2);
    ASSERT_EQ(records.size(), 2);
    lists->updateDeviceInfo(records);
    InitialDevice page;
    page.resize(1400, 500);
    page.show();
    page.updateTableViewAll();
    const QVector<int> columns = jttest::PaintedCells::columnsShowing(CheckBoxTableModel::InitialDeviceModel, 0, {198, 44});
    ASSERT_FALSE(columns.contains(-1));
    jttest::PaintedCells painted(page.tableView(), columns);

    ASSERT_TRUE(initialise(page, "F1rstPassw0rd"));
    EXPECT_TRUE(dialogs.messages.isEmpty());
    EXPECT_EQ(statusOf(records, 0), 57);
    EXPECT_EQ(statusOf(records, 1), 59) << "check error";
    jttest::expectRowsShown(painted);
    QAbstractItemModel* proxy = page.tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row) {
        const bool first = page.model()->objectPointFromIndex(proxy->index(row, 1)) == records[0];
        EXPECT_EQ(painted.shown(row, columns[0]), first ? "true" : "false") << row;
        EXPECT_EQ(painted.shown(row, columns[1]), LoadStringFromID(first ? 263 : 265)) << row;
    }
    EXPECT_EQ(page.controller().summary().done, 1);
    EXPECT_EQ(page.controller().summary().failed, 1);
}
