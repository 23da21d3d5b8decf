// Stop pressed while firmware goes to one device or to 64, on the upgrade page over both roads (the
// device SDK's private protocol, the web API) and on the batch upgrade page (web API):
// - before a device has the whole image (devices that take it slowly, so the tool's kernel still
//   holds some of it): the row ends failed, and nothing of the image reaches a device after the
//   Stop returned, judged by the kernel's arrival time of what each device reads, not by when it
//   gets round to reading it; a close would let the kernel send on what it holds. After the Stop
//   began, the wire (a tap on lo) shows at most two windows of the image on each upload connection
//   before its reset;
// - once the device has it (web: the whole body; private: the checksum accepted, the flash phase
//   begun), with its answer still to come: the row says the device has the image and its outcome
//   is not known, at once, without waiting for that answer.
// Either way the upload's connection is reset, not closed, the rows end at once and the records
// are freed; late progress reports change no ended row.
#include "AppTestSupport.h"

#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeviceInfoMng.h"
#include "FirmwareFiles.h"
#include "PageBedTest.h"
#include "QUpgradeEvent.h"
#include "StopPageCases.h"
#include "WebApiBed.h"
#include "WireTap.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/UpgradeDevice.h"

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

constexpr int kUpgradeFailed = 7;
// Rows end within this of the Stop: they wait for no device (the devices here answer in 30 s at
// the soonest, or never). Generous: the machine may be loaded.
constexpr qint64 kAtOnceMs = 5000;
// What may still go to a device after the Stop began, judged on the wire: what a write already
// under way carries. The kernel sends what it holds for a connection as the device's window
// opens (in bursts of about 94 KB here), and one write can fill that window at most: the device's
// receive buffer (readsSlowly asks 64 KiB, which the kernel doubles). On a loaded machine the
// sweep of 64 resets takes tens of milliseconds, in which the device may open its window once more.
constexpr uint64_t kTwoWindows = 2 * (128u << 10);

enum class Road { Web, Private };
enum class Page { Upgrade, Batch };
enum class Moment { BeforeWholeImage, AfterWholeImage };

struct UploadStopCase {
    std::string name;
    Page page;
    Road road;
    int devices;
    Moment moment;
};

void PrintTo(const UploadStopCase& c, std::ostream* os)
{
    *os << c.name;
}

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
        const int type = static_cast<int>(e->type());
        if ((type == DeviceEventType::Upgrade || type == DeviceEventType::AutoUpgrade) &&
            ended.contains(static_cast<DeviceInfo*>(o)))
            ++lateReports[o];
        return false;
    }
    QSet<DeviceInfo*> ended;
    std::map<QObject*, int> lateReports;
};

class UploadStop : public jttest::PageBedTest, public ::testing::WithParamInterface<UploadStopCase> {
protected:
    void SetUp() override
    {
        // The web requests before the upload get room on a loaded machine: 64 logins and key
        // and token requests meet one device host.
        setUpPages(GetParam().road == Road::Web ? 0 : 1, {5, 60, 5, 120});
        Singleton<WZAppSetting>::instance()->edition = 5;
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([this] { return jttest::noneInUse(records_); }, 30000)) << "a record is still in use";
        tearDownPages();
    }

    bool before() const { return GetParam().moment == Moment::BeforeWholeImage; }

    // Before the whole image, a device reads 16 KiB every 10 ms through a 64 KiB receive buffer.
    template <typename Config>
    void readsSlowly(Config& cfg) const
    {
        if (!before())
            return;
        cfg.slow_read_bytes = 16u << 10;
        cfg.slow_read_ms = 10;
        cfg.slow_receive_buffer = 64 << 10;
    }

    // The case's devices and their records: before the whole image, each reads slowly; after it,
    // each holds its answer (the private one in its flash phase, the web one after the body).
    void addDevices()
    {
        const UploadStopCase& c = GetParam();
        for (int i = 0; i < c.devices; ++i) {
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            std::snprintf(r->searchRsp.devIdB64, sizeof r->searchRsp.devIdB64, "ZGV2aWQ%d", i);
            std::strcpy(r->searchRsp.devEncB64, "a2V5");
            r->searchRsp.channelCount = 1;
            if (c.road == Road::Private) {
                devsim::MediaSessionConfig cfg;
                cfg.password = webbed::kPassword;
                readsSlowly(cfg);
                auto dev = mediaHost_.add(cfg);
                ASSERT_TRUE(dev);
                devsim::UpgradeDeviceConfig up;
                up.keep_image = false;
                up.digest = false;
                // Its flash phase begun (the checksum accepted) and no further word of it.
                up.flash_hold = true;
                up.flash_steps.clear();
                auto side = std::make_shared<devsim::UpgradeDevice>(up);
                side->attach(*dev);
                media_.push_back(dev);
                upgrades_.push_back(side);
                r->searchRsp.mediaPort = dev->port();
            } else {
                devsim::WebApiConfig cfg;
                readsSlowly(cfg);
                auto dev = webHost_.start(cfg);
                ASSERT_TRUE(dev);
                dev->set_fault(webbed::kUpgradePath, devsim::WebFault::mute);
                web_.push_back(dev);
                r->searchRsp.webPort = dev->port();
            }
            r->checkAddress();
            records_.append(r);
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records_);
    }

    // Opens the case's page and starts its run with an image of `parts` parts of `partBytes`.
    std::unique_ptr<OperationPageFrame> startRun(size_t parts, size_t partBytes)
    {
        const std::string file = jttest::makePartsFirmware(dir_.file("parts.sw"), parts, partBytes);
        std::unique_ptr<OperationPageFrame> page;
        QPushButton* start = nullptr;
        if (GetParam().page == Page::Upgrade) {
            auto upgrade = std::make_unique<UpgradeFrame>();
            stoppages::credentials(*upgrade);
            dialogs_.files << QString::fromStdString(file);
            QTest::mouseClick(upgrade->openFileButton(), Qt::LeftButton);
            start = upgrade->upgradeButton();
            page = std::move(upgrade);
        } else {
            auto batch = std::make_unique<AutoUpgrade>();
            stoppages::credentials(*batch);
            batch->filePathEdit()->setText(QString::fromStdString(file));
            start = batch->upgradeButton();
            page = std::move(batch);
        }
        page->updateTableViewAll();
        page->show();
        jttest::pressHeaderBox(page->tableView());
        QTest::mouseClick(start, Qt::LeftButton);
        return page;
    }

    // What device i has taken of the image: all of it, some of it, and since `t`.
    bool tookWhole(int i) const
    {
        if (GetParam().road == Road::Private)
            return !upgrades_[i]->results().empty();
        for (const devsim::WebUpload& u : web_[i]->uploads())
            if (u.complete)
                return true;
        return false;
    }
    uint64_t imageBytes(int i) const
    {
        return GetParam().road == Road::Private ? upgrades_[i]->data_bytes() : web_[i]->upload_bytes();
    }
    uint64_t imageAfter(int i, std::chrono::system_clock::time_point t) const
    {
        return GetParam().road == Road::Private ? upgrades_[i]->data_arrived_after(t) : web_[i]->upload_arrived_after(t);
    }
    // The tool reset the upload's connection (a close would read as its end, not as a reset).
    bool uploadReset(int i) const
    {
        return (GetParam().road == Road::Private ? upgrades_[i]->transfers_reset() : web_[i]->upload_resets()) == 1;
    }
    bool allOpenClosed() const
    {
        return GetParam().road == Road::Private
                   ? jttest::noneOpen(media_, &devsim::MediaSessionDevice::open_connections)
                   : jttest::noneOpen(web_, &devsim::WebApiDevice::connections);
    }
    // The moment the case asks for has come on every device.
    bool momentCame(int statusSlot) const
    {
        for (int i = 0; i < GetParam().devices; ++i) {
            // Well under way: the tool's kernel holds some of the image for the device.
            if (before() && imageBytes(i) < (1u << 20))
                return false;
            // Private: the tool has the device's acceptance of the checksum ("upgrade under way").
            if (!before() && GetParam().road == Road::Private && records_[i]->pageStatus[statusSlot].load() != 15)
                return false;
            if (!before() && GetParam().road == Road::Web && !tookWhole(i))
                return false;
        }
        return true;
    }

    std::vector<uint16_t> devicePorts() const
    {
        std::vector<uint16_t> ports;
        for (const auto& d : media_)
            ports.push_back(d->port());
        for (const auto& d : web_)
            ports.push_back(d->port());
        return ports;
    }

    // Each device's row status and image bytes, for a failure's message.
    std::string progress(int statusSlot) const
    {
        std::string out;
        for (int i = 0; i < GetParam().devices; ++i)
            out += std::to_string(records_[i]->pageStatus[statusSlot].load()) + "/" + std::to_string(imageBytes(i)) + " ";
        return out;
    }

    httptest::TempDir dir_;
    jttest::ShippedTexts texts_;
    devsim::MediaSessionHost mediaHost_;
    webbed::DeviceHost webHost_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> media_;
    std::vector<std::shared_ptr<devsim::UpgradeDevice>> upgrades_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> web_;
    QList<DeviceInfo*> records_;
};

TEST_P(UploadStop, NothingOfTheImageArrivesAfterTheStopAndEachRowSaysWhatItsDeviceHas)
{
    const UploadStopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(addDevices());
    const std::vector<uint16_t> ports = devicePorts();
    jttest::WireTap wire(ports);
    ASSERT_TRUE(wire.open()) << "no packet socket on lo";
    // Before: 32 MiB, far more than a slow device takes while the others' uploads begin.
    std::unique_ptr<OperationPageFrame> page = before() ? startRun(8, 4u << 20) : startRun(1, 1u << 20);
    OperationPageController& run = page->controller();
    ASSERT_TRUE(run.busy()) << "messages " << dialogs_.messages.size();
    UploadRowsEnded rows(run);
    for (DeviceInfo* r : records_)
        r->installEventFilter(&rows);
    const int slot = run.statusSlot();
    ASSERT_TRUE(eventually([&] { return momentCame(slot) || !rows.ended.isEmpty(); }, 120000))
        << "the uploads never came that far: " << progress(slot);
    ASSERT_TRUE(rows.ended.isEmpty()) << "a device's upgrade ended before the Stop: " << progress(slot);

    const auto began = std::chrono::system_clock::now();
    QElapsedTimer click;
    click.start();
    QTest::mouseClick(page->stopButton(), Qt::LeftButton);
    const auto returned = std::chrono::system_clock::now();
    const qint64 clickMs = click.elapsed();
    ASSERT_TRUE(eventually([&] { return rows.ended.size() == c.devices; }, 60000))
        << rows.ended.size() << " of " << c.devices << " rows ended";
    const qint64 endedMs = click.elapsed();
    EXPECT_LT(endedMs, kAtOnceMs) << "the rows waited for the devices";
    ASSERT_TRUE(eventually([&] { return !run.busy() && jttest::noneInUse(records_); }, 30000));
    const qint64 freedMs = click.elapsed();
    // The devices read on at their pace what they had received until each connection has ended.
    ASSERT_TRUE(eventually([&] { return allOpenClosed(); }, 120000)) << "a connection to a device stays open";
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < c.devices; ++i)
            if (!uploadReset(i))
                return false;
        return true;
    }, 30000)) << "an upload's connection was closed, not reset";

    // What the tool sent on each device's upload connection (of the device's connections, the one
    // that carried the image: by far the most bytes) after the Stop began.
    ASSERT_TRUE(wire.caught_up(30000)) << "the tap's reader is stuck";
    EXPECT_EQ(wire.dropped(), 0u) << "the tap missed segments";
    struct Flow {
        uint64_t bytes = 0, sinceBegan = 0;
        std::chrono::system_clock::time_point reset{};
    };
    std::map<uint16_t, std::map<uint16_t, Flow>> flows;  // by device port and the tool's port
    for (const jttest::WireTap::Segment& seg : wire.segments()) {
        Flow& flow = flows[seg.port][seg.from];
        flow.bytes += seg.bytes;
        if (seg.at > began)
            flow.sinceBegan += seg.bytes;
        if (seg.resets && flow.reset == std::chrono::system_clock::time_point{})
            flow.reset = seg.at;
    }
    const int expected = before() ? kUpgradeFailed : DeviceInfo::kStatusStoppedWithImage;
    uint64_t taken = 0, late = 0, sentSinceBegan = 0, mostSinceBegan = 0;
    std::chrono::system_clock::duration lastReset{};
    int lateReports = 0;
    for (int i = 0; i < c.devices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const uint64_t after = imageAfter(i, returned);
        EXPECT_EQ(after, 0u) << "image bytes arrived after the Stop returned";
        Flow upload;
        for (const auto& flow : flows[ports[i]])
            if (flow.second.bytes > upload.bytes)
                upload = flow.second;
        EXPECT_GE(upload.bytes, 1u << 20) << "the tap saw no upload";
        EXPECT_LE(upload.sinceBegan, kTwoWindows) << "the tool sent image bytes after the Stop began";
        EXPECT_GT(upload.reset, began) << "the tap saw no reset of the upload after the Stop began";
        lastReset = std::max(lastReset, upload.reset - began);
        EXPECT_EQ(tookWhole(i), !before());
        taken += imageBytes(i);
        late += after;
        sentSinceBegan += upload.sinceBegan;
        mostSinceBegan = std::max(mostSinceBegan, upload.sinceBegan);
        lateReports += rows.lateReports[records_[i]];
        EXPECT_EQ(records_[i]->pageStatus[slot].load(), expected);
        EXPECT_EQ(records_[i]->getStatus(slot), LoadStringFromID(before() ? 22 : 414));
    }
    const OperationPageController::Summary s = run.summary();
    EXPECT_EQ(s.failed, before() ? c.devices : 0);
    EXPECT_EQ(s.unknown, before() ? 0 : c.devices);
    EXPECT_EQ(s.running, 0);
    std::cout << c.name << ": the Stop took " << clickMs << " ms, rows ended " << endedMs << " ms and records were free "
              << freedMs << " ms after it; " << taken << " image bytes taken; " << sentSinceBegan
              << " upload bytes sent after it began (at most " << mostSinceBegan << " to one device), the last upload reset "
              << std::chrono::duration_cast<std::chrono::microseconds>(lastReset).count() << " us after it began, " << late
              << " image bytes arrived after it returned; " << lateReports
              << " reports handled after a row had ended" << std::endl;
}

std::vector<UploadStopCase> uploadStopCases()
{
    std::vector<UploadStopCase> cases;
    for (int n : {1, 64}) {
        for (Moment m : {Moment::BeforeWholeImage, Moment::AfterWholeImage}) {
            const std::string tail = std::to_string(n) + (m == Moment::BeforeWholeImage ? "BeforeWholeImage" : "AfterWholeImage");
            cases.push_back({"UpgradePrivate" + tail, Page::Upgrade, Road::Private, n, m});
            cases.push_back({"UpgradeWeb" + tail, Page::Upgrade, Road::Web, n, m});
            cases.push_back({"BatchWeb" + tail, Page::Batch, Road::Web, n, m});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, UploadStop, ::testing::ValuesIn(uploadStopCases()),
                         [](const ::testing::TestParamInfo<UploadStopCase>& info) { return info.param.name; });

}  // namespace
