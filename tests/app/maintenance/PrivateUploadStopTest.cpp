// Stop pressed on the upgrade page while the device SDK's private road uploads an 8 MiB image to
// 24 devices that take it slowly (devsim's slow reader): the Stop cuts every upload before it
// returns, so nothing of the image reaches a device after it (judged by the kernel's arrival time
// of what each device reads, not by when the device gets round to reading it), and every row
// ends failed and stays so, whatever progress reports were still on their way to it.
#include "AppTestSupport.h"

#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "FirmwareFiles.h"
#include "LineEdit.h"
#include "PageBedTest.h"
#include "QUpgradeEvent.h"
#include "UpgradeFrame.h"
#include "WebApiBed.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/UpgradeDevice.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

namespace {

using jttest::eventually;

constexpr int kUploadFailed = 7;
constexpr int kUploadDevices = 24;
constexpr size_t kImageParts = 8;
constexpr size_t kImagePartBytes = 1u << 20;  // 8 MiB in all

// The rows the run has ended, by the page's own account, and the upgrade reports each record
// handled after its row had ended.
class UploadRowsEnded : public QObject {
public:
    explicit UploadRowsEnded(OperationPageController& run)
    {
        QObject::connect(&run, &OperationPageController::rowChanged, [this](DeviceInfo* d, bool finished) {
            if (finished)
                ended.insert(d);
        });
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (static_cast<int>(e->type()) == DeviceEventType::Upgrade && ended.contains(static_cast<DeviceInfo*>(o)))
            ++lateReports[o];
        return false;
    }
    QSet<DeviceInfo*> ended;
    std::map<QObject*, int> lateReports;
};

class PrivateUploadStop : public jttest::PageBedTest {
protected:
    void SetUp() override
    {
        setUpPages(1, {2, 4, 2, 60});
        Singleton<WZAppSetting>::instance()->edition = 5;
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return jttest::noneInUse(records_); }, 30000)) << "a record is still in use";
        tearDownPages();
    }

    // Devices of the private protocol that read 16 KiB every 5 ms through a 64 KiB receive buffer.
    void addSlowDevices(int n)
    {
        for (int i = 0; i < n; ++i) {
            devsim::MediaSessionConfig cfg;
            cfg.password = webbed::kPassword;
            cfg.slow_read_bytes = 16u << 10;
            cfg.slow_read_ms = 5;
            cfg.slow_receive_buffer = 64 << 10;
            auto dev = host_.add(cfg);
            ASSERT_TRUE(dev);
            devsim::UpgradeDeviceConfig up;
            up.keep_image = false;
            up.digest = false;
            auto side = std::make_shared<devsim::UpgradeDevice>(up);
            side->attach(*dev);
            media_.push_back(dev);
            upgrades_.push_back(side);
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            r->searchRsp.mediaPort = dev->port();
            r->searchRsp.channelCount = 1;
            r->checkAddress();
            records_.append(r);
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records_);
    }

    int uploading() const
    {
        int n = 0;
        for (DeviceInfo* r : records_)
            if (r->pageStatus[DeviceInfo::PAGE_UPGRADE].load() == 12 && r->upgradePercent.load() > 0)
                ++n;
        return n;
    }

    httptest::TempDir dir_;
    devsim::MediaSessionHost host_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> media_;
    std::vector<std::shared_ptr<devsim::UpgradeDevice>> upgrades_;
    QList<DeviceInfo*> records_;
};

TEST_F(PrivateUploadStop, NothingOfTheImageReachesTheDevicesAfterTheStopAndEveryRowStaysFailed)
{
    ASSERT_NO_FATAL_FAILURE(addSlowDevices(kUploadDevices));
    UpgradeFrame page;
    UploadRowsEnded rows(page.controller());
    for (DeviceInfo* r : records_)
        r->installEventFilter(&rows);
    page.userEdit()->setText("admin");
    page.passwordEdit()->setText(webbed::kPassword);
    dialogs_.files << QString::fromStdString(
        jttest::makePartsFirmware(dir_.file("parts.sw"), kImageParts, kImagePartBytes));
    QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
    page.updateTableViewAll();
    page.show();
    jttest::pressHeaderBox(page.tableView());
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_TRUE(page.controller().busy()) << "messages " << dialogs_.messages.size();
    ASSERT_TRUE(eventually([&] { return uploading() >= 3; }, 120000)) << uploading() << " rows show progress";

    QElapsedTimer click;
    click.start();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    const auto returned = std::chrono::system_clock::now();
    const qint64 clickMs = click.elapsed();
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == kUploadDevices; }, 60000))
        << rows.ended.size() << " of " << kUploadDevices << " rows ended";
    const qint64 endedMs = click.elapsed();
    // The devices read on at their pace what they had received until each connection has ended.
    ASSERT_TRUE(
        eventually([&] { return jttest::noneOpen(media_, &devsim::MediaSessionDevice::open_connections); }, 120000))
        << "a connection to a device stays open";
    ASSERT_TRUE(eventually([&] { return !page.controller().busy() && jttest::noneInUse(records_); }, 30000));

    uint64_t taken = 0, late = 0;
    int lateReports = 0;
    for (int i = 0; i < kUploadDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const uint64_t after = upgrades_[i]->data_arrived_after(returned);
        EXPECT_EQ(after, 0u) << "image bytes written after the Stop returned";
        taken += upgrades_[i]->data_bytes();
        late += after;
        lateReports += rows.lateReports[records_[i]];
        EXPECT_EQ(records_[i]->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), kUploadFailed);
        EXPECT_TRUE(upgrades_[i]->results().empty()) << "a device took the whole image";
    }
    const OperationPageController::Summary s = page.controller().summary();
    EXPECT_EQ(s.failed, kUploadDevices);
    EXPECT_EQ(s.running, 0);
    std::cout << kUploadDevices << " slow devices: the Stop took " << clickMs << " ms, rows ended " << endedMs
              << " ms after it; " << taken << " image bytes taken, " << late << " of them after the Stop returned; "
              << lateReports << " reports handled after a row had ended" << std::endl;
}

}  // namespace
