// Device records found by the search page log in and out against devsim in a private test bed,
// over the device SDK's private protocol (devsim's media session) and over the web API through
// the JSON device API (devsim's web API device); a wrong password ends in a failure, never in a
// login.
//
// One test per process: the worker pool's threads are created on the test thread after
// it has entered the bed, so every search and login of this process stays inside the bed.
#include "AppTestSupport.h"
#include "device/ConnectLog.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "NetBed.h"
#include "SearchFrame.h"
#include "search/SearchPageWaits.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

using jttest::ConnectLog;

using jttest::eventually;

// The record holds no session any more: the login's connection or JSON-API device is gone.
bool sessionClosed(DeviceInfo* record)
{
    std::lock_guard<std::mutex> lock(record->sessionLock);
    return record->connection == nullptr && record->apiDevice == nullptr;
}

struct Road {
    const char* name;
    int protocol;  // the tool's protocol setting: 1 the device SDK, 0 the web API
    int refused;   // the code a wrong password ends in
};

// A login with the right password reaches 101; the record's default step then logs out, and
// after that nothing more arrives. A wrong password ends in the road's refusal.
void loginAndOut(DeviceInfo* good, DeviceInfo* bad, const Road& road)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = road.protocol;
    ASSERT_EQ(DeviceInfo::useWebRoad(), road.protocol == 0);

    ConnectLog log;
    good->installEventFilter(&log);
    good->userName = "admin";
    good->password = "admin123";
    good->loginDevice();
    EXPECT_TRUE(good->loginActive.load()) << road.name;
    ASSERT_TRUE(log.waitFor([](int c) { return c == 101; })) << road.name << " " << ::testing::PrintToString(log.codes);
    EXPECT_EQ(good->status.load(), 0) << road.name;
    ASSERT_TRUE(eventually([&] { return !good->loginActive.load() && sessionClosed(good); }, 10000)) << road.name;
    // The logout runs on the pool; give anything it might still cause time to show.
    QTest::qWait(500);
    EXPECT_EQ(log.codes, std::vector<int>{101}) << road.name;
    good->removeEventFilter(&log);

    ConnectLog refused;
    bad->installEventFilter(&refused);
    bad->userName = "admin";
    bad->password = "not-the-password";
    bad->loginDevice();
    ASSERT_TRUE(refused.waitFor([&](int c) { return c == road.refused; }))
        << road.name << " " << ::testing::PrintToString(refused.codes);
    EXPECT_EQ(std::count(refused.codes.begin(), refused.codes.end(), 101), 0) << road.name;
    ASSERT_TRUE(eventually([&] { return !bad->loginActive.load() && sessionClosed(bad); }, 10000)) << road.name;
    bad->removeEventFilter(&refused);
}

}  // namespace

TEST(DeviceLoginNet, RecordsLogInAndOutOverThePrivateProtocolAndTheWebApi)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim({"--devices", "4", "--protocols", "search9333,media,webapi",
                                              "--activated", "--password", "admin123"});
    ASSERT_TRUE(devsim.running());
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";
    settings->currentProtocol = 1;  // the device SDK's search finds them
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    qputenv("TEMP", temp.path().toLocal8Bit());

    SearchFrame page;
    ASSERT_TRUE(jttest::searchUntil(page, [] { return Singleton<DeviceInfoMng>::instance()->lanList.size() == 4; }));
    const QList<DeviceInfo*> lan = Singleton<DeviceInfoMng>::instance()->lanList;
    ASSERT_EQ(lan.size(), 4);
    for (DeviceInfo* record : lan)
        ASSERT_EQ(record->thread(), page.thread()) << "records live on the GUI thread";

    // Before the tool's start-up has run the device SDK (JTNetInit) no connection can report:
    // a login on either road ends at once as a failed connection instead of waiting for ever.
    for (int protocol : {1, 0}) {
        settings->currentProtocol = protocol;
        ConnectLog early;
        lan[0]->installEventFilter(&early);
        lan[0]->password = "admin123";
        lan[0]->loginDevice();
        EXPECT_TRUE(early.waitFor([](int c) { return c == 2; }, 5000)) << protocol;
        EXPECT_TRUE(eventually([&] { return sessionClosed(lan[0]); }, 10000)) << protocol;
        lan[0]->removeEventFilter(&early);
    }
    JTNetInit();

    loginAndOut(lan[0], lan[1], Road{"private protocol", 1, 104});
    // The web road reports a refused login as a closed connection.
    loginAndOut(lan[2], lan[3], Road{"web API", 0, 3});

    EventLoop::getLoop()->stopLoop();
    EXPECT_TRUE(EventLoop::getLoop()->waitForWorkers(10000));
}
