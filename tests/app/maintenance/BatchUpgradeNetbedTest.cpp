// The batch upgrade page end to end in a namespace pair against one devsim playing the multicast
// discovery and the web API of 20 devices: twelve activated and four not yet activated that go
// the whole way (activation, upload, restart, found again by MAC, reset), one whose activation
// fails, one whose upgrade token is refused, one that never comes back after its restart and one
// whose upload fails. The re-find and the activation go through the real multicast engine; the
// login, key, token, upload and reset through the real web road. A second run on the same devices
// is stopped midway: every device ends with its own status and no reset starts.
//
// One test per process: the worker pool and the device SDK start inside the bed's tool side.
#include "AppTestSupport.h"

#include "AutoUpgrade.h"
#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "maintenance/MulticastBed.h"
#include "NetBed.h"
#include "PageDialogs.h"
#include "ToolBarFrame.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <set>

namespace {

constexpr char kPassword[] = "admin123";
constexpr char kActivationPassword[] = "Act1vate99";

using jttest::eventually;

TEST(BatchUpgradeNetbed, DevicesRestartAndAreFoundAgainByTheirMac)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    netbed::Process sim = bed.startDevsim(
        {"--protocols", "multicast,webapi", "--devices", "20", "--activated-devices", "0-11,17-19", "--password",
         kPassword, "--set", "webapi.restart_ms=2500", "--set", "webapi.never_back=18", "--set",
         "multicast.activate_fail=16", "--set",
         "webapi.fault=/API/Maintenance/SystemUpgrade/Token:refuse:error@17;"
         "/API/Maintenance/SystemUpgrade/Upgrade:500@19"});
    ASSERT_GT(sim.pid(), 0);
    // Everything of the tool side (SDK threads, pool threads, engine sockets) is made from here.
    auto in = bed.enterTool();
    jttest::startToolSide();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->alternatePassword = kActivationPassword;
    batch::BatchTimings t;
    t.firstRoundWaitMs = 500;
    t.multicastRoundLimit = 4;
    t.searchDelayMs = 50;
    t.searchTimeoutMs = 800;
    batch::installTimings(t);
    httpCurl::set_default_timeouts(3, 6, 3, 30);

    // devsim numbers its devices by address.
    QList<DeviceInfo*> records = jttest::multicastRecords(20);
    ASSERT_EQ(records.size(), 20);
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);

    ScriptedPageDialogs dialogs;
    PageDialogs* previous = PageDialogs::install(&dialogs);
    QTemporaryDir dir;
    const QString file = dir.filePath("fw.sw");
    {
        std::ofstream out(file.toStdString(), std::ios::binary);
        for (int i = 0; i < 200000; ++i)
            out.put(static_cast<char>(i * 13));
    }
    {
        AutoUpgrade page;
        ToolBarFrame toolBar;
        page.setMainToolBar(&toolBar);
        page.userEdit()->setText("admin");
        page.passwordEdit()->setText(kPassword);
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        dialogs.files << file;
        QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
        ASSERT_TRUE(dialogs.messages.isEmpty());
        ASSERT_TRUE(page.controller().busy());
        ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 150000));
        auto statusOf = [&](int i) { return records[i]->pageStatus[DeviceInfo::PAGE_AUTO_UPGRADE].load(); };
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(statusOf(i), 5) << i << ": upgraded, found again and reset";
            EXPECT_TRUE(records[i]->autoFlashWritten) << i;
        }
        EXPECT_GE(records[0]->autoUpgradeCount, 1) << "silent while restarting: at least one round without it";
        EXPECT_EQ(records[12]->password, QString::fromLatin1(kActivationPassword)) << "logged in with the first password";
        EXPECT_EQ(statusOf(16), 59) << "activation check error";
        // Token refused and upload failed: the flash was never written, so no reset step ran
        // (it would have left 38, 39, 5, 6 or 25).
        EXPECT_EQ(statusOf(17), 7);
        EXPECT_EQ(statusOf(19), 7);
        EXPECT_FALSE(records[17]->autoFlashWritten);
        EXPECT_FALSE(records[19]->autoFlashWritten);
        EXPECT_EQ(statusOf(18), 73) << "never came back";
        EXPECT_EQ(records[18]->autoUpgradeCount, t.multicastRoundLimit + 1);
        const uint64_t rounds = BatchRefindSearch::instance().roundsStarted();
        EXPECT_GT(rounds, 0u);
        uint64_t perDevice = 0;
        for (DeviceInfo* r : records)
            if (r->autoFlashWritten)
                perDevice += uint64_t(r->autoUpgradeCount + 1);
        EXPECT_LT(rounds, perDevice) << "the devices waiting together share their rounds";
        EXPECT_TRUE(page.upgradeButton()->isEnabled());
        EXPECT_EQ(page.controller().summary().done, 16);

        // The second run, stopped once a device has written its flash.
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
        ASSERT_TRUE(page.controller().busy());
        ASSERT_TRUE(eventually([&] {
            for (int i = 0; i < 16; ++i)
                if (statusOf(i) == 8 || statusOf(i) == 72 || statusOf(i) == 74)
                    return true;
            return false;
        }, 60000));
        QTest::mouseClick(page.stopButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
        QTest::qWait(3000);  // late results must not start anything
        const std::set<int> resetStatuses = {5, 6, 25, 38, 39};
        for (int i = 0; i < records.size(); ++i) {
            EXPECT_EQ(resetStatuses.count(statusOf(i)), 0u) << i << " status " << statusOf(i);
            EXPECT_FALSE(BatchRefindSearch::instance().waiting(records[i])) << i;
        }
        EXPECT_TRUE(page.upgradeButton()->isEnabled());
    }
    PageDialogs::install(previous);
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
}

}  // namespace
