// The firmware upgrade page, offscreen, against devsim's web-API devices on loopback: devices
// checked in the table, a firmware file picked through the dialog seam, Upgrade pressed, and the
// page followed until it is idle. Each device logs in over the JSON device API, gets its key and
// upgrade token, receives the image (devsim's SHA-256 must equal the file's) and reaches its
// flash phase. Failures end each device with its own status; Stop cancels a run.
//
// Its own program: the worker pool and the device SDK start once for all of its tests.
#include "AppTestSupport.h"
#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "LineEdit.h"
#include "PageDialogs.h"
#include "QUpgradeEvent.h"
#include "UpgradeFrame.h"
#include "WebApiBed.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

using devsim::WebApiConfig;
using devsim::WebFault;

namespace {

const char kUpgradePath[] = "/API/Maintenance/SystemUpgrade/Upgrade";
const char kTokenPath[] = "/API/Maintenance/SystemUpgrade/Token";
constexpr int kFailed = 7;
constexpr int kSucceeded = 8;

std::string sha256Of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), out, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += d[out[i] >> 4];
        s += d[out[i] & 15];
    }
    return s;
}

std::string makeFirmware(const std::string& path, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    uint32_t x = 123456789u;
    std::vector<char> chunk(1 << 20);
    for (size_t done = 0; done < size;) {
        for (auto& c : chunk) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        const size_t n = std::min(chunk.size(), size - done);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return path;
}

// The upgrade codes each record receives, in order.
class UpgradeLog : public QObject {
public:
    std::map<QObject*, std::vector<int>> codes;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (static_cast<int>(e->type()) == DeviceEventType::Upgrade)
            codes[o].push_back(static_cast<QUpgradeEvent*>(e)->code());
        return false;
    }
};

bool eventually(const std::function<bool()>& pred, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        QTest::qWait(20);
    }
    return pred();
}

class UpgradePage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        jttest::registerTypes();
        JTNetInit();
        EventLoop::getLoop()->startLoop();
    }

    void SetUp() override
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->currentProtocol = 0;  // the web road
        settings->defaultUser = "admin";
        settings->defaultPassword = webbed::kPassword;
        previous_ = PageDialogs::install(&dialogs_);
        httpCurl::set_default_timeouts(2, 4, 2, 60);
    }

    void TearDown() override
    {
        PageDialogs::install(previous_);
        httpCurl::set_default_timeouts(0, 0, 0, 0);
        QList<DeviceInfo*> none;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    }

    // Devices of devsim, and a record of each in the device lists.
    void addDevices(int n, bool https = false)
    {
        QList<DeviceInfo*> records;
        for (int i = 0; i < n; ++i) {
            WebApiConfig cfg;
            cfg.https = https;
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            r->searchRsp.webPort = dev->port();
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            r->checkAddress();
            r->installEventFilter(&log_);
            records.append(r);
            devices_.push_back(dev);
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }

    void checkAll(UpgradeFrame& page)
    {
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        ASSERT_EQ(page.model()->getCheckedDevices().size(), records_.size());
    }

    void pickAndUpgrade(UpgradeFrame& page, const std::string& file)
    {
        dialogs_.files << QString::fromStdString(file);
        QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
        ASSERT_EQ(page.filePathEdit()->text().toStdString(), file);
        QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    }

    int statusOf(int i) const { return records_[i]->pageStatus[DeviceInfo::PAGE_UPGRADE].load(); }

    webbed::DeviceHost host_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    UpgradeLog log_;
    QList<DeviceInfo*> records_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
};

TEST_F(UpgradePage, ThreeDevicesOnTheWebRoadReachTheirFlashPhase)
{
    addDevices(3, true);
    UpgradeFrame page;
    checkAll(page);
    const std::string file = makeFirmware(host_.dir().file("fw.bin"), 3u << 20);
    pickAndUpgrade(page, file);
    EXPECT_TRUE(dialogs_.messages.isEmpty());
    EXPECT_TRUE(page.controller().busy());
    EXPECT_FALSE(page.upgradeButton()->isEnabled()) << "the busy set is off during the run";
    EXPECT_FALSE(page.openFileButton()->isEnabled());
    EXPECT_TRUE(page.stopButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 90000));
    const std::string sha = sha256Of(file);
    for (int i = 0; i < 3; ++i) {
        const auto ups = devices_[i]->uploads();
        ASSERT_EQ(ups.size(), 1u) << i << " codes " << ::testing::PrintToString(log_.codes[records_[i]])
                                  << " status " << statusOf(i);
        EXPECT_EQ(ups[0].sha256, sha) << i;
        EXPECT_EQ(devices_[i]->state()["upgrade_phase"].asString(), "flash") << i;
        EXPECT_EQ(devices_[i]->state()["upgrade_file"].asString(), "fw.bin") << i;
        EXPECT_EQ(devices_[i]->secured_accepted(), 1) << "the token request carried the proof";
        EXPECT_EQ(statusOf(i), kSucceeded) << i;
        // 764 (token accepted), per-cent reports, then the result.
        const auto& codes = log_.codes[records_[i]];
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes.front(), 764);
        EXPECT_EQ(codes.back(), 391);
        for (size_t k = 1; k + 1 < codes.size(); ++k)
            EXPECT_EQ(codes[k], 394);
        EXPECT_EQ(records_[i]->uploadThread, nullptr);
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    EXPECT_FALSE(page.stopButton()->isEnabled());
    const auto s = page.controller().summary();
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(page.summaryLabel()->text(), LoadStringFromID(401).arg(3).arg(0).arg(0));
}

TEST_F(UpgradePage, EachFailureEndsItsOwnDeviceAndLeavesTheOthers)
{
    addDevices(5);
    devices_[0]->set_fault(kTokenPath, WebFault::refuse, "no_permission");
    devices_[1]->set_fault(kUpgradePath, WebFault::status500);
    devices_[2]->set_fault(kTokenPath, WebFault::stall);  // the client's time-out ends it
    devices_[3]->set_fault(kUpgradePath, WebFault::stall);
    UpgradeFrame page;
    checkAll(page);
    pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 1u << 20));
    // Device 3's upload stalls: the device drops it.
    ASSERT_TRUE(eventually([&] { return devices_[3]->count(kUpgradePath) == 1; }, 30000));
    QTest::qWait(300);
    devices_[3]->drop_connections();
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 60000));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(statusOf(i), kFailed) << i;
    EXPECT_EQ(statusOf(4), kSucceeded) << "the healthy device is not touched";
    EXPECT_EQ(devices_[4]->uploads().size(), 1u);
    EXPECT_TRUE(devices_[0]->uploads().empty());
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    const auto s = page.controller().summary();
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.failed, 4);
}

TEST_F(UpgradePage, StopCancelsEveryRunningDevice)
{
    addDevices(2);
    UpgradeFrame page;
    checkAll(page);
    // 64 MiB at the cap of 8 MiB/s: the run takes seconds, Stop comes well before its end.
    pickAndUpgrade(page, makeFirmware(host_.dir().file("fw.bin"), 64u << 20));
    ASSERT_TRUE(eventually([&] { return records_[0]->upgradePercent.load() > 0 && records_[1]->upgradePercent.load() > 0; },
                           30000));
    const auto pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(page.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 15000));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), kFailed) << i;
        EXPECT_EQ(log_.codes[records_[i]].back(), 390) << i;
        ASSERT_EQ(devices_[i]->uploads().size(), 1u);
        EXPECT_FALSE(devices_[i]->uploads()[0].complete) << "the upload was cut";
    }
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
}

TEST_F(UpgradePage, ChecksBeforeTheRun)
{
    addDevices(1);
    UpgradeFrame page;
    page.updateTableViewAll();
    page.show();
    // A path that names no file: message 50, whatever is checked.
    page.filePathEdit()->setText(QString::fromStdString(host_.dir().file("absent.bin")));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 50);
    EXPECT_EQ(dialogs_.messages[0].buttons, PageDialogs::OkCancel);
    // A file, nothing checked: message 51.
    page.filePathEdit()->setText(QString::fromStdString(makeFirmware(host_.dir().file("fw.bin"), 4096)));
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 51);
    // Checked, no password: message 222, every control stays enabled.
    jttest::pressHeaderBox(page.tableView());
    page.passwordEdit()->clear();
    QTest::mouseClick(page.upgradeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 3);
    EXPECT_EQ(dialogs_.messages[2].textId, 222);
    EXPECT_FALSE(page.controller().busy());
    EXPECT_TRUE(page.upgradeButton()->isEnabled());
    EXPECT_EQ(devices_[0]->requests().size(), 0u);
    // A cancelled file dialog empties the path.
    QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
    EXPECT_TRUE(page.filePathEdit()->text().isEmpty());
}

TEST_F(UpgradePage, AFileThatCannotBeReadEndsWithoutAnyDeviceStep)
{
    addDevices(1);
    UpgradeFrame page;
    checkAll(page);
    // The file goes away between the page's check and the device's step.
    page.controller().start(records_, UpgradeFrame::upgradeOperation("admin", webbed::kPassword,
                                                                     QString::fromStdString(host_.dir().file("gone.bin"))));
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    EXPECT_EQ(statusOf(0), 11) << "393: the file cannot be opened";
    EXPECT_EQ(devices_[0]->count(kTokenPath), 0);
    EXPECT_EQ(devices_[0]->count("/API/Maintenance/TransKey/Get"), 0);
}

TEST_F(UpgradePage, ARowThatNeverReportsItsEndFailsAtTheCheckTimer)
{
    addDevices(1);
    UpgradeFrame page;
    checkAll(page);
    PageOperation op = UpgradeFrame::upgradeOperation("admin", webbed::kPassword, "unused");
    op.work = +[](void*) {};  // a work item that never reports
    page.controller().start(records_, op);
    EXPECT_TRUE(page.controller().busy());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 5000));
    EXPECT_EQ(statusOf(0), kFailed);
    EXPECT_TRUE(page.controller().isDone());
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(UpgradePage, AClickOnTheAddressOpensTheDevicesWebPage)
{
    addDevices(1);
    UpgradeFrame page;
    page.updateTableViewAll();
    page.show();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    const QModelIndex address = page.tableView()->model()->index(0, 1);
    emit page.tableView()->clicked(address);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString().toStdString(), "http://127.0.0.1:" + std::to_string(devices_[0]->port()));
    emit page.tableView()->clicked(page.tableView()->model()->index(0, 2));
    EXPECT_EQ(catcher.urls.size(), 1) << "another column opens nothing";
    QDesktopServices::unsetUrlHandler("http");
}

}  // namespace

#include "UpgradePageTest.moc"
