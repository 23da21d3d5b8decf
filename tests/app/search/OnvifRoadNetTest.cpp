// The tool's ONVIF road in a private test bed: the search page finds devsim's devices by
// WS-Discovery, a record logs its device in over ONVIF and reads its network settings, a wrong
// password ends in the refusal with the record untouched, its firmware version is read, and a
// modify really moves the device (the device SDK's own search then finds it at the new address);
// and a new search stops the running one at once while a stranger floods the probe with answers
// made to cost it.
//
// One test per process: the worker pool's threads are created on the test thread after
// it has entered the bed, so every search and login of this process stays inside the bed.
#include "AppTestSupport.h"
#include "CostlyProbeAnswers.h"
#include "DeviceInfoMng.h"
#include "JTOnvif.h"
#include "LineEdit.h"
#include "NetBed.h"
#include "SearchFrame.h"
#include "ToolBarFrame.h"
#include "UdpFlood.h"
#include "search/SearchPageWaits.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace {

using jttest::ipOf;
using jttest::recordAt;
using jttest::searchUntilFound;

// Runs the page's work on the current row and waits until the work list is empty.
bool workOn(SearchFrame& page, const QString& ip, const std::function<void()>& press)
{
    QAbstractItemModel* model = page.m_pNormalView->model();
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 1).data().toString() == ip)
            page.m_pNormalView->setCurrentIndex(model->index(row, 1));
    if (page.isMultiSelect())
        return false;
    press();
    for (int i = 0; i < 400 && !page.workListCopy().isEmpty(); ++i)
        QTest::qWait(25);
    return page.workListCopy().isEmpty();
}

// The search page offscreen in edition 20, its tool bar set to the ONVIF protocol.
class OnvifSearchPage {
public:
    OnvifSearchPage()
    {
        if (bar_.protocolCombo())
            bar_.protocolCombo()->setCurrentIndex(1);
        page_.toolBar = &bar_;
    }
    ~OnvifSearchPage() { page_.toolBar = nullptr; }
    OnvifSearchPage(const OnvifSearchPage&) = delete;
    OnvifSearchPage& operator=(const OnvifSearchPage&) = delete;

    bool ready() const { return bar_.protocolCombo() != nullptr; }
    SearchFrame& page() { return page_; }

private:
    static bool shown(SearchFrame& page)
    {
        page.resize(1600, 700);
        page.show();
        return true;
    }

    SearchFrame page_;
    bool shown_ = shown(page_);
    jttest::EditionScope edition_{20};
    ToolBarFrame bar_;
};

}  // namespace

TEST(OnvifRoadNet, RecordLogsInReadsAndMovesItsDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim(
        {"--devices", "2", "--protocols", "search9333,onvif", "--activated", "--password", "admin123", "--software",
         "V7.4.1 onvif"});
    ASSERT_TRUE(devsim.running());
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";
    // The probe timings the tool sets at start-up.
    ASSERT_TRUE(RURarizIetSearchTimeout(2, 2, 2));
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    qputenv("TEMP", temp.path().toLocal8Bit());

    OnvifSearchPage onvif;
    ASSERT_TRUE(onvif.ready());
    SearchFrame& page = onvif.page();

    // WS-Discovery finds both devices.
    ASSERT_TRUE(searchUntilFound(page, {"10.77.1.1", "10.77.1.2"}));
    const QList<DeviceInfo*>& lan = Singleton<DeviceInfoMng>::instance()->lanList;
    ASSERT_EQ(lan.size(), 2);
    for (const DeviceInfo* d : lan)
        EXPECT_TRUE(d->foundByOnvif) << ipOf(d).toStdString();
    DeviceInfo* first = recordAt("10.77.1.1");
    DeviceInfo* second = recordAt("10.77.1.2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // A wrong password: the device refuses the login (104), the record stays as it was.
    std::memset(second->searchRsp.netmask, 0, sizeof second->searchRsp.netmask);
    page.m_pEditPassword->setText("not-the-password");
    ASSERT_TRUE(workOn(page, "10.77.1.2", [&] { page.on_m_pBtnQuery_clicked(); }));
    // 3 for the refusal; the close the layer reports right after it belongs to the ended session.
    EXPECT_EQ(second->status.load(), 3);
    EXPECT_STREQ(second->searchRsp.netmask, "");

    // The right one: logged in over ONVIF, the settings read from the device.
    std::memset(first->searchRsp.netmask, 0, sizeof first->searchRsp.netmask);
    first->searchRsp.netMode = 7;
    page.m_pEditPassword->setText("admin123");
    ASSERT_TRUE(workOn(page, "10.77.1.1", [&] { page.on_m_pBtnQuery_clicked(); }));
    EXPECT_EQ(first->status.load(), 20) << "query succeeded";
    EXPECT_STREQ(first->searchRsp.netmask, "255.255.0.0") << "the device's own mask, as its searches report it";
    EXPECT_EQ(first->searchRsp.webPort, 80);
    EXPECT_NE(first->searchRsp.netMode, 7);

    // The firmware version: the ONVIF facade answers the system information page.
    first->status = -1;
    first->queueWork(&DeviceInfo::doQueryVersionNumWork, false);
    ASSERT_TRUE(jttest::eventually([&] { return first->status.load() > 0 && !first->inUse(); }, 30000));
    EXPECT_EQ(first->status.load(), 20) << "query succeeded";
    EXPECT_EQ(first->queriedVersion, QStringLiteral("V7.4.1 onvif"));

    // A static address: set over ONVIF, the device moves.
    page.m_pComNetMode->setCurrentIndex(1);
    page.m_pEditIP->setText("10.77.3.9");
    page.m_pEditNetMask->setText("255.255.255.0");
    page.m_pEditGateway->setText("10.77.0.1");
    ASSERT_TRUE(workOn(page, "10.77.1.1", [&] { page.OnBtnModifyClicked(); }));
    EXPECT_EQ(first->status.load(), 5) << "modify succeeded";
    page.toolBar = nullptr;

    // The device's own search protocol reports the new address; the other device did not move.
    settings->currentProtocol = 1;
    ASSERT_TRUE(searchUntilFound(page, {"10.77.3.9", "10.77.1.2"}));
    QStringList found;
    for (const DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        found << ipOf(d);
    EXPECT_TRUE(found.contains("10.77.3.9")) << found.join(' ').toStdString();
    EXPECT_TRUE(found.contains("10.77.1.2")) << found.join(' ').toStdString();
    EXPECT_FALSE(found.contains("10.77.1.1")) << found.join(' ').toStdString();
}

// A stranger that heard the Probe floods it with gzip bombs and with the costliest answers the
// probe still parses: a new search stops the running one on the window's thread, and the window
// is back within 100 ms.
TEST(OnvifRoadNet, ANewSearchStopsTheRunningOneAtOnceUnderCostlyAnswers)
{
    using namespace std::chrono_literals;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim({"--devices", "2", "--protocols", "wsdd"});
    ASSERT_TRUE(devsim.running());
    const std::string stranger = "10.77.250.1";
    ASSERT_EQ(bed.runInDevice({"ip", "addr", "add", stranger + "/32", "dev", bed.deviceIf()}), 0);
    ASSERT_LT(costly_probe::gzipBomb().size(), size_t{65507});
    netbed::UdpFlood flood({bed.deviceNs(), bed.deviceIf(), 3702, 2, std::vector<std::string>(4, stranger),
                            {costly_probe::gzipBomb()}, /*replayAnswer=*/true, &costly_probe::toHeaviestAnswer});
    ASSERT_TRUE(flood.ok()) << flood.error();
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    qputenv("TEMP", temp.path().toLocal8Bit());

    OnvifSearchPage onvif;
    ASSERT_TRUE(onvif.ready());
    SearchFrame& page = onvif.page();

    // A probe that listens for 10 s, under the flood.
    ASSERT_TRUE(RURarizIetSearchTimeout(10, 10, 10));
    page.SearchOnLineDevice();
    ASSERT_TRUE(flood.waitFlooding(10s)) << "the flood never began";
    ASSERT_TRUE(flood.waitSent(1000, 10s));

    // The next search stops it first, on this thread.
    ASSERT_TRUE(RURarizIetSearchTimeout(1, 1, 1));
    QSignalSpy done(&page, &SearchFrame::searchFinished);
    const auto t0 = std::chrono::steady_clock::now();
    page.SearchOnLineDevice();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    flood.stop();
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    EXPECT_LE(took, 100ms) << "the window was held " << took.count() << " ms";
    EXPECT_TRUE(done.wait(15000));
    EXPECT_TRUE(RURarizIetSearchTimeout(2, 2, 2));
}

// Names outside ASCII, written by the devices in UTF-8 or percent-encoded (as a URI carries a
// space or such a letter), stand in the search page's table as the devices wrote them.
TEST(OnvifRoadNet, TheTableShowsNamesAsTheDevicesWroteThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    const QString spaced = QString::fromUtf8("B\xC3\xBCro \xE6\x91\x84\xE5\x83\x8F");
    const QString joined = QString::fromUtf8("B\xC3\xBCro\xE6\x91\x84\xE5\x83\x8F");
    netbed::Process escaped = bed.startDevsim({"--devices", "1", "--protocols", "wsdd", "--name-prefix",
                                               spaced.toStdString(), "--set", "wsdd.escape-names=1"});
    ASSERT_TRUE(escaped.running());
    netbed::Process utf8 = bed.startDevsim({"--devices", "1", "--protocols", "wsdd", "--base-ip", "10.77.1.11",
                                            "--base-mac", "02:4a:54:00:01:01", "--name-prefix", joined.toStdString()});
    ASSERT_TRUE(utf8.running());
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    ASSERT_TRUE(RURarizIetSearchTimeout(2, 2, 2));

    OnvifSearchPage onvif;
    ASSERT_TRUE(onvif.ready());
    SearchFrame& page = onvif.page();
    ASSERT_TRUE(searchUntilFound(page, {"10.77.1.1", "10.77.1.11"}));

    // The row of each address holds its device's name in one of its cells.
    const auto rowShows = [&](const QString& ip, const QString& name) {
        QAbstractItemModel* model = page.m_pNormalView->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 1).data().toString() != ip)
                continue;
            for (int column = 0; column < model->columnCount(); ++column)
                if (model->index(row, column).data().toString() == name)
                    return true;
        }
        return false;
    };
    EXPECT_TRUE(rowShows("10.77.1.1", spaced + "-0001"));
    EXPECT_TRUE(rowShows("10.77.1.11", joined + "-0001"));
}
