// Stop pressed while a device holds the answer to a step of the operation, after its login: on
// every operation page with a step on the road, on the web road over HTTP and HTTPS (each request
// of the step held in turn), on the private road (the device falls silent after its login) and on
// ONVIF. The request the device holds is cut at once (the tool closes its connection), the row
// ends within moments with the page's failure status (never a failure the device did not give,
// such as a failed key request), nothing but the logout of the session reaches the device after
// the Stop, and the summary counts the device failed. The device holds its event polls too, so
// the tool has nothing of its own in flight at the Stop: whatever the device reads afterwards was
// written afterwards.
//
// Then 64 web devices that answer their polls and hold the reboot's key request (those whose step
// has a pool thread hold it; the others' steps wait for one): the Stop ends every row at once,
// each session is logged out at once, and the polls and keep-alives end with the one each
// connection may have had under way.
#include "AppTestSupport.h"

#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "PageBedTest.h"
#include "StopPageCases.h"
#include "layer_settings.h"
#include "onvif_device.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"

#include <msg_types.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using jttest::eventually;
using namespace stoppages;
using Clock = std::chrono::steady_clock;

// A request written before the Stop returned may be read by the device a moment after (counted,
// not judged: a loaded machine delays the device's reads).
constexpr std::chrono::milliseconds kReadLag{100};

// The ONVIF login's own upkeep (keep-alive, event subscription and pulls) beside the step. The
// device serves one connection at a time: such a request the tool made while the device held the
// step is read only once the held one is closed, after the Stop.
bool onvifUpkeep(const std::string& op)
{
    return op == "GetServices" || op == "tev:GetServiceCapabilities" || op == "CreatePullPointSubscription" ||
           op == "PullMessages" || op == "Renew";
}

// A row cut at the Stop ends within this; the held answers would take a minute (the requests'
// time-out). Room for a loaded machine.
constexpr qint64 kRowEndsMs = 3000;

enum class StepRoad { Http, Https, Private, Onvif };

struct StepCase {
    std::string name;  // page, button and the step held, then the road
    StepRoad road;
    int slot;          // the page's status slot
    std::function<std::unique_ptr<OperationPageFrame>()> open;
    std::function<QPushButton*(OperationPageFrame& page, StopBed& bed)> prepare;
    // The web path or ONVIF operation the device holds; on the private road every request after
    // the login goes unanswered.
    std::string held;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<StepCase> stepCases()
{
    using D = DeviceInfo;
    struct PageSteps {
        const char* page;
        int slot;
        std::function<std::unique_ptr<OperationPageFrame>()> open;
        std::function<QPushButton*(OperationPageFrame&, StopBed&)> prepare;
        std::vector<std::pair<const char*, std::string>> webSteps;  // short name, path
        bool privateRoad;
    };
    const std::string keys = "/API/Maintenance/TransKey/Get";
    const std::vector<PageSteps> pages = {
        {"Reboot", D::PAGE_REBOOT, opener<RebootDevice>(), withCredentials(&RebootDevice::rebootButton),
         {{"Key", keys}, {"Reboot", "/API/Maintenance/DeviceReboot/Set"}}, true},
        {"Restore", D::PAGE_RECOVERY, opener<RecoveryDevice>(), restore,
         {{"Range", "/API/Maintenance/Reset/Range"}, {"Key", keys}, {"Reset", "/API/Maintenance/Reset/Set"}}, true},
        {"Password", D::PAGE_CHANGE_PASSWORD, opener<ChangePassword>(), password,
         {{"Users", "/API/SystemConfig/User/Get"}, {"Key", keys}, {"Set", "/API/SystemConfig/User/Set"}}, true},
        {"Upgrade", D::PAGE_UPGRADE, opener<UpgradeFrame>(), upgrade,
         {{"Key", keys}, {"Token", "/API/Maintenance/SystemUpgrade/Token"}}, false},
        {"BatchUpgrade", D::PAGE_AUTO_UPGRADE, opener<AutoUpgrade>(), batchUpgrade, {{"Key", keys}}, false},
        {"NameAndType", D::PAGE_CHANGE_DEVICE, opener<ChangeDevice>(), nameAndType,
         {{"Set", "/API/Maintenance/Customfactory/Set"}}, false},
        {"Developer", D::PAGE_CURRENT, opener<DeveloperPage>(), withCredentials(&DeveloperPage::queryButton),
         {{"Query", "/API/Maintenance/DeveloperMode/Get"}}, false},
        {"StreamQuery", D::PAGE_STREAM, opener<StreamConfigFrame>(), withCredentials(&StreamConfigFrame::queryButton),
         {{"Query", "/API/StreamConfig/MainStream/Get"}}, true},
        {"Time", D::PAGE_STREAM, opener<StreamConfigFrame>(), withCredentials(&StreamConfigFrame::setTimeButton),
         {{"Read", "/API/SystemConfig/DateTime/Get"}, {"Set", "/API/SystemConfig/DateTime/Set"}}, true},
        {"Osd", D::PAGE_OSD, opener<OSDConfig>(), osdSet, {{"Set", "/API/ChannelConfig/OSD/Set"}}, true},
        {"Information", D::PAGE_CURRENT, opener<DeviceInfoFrame>(), identity,
         {{"Set", "/API/Maintenance/Customfactory/Set"}}, true},
        {"Export", D::PAGE_IMPORT_EXPORT, opener<ImportExportFrame>(), exportParams,
         {{"Key", keys}, {"Read", "/API/Maintenance/ParamManagement/Get"}}, true},
    };
    std::vector<StepCase> cases;
    for (const PageSteps& p : pages) {
        for (const auto& [step, path] : p.webSteps)
            cases.push_back({std::string(p.page) + step + "Http", StepRoad::Http, p.slot, p.open, p.prepare, path});
        // Over TLS the first step of each page.
        cases.push_back({std::string(p.page) + p.webSteps.front().first + "Https", StepRoad::Https, p.slot, p.open,
                         p.prepare, p.webSteps.front().second});
        if (p.privateRoad)
            cases.push_back({std::string(p.page) + "Private", StepRoad::Private, p.slot, p.open, p.prepare, ""});
    }
    // The ONVIF facade's steps: the firmware page's version query and the factory defaults of the
    // device information page.
    cases.push_back({"VersionQueryOnvif", StepRoad::Onvif, D::PAGE_UPGRADE, opener<UpgradeFrame>(),
                     namedButton<UpgradeFrame>("m_pBtnQuery"), "GetDeviceInformation"});
    cases.push_back({"FactoryDefaultsOnvif", StepRoad::Onvif, D::PAGE_CURRENT, opener<DeviceInfoFrame>(),
                     namedButton<DeviceInfoFrame>("m_pBtnDefault"), "SetSystemFactoryDefault"});
    return cases;
}

// The rows a run has ended, by the page's own account, and when the first and the last ended.
class RowEnds {
public:
    explicit RowEnds(OperationPageController& run)
    {
        QObject::connect(&run, &OperationPageController::rowChanged, [this](DeviceInfo* d, bool finished) {
            if (finished && !ended.contains(d)) {
                ended.insert(d);
                last = Clock::now();
            }
        });
    }
    QSet<DeviceInfo*> ended;
    Clock::time_point last;
};

qint64 msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class StopDuringStep : public jttest::PageBedTest, public ::testing::WithParamInterface<StepCase> {
protected:
    void SetUp() override
    {
        const StepRoad road = GetParam().road;
        // A held request would wait out a minute, on every road.
        setUpPages(road == StepRoad::Http || road == StepRoad::Https ? 0 : 1, {5, 60, 5, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
        onvifTimeout_ = wz_onvifs::layer_settings::instance().open_timeout_s.exchange(60);
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return jttest::noneInUse(records_); }, 30000)) << "a record is still in use";
        RecoveryDevice::setDialogRunner(nullptr);
        tearDownPages();
        if (onvif_)
            onvif_->stop();
        wz_onvifs::layer_settings::instance().open_timeout_s = onvifTimeout_;
    }

    void addDevice()
    {
        const StepCase& c = GetParam();
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        std::strcpy(r->searchRsp.deviceName, "held");
        std::strcpy(r->searchRsp.devIdB64, "ZGV2aWQ=");
        std::strcpy(r->searchRsp.devEncB64, "a2V5");
        r->searchRsp.channelCount = 1;
        if (c.road == StepRoad::Http || c.road == StepRoad::Https) {
            devsim::WebApiConfig cfg;
            cfg.https = c.road == StepRoad::Https;
            cfg.answer_polls = false;
            web_ = host_.start(cfg);
            ASSERT_TRUE(web_);
            web_->set_fault(c.held, devsim::WebFault::stall);
            r->searchRsp.webPort = web_->port();
        } else if (c.road == StepRoad::Private) {
            devsim::MediaSessionConfig cfg;
            cfg.password = webbed::kPassword;
            media_ = mediaHost_.add(cfg);
            ASSERT_TRUE(media_);
            r->searchRsp.mediaPort = media_->port();
        } else {
            devsim::OnvifDeviceConfig cfg;
            cfg.password = webbed::kPassword;
            onvif_ = std::make_unique<devsim::OnvifDevice>(cfg);
            onvif_->hold(c.held);
            ASSERT_TRUE(onvif_->start());
            r->searchRsp.webPort = static_cast<uint16_t>(onvif_->http_port());
            r->foundByOnvif = true;
        }
        r->checkAddress();
        records_ = {r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records_);
    }

    // What the private device received that is no part of its session's upkeep.
    std::vector<devsim::MediaReceived> privateRequests() const
    {
        std::vector<devsim::MediaReceived> out;
        for (const devsim::MediaReceived& m : media_->received())
            if (m.main != wznet::kMainHeartbeat && m.main != wznet::kMainTerminalInfo)
                out.push_back(m);
        return out;
    }

    // The device has taken the step's request and holds its answer.
    bool holding() const
    {
        switch (GetParam().road) {
        case StepRoad::Http:
        case StepRoad::Https: return web_->count(GetParam().held) > 0;
        case StepRoad::Private: return !privateRequests().empty();
        case StepRoad::Onvif:
            // The authorized request (a first one may be answered with the challenge).
            for (const auto& q : onvif_->requests())
                if (q.op == GetParam().held && q.authorized)
                    return true;
            return false;
        }
        return false;
    }
    // Every connection of the operation is closed by the tool.
    bool closedByTool() const
    {
        switch (GetParam().road) {
        case StepRoad::Http:
        case StepRoad::Https: return web_->connections() == 0;
        case StepRoad::Private: return media_->open_connections() == 0;
        case StepRoad::Onvif: return onvif_->held_closed() > 0;
        }
        return false;
    }
    std::string sentSoFar() const
    {
        std::vector<std::string> out;
        if (web_)
            for (const auto& q : web_->requests())
                out.push_back(q.target);
        if (onvif_)
            for (const auto& q : onvif_->requests())
                out.push_back(q.op);
        if (media_)
            for (const auto& m : privateRequests())
                out.push_back("main " + std::to_string(m.main));
        return ::testing::PrintToString(out);
    }

    webbed::DeviceHost host_;
    devsim::MediaSessionHost mediaHost_;
    std::shared_ptr<devsim::WebApiDevice> web_;
    std::shared_ptr<devsim::MediaSessionDevice> media_;
    std::unique_ptr<devsim::OnvifDevice> onvif_;
    QList<DeviceInfo*> records_;
    int onvifTimeout_ = 0;
};

TEST_P(StopDuringStep, TheStepIsCutAndItsRowEndsStopped)
{
    const StepCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(addDevice());
    std::unique_ptr<OperationPageFrame> page = c.open();
    StopBed bed{host_.dir(), dialogs_};
    QPushButton* button = readyPage(*page, c.prepare, bed);
    ASSERT_TRUE(button);
    RowEnds rows(page->controller());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(page->controller().busy()) << "messages " << dialogs_.messages.size();
    ASSERT_TRUE(eventually([&] { return holding(); }, 30000)) << "the step never reached the device: " << sentSoFar();
    ASSERT_TRUE(rows.ended.isEmpty()) << "the row ended before the Stop";
    const size_t webBefore = web_ ? web_->requests().size() : 0;
    const size_t onvifBefore = onvif_ ? onvif_->requests().size() : 0;
    const size_t privateBefore = media_ ? media_->received().size() : 0;
    const int privateConnections = media_ ? media_->connections() : 0;

    const Clock::time_point stopAt = Clock::now();
    QTest::mouseClick(page->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == 1; }, 90000)) << "the row never ended";
    const qint64 endedMs = msBetween(stopAt, rows.last);
    EXPECT_LT(endedMs, kRowEndsMs) << "the row waited for the held answer";
    EXPECT_TRUE(eventually([&] { return closedByTool(); }, 10000)) << "the held request's connection is still open";
    ASSERT_TRUE(eventually([&] { return !page->controller().busy() && jttest::noneInUse(records_); }, 60000));

    DeviceInfo* r = records_[0];
    const int status = c.slot == DeviceInfo::PAGE_CURRENT ? r->status.load() : r->pageStatus[c.slot].load();
    EXPECT_EQ(status, page->controller().failureStatus()) << "the cut step ends as the page's failure, not "
                                                          << DeviceInfo::statusTextId(status);
    const OperationPageController::Summary s = page->controller().summary();
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.running, 0);

    std::vector<std::string> late;
    int logouts = 0;
    if (web_) {
        // The session the login opened is logged out at once; nothing else follows.
        const auto all = web_->requests();
        for (size_t k = webBefore; k < all.size(); ++k) {
            if (all[k].target != "/API/Web/Logout") {
                late.push_back(all[k].target);
            } else if (++logouts == 1) {
                EXPECT_TRUE(all[k].session_valid) << "the logout names another session";
                EXPECT_LT(msBetween(stopAt, all[k].at), kRowEndsMs) << "the logout came late";
            }
        }
        EXPECT_GE(logouts, 1) << "the session was not logged out";
    }
    if (onvif_) {
        const auto all = onvif_->requests();
        for (size_t k = onvifBefore; k < all.size(); ++k)
            if (!onvifUpkeep(all[k].op))
                late.push_back(all[k].op);
    }
    if (media_) {
        const auto all = media_->received();
        for (size_t k = privateBefore; k < all.size(); ++k)
            late.push_back("main " + std::to_string(all[k].main));
        EXPECT_EQ(media_->connections(), privateConnections) << "a connection was opened after the Stop";
    }
    EXPECT_TRUE(late.empty()) << "after the Stop: " << ::testing::PrintToString(late) << " of " << sentSoFar();
    std::cout << c.name << ": row ended " << endedMs << " ms after the Stop; " << logouts << " logout(s)" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(EveryPage, StopDuringStep, ::testing::ValuesIn(stepCases()),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// ---- Many devices that keep answering their polls ----

class StopUnderTraffic : public WebDevicesBed {
protected:
    void SetUp() override
    {
        setUpPages(0, {5, 60, 5, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
    }
};

TEST_F(StopUnderTraffic, EveryRowEndsAtOnceAndThePollsEnd)
{
    constexpr int kDevices = 64;
    const std::string held = "/API/Maintenance/TransKey/Get";
    devsim::WebApiConfig cfg;
    cfg.poll_wait_ms = 50;  // the tool polls again and again
    ASSERT_NO_FATAL_FAILURE(
        addWebDevices(kDevices, cfg, [&](devsim::WebApiDevice& d) { d.set_fault(held, devsim::WebFault::stall); }));
    RebootDevice page;
    StopBed bed{host_.dir(), dialogs_};
    QPushButton* button = readyPage(page, withCredentials(&RebootDevice::rebootButton), bed);
    RowEnds rows(page.controller());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(page.controller().busy());
    // Every session polls; the devices whose step has a pool thread hold its key request, the
    // others' steps wait for one.
    const int pool = EventLoop::getLoop()->workerCount();
    int holding = 0;
    ASSERT_TRUE(eventually([&] {
        holding = 0;
        for (const auto& d : web_) {
            if (d->count("/API/Event/Check") < 2)
                return false;
            holding += d->count(held) > 0 ? 1 : 0;
        }
        return holding >= std::min(kDevices, pool / 2);
    }, 60000)) << holding << " devices hold the key request";

    const Clock::time_point stopAt = Clock::now();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    const Clock::time_point stopReturned = Clock::now();
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == kDevices; }, 90000))
        << rows.ended.size() << " of " << kDevices << " rows ended";
    const qint64 endedMs = msBetween(stopAt, rows.last);
    EXPECT_LT(endedMs, kRowEndsMs) << "the rows waited for the held answers";
    ASSERT_TRUE(eventually([&] { return jttest::noneOpen(web_, &devsim::WebApiDevice::connections); }, 30000))
        << "a connection of the stopped run is still open";
    ASSERT_TRUE(eventually([&] { return !page.controller().busy() && jttest::noneInUse(records_); }, 60000));

    // Read after the Stop returned: the logout, and at most the one request each connection may
    // have had under way (a poll, a keep-alive, a step that took its pool thread during the Stop).
    int polls = 0, lagging = 0;
    qint64 lastLogoutMs = 0;
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        int logouts = 0;
        std::map<int, int> perConnection;
        for (const devsim::WebApiRequest& q : web_[i]->requests()) {
            if (q.target == "/API/Web/Logout") {
                if (++logouts == 1) {
                    EXPECT_TRUE(q.session_valid) << "the logout names another session";
                    lastLogoutMs = std::max(lastLogoutMs, msBetween(stopAt, q.at));
                }
                continue;
            }
            if (q.at <= stopReturned)
                continue;
            ++perConnection[q.connection];
            if (q.target == "/API/Event/Check")
                ++polls;
            if (q.at > stopReturned + kReadLag)
                ++lagging;
        }
        EXPECT_GE(logouts, 1) << "the session was not logged out";
        for (const auto& [connection, n] : perConnection)
            EXPECT_LE(n, 1) << "connection " << connection << " carried " << n << " requests after the Stop";
        EXPECT_EQ(records_[i]->pageStatus[DeviceInfo::PAGE_REBOOT].load(), page.controller().failureStatus());
    }
    std::cout << kDevices << " devices (" << holding << " holding their key request): rows ended " << endedMs
              << " ms after the Stop (Stop took " << msBetween(stopAt, stopReturned)
              << " ms); every device's first logout within " << lastLogoutMs
              << " ms; " << polls << " polls under way at the Stop, " << lagging << " requests read over "
              << kReadLag.count() << " ms after it" << std::endl;
}

}  // namespace
