// Stop pressed while a device is still logging in, on every operation page and on both roads:
// the login ends at the Stop (the tool closes its connection while the device, answering its
// login late, still holds the answer), the device sees no request after the Stop, the row ends
// with the page's failure status, never a success, and the summary counts the device failed.
// One case per page, button and road; each runs in a process of its own.
#include "AppTestSupport.h"

#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "PageBedTest.h"
#include "StopPageCases.h"
#include "httpCurl.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"

#include <msg_types.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using jttest::eventually;
using namespace stoppages;

// The login answer comes this late: Stop is pressed while the device still waits to answer it,
// and the login must have ended well before it would come.
constexpr int kLoginDelayMs = 10000;

struct StopCase {
    std::string name;  // the page and button, then the road
    int protocol;  // 0 the web road, 1 the device SDK's private road
    int slot;      // the page's status slot
    std::function<std::unique_ptr<OperationPageFrame>()> open;
    // Fills the page's inputs; the button that starts the run.
    std::function<QPushButton*(OperationPageFrame& page, StopBed& bed)> prepare;
};

// A case prints as its name.
void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<StopCase> stopCases()
{
    using D = DeviceInfo;
    std::vector<StopCase> cases;
    for (int road : {0, 1}) {
        const bool web = road == 0;
        const auto add = [&](const char* name, int slot, std::function<std::unique_ptr<OperationPageFrame>()> open,
                             std::function<QPushButton*(OperationPageFrame&, StopBed&)> prepare) {
            cases.push_back({std::string(name) + (web ? "Web" : "Private"), road, slot, std::move(open), std::move(prepare)});
        };
        add("Upgrade", D::PAGE_UPGRADE, opener<UpgradeFrame>(), upgrade);
        if (web)  // the batch upgrade has no private road
            add("BatchUpgrade", D::PAGE_AUTO_UPGRADE, opener<AutoUpgrade>(), batchUpgrade);
        add("Restore", D::PAGE_RECOVERY, opener<RecoveryDevice>(), restore);
        add("Reboot", D::PAGE_REBOOT, opener<RebootDevice>(),
            withCredentials(&RebootDevice::rebootButton));
        add("Password", D::PAGE_CHANGE_PASSWORD, opener<ChangePassword>(), password);
        if (web)  // the name and type go over the web API only
            add("NameAndType", D::PAGE_CHANGE_DEVICE, opener<ChangeDevice>(), nameAndType);
        add("Developer", D::PAGE_CURRENT, opener<DeveloperPage>(),
            withCredentials(&DeveloperPage::queryButton));
        add("Information", D::PAGE_CURRENT, opener<DeviceInfoFrame>(), identity);
        add("StreamQuery", D::PAGE_STREAM, opener<StreamConfigFrame>(),
            withCredentials(&StreamConfigFrame::queryButton));
        add("Time", D::PAGE_STREAM, opener<StreamConfigFrame>(),
            withCredentials(&StreamConfigFrame::setTimeButton));
        add("Osd", D::PAGE_OSD, opener<OSDConfig>(), osdSet);
        add("Export", D::PAGE_IMPORT_EXPORT, opener<ImportExportFrame>(), exportParams);
        add("Import", D::PAGE_IMPORT_EXPORT, opener<ImportExportFrame>(), importParams);
    }
    return cases;
}

class StopDuringLogin : public jttest::PageBedTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override
    {
        setUpPages(GetParam().protocol, {2, 4, 2, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
    }
    void TearDown() override
    {
        eventually([this] { return idle(); }, 20000);
        RecoveryDevice::setDialogRunner(nullptr);
        tearDownPages();
    }

    // One device answering its login late, and its record in the device lists.
    void addSlowDevice()
    {
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        std::strcpy(r->searchRsp.deviceName, "slow");
        // The batch upgrade asks for the device's multicast identity.
        std::strcpy(r->searchRsp.devIdB64, "ZGV2aWQ=");
        std::strcpy(r->searchRsp.devEncB64, "a2V5");
        r->searchRsp.channelCount = 1;
        if (GetParam().protocol == 0) {
            devsim::WebApiConfig cfg;
            cfg.login_delay_ms = kLoginDelayMs;
            web_ = host_.start(cfg);
            ASSERT_TRUE(web_);
            r->searchRsp.webPort = web_->port();
        } else {
            devsim::MediaSessionConfig cfg;
            cfg.password = webbed::kPassword;
            cfg.login_delay_ms = kLoginDelayMs;
            media_ = mediaHost_.add(cfg);
            ASSERT_TRUE(media_);
            r->searchRsp.mediaPort = media_->port();
        }
        r->checkAddress();
        records_ = {r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records_);
    }

    // The device has taken the login and not yet answered it.
    bool loginUnderWay() const
    {
        if (!web_)
            return media_->delayed_logins() > 0;
        // The login with credentials, whose answer the device holds (the first try is challenged).
        for (const devsim::WebApiRequest& q : web_->requests())
            if (q.target == "/API/Web/Login" && q.authorization)
                return true;
        return false;
    }

    // The tool has closed every connection of the login.
    bool loginClosed() const { return web_ ? web_->connections() == 0 : media_->open_connections() == 0; }
    // Everything the device received: requests, or connections and messages.
    int received() const
    {
        return web_ ? static_cast<int>(web_->requests().size())
                    : media_->connections() + static_cast<int>(media_->received().size());
    }

    // What the device received that is no part of a login or a logout.
    std::vector<std::string> operationRequests() const
    {
        std::vector<std::string> out;
        if (web_) {
            for (const devsim::WebApiRequest& q : web_->requests())
                if (!sessionPath(q.target))
                    out.push_back(q.target);
            return out;
        }
        for (const devsim::MediaReceived& m : media_->received())
            if (m.main != wznet::kMainHeartbeat && m.main != wznet::kMainTerminalInfo)
                out.push_back("main " + std::to_string(m.main) + " sub " + std::to_string(m.sub));
        return out;
    }

    bool idle() const { return jttest::noneInUse(records_); }

    webbed::DeviceHost host_;
    devsim::MediaSessionHost mediaHost_;
    QList<DeviceInfo*> records_;
    std::shared_ptr<devsim::WebApiDevice> web_;
    std::shared_ptr<devsim::MediaSessionDevice> media_;
};

TEST_P(StopDuringLogin, TheStoppedOperationSendsNothingAndItsRowFails)
{
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(addSlowDevice());
    std::unique_ptr<OperationPageFrame> page = c.open();
    StopBed bed{host_.dir(), dialogs_};
    QPushButton* button = readyPage(*page, c.prepare, bed);
    ASSERT_EQ(page->model()->getCheckedDevices().size(), 1);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(page->controller().busy()) << "messages " << dialogs_.messages.size();
    ASSERT_TRUE(eventually([&] { return loginUnderWay(); }, 20000));
    ASSERT_TRUE(page->stopButton()->isEnabled());
    const int before = received();
    QTest::mouseClick(page->stopButton(), Qt::LeftButton);
    // The login ends at the Stop, not when the device answers it: the tool closes its connection
    // while the device still holds the answer; so does the run, and nothing more is sent.
    ASSERT_TRUE(eventually([&] { return loginClosed(); }, kLoginDelayMs / 2))
        << "the login went on after the Stop";
    ASSERT_TRUE(eventually([&] { return !page->controller().busy() && idle(); }, 60000));
    EXPECT_EQ(received(), before) << "requests after the Stop";

    const std::vector<std::string> sent = operationRequests();
    EXPECT_TRUE(sent.empty()) << "requests of the stopped operation: " << ::testing::PrintToString(sent);
    DeviceInfo* r = records_[0];
    const int status = c.slot == DeviceInfo::PAGE_CURRENT ? r->status.load() : r->pageStatus[c.slot].load();
    EXPECT_EQ(status, page->controller().failureStatus()) << "the row ends as the page's failure";
    EXPECT_FALSE(page->controller().successStatuses().contains(status));
    const OperationPageController::Summary s = page->controller().summary();
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.running, 0);
    if (!LoadStringFromID(401).isEmpty()) {
        EXPECT_EQ(page->summaryLabel()->text(), LoadStringFromID(401).arg(0).arg(1).arg(0));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPage, StopDuringLogin, ::testing::ValuesIn(stopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
