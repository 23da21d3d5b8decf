// Stop pressed on the upgrade page while its devices are still logging in, on each login road
// (the web road's JSON device API, the device SDK's private protocol, ONVIF), for one device and
// for 64: the logins are given up at once. Each device (devsim) holds one answer of its login;
// after the Stop it sees its connections closed and no further request, but the one logout of a
// session it had already opened; each row ends at once with the page's failure text. A slow
// device as `make run` plays it (every web answer 1.5 s late, Stop 1 s after Upgrade) likewise.
#include "AppTestSupport.h"

#include "CheckBoxTableView.h"
#include "FirmwareFiles.h"
#include "PageBedTest.h"
#include "StopPageCases.h"
#include "UpgradeFrame.h"
#include "WireTap.h"
#include "onvif_device.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using jttest::eventually;
using Clock = std::chrono::steady_clock;

// Rows stopped mid-login end within this (the devices hold their answers for ever; an ended row
// waited for nothing of them). Generous: the machine may be loaded.
constexpr qint64 kAtOnceMs = 5000;

enum class LoginRoad { Web, Private, Onvif };

struct StopLoginCase {
    std::string name;
    LoginRoad road;
    std::string held;  // what the device holds: a web path, an ONVIF operation, or "" (the private login)
    int devices;
    int logouts;       // logouts each device gets after the Stop (a session it had opened)
};

void PrintTo(const StopLoginCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopEndsLogin : public jttest::PageBedTest, public ::testing::WithParamInterface<StopLoginCase> {
protected:
    void SetUp() override
    {
        setUpPages(GetParam().road == LoginRoad::Web ? 0 : 1, {2, 4, 2, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return idle(); }, 30000)) << "a record is still in use";
        tearDownPages();
        for (auto& d : onvif_)
            d->stop();
    }

    void addDevices()
    {
        const StopLoginCase& c = GetParam();
        QList<DeviceInfo*> records;
        for (int i = 0; i < c.devices; ++i) {
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            r->searchRsp.channelCount = 1;
            if (c.road == LoginRoad::Web) {
                devsim::WebApiConfig cfg;
                cfg.hold_target = c.held;
                web_.push_back(host_.start(cfg));
                ASSERT_TRUE(web_.back());
                r->searchRsp.webPort = web_.back()->port();
            } else if (c.road == LoginRoad::Private) {
                devsim::MediaSessionConfig cfg;
                cfg.password = webbed::kPassword;
                cfg.login_delay_ms = 600000;
                media_.push_back(mediaHost_.add(cfg));
                ASSERT_TRUE(media_.back());
                r->searchRsp.mediaPort = media_.back()->port();
            } else {
                devsim::OnvifDeviceConfig cfg;
                cfg.password = webbed::kPassword;
                onvif_.push_back(std::make_unique<devsim::OnvifDevice>(cfg));
                onvif_.back()->hold(c.held);
                ASSERT_TRUE(onvif_.back()->start());
                r->searchRsp.webPort = static_cast<uint16_t>(onvif_.back()->http_port());
                r->foundByOnvif = true;
            }
            r->checkAddress();
            records.append(r);
        }
        records_ = records;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    }

    // Device i has taken the request it holds (and, on the web road, the login's keep-alive,
    // which runs beside it once a session is open).
    bool holding(int i) const
    {
        switch (GetParam().road) {
        case LoginRoad::Web:
            return web_[i]->count(GetParam().held) > 0 &&
                   (GetParam().logouts == 0 || web_[i]->count("/API/Login/Heartbeat") > 0);
        case LoginRoad::Private:
            return media_[i]->delayed_logins() > 0;
        case LoginRoad::Onvif:
            return onvif_[i]->held() > 0;
        }
        return false;
    }
    // What device i has received so far, and whether the tool has closed every connection of it.
    int received(int i) const
    {
        switch (GetParam().road) {
        case LoginRoad::Web: return static_cast<int>(web_[i]->requests().size());
        case LoginRoad::Private: return media_[i]->connections() + static_cast<int>(media_[i]->received().size());
        case LoginRoad::Onvif: return static_cast<int>(onvif_[i]->requests().size());
        }
        return 0;
    }
    bool closedByTool(int i) const
    {
        switch (GetParam().road) {
        case LoginRoad::Web: return web_[i]->connections() == 0;
        case LoginRoad::Private: return media_[i]->open_connections() == 0;
        case LoginRoad::Onvif: return onvif_[i]->held_closed() > 0;
        }
        return false;
    }

    // What device i has received, for a failure's message.
    std::string sentSoFar(int i) const
    {
        std::vector<std::string> out;
        if (!web_.empty())
            for (const auto& q : web_[i]->requests())
                out.push_back(q.target);
        if (!onvif_.empty())
            for (const auto& q : onvif_[i]->requests())
                out.push_back(q.op + (q.authorized ? "" : " (not authorized)"));
        return ::testing::PrintToString(out);
    }

    bool idle() const { return jttest::noneInUse(records_); }

    webbed::DeviceHost host_;
    devsim::MediaSessionHost mediaHost_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> web_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> media_;
    std::vector<std::unique_ptr<devsim::OnvifDevice>> onvif_;
    QList<DeviceInfo*> records_;
};

// Starts the upgrade of every device; the page's run is under way.
void startUpgrade(UpgradeFrame& page, ScriptedPageDialogs& dialogs, const httptest::TempDir& dir)
{
    page.userEdit()->setText("admin");
    page.passwordEdit()->setText(webbed::kPassword);
    dialogs.files << QString::fromStdString(jttest::makeFirmware(dir.file("fw.bin"), 64u << 10));
    QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
    page.updateTableViewAll();
    page.show();
    jttest::pressHeaderBox(page.tableView());
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
}

// The rows the run has ended, by the page's own account.
class EndedRows {
public:
    explicit EndedRows(OperationPageController& run)
    {
        QObject::connect(&run, &OperationPageController::rowChanged, [this](DeviceInfo* d, bool finished) {
            if (finished)
                ended.insert(d);
        });
    }
    QSet<DeviceInfo*> ended;
};

TEST_P(StopEndsLogin, TheLoginEndsAtTheStopAndTheDeviceHearsNoMore)
{
    const StopLoginCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(addDevices());
    UpgradeFrame page;
    EndedRows rows(page.controller());
    startUpgrade(page, dialogs_, host_.dir());
    ASSERT_TRUE(page.controller().busy()) << "messages " << dialogs_.messages.size();
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < c.devices; ++i)
            if (!holding(i))
                return false;
        return true;
    }, 60000)) << "the devices never took the login that far: " << sentSoFar(0);
    std::vector<int> before;
    for (int i = 0; i < c.devices; ++i)
        before.push_back(received(i));

    QElapsedTimer sinceStop;
    sinceStop.start();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == c.devices; }, 60000))
        << rows.ended.size() << " of " << c.devices << " rows ended";
    const qint64 endedMs = sinceStop.elapsed();
    EXPECT_LT(endedMs, kAtOnceMs) << "the rows waited for the logins";
    std::cout << c.name << ": " << c.devices << " rows ended " << endedMs << " ms after the Stop" << std::endl;

    // Every connection of the login is closed by the tool; a session the device had opened gets
    // its logout.
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < c.devices; ++i) {
            if (!closedByTool(i))
                return false;
            if (c.road == LoginRoad::Web && web_[i]->count("/API/Web/Logout") < c.logouts)
                return false;
        }
        return true;
    }, 30000)) << "a login's connection is still open: " << sentSoFar(0)
                << (web_.empty() ? "" : " open " + std::to_string(web_[0]->connections()));
    ASSERT_TRUE(eventually([&] { return !page.controller().busy() && idle(); }, 30000));

    const int failure = page.controller().failureStatus();
    for (int i = 0; i < c.devices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        DeviceInfo* r = records_[i];
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), failure);
        const int after = received(i) - before[i];
        if (c.road == LoginRoad::Web) {
            std::vector<std::string> late;
            const auto all = web_[i]->requests();
            for (size_t k = static_cast<size_t>(before[i]); k < all.size(); ++k)
                late.push_back(all[k].target);
            EXPECT_EQ(after, c.logouts) << ::testing::PrintToString(late);
            EXPECT_EQ(web_[i]->count("/API/Web/Logout"), c.logouts);
            EXPECT_EQ(web_[i]->count("/API/Maintenance/SystemUpgrade/Token"), 0);
        } else {
            EXPECT_EQ(after, 0) << "requests after the Stop";
        }
    }
    const OperationPageController::Summary s = page.controller().summary();
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.failed, c.devices);
    EXPECT_EQ(s.running, 0);
}

std::vector<StopLoginCase> stopLoginCases()
{
    std::vector<StopLoginCase> cases;
    for (int n : {1, 64}) {
        const std::string count = std::to_string(n);
        cases.push_back({"WebProbe" + count, LoginRoad::Web, "/cgi-bin/mediaport.cgi", n, 0});
        cases.push_back({"WebLogin" + count, LoginRoad::Web, "/API/Web/Login", n, 0});
        cases.push_back({"WebSessionOpen" + count, LoginRoad::Web, "/API/Login/DeviceInfo/Get", n, 1});
        cases.push_back({"Private" + count, LoginRoad::Private, "", n, 0});
        cases.push_back({"Onvif" + count, LoginRoad::Onvif, "trt:GetProfiles", n, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, StopEndsLogin, ::testing::ValuesIn(stopLoginCases()),
                         [](const ::testing::TestParamInfo<StopLoginCase>& info) { return info.param.name; });

// ---- The slow device of the bed ----

// When the Stop began closing the logins: the first logout of a JSON device API login after it
// began (nanoseconds of the system clock; the largest value until then).
std::atomic<bool> g_stopWatched{false};
std::atomic<int64_t> g_firstCloseNs{INT64_MAX};

int64_t systemNs(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int watchedLogout(void* device)
{
    if (g_stopWatched) {
        const int64_t now = systemNs(std::chrono::system_clock::now());
        int64_t first = g_firstCloseNs.load();
        while (now < first && !g_firstCloseNs.compare_exchange_weak(first, now)) {
        }
    }
    return DeviceRoads::defaults().deviceLogout(device);
}

// Every web answer comes 1.5 s late; Stop while the devices still hold the login's first answers,
// as the protocol check's second round (1 s after each login's first connection) comes due: half
// of the devices have had theirs, the others' come due while a Stop that closes one login after
// another would still run. The Stop tells every login before it closes any: once it has begun
// closing them, nothing more is written to any device (judged on the wire, by the kernel's send
// time of each segment, not by when the device reads it), however late its held answers come: no
// further probe of the check, nothing the held answers lead to. The rows end at once.
class SlowDeviceStop : public stoppages::WebDevicesBed, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        setUpPages(0, {2, 4, 2, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
        DeviceRoads roads = DeviceRoads::current();
        roads.deviceLogout = &watchedLogout;
        saved_ = DeviceRoads::install(roads);
        g_stopWatched = false;
        g_firstCloseNs = INT64_MAX;
    }
    void TearDown() override
    {
        stoppages::WebDevicesBed::TearDown();
        DeviceRoads::install(saved_);
    }
    DeviceRoads saved_{};
};

TEST_P(SlowDeviceStop, NothingReachesTheDeviceAfterTheStop)
{
    constexpr int kDelayMs = 1500;
    const int devices = GetParam();
    ASSERT_NO_FATAL_FAILURE(addWebDevices(devices, {}, [](devsim::WebApiDevice& d) { d.set_answer_delay(kDelayMs); }));
    std::vector<uint16_t> ports;
    for (const auto& d : web_)
        ports.push_back(d->port());
    jttest::WireTap wire(ports);
    ASSERT_TRUE(wire.open()) << "no packet socket on lo";
    UpgradeFrame page;
    EndedRows rows(page.controller());
    startUpgrade(page, dialogs_, host_.dir());
    ASSERT_TRUE(page.controller().busy());
    QElapsedTimer sinceStart;
    sinceStart.start();
    // The devices have taken the login's first requests.
    ASSERT_TRUE(eventually([&] {
        for (const auto& d : web_)
            if (d->requests().empty())
                return false;
        return true;
    }, 30000));
    // The user presses Stop as half of the devices' second rounds are due (1 s after each login
    // opened its first connection, as the wire shows it).
    std::map<uint16_t, std::chrono::system_clock::time_point> firstProbe;
    ASSERT_TRUE(wire.caught_up(30000)) << "the tap's reader is stuck";
    for (const jttest::WireTap::Segment& s : wire.segments())
        if (s.opens && (!firstProbe.count(s.port) || s.at < firstProbe[s.port]))
            firstProbe[s.port] = s.at;
    ASSERT_EQ(firstProbe.size(), static_cast<size_t>(devices)) << "the tap saw no probe of a device";
    std::vector<std::chrono::system_clock::time_point> starts;
    for (const auto& entry : firstProbe)
        starts.push_back(entry.second);
    std::sort(starts.begin(), starts.end());
    const auto press = starts[starts.size() / 2] + std::chrono::milliseconds(1000);
    const auto untilPress =
        std::chrono::duration_cast<std::chrono::milliseconds>(press - std::chrono::system_clock::now()).count();
    if (untilPress > 30)
        QTest::qWait(static_cast<int>(untilPress - 30));
    while (std::chrono::system_clock::now() < press)
        QCoreApplication::processEvents();
    const qint64 stopAfterMs = sinceStart.elapsed();
    const auto pressedLate = std::chrono::system_clock::now() - press;
    const auto spread = starts.back() - starts.front();
    // The Stop begins as the button is let go, just before it reports the click.
    std::chrono::system_clock::time_point stopBegan;
    QObject::connect(page.stopButton(), &QPushButton::released, [&] {
        stopBegan = std::chrono::system_clock::now();
        g_stopWatched = true;
    });
    const Clock::time_point stopAt = Clock::now();
    QElapsedTimer sinceStop;
    sinceStop.start();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    const qint64 clickMs = sinceStop.elapsed();
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == devices; }, 60000));
    const qint64 endedMs = sinceStop.elapsed();
    EXPECT_LT(endedMs, kDelayMs) << "the rows waited for the devices' answers";
    // Every held answer has come due and found its connection closed by the tool.
    ASSERT_TRUE(eventually([&] { return jttest::noneOpen(web_, &devsim::WebApiDevice::connections); }, 30000))
        << "a login's connection is still open";
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    std::map<uint16_t, int> device;
    for (int i = 0; i < devices; ++i)
        device[web_[i]->port()] = i;
    ASSERT_TRUE(wire.caught_up(30000)) << "the tap's reader is stuck";
    const std::vector<jttest::WireTap::Segment> wrote = wire.segments();
    ASSERT_NE(g_firstCloseNs.load(), INT64_MAX) << "the Stop closed no login";
    const std::chrono::system_clock::time_point firstClose{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(g_firstCloseNs.load()))};
    int late = 0, written = 0, afterBegan = 0, readLate = 0, total = 0;
    for (const jttest::WireTap::Segment& s : wrote) {
        if (s.bytes == 0)
            continue;
        ++written;
        afterBegan += s.at > stopBegan;
        if (s.at > firstClose) {
            ++late;
            const int i = device[s.port];
            std::vector<std::string> seen;
            for (const devsim::WebApiRequest& q : web_[i]->requests())
                seen.push_back(q.target + (q.at > stopAt ? " (read after the Stop)" : ""));
            ADD_FAILURE() << "the tool wrote " << s.bytes << " bytes to device " << i << " "
                          << std::chrono::duration_cast<std::chrono::microseconds>(s.at - firstClose).count()
                          << " us after the Stop began closing the logins; the device read "
                          << ::testing::PrintToString(seen);
        }
    }
    EXPECT_EQ(wire.dropped(), 0u) << "the tap missed segments";
    for (int i = 0; i < devices; ++i) {
        for (const devsim::WebApiRequest& q : web_[i]->requests()) {
            ++total;
            readLate += q.at > stopAt;
        }
        EXPECT_EQ(records_[i]->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), page.controller().failureStatus());
    }
    std::cout << devices << " slow devices (logins begun within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(spread).count() << " ms), Stop " << stopAfterMs
              << " ms after the start (" << std::chrono::duration_cast<std::chrono::microseconds>(pressedLate).count()
              << " us late; the click took " << clickMs
              << " ms): rows ended " << endedMs << " ms after the Stop; " << written << " writes to the devices, "
              << afterBegan << " after the Stop began, " << late << " after it began closing the logins ("
              << std::chrono::duration_cast<std::chrono::microseconds>(firstClose - stopBegan).count()
              << " us after it began); " << total << " requests read, " << readLate << " of them read after the Stop began"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Devices, SlowDeviceStop, ::testing::Values(1, 64),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
