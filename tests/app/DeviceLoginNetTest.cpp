// A device record found by the search page logs in and out over the device SDK's private
// protocol against devsim's media session in a private test bed; a wrong password ends in the
// refusal, never in a login.
//
// One test in its own program: the worker pool's threads are created on the test thread after
// it has entered the bed, so every search and login of this process stays inside the bed.
#include "AppTestSupport.h"
#include "DeviceInfoMng.h"
#include "NetBed.h"
#include "QConnectEvent.h"
#include "SearchFrame.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// The connection codes a record receives, in order.
class ConnectLog : public QObject {
public:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (static_cast<int>(e->type()) == 1000)
            codes.push_back(static_cast<QConnectEvent*>(e)->code());
        return false;
    }
    bool waitFor(const std::function<bool(int)>& match, int ms = 20000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            for (int c : codes)
                if (match(c))
                    return true;
            QTest::qWait(20);
        }
        return false;
    }
    std::vector<int> codes;
};

}  // namespace

TEST(DeviceLoginNet, RecordLogsInAndOutOverThePrivateProtocol)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim(
        {"--devices", "2", "--protocols", "search9333,media", "--activated", "--password", "admin123"});
    ASSERT_TRUE(devsim.running());
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";
    settings->currentProtocol = 1;  // the device SDK road
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    qputenv("TEMP", temp.path().toLocal8Bit());

    SearchFrame page;
    QSignalSpy done(&page, &SearchFrame::searchFinished);
    page.SearchOnLineDevice();
    ASSERT_TRUE(done.wait(15000));
    const QList<DeviceInfo*>& lan = Singleton<DeviceInfoMng>::instance()->lanList;
    ASSERT_EQ(lan.size(), 2);

    DeviceInfo* record = lan[0];
    ConnectLog log;
    record->installEventFilter(&log);
    record->userName = "admin";
    record->password = "admin123";
    record->loginDevice();
    EXPECT_TRUE(record->loginActive.load());
    ASSERT_TRUE(log.waitFor([](int c) { return c == 101; })) << ::testing::PrintToString(log.codes);
    record->logoutDevice();
    EXPECT_FALSE(record->loginActive.load());
    const size_t seen = log.codes.size();
    QTest::qWait(500);
    EXPECT_EQ(log.codes.size(), seen);  // nothing after the logout
    record->removeEventFilter(&log);

    DeviceInfo* other = lan[1];
    ConnectLog refused;
    other->installEventFilter(&refused);
    other->userName = "admin";
    other->password = "not-the-password";
    other->loginDevice();
    ASSERT_TRUE(refused.waitFor([](int c) { return c >= 103 && c <= 108; }))
        << ::testing::PrintToString(refused.codes);
    EXPECT_EQ(std::count(refused.codes.begin(), refused.codes.end(), 101), 0);
    other->logoutDevice();
    other->removeEventFilter(&refused);
}
