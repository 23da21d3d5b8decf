// The configuration pages offscreen against devsim's web-API devices on loopback: the device SDK
// and the worker pool start once per program; each test adds devices, checks them in a page's
// table and runs the page's buttons until the run has ended.
#pragma once

#include "AppTestSupport.h"

#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "InProcessDevsim.h"
#include "JTNet.h"
#include "OperationPageFrame.h"
#include "PageDialogs.h"
#include "WebApiBed.h"
#include "table/PaintedCells.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using jttest::eventually;

class ConfigPage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        jttest::registerTypes();
        JTNetInit();
        EventLoop::getLoop()->startLoop();
    }
    static void TearDownTestSuite()
    {
        EventLoop::getLoop()->stopLoop();
        EventLoop::getLoop()->waitForWorkers(20000);
        JTNetRelease();
    }
    void SetUp() override
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->currentProtocol = 0;  // the web road
        settings->edition = 5;
        settings->defaultUser = "admin";
        settings->defaultPassword = webbed::kPassword;
        previous_ = PageDialogs::install(&dialogs_);
        httpCurl::set_default_timeouts(2, 4, 2, 60);
    }
    void TearDown() override
    {
        eventually([this] {
            for (DeviceInfo* r : records_)
                if (r->inUse())
                    return false;
            return true;
        }, 10000);
        PageDialogs::install(previous_);
        httpCurl::set_default_timeouts(0, 0, 0, 0);
        QList<DeviceInfo*> none;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    }
    void addDevices(int n, const devsim::WebApiConfig& cfg = {})
    {
        QList<DeviceInfo*> records;
        for (int i = 0; i < n; ++i) {
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            r->searchRsp.webPort = dev->port();
            r->searchRsp.channelCount = 1;
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            std::snprintf(r->searchRsp.deviceType, sizeof r->searchRsp.deviceType, "type%d", i);
            r->checkAddress();
            records.append(r);
            devices_.push_back(dev);
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }
    // One device of devsim as `make run` plays it (web API and media session with its
    // configuration pages), on a loopback address of its own; `more` adds devsim arguments.
    void addBedDevice(const std::string& ip, uint16_t webPort, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{
            "--devices", "1", "--base-ip", ip, "--no-addresses", "--protocols", "webapi,media", "--activated",
            "--password", webbed::kPassword, "--set", "device.web_port=" + std::to_string(webPort), "--set",
            "media.config_pages=1"};
        args.insert(args.end(), more.begin(), more.end());
        bed_ = std::make_unique<devsim::InProcessDevsim>(args);
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        auto* r = new DeviceInfo();
        std::snprintf(r->searchRsp.ip, sizeof r->searchRsp.ip, "%s", ip.c_str());
        r->searchRsp.webPort = webPort;
        r->searchRsp.mediaPort = 9000;
        r->searchRsp.channelCount = 1;
        r->checkAddress();
        QList<DeviceInfo*> records{r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }
    void checkAll(OperationPageFrame& page)
    {
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        ASSERT_EQ(page.model()->getCheckedDevices().size(), records_.size());
    }
    bool runAndWait(OperationPageFrame& page, QPushButton* button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        if (!page.controller().busy())
            return false;
        // The run has ended and every device is logged out again, so the next run starts clean.
        return eventually([&] { return !page.controller().busy() && button->isEnabled() && allIdle(); }, 30000);
    }
    bool allIdle() const
    {
        for (DeviceInfo* r : records_)
            if (r->inUse())
                return false;
        return true;
    }
    // Follows what the page's table paints in the columns showing `textNumbers` and the Status
    // column; the page is made wide enough to show them all.
    std::unique_ptr<jttest::PaintedCells> watchRows(OperationPageFrame& page, QVector<int> textNumbers)
    {
        page.resize(2400, 900);
        textNumbers.append(44);
        const QVector<int> columns = jttest::PaintedCells::columnsShowing(
            page.model()->type(), Singleton<WZAppSetting>::instance()->edition, textNumbers);
        EXPECT_FALSE(columns.contains(-1)) << "a watched text is not a column of the page";
        return std::make_unique<jttest::PaintedCells>(page.tableView(), columns);
    }
    int statusOf(int i, int slot = DeviceInfo::PAGE_STREAM) const { return records_[i]->pageStatus[slot].load(); }
    // Clicks a data column of the record's row.
    void clickRow(OperationPageFrame& page, DeviceInfo* record)
    {
        QAbstractItemModel* proxy = page.tableView()->model();
        for (int row = 0; row < proxy->rowCount(); ++row) {
            const QModelIndex index = proxy->index(row, 3);
            if (page.model()->objectPointFromIndex(index) == record) {
                emit page.tableView()->clicked(index);
                return;
            }
        }
        ADD_FAILURE() << "row not found";
    }

    std::unique_ptr<devsim::InProcessDevsim> bed_;
    webbed::DeviceHost host_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    QList<DeviceInfo*> records_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
};

}  // namespace
