// The batch upgrade page end to end in a namespace pair against one devsim playing the multicast
// discovery and the web API of four devices: two that restart after their flash and come back,
// one that never comes back, and one not yet activated whose activation fails. The re-find and
// the activation go through the real multicast engine; the login, key, token, upload and reset
// through the real web road. A fifth device, not yet activated, is activated with the settings'
// first password and then goes the whole way.
//
// Its own program: the worker pool and the device SDK start inside the bed's tool side.
#include "AppTestSupport.h"

#include "AutoUpgrade.h"
#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "CheckBoxTableView.h"
#include "Collector.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "MultiSearchReply.h"
#include "NetBed.h"
#include "PageDialogs.h"
#include "ToolBarFrame.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace std::chrono_literals;

namespace {

constexpr char kPassword[] = "admin123";
constexpr char kActivationPassword[] = "Act1vate99";

bool eventually(const std::function<bool()>& pred, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (pred())
            return true;
        QTest::qWait(50);
    }
    return pred();
}

TEST(BatchUpgradeNetbed, DevicesRestartAndAreFoundAgainByTheirMac)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    netbed::Process sim = bed.startDevsim({"--protocols", "multicast,webapi", "--devices", "5", "--activated-devices",
                                           "0-2", "--password", kPassword, "--set", "webapi.restart_ms=2500", "--set",
                                           "webapi.never_back=2", "--set", "multicast.activate_fail=3"});
    ASSERT_GT(sim.pid(), 0);
    // Everything of the tool side (SDK threads, pool threads, engine sockets) is made from here.
    auto in = bed.enterTool();
    jttest::registerTypes();
    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->currentProtocol = 0;
    settings->edition = 0;
    settings->alternatePassword = kActivationPassword;
    batch::BatchTimings t;
    t.firstRoundWaitMs = 500;
    t.multicastRoundLimit = 4;
    t.searchDelayMs = 50;
    t.searchTimeoutMs = 800;
    batch::installTimings(t);
    httpCurl::set_default_timeouts(3, 6, 3, 30);

    const auto found = searchOnce(R"({"delay":50,"timeout":1000})", 15s);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 5u);
    QList<DeviceInfo*> records;
    for (const Json::Value& v : *found) {
        SearchDevRsp rsp{};
        ASSERT_TRUE(MultiSearchReply::parse(Json::FastWriter().write(v).c_str(), &rsp));
        auto* r = new DeviceInfo();
        r->updateDeviceInfo(&rsp, false);
        r->checkAddress();
        records.append(r);
    }
    std::sort(records.begin(), records.end(), [](DeviceInfo* a, DeviceInfo* b) {
        return std::strcmp(a->searchRsp.ip, b->searchRsp.ip) < 0;  // devsim numbers its devices by address
    });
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
        EXPECT_EQ(statusOf(0), 5) << "found again and reset";
        EXPECT_EQ(statusOf(1), 5);
        EXPECT_GE(records[0]->autoUpgradeCount, 1) << "silent while restarting: at least one round without it";
        EXPECT_EQ(statusOf(2), 73) << "never came back";
        EXPECT_EQ(records[2]->autoUpgradeCount, t.multicastRoundLimit + 1);
        EXPECT_EQ(statusOf(3), 59) << "activation check error";
        EXPECT_EQ(statusOf(4), 5) << "activated, upgraded, found again and reset";
        EXPECT_EQ(records[4]->password, QString::fromLatin1(kActivationPassword));
        EXPECT_GT(BatchRefindSearch::instance().roundsStarted(), 0u);
        EXPECT_LE(BatchRefindSearch::instance().roundsStarted(), uint64_t(t.multicastRoundLimit + 3))
            << "the devices waiting together share their rounds";
        EXPECT_TRUE(page.upgradeButton()->isEnabled());
    }
    PageDialogs::install(previous);
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
}

}  // namespace
