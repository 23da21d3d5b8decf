// The two pages that give devices their first password, against devsim's multicast and web-API
// devices in a private test bed: the initialise page, and the batch upgrade page for devices that
// wait for one. Over the table of new passwords and the family's rule: one the devices cannot
// keep, or (batch page, whose password nobody types) one the family's rule refuses, is refused by
// the page and no activation starts; every other one goes out in the bytes the login sends, the
// device's own rule judges it, and a device that took it logs in with it and is activated at the
// next search.
//
// One test per process: the worker pool's threads are created on the test thread after it has
// entered the bed, so every multicast exchange of this process stays inside the bed.
#include "AppTestSupport.h"

#include "AutoUpgrade.h"
#include "BatchUpgradeMachine.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "DeviceRoads.h"
#include "EventLoop.h"
#include "InitialDevice.h"
#include "JTNet.h"
#include "maintenance/MulticastBed.h"
#include "NetBed.h"
#include "NewPasswordCases.h"
#include "PageDialogs.h"
#include "device/ConnectLog.h"
#include "httpCurl.h"
#include "shell/MessageTexts.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <mutex>

namespace {

constexpr int kRuleNotMet = 61;
constexpr int kActivatedStatus = 57;
constexpr int kTokenRefused = 7;
constexpr int kBreaksFamilyRule = 407;

using jttest::eventually;

// Every activation the records start, as the multicast engine is given it.
class SentActivations {
public:
    static SentActivations& instance()
    {
        static SentActivations s;
        return s;
    }
    static void* start(const char* json, MultiResultFn fn, void* user)
    {
        {
            std::lock_guard<std::mutex> lock(instance().mu_);
            instance().requests_.append(QByteArray(json));
        }
        return DeviceRoads::defaults().startMultiActivate(json, fn, user);
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_.size();
    }
    // The first password of the last request.
    QString lastPassword() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (requests_.isEmpty())
            return {};
        const QJsonObject request = QJsonDocument::fromJson(requests_.back()).object();
        const QJsonArray list =
            QJsonDocument::fromJson(request.value("data").toString().toUtf8()).object().value("device").toArray();
        return list.isEmpty() ? QString() : list[0].toObject().value("password").toString();
    }

private:
    mutable std::mutex mu_;
    QList<QByteArray> requests_;
};

// The record logs in over the web road with `password`, which the device then holds in the bytes
// the login sends; the record's default step logs it out again.
bool logsInWith(DeviceInfo* record, const QString& password)
{
    jttest::ConnectLog log;
    record->installEventFilter(&log);
    record->userName = QStringLiteral("admin");
    record->password = password;
    record->loginDevice();
    const bool answered = log.waitFor([](int) { return true; });
    eventually([&] { return !record->loginActive.load(); }, 10000);
    record->removeEventFilter(&log);
    return answered && log.codes.front() == 101;
}

// Checks the row of `record` alone.
void checkOnly(OperationPageFrame& page, DeviceInfo* record)
{
    page.updateTableViewAll();
    page.model()->updateTableViewCheckState(Qt::Unchecked);
    QAbstractItemModel* proxy = page.tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row)
        if (page.model()->objectPointFromIndex(proxy->index(row, 1)) == record)
            page.model()->setCheckState(proxy->index(row, 0), Qt::Checked);
    page.model()->updateTableHeadCheckState();
}

enum class Place { Initialise, Batch };

class FirstPasswordNet : public ::testing::TestWithParam<Place> {};

TEST_P(FirstPasswordNet, GoesOutAsTheLoginSendsItOrIsRefusedBeforeAnythingIsSent)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    std::vector<newpassword::Case> cases = newpassword::cases();
    for (const newpassword::Case& c : newpassword::ruleCases())
        cases.push_back(c);
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    // New devices; an activated one's upgrade ends at its token, after its login.
    netbed::Process sim = bed.startDevsim(
        {"--protocols", "multicast,webapi", "--devices", std::to_string(cases.size()), "--set",
         "webapi.fault=/API/Maintenance/SystemUpgrade/Token:refuse:error"});
    ASSERT_GT(sim.pid(), 0);
    auto in = bed.enterTool();
    ASSERT_TRUE(in.ok());
    jttest::startToolSide();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";
    batch::BatchTimings t;
    t.searchDelayMs = 50;
    t.searchTimeoutMs = 800;
    batch::installTimings(t);
    httpCurl::set_default_timeouts(3, 6, 3, 30);
    DeviceRoads roads = DeviceRoads::defaults();
    roads.startMultiActivate = &SentActivations::start;
    const DeviceRoads previousRoads = DeviceRoads::install(roads);
    ScriptedPageDialogs dialogs;
    PageDialogs* previous = PageDialogs::install(&dialogs);
    const SentActivations& sent = SentActivations::instance();

    QList<DeviceInfo*> records = jttest::multicastRecords(static_cast<int>(cases.size()));
    ASSERT_EQ(records.size(), static_cast<int>(cases.size()));
    for (DeviceInfo* r : records)
        ASSERT_EQ(r->searchRsp.firstLogin, 1) << "new devices";
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);

    QTemporaryDir dir;
    const QString firmware = dir.filePath("fw.sw");
    {
        std::ofstream out(firmware.toStdString(), std::ios::binary);
        out << std::string(4096, 'f');
    }
    InitialDevice initialise;
    AutoUpgrade batchPage;
    OperationPageFrame& page = GetParam() == Place::Initialise ? static_cast<OperationPageFrame&>(initialise)
                                                               : static_cast<OperationPageFrame&>(batchPage);
    page.resize(1400, 500);
    page.show();
    batchPage.userEdit()->setText("admin");
    batchPage.passwordEdit()->setText("admin123");
    batchPage.filePathEdit()->setText(firmware);

    for (size_t i = 0; i < cases.size(); ++i) {
        const newpassword::Case& c = cases[i];
        SCOPED_TRACE(c.name);
        DeviceInfo* record = records[static_cast<int>(i)];
        checkOnly(page, record);
        ASSERT_EQ(page.model()->getCheckedDevices(), QList<DeviceInfo*>{record});
        const int sentBefore = sent.count();
        const int shown = dialogs.messages.size();
        QPushButton* start = nullptr;
        if (GetParam() == Place::Initialise) {
            initialise.passwordEdit()->setText(c.text);
            initialise.confirmEdit()->setText(c.text);
            start = initialise.initialiseButton();
        } else {
            settings->alternatePassword = c.text;
            start = batchPage.upgradeButton();
        }
        QTest::mouseClick(start, Qt::LeftButton);

        const bool pageRefuses = !c.carried || (GetParam() == Place::Batch && !c.meetsFamilyRule);
        if (pageRefuses) {
            ASSERT_EQ(dialogs.messages.size(), shown + 1);
            EXPECT_EQ(dialogs.messages.last().textId, c.carried ? kBreaksFamilyRule : kPasswordNotCarried);
            EXPECT_FALSE(page.controller().busy());
            EXPECT_EQ(sent.count(), sentBefore) << "no activation started";
            EXPECT_FALSE(record->inUse());
            continue;
        }
        ASSERT_EQ(dialogs.messages.size(), shown) << dialogs.messages.last().textId;
        ASSERT_TRUE(page.controller().busy());
        ASSERT_TRUE(eventually([&] { return !page.controller().busy() && !record->inUse(); }, 60000));
        ASSERT_EQ(sent.count(), sentBefore + 1);
        EXPECT_EQ(sent.lastPassword(), c.text) << "the typed text, never \"?\" in its place";
        if (GetParam() == Place::Initialise) {
            EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_INITIAL].load(), c.meetsFamilyRule ? kActivatedStatus : kRuleNotMet)
                << "the device's own rule judges it";
            if (c.meetsFamilyRule) {
                EXPECT_TRUE(logsInWith(record, c.text)) << "the device holds what the login sends";
            }
        } else {
            EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_AUTO_UPGRADE].load(), kTokenRefused)
                << "activated, logged in with the first password, then refused the token";
            EXPECT_EQ(record->password, c.text);
        }
        EXPECT_EQ(record->getFirstLoginStatus(), c.meetsFamilyRule) << "the row says whether it was activated";
    }

    // The next search: exactly the devices that took their first password are activated.
    const QList<DeviceInfo*> again = jttest::multicastRecords(static_cast<int>(cases.size()));
    ASSERT_EQ(again.size(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool activated = cases[i].carried && cases[i].meetsFamilyRule;
        EXPECT_EQ(again[static_cast<int>(i)]->searchRsp.firstLogin, activated ? 0 : 1) << cases[i].name;
    }
    qDeleteAll(again);

    PageDialogs::install(previous);
    DeviceRoads::install(previousRoads);
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
}

INSTANTIATE_TEST_SUITE_P(Pages, FirstPasswordNet, ::testing::Values(Place::Initialise, Place::Batch),
                         [](const ::testing::TestParamInfo<Place>& info) {
                             return std::string(info.param == Place::Initialise ? "InitialisePage" : "BatchPage");
                         });

}  // namespace
