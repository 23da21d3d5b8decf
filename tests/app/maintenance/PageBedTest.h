#pragma once
// The operation pages offscreen against devsim's devices on loopback: the device SDK and its event
// loop for a suite; for each test a road, devsim's account as the tool's default account, scripted
// page dialogs and curl time-outs, all given back at its end with the device lists emptied.

#include "AppTestSupport.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "PageDialogs.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiBed.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QList>

namespace jttest {

// Curl's default time-outs of a test, in seconds.
struct CurlTimeouts {
    long jsonConnect, jsonTotal, uploadConnect, uploadTotal;
};

class PageBedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        registerTypes();
        JTNetInit();
        EventLoop::getLoop()->startLoop();
    }
    // The logouts the runs left on the pool finish before the process ends.
    static void TearDownTestSuite()
    {
        EventLoop::shutdownProcessLoop();
        JTNetRelease();
    }

    // A test's road, account, dialogs and time-outs; the edition is given back at its end.
    void setUpPages(int road, CurlTimeouts t)
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        edition_ = settings->edition;
        settings->currentProtocol = road;
        settings->defaultUser = "admin";
        settings->defaultPassword = webbed::kPassword;
        previous_ = PageDialogs::install(&dialogs_);
        httpCurl::set_default_timeouts(t.jsonConnect, t.jsonTotal, t.uploadConnect, t.uploadTotal);
    }
    void tearDownPages()
    {
        PageDialogs::install(previous_);
        httpCurl::set_default_timeouts(0, 0, 0, 0);
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->currentProtocol = 0;
        settings->edition = edition_;
        QList<DeviceInfo*> none;
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    }

    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    int edition_ = 0;
};

}  // namespace jttest
