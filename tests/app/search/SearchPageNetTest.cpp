// The search page against simulated devices in a private test bed: the start-up style multicast
// search fills the table, and modify IP changes the checked devices' addresses in devsim.
//
// One test per process: the worker pool's threads are created on the test thread after
// it has entered the bed, so every search and modify of this process stays inside the bed.
#include "AppTestSupport.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "LineEdit.h"
#include "MacListFile.h"
#include "MacListWriter.h"
#include "NetBed.h"
#include "SearchFrame.h"
#include "ToolBarFrame.h"
#include "search/SearchPageWaits.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace {

using jttest::recordAt;
using jttest::searchUntil;

constexpr int kDevices = 6;

QStringList addresses()
{
    QStringList out;
    for (DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        out << QString::fromLatin1(d->searchRsp.ip, static_cast<int>(strnlen(d->searchRsp.ip, 16)));
    return out;
}

bool allFound()
{
    return addresses().size() == kDevices;
}

// Every device, at the given addresses among others.
std::function<bool()> allFoundWith(const QStringList& expected)
{
    return [expected] {
        const QStringList now = addresses();
        return now.size() == kDevices && std::all_of(expected.begin(), expected.end(), [&](const QString& a) { return now.contains(a); });
    };
}

bool modifyAndWait(SearchFrame& page)
{
    page.OnBtnModifyClicked();
    if (page.workListCopy().isEmpty())
        return false;
    // The button comes back once the finished work's events have reached the page.
    const auto done = [&] { return page.workListCopy().isEmpty() && page.m_pBtnModify->isEnabled(); };
    for (int i = 0; i < 800 && !done(); ++i)
        QTest::qWait(50);
    return done();
}


// Three checked devices get start, start+1 (skipping the subnet's broadcast and network
// addresses) and so on; a fresh search shows the new addresses.
void modifyCheckedDevices(SearchFrame& page, const QString& start, const QStringList& expected)
{
    ASSERT_TRUE(searchUntil(page, allFound));
    const QStringList before = addresses();
    ASSERT_EQ(before.size(), kDevices) << before.join(' ').toStdString();
    QAbstractItemModel* proxy = page.m_pNormalView->model();
    QStringList moved;
    for (int row : {1, 2, 3}) {
        page.normalModel->setCheckState(proxy->index(row, 0), Qt::Checked);
        moved << proxy->index(row, 1).data().toString();
    }
    page.normalModel->updateTableHeadCheckState();
    page.onHeadCheckChanged(Qt::PartiallyChecked);
    ASSERT_TRUE(page.isMultiSelect());
    page.m_pEditPassword->setText("admin123");
    page.m_pComNetMode->setCurrentIndex(1);
    page.m_pEditIP->setText(start);
    page.m_pEditNetMask->setText("255.255.255.0");
    page.m_pEditGateway->setText("10.77.0.1");
    ASSERT_TRUE(modifyAndWait(page));
    jttest::pressHeaderBox(page.m_pNormalView);
    jttest::pressHeaderBox(page.m_pNormalView);

    ASSERT_TRUE(searchUntil(page, allFoundWith(expected))) << addresses().join(' ').toStdString();
    const QStringList after = addresses();
    EXPECT_EQ(after.size(), kDevices);
    for (const QString& a : expected)
        EXPECT_TRUE(after.contains(a)) << a.toStdString() << " in " << after.join(' ').toStdString();
    for (const QString& a : moved)
        EXPECT_FALSE(after.contains(a)) << a.toStdString();
}

// The current row (nothing checked) switched to DHCP keeps its address.
void switchFirstDeviceToDhcp(SearchFrame& page)
{
    ASSERT_TRUE(searchUntil(page, allFound));
    page.m_pNormalView->setCurrentIndex(page.m_pNormalView->model()->index(0, 1));
    ASSERT_FALSE(page.isMultiSelect());
    const QString ip = page.m_pNormalView->model()->index(0, 1).data().toString();
    page.m_pEditPassword->setText("admin123");
    page.m_pComNetMode->setCurrentIndex(0);
    ASSERT_TRUE(modifyAndWait(page));
    ASSERT_TRUE(searchUntil(page, allFoundWith({ip})));
    for (const DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        if (QString::fromLatin1(d->searchRsp.ip) == ip) {
            EXPECT_EQ(d->searchRsp.netMode, 0) << ip.toStdString();
            return;
        }
    ADD_FAILURE() << "device " << ip.toStdString() << " not found again";
}

bool workDone(SearchFrame& page)
{
    for (int i = 0; i < 800 && !page.workListCopy().isEmpty(); ++i)
        QTest::qWait(50);
    return page.workListCopy().isEmpty();
}

// The first row, found by WS-Discovery: its network settings are read over ONVIF (the facade's
// login and parameter query), then changed to a static address (the facade's parameter set).
void onvifQueryAndModifyFirstDevice(SearchFrame& page)
{
    page.m_pNormalView->setCurrentIndex(page.m_pNormalView->model()->index(0, 1));
    ASSERT_FALSE(page.isMultiSelect());
    DeviceInfo* first = recordAt("10.77.1.1");
    ASSERT_NE(first, nullptr);
    std::memset(first->searchRsp.netmask, 0, sizeof first->searchRsp.netmask);
    first->searchRsp.netMode = 7;
    page.m_pEditPassword->setText("admin123");
    page.on_m_pBtnQuery_clicked();
    ASSERT_TRUE(workDone(page));
    EXPECT_STREQ(first->searchRsp.netmask, "255.255.0.0") << "the device's own mask, as its searches report it";
    EXPECT_EQ(first->searchRsp.webPort, 80);
    EXPECT_NE(first->searchRsp.netMode, 7);

    page.m_pComNetMode->setCurrentIndex(1);
    page.m_pEditIP->setText("10.77.3.9");
    page.m_pEditNetMask->setText("255.255.255.0");
    page.m_pEditGateway->setText("10.77.0.1");
    ASSERT_TRUE(modifyAndWait(page));
}

}  // namespace

TEST(SearchPageNet, SearchFillsTableAndModifyIpChangesDevices)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    const std::string protocols = "multicast,search9333,onvif";
    netbed::Process devsim = bed.startDevsim(
        {"--devices", std::to_string(kDevices), "--protocols", protocols, "--activated", "--password", "admin123"});
    ASSERT_TRUE(devsim.running());
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";

    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    qputenv("TEMP", temp.path().toLocal8Bit());
    {
        QFile kept(temp.path() + "/INIT/Macaddress.txt");
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write("02:4A:54:00:00:02\n");
    }

    SearchFrame page;
    page.resize(1600, 700);
    page.show();

    // Device SDK road: broadcast search and broadcast modify.
    settings->currentProtocol = 1;
    ASSERT_TRUE(searchUntil(page, allFound)) << addresses().join(' ').toStdString();
    QStringList found = addresses();
    ASSERT_EQ(found.size(), kDevices) << found.join(' ').toStdString();
    EXPECT_EQ(found.first(), "10.77.1.1");
    EXPECT_EQ(found.last(), QString("10.77.1.%1").arg(kDevices));
    EXPECT_EQ(page.m_pNormalView->model()->rowCount(), kDevices);
    modifyCheckedDevices(page, "10.77.2.254", {"10.77.2.254", "10.77.2.1", "10.77.2.2"});

    // Multicast road: the same through the multicast search and update.
    settings->currentProtocol = 0;
    modifyCheckedDevices(page, "10.77.5.253", {"10.77.5.253", "10.77.5.254", "10.77.5.1"});
    switchFirstDeviceToDhcp(page);

    // ONVIF road, chosen on the tool bar of an edition that offers it: WS-Discovery finds every
    // device, in address order, and the records say how they were found.
    {
        jttest::EditionScope edition(20);
        ToolBarFrame bar;
        ASSERT_NE(bar.protocolCombo(), nullptr);
        ASSERT_TRUE(bar.protocolCombo()->isVisibleTo(&bar));
        bar.protocolCombo()->setCurrentIndex(1);
        page.toolBar = &bar;
        const bool found = searchUntil(page, allFound);
        page.toolBar = nullptr;
        ASSERT_TRUE(found);
        const QList<DeviceInfo*>& lan = Singleton<DeviceInfoMng>::instance()->lanList;
        EXPECT_EQ(lan.size(), kDevices) << addresses().join(' ').toStdString();
        for (const DeviceInfo* d : lan)
            EXPECT_TRUE(d->foundByOnvif) << d->searchRsp.ip;
        // devsim's ONVIF services stay on the addresses the devices started with.
        EXPECT_EQ(addresses().first(), "10.77.1.1");

        // The record logs the device in over ONVIF and reads its network settings.
        page.toolBar = &bar;
        onvifQueryAndModifyFirstDevice(page);
        page.toolBar = nullptr;
    }
    // The ONVIF change is the device's own: the device SDK's search reports the new address.
    settings->currentProtocol = 1;
    ASSERT_TRUE(searchUntil(page, allFoundWith({"10.77.3.9"})));
    EXPECT_TRUE(addresses().contains("10.77.3.9")) << addresses().join(' ').toStdString();

    // The MAC list holds the kept line once and each modified device's MAC.
    ASSERT_TRUE(jttest::eventually([&] { return !page.macListWriter->busy(); }, 10000));
    QFile list(MacListFile::path());
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromLatin1(list.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.count("02:4A:54:00:00:02"), 1);
    EXPECT_EQ(lines.removeDuplicates(), 0);
    EXPECT_GE(lines.size(), 3);
}
