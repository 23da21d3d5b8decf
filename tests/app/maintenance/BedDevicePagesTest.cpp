// Pages offscreen against one device of devsim as `make run` plays it (web API and media session
// with its configuration pages, one account): the firmware page's version query and match on both
// roads, each row ending with a status the summary counts; a password changed on one road is the
// one the other road logs in with, and one that breaks the family's rule is refused on both; each
// edition's default run of every page, on the multicast road on the record the edition's search
// reports from the bed's devices (in a namespace pair of its own).
#include "../config/ConfigPageFixture.h"

#include "ChangePassword.h"
#include "Default.h"
#include "DefaultChoices.h"
#include "DeviceConfig.h"
#include "LoginFrame.h"
#include "Reboot.h"
#include "WZDevice.h"
#include "DeveloperPage.h"
#include "DeviceInfoFrame.h"
#include "FirmwareFiles.h"
#include "ImportExportFrame.h"
#include "LineEdit.h"
#include "MultiSearchReply.h"
#include "MulticastSearchUntil.h"
#include "NetBed.h"
#include "OSDConfig.h"
#include "PagePresses.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "StreamConfigFrame.h"
#include "UpgradeFrame.h"
#include "shell/RunBedArgs.h"

#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QSignalSpy>

namespace {

constexpr int kQueried = 20;
constexpr int kNotOnThisRoad = DeviceInfo::kStatusNotOnThisRoad;

// A run of a page that may leave its controls enabled (the match): pressed, seen to start (its
// devices go to work), then followed until each of them has reported its end and every device is
// logged out. The end is that of this run: the work list and the busy flag alone still read as
// the end of the run before it.
bool pressAndFollow(OperationPageFrame& page, QPushButton* button, const std::function<bool()>& idle)
{
    OperationPageController& run = page.controller();
    QSet<DeviceInfo*> ended;
    const QMetaObject::Connection watch = QObject::connect(&run, &OperationPageController::rowChanged,
                                                           [&ended](DeviceInfo* d, bool finished) {
                                                               if (finished)
                                                                   ended.insert(d);
                                                           });
    QTest::mouseClick(button, Qt::LeftButton);
    const QList<DeviceInfo*> started = run.workList();
    const bool followed = !started.isEmpty() && eventually([&] {
        for (DeviceInfo* d : started)
            if (!ended.contains(d))
                return false;
        return run.isDone() && !run.busy() && idle();
    }, 60000);
    QObject::disconnect(watch);
    return followed;
}

struct VersionCase {
    int road;          // 0 the web road, 1 the private road
    int status;        // every row's status after the query and after the match
    bool read;         // the device's version was read
};

class VersionQueryPage : public ConfigPage, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionQueryPage, RowsEndWithTheStatusTheSummaryCounts)
{
    const VersionCase c = GetParam();
    Singleton<WZAppSetting>::instance()->edition = 13;
    // Each road a device of its own: CTest runs the two cases side by side, and a second device
    // on the same address could not listen.
    addBedDevice("127.77.9." + std::to_string(5 + c.road), static_cast<uint16_t>(18095 + c.road));
    Singleton<WZAppSetting>::instance()->currentProtocol = c.road;
    const std::string software = bed_->devices().get(0)->software;
    ASSERT_FALSE(software.empty());
    UpgradeFrame page;
    const auto painted = watchRows(page, {142, 145});
    checkAll(page);
    auto* query = page.findChild<QPushButton*>("m_pBtnQuery");
    auto* match = page.findChild<QPushButton*>("m_pBtnMatch");
    auto* version = page.findChild<QLineEdit*>("m_pEditVersion");
    ASSERT_TRUE(query && match && version);
    ASSERT_TRUE(query->isVisibleTo(&page));

    const auto expectRow = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), c.status);
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_UPGRADE), LoadStringFromID(DeviceInfo::statusTextId(c.status)));
        const auto s = page.controller().summary();
        EXPECT_EQ(s.done, c.read ? 1 : 0);
        EXPECT_EQ(s.failed, c.read ? 0 : 1);
        EXPECT_EQ(s.running, 0);
        EXPECT_EQ(page.summaryLabel()->text(), LoadStringFromID(401).arg(s.done).arg(s.failed).arg(0));
        expectRowsShown(*painted);
    };
    ASSERT_TRUE(runAndWait(page, query));
    expectRow("query");
    EXPECT_EQ(records_[0]->queriedVersion, c.read ? QString::fromStdString(software) : QString());

    // A match reads the version again and compares it with the typed one.
    for (const bool same : {true, false}) {
        version->setText(same ? QString::fromStdString(software) : QStringLiteral("V0.0.0"));
        ASSERT_TRUE(pressAndFollow(page, match, [this] { return allIdle(); }));
        expectRow(same ? "match, same version" : "match, another version");
        EXPECT_EQ(records_[0]->startMatchVersionNum(), c.read ? LoadStringFromID(same ? 146 : 147) : QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, VersionQueryPage,
                         ::testing::Values(VersionCase{0, kNotOnThisRoad, false}, VersionCase{1, kQueried, true}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.road == 0 ? "WebRoad" : "PrivateRoad");
                         });

// A version read on the private road stays out of a later run on the web road, which reads none:
// the match there has no verdict and the version cell is empty, beside "not available".
TEST_F(ConfigPage, AMatchJudgesOnlyTheVersionItsOwnRunRead)
{
    Singleton<WZAppSetting>::instance()->edition = 13;
    jttest::ShippedTexts texts;
    addBedDevice("127.77.9.10", 18100);
    const QString software = QString::fromStdString(bed_->devices().get(0)->software);
    UpgradeFrame page;
    checkAll(page);
    auto* query = page.findChild<QPushButton*>("m_pBtnQuery");
    auto* match = page.findChild<QPushButton*>("m_pBtnMatch");
    auto* version = page.findChild<QLineEdit*>("m_pEditVersion");
    ASSERT_TRUE(query && match && version);
    const auto cell = [&](int textNumber) {
        const int column =
            CheckBoxTableModel::columnTextNumbers(page.model()->type(), 13).indexOf(textNumber);
        EXPECT_GE(column, 0);
        return page.model()->index(0, column).data().toString().toStdString();
    };

    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    ASSERT_TRUE(runAndWait(page, query));
    ASSERT_EQ(records_[0]->queriedVersion, software);
    ASSERT_EQ(cell(142), software.toStdString());

    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    version->setText(QStringLiteral("V0.0.0"));
    ASSERT_TRUE(pressAndFollow(page, match, [this] { return allIdle(); }));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), kNotOnThisRoad);
    EXPECT_EQ(records_[0]->startMatchVersionNum().toStdString(), "") << "no verdict without a version read";
    EXPECT_EQ(cell(145), "");
    EXPECT_EQ(cell(142), "") << "the row shows no version this run did not read";

    // The query alike: its row starts from an empty version.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    ASSERT_TRUE(runAndWait(page, query));
    ASSERT_EQ(cell(142), software.toStdString());
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    ASSERT_TRUE(runAndWait(page, query));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), kNotOnThisRoad);
    EXPECT_EQ(cell(142), "");
}

// ---- One account per device ----

struct AccountCase {
    int changedOn;  // the road the password is changed on; the other road logs in with it
};

class OneAccount : public ConfigPage, public ::testing::WithParamInterface<AccountCase> {
protected:
    // Changes the device's password on the current road with the password page.
    void changePassword(const QString& from, const QString& to, int status)
    {
        ChangePassword page;
        checkAll(page);
        page.passwordEdit()->setText(from);
        page.newPasswordEdit()->setText(to);
        page.confirmEdit()->setText(to);
        ASSERT_TRUE(runAndWait(page, page.modifyButton()));
        EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_CHANGE_PASSWORD), status);
    }
    // Reads the channel display with the OSD page, logging in with `password`: its row's status.
    int queryDisplay(const QString& password)
    {
        OSDConfig page;
        checkAll(page);
        page.passwordEdit()->setText(password);
        EXPECT_TRUE(runAndWait(page, page.queryButton()));
        return statusOf(0, DeviceInfo::PAGE_OSD);
    }
};

TEST_P(OneAccount, APasswordChangedOnOneRoadHoldsOnTheOther)
{
    const int changedOn = GetParam().changedOn;
    const int other = 1 - changedOn;
    // Each case a device of its own: CTest may run them side by side.
    addBedDevice("127.77.9." + std::to_string(8 + changedOn), static_cast<uint16_t>(18098 + changedOn));
    const QString given = QString::fromLatin1(webbed::kPassword);
    const QString changed = QStringLiteral("N3wPassw0rd");
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();

    // A password that breaks the family's rule is refused; the device keeps its password.
    settings->currentProtocol = changedOn;
    changePassword(given, QStringLiteral("1234"), 6);
    EXPECT_EQ(bed_->devices().get(0)->password, webbed::kPassword);

    changePassword(given, changed, 5);
    EXPECT_EQ(bed_->devices().get(0)->password, changed.toStdString());
    settings->currentProtocol = other;
    EXPECT_EQ(queryDisplay(changed), 20) << "the other road logs in with the new password";
    EXPECT_NE(queryDisplay(given), 20) << "and no longer with the old one";
    settings->currentProtocol = changedOn;
    EXPECT_EQ(queryDisplay(changed), 20);
}

INSTANTIATE_TEST_SUITE_P(Roads, OneAccount, ::testing::Values(AccountCase{0}, AccountCase{1}),
                         [](const ::testing::TestParamInfo<AccountCase>& info) {
                             return std::string(info.param.changedOn == 0 ? "ChangedOnTheWebRoad" : "ChangedOnThePrivateRoad");
                         });

}  // namespace

namespace {

// ---- Each edition's default run of every page ----

// The default run of one page: what a user does on it with the least input it needs (a firmware
// file, a file to save to), its choices left as the edition sets them.
struct DefaultRun {
    const char* page;
    jttest::PageMaker open;
    // The button that starts the run, after the page's input is given.
    jttest::PagePress prepare;
};

const std::vector<DefaultRun>& defaultRuns()
{
    using jttest::pageOf;
    using jttest::pressing;
    static const std::vector<DefaultRun> runs = {
        {"Upgrade", pageOf<UpgradeFrame>(), jttest::upgradingFirmware()},
        {"VersionQuery", pageOf<UpgradeFrame>(), jttest::pressingNamed("m_pBtnQuery")},
        {"Restore", pageOf<RecoveryDevice>(), pressing(&RecoveryDevice::recoverButton)},
        {"Reboot", pageOf<RebootDevice>(), pressing(&RebootDevice::rebootButton)},
        {"LoadDefaults", pageOf<DeviceInfoFrame>(), jttest::pressingNamed("m_pBtnDefault")},
        {"StreamQuery", pageOf<StreamConfigFrame>(), pressing(&StreamConfigFrame::queryButton)},
        {"OsdQuery", pageOf<OSDConfig>(), pressing(&OSDConfig::queryButton)},
        {"DeveloperQuery", pageOf<DeveloperPage>(), pressing(&DeveloperPage::queryButton)},
        {"Export", pageOf<ImportExportFrame>(), jttest::exportingToFiles()},
    };
    return runs;
}

// What a run may end with other than success, by the road the login takes: the version query
// reads nothing on the web road (the web API has no request for it, "not available"), the
// developer query nothing on the private road (no request there either, "not supported"); a
// cloud restore (edition 57's default) has no private road: the page says so and starts nothing.
struct Limit {
    const char* page;
    int road;
    int status;   // every row's status; 0 when the page refuses before any run
    int message;  // the page's message when it refuses
};
const Limit kLimits[] = {
    {"VersionQuery", 0, DeviceInfo::kStatusNotOnThisRoad, 0},
    {"DeveloperQuery", 1, 58, 0},
    {"Restore", 1, 0, 261},
};

struct EditionCase {
    int edition;
    int road;
    int index;  // the case's own device address and port
};

void PrintTo(const EditionCase& c, std::ostream* os)
{
    *os << "edition " << c.edition << (c.road == 0 ? ", web road" : ", private road");
}

std::vector<EditionCase> editionCases()
{
    // Every edition a maintenance or configuration page tells apart, every edition whose search
    // asks for its makers' devices only, and one that none does.
    const int editions[] = {0,  5,  8,  11, 12, 13, 20, 22, 29, 33, 34, 36, 38, 40,
                            42, 43, 44, 45, 46, 53, 54, 56, 57, 58, 59, 60, 61};
    std::vector<EditionCase> out;
    for (int e : editions)
        for (int road : WZAppSetting::protocolsOffered(e))
            out.push_back({e, road, static_cast<int>(out.size())});
    return out;
}

// The run bed's answers to an edition's multicast search as its search page writes it: the bed's
// devices with their search settings (the multicast protocol alone) in a namespace pair of the
// search's own, the search repeated until every device has answered. Nothing, with `why`, where
// no namespace can be made.
std::vector<Json::Value> bedSearchAnswers(int edition, std::string* why)
{
    if (!netbed::NetBed::available(why))
        return {};
    netbed::NetBed bed;
    if (!bed.ok()) {
        *why = bed.error();
        return {};
    }
    std::vector<std::string> args = runbed::arguments();
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--protocols")
            args[i + 1] = "multicast";
    netbed::Process devices = bed.startDevsim(args);
    EXPECT_GT(devices.pid(), 0) << "devsim did not start";
    const size_t count = std::stoul(runbed::valueOf(args, "--devices"));
    const QByteArray request = MultiSearchReply::searchRequest(edition, false);
    auto in = bed.enterTool();
    return jttest::multicastSearchUntil([count](const jttest::MulticastAnswers& a) { return a.size() == count; },
                                        request.constData());
}

class EditionDefaults : public ConfigPage, public ::testing::WithParamInterface<EditionCase> {
protected:
    // On the multicast road the case's record is what the edition's search reports of the bed's
    // first activated device, every device of the bed answering; its address and ports stay
    // those of the case's own device, which the pages then work on.
    void takeBedSearchAnswer(int edition)
    {
        std::string why;
        const std::vector<Json::Value> found = bedSearchAnswers(edition, &why);
        if (!why.empty()) {
            std::cout << "the edition's search is not checked: " << why << std::endl;
            return;
        }
        ASSERT_EQ(found.size(), std::stoul(runbed::valueOf(runbed::arguments(), "--devices")))
            << "the bed does not answer the search of edition " << edition;
        const auto activated = std::find_if(found.begin(), found.end(),
                                            [](const Json::Value& v) { return v["activated"].asBool(); });
        ASSERT_NE(activated, found.end());
        SearchDevRsp reply{};
        ASSERT_TRUE(MultiSearchReply::parse(Json::FastWriter().write(*activated).c_str(), &reply));
        DeviceInfo* r = records_[0];
        const SearchDevRsp own = r->searchRsp;
        r->updateDeviceInfo(&reply, false);
        std::memcpy(r->searchRsp.ip, own.ip, sizeof own.ip);
        r->searchRsp.webPort = own.webPort;
        r->searchRsp.mediaPort = own.mediaPort;
        r->checkAddress();
    }

    void TearDown() override
    {
        RecoveryDevice::setDialogRunner(nullptr);
        LoginFrame::setProbePort(80);
        ConfigPage::TearDown();
    }

    // The configuration dialog: its login bar on the record's device, then its restore
    // (everything, the network kept, or the kind of factory reset as offered) and its reboot.
    void configDialogRuns(const EditionCase& c, QStringList& walked)
    {
        SCOPED_TRACE("configuration dialog");
        DeviceInfo* r = records_[0];
        LoginFrame::m_FirstLogin = false;
        LoginFrame::setProbePort(r->searchRsp.webPort);
        LoginFrame login;
        login.show();
        login.ipEdit()->setText(QString::fromLatin1(r->searchRsp.ip));
        // The port its label asks for: the media port on the private road, else the web port.
        const bool privateRoad = WZDevice::usePrivateProtocol(c.road);
        login.portEdit()->setText(QString::number(privateRoad ? r->searchRsp.mediaPort : r->searchRsp.webPort));
        login.userEdit()->setText(QStringLiteral("admin"));
        login.passwordEdit()->setText(QString::fromLatin1(webbed::kPassword));
        DeviceConfig* dialog = login.dialog();
        QTest::mouseClick(login.loginButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return login.session().status == 101 && dialog->isEnabled(); }, 30000))
            << "the login ended with " << login.session().status;
        const auto set = [&](QPushButton* button, int successText) {
            QSignalSpy finished(dialog, &DeviceConfig::setFinished);
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_TRUE(finished.count() > 0 || finished.wait(30000)) << "the set never ended";
            EXPECT_TRUE(finished.count() > 0 && finished.at(0).at(0).toBool()) << dialog->statusLabel()->text().toStdString();
            EXPECT_EQ(dialog->statusLabel()->text(), LoadStringFromID(successText));
            return dialog->statusLabel()->text();
        };
        QTest::mouseClick(dialog->pageButton(DeviceConfig::DefaultPage), Qt::LeftButton);
        Default* defaults = dialog->defaultPage();
        ASSERT_TRUE(eventually([&] { return !defaults->rangePending(); }, 30000));
        if (!defaults->allBox()->isChecked())
            defaults->allBox()->click();
        defaults->keepNetworkButton()->click();
        walked << "ConfigRestore: " + set(dialog->setButton(), defaults->successText());
        QTest::mouseClick(dialog->pageButton(DeviceConfig::RebootPage), Qt::LeftButton);
        walked << "ConfigReboot: " + set(dialog->rebootPage()->rebootButton(), dialog->rebootPage()->successText());
        login.session().Logout();
        EXPECT_TRUE(eventually([] { return !EventLoop::getLoop()->isLoopActive(); }, 30000));
    }
};

TEST_P(EditionDefaults, EveryPagesDefaultRunWorksAgainstTheBed)
{
    const EditionCase c = GetParam();
    jttest::ShippedTexts texts;
    Singleton<WZAppSetting>::instance()->edition = c.edition;
    Singleton<WZAppSetting>::instance()->currentProtocol = c.road;
    // The bed's own device settings of the web API and the firmware service.
    const std::vector<std::string> bed = runbed::arguments();
    addBedDevice("127.77.10." + std::to_string(c.index + 1), static_cast<uint16_t>(18200 + c.index),
                 {"--set", "webapi.factory_types=" + runbed::settingOf(bed, "webapi.factory_types"), "--set",
                  "media.upgrade=" + runbed::settingOf(bed, "media.upgrade")});
    if (c.road == 0) {
        ASSERT_NO_FATAL_FAILURE(takeBedSearchAnswer(c.edition));
    }
    RecoveryDevice::setDialogRunner(&jttest::chooseAllButTheNetwork);
    QStringList walked;
    for (const DefaultRun& run : defaultRuns()) {
        SCOPED_TRACE(run.page);
        std::unique_ptr<OperationPageFrame> page = run.open();
        checkAll(*page);
        QPushButton* button = run.prepare(*page, host_.dir(), dialogs_);
        ASSERT_NE(button, nullptr);
        if (!button->isVisibleTo(page.get()))
            continue;
        const int road = DeviceInfo::useWebRoad() ? 0 : 1;
        const Limit* limit = nullptr;
        for (const Limit& l : kLimits)
            if (std::string(l.page) == run.page && l.road == road)
                limit = &l;
        const int shown = dialogs_.messages.size();
        QTest::mouseClick(button, Qt::LeftButton);
        OperationPageController& controller = page->controller();
        QStringList messages;
        for (int i = shown; i < dialogs_.messages.size(); ++i)
            messages << QString::number(dialogs_.messages[i].textId);
        if (!controller.busy()) {
            // Only a refusal the page owes its edition and road, said in its message.
            const bool owed = limit && limit->message && messages == QStringList{QString::number(limit->message)} &&
                              run.page == std::string("Restore") && static_cast<RecoveryDevice&>(*page).selectionMode() == 2;
            EXPECT_TRUE(owed) << "no run started; messages " << messages.join(' ').toStdString();
            walked << QString::fromLatin1(run.page) + ": message " + messages.join(' ');
            continue;
        }
        if (limit && limit->message)
            limit = nullptr;
        ASSERT_TRUE(eventually([&] { return !controller.busy() && button->isEnabled() && allIdle(); }, 60000))
            << "the run never ended";
        const int slot = controller.statusSlot();
        const int status = slot > DeviceInfo::PAGE_CURRENT ? statusOf(0, slot) : records_[0]->status.load();
        const std::string text = records_[0]->getStatus(slot).toStdString();
        if (limit) {
            EXPECT_EQ(status, limit->status) << text;
        } else {
            EXPECT_TRUE(controller.successStatuses().contains(status)) << "status " << status << " '" << text << "'";
        }
        EXPECT_FALSE(text.empty()) << "status " << status << " has no text";
        walked << QString::fromLatin1(run.page) + ": " + QString::fromStdString(text);
    }
    configDialogRuns(c, walked);
    std::cout << "edition " << c.edition << " road " << c.road << ": " << walked.join("; ").toStdString() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Editions, EditionDefaults, ::testing::ValuesIn(editionCases()),
                         [](const ::testing::TestParamInfo<EditionCase>& info) {
                             return "Edition" + std::to_string(info.param.edition) +
                                    (info.param.road == 0 ? "WebRoad" : "PrivateRoad");
                         });

}  // namespace
