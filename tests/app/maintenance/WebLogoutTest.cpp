// Every page whose operation logs in on the web road, against devsim's web API over HTTP and over
// HTTPS, one device per outcome of the operation (accepted, refused, a failed key step, an answer
// that is not JSON): each device's session ends with one "/API/Web/Logout" that names it, sent
// after the operation's last request, and the row shows the outcome the device gave.
#include "AppTestSupport.h"

#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxTableView.h"
#include "DefaultChoices.h"
#include "DeveloperPage.h"
#include "DeviceInfoFrame.h"
#include "LineEdit.h"
#include "OSDConfig.h"
#include "PageBedTest.h"
#include "PagePresses.h"
#include "SessionLogouts.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "StreamConfigFrame.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace web_logout {

using devsim::WebFault;
using jttest::eventually;

constexpr char kKeyPath[] = "/API/Maintenance/TransKey/Get";

// What the device answers the operation: its request accepted, refused in the answer's result,
// failed with an HTTP error, not answered in JSON; or the key step before it failed.
enum class Outcome { Accepted, Refused, Failed, NotJson, KeyFailed };

const char* nameOf(Outcome o)
{
    switch (o) {
    case Outcome::Accepted: return "accepted";
    case Outcome::Refused: return "refused";
    case Outcome::Failed: return "HTTP error";
    case Outcome::NotJson: return "not JSON";
    case Outcome::KeyFailed: return "key step failed";
    }
    return "";
}

// One page's run: how it opens, what it is given before its button, the request whose answer
// the outcomes vary, and the outcomes its operation knows.
struct PageRun {
    const char* name;
    int edition;
    jttest::PageMaker open;
    jttest::PagePress prepare;
    const char* request;
    std::vector<Outcome> outcomes;
    bool oneDeviceAtATime = false;  // the page runs one checked device only
};

// Secured requests (a key step first), requests whose answer's result counts, and queries whose
// HTTP status and data count.
const std::vector<Outcome> kSecured = {Outcome::Accepted, Outcome::Refused, Outcome::Failed, Outcome::NotJson,
                                       Outcome::KeyFailed};
const std::vector<Outcome> kJudged = {Outcome::Accepted, Outcome::Refused, Outcome::Failed, Outcome::NotJson};
const std::vector<Outcome> kQueried = {Outcome::Accepted, Outcome::Failed, Outcome::NotJson};

const std::vector<PageRun>& pageRuns()
{
    using jttest::pageOf;
    using jttest::pressing;
    static const std::vector<PageRun> runs = {
        {"Reboot", 5, pageOf<RebootDevice>(), pressing(&RebootDevice::rebootButton), "/API/Maintenance/DeviceReboot/Set",
         kSecured},
        // The restore page's reboot button: edition 33 shows it.
        {"RestorePageReboot", 33, pageOf<RecoveryDevice>(), pressing(&RecoveryDevice::rebootButton),
         "/API/Maintenance/DeviceReboot/Set", kSecured},
        {"Restore", 5, pageOf<RecoveryDevice>(), pressing(&RecoveryDevice::recoverButton), "/API/Maintenance/Reset/Set",
         kSecured},
        {"Password", 5, pageOf<ChangePassword>(),
         [](OperationPageFrame& p, const httptest::TempDir&, ScriptedPageDialogs&) {
             auto& page = static_cast<ChangePassword&>(p);
             page.newPasswordEdit()->setText(QStringLiteral("N3wPassw0rd"));
             page.confirmEdit()->setText(QStringLiteral("N3wPassw0rd"));
             return page.modifyButton();
         },
         "/API/SystemConfig/User/Set", kSecured},
        {"Upgrade", 5, pageOf<UpgradeFrame>(), jttest::upgradingFirmware(), "/API/Maintenance/SystemUpgrade/Token", kSecured},
        {"NameAndType", 5, pageOf<ChangeDevice>(),
         [](OperationPageFrame& p, const httptest::TempDir&, ScriptedPageDialogs&) {
             auto& page = static_cast<ChangeDevice&>(p);
             page.nameCheck()->setChecked(true);
             page.nameEdit()->setText(QStringLiteral("Porch"));
             return page.changeButton();
         },
         "/API/Maintenance/Customfactory/Set", kJudged},
        {"LoadDefaults", 5, pageOf<DeviceInfoFrame>(), jttest::pressingNamed("m_pBtnDefault"), "/API/Maintenance/Reset/Set", kSecured},
        {"DeveloperQuery", 5, pageOf<DeveloperPage>(), pressing(&DeveloperPage::queryButton),
         "/API/Maintenance/DeveloperMode/Get", kJudged},
        {"StreamQuery", 5, pageOf<StreamConfigFrame>(), pressing(&StreamConfigFrame::queryButton),
         "/API/StreamConfig/MainStream/Get", kQueried},
        {"OsdQuery", 5, pageOf<OSDConfig>(), pressing(&OSDConfig::queryButton), "/API/ChannelConfig/OSD/Get", kQueried},
        {"Export", 5, pageOf<ImportExportFrame>(), jttest::exportingToFiles(), "/API/Maintenance/ParamManagement/Get",
         kSecured, true},
    };
    return runs;
}

struct LogoutCase {
    size_t page;  // index in pageRuns()
    bool https;
};

void PrintTo(const LogoutCase& c, std::ostream* os)
{
    *os << pageRuns()[c.page].name << (c.https ? " over HTTPS" : " over HTTP");
}

class WebLogout : public jttest::PageBedTest, public ::testing::WithParamInterface<LogoutCase> {
protected:
    void SetUp() override
    {
        setUpPages(0, {5, 10, 5, 60});
        Singleton<WZAppSetting>::instance()->edition = run().edition;
        RecoveryDevice::setDialogRunner(&jttest::chooseAllButTheNetwork);
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return allIdle(); }, 20000)) << "a record is still in use";
        RecoveryDevice::setDialogRunner(nullptr);
        tearDownPages();
    }

    const PageRun& run() const { return pageRuns()[GetParam().page]; }

    // One device per outcome, each showing it on the page's request.
    void addDevices()
    {
        QList<DeviceInfo*> records;
        for (const Outcome o : run().outcomes) {
            devsim::WebApiConfig cfg;
            cfg.https = GetParam().https;
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            if (o == Outcome::Refused)
                dev->set_fault(run().request, WebFault::refuse, "fail");
            else if (o == Outcome::Failed)
                dev->set_fault(run().request, WebFault::status500);
            else if (o == Outcome::KeyFailed)
                dev->set_fault(kKeyPath, WebFault::status500);
            else if (o == Outcome::NotJson)
                dev->set_fault(run().request, WebFault::not_json);
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            r->searchRsp.webPort = dev->port();
            r->searchRsp.channelCount = 1;
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "%s", nameOf(o));
            r->checkAddress();
            records.append(r);
            devices_.push_back(dev);
        }
        records_ = records;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    }

    bool allIdle() const
    {
        for (DeviceInfo* r : records_)
            if (r->inUse())
                return false;
        return true;
    }

    webbed::DeviceHost host_;
    QList<DeviceInfo*> records_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
};

TEST_P(WebLogout, EveryOutcomeEndsWithOneLogoutNamingItsSession)
{
    addDevices();
    std::unique_ptr<OperationPageFrame> page = run().open();
    page->updateTableViewAll();
    page->show();
    OperationPageController& controller = page->controller();
    // Presses the page's button with the given rows checked and follows the run to its end: each
    // device logged out, and the pool done with what the logouts queued.
    const auto runOn = [&](const QList<DeviceInfo*>& devices) {
        page->model()->updateTableViewCheckState(Qt::Unchecked);
        QAbstractItemModel* proxy = page->tableView()->model();
        for (int row = 0; row < proxy->rowCount(); ++row) {
            const QModelIndex index = proxy->index(row, 0);
            if (devices.contains(page->model()->objectPointFromIndex(index)))
                page->model()->setCheckState(index, Qt::Checked);
        }
        page->model()->updateTableHeadCheckState();
        ASSERT_EQ(page->model()->getCheckedDevices().size(), devices.size());
        QPushButton* button = run().prepare(*page, host_.dir(), dialogs_);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(page.get()));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(controller.busy()) << dialogs_.messages.size() << " messages";
        ASSERT_TRUE(eventually([&] { return !controller.busy() && allIdle() && !EventLoop::getLoop()->isLoopActive(); },
                               90000))
            << "the run never ended";
    };
    if (run().oneDeviceAtATime) {
        for (DeviceInfo* r : records_)
            ASSERT_NO_FATAL_FAILURE(runOn({r}));
    } else {
        ASSERT_NO_FATAL_FAILURE(runOn(records_));
    }

    const int slot = controller.statusSlot();
    for (int i = 0; i < records_.size(); ++i) {
        const Outcome outcome = run().outcomes[i];
        SCOPED_TRACE(nameOf(outcome));
        DeviceInfo* r = records_[i];
        const int status = slot > DeviceInfo::PAGE_CURRENT ? r->pageStatus[slot].load() : r->status.load();
        EXPECT_EQ(controller.successStatuses().contains(status), outcome == Outcome::Accepted) << "status " << status;
        ASSERT_EQ(devices_[i]->logins(), 1);
        EXPECT_GT(devices_[i]->count(outcome == Outcome::KeyFailed ? kKeyPath : run().request), 0)
            << "the device never saw the request that gives the outcome";

        // Every logout names the login's session, and one ends it after the operation's last
        // request.
        const jttest::SessionLogouts logouts = jttest::logoutsOf(*devices_[i], r->webCookie.toStdString());
        EXPECT_EQ(logouts.namingOthers, 0) << "a logout names another session";
        ASSERT_EQ(logouts.ending.size(), 1u) << logouts.all.size() << " logouts";
        EXPECT_LE(logouts.lastOther, logouts.ending.front().at) << logouts.lastOtherTarget << " came after the logout";
    }
}

std::vector<LogoutCase> logoutCases()
{
    std::vector<LogoutCase> out;
    for (size_t p = 0; p < pageRuns().size(); ++p)
        for (const bool https : {false, true})
            out.push_back({p, https});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Pages, WebLogout, ::testing::ValuesIn(logoutCases()),
                         [](const ::testing::TestParamInfo<LogoutCase>& info) {
                             return std::string(pageRuns()[info.param.page].name) + (info.param.https ? "Https" : "Http");
                         });

}  // namespace web_logout
