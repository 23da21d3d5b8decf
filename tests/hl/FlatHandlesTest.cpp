// Every flat API family that gives out handles, over one table of cases: a stopped, copied,
// foreign or null handle gets the family's failure code and frees nothing (ASan watches the
// frees), and a stale handle never reaches the object a later start made.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JTNet.h"
#include "JTOnvif.h"
#include "MultiSearch.h"
#include "NetBed.h"
#include "io_context_pool.h"
#include "nvc_api.h"
#include "onvif_device.h"
#include "bounded_wait.h"

namespace {

// Stops that return nothing: the case checks only that nothing is freed twice.
constexpr int kNoCode = 1000;

struct Family {
    std::string name;
    std::function<void*()> start;
    // The family's stop or close on the variable; its return code, or kNoCode.
    std::function<int(void*&)> stop;
    int ok;
    int refused;      // stale, copied or foreign handle
    int refusedNull;  // null handle
    bool clears;      // the stop sets the variable to null
};

void noResult(const SearchDevRsp*, void*) {}
void noText(const char*, void*) {}

int stopSearch(void*& h)
{
    JTNetStopSearchDevice(&h);
    return kNoCode;
}
int stopTool(void*& h)
{
    JTNetStopBoardCastTool(&h);
    return kNoCode;
}
int stopOnvifSearch(void*& h)
{
    RURarizIearchDevStop(&h);
    return kNoCode;
}

// The open record of the simulated device on loopback.
WZNet_Onvif_t openArgs(const devsim::OnvifDevice& device)
{
    WZNet_Onvif_t open{};
    snprintf(open.ip, sizeof open.ip, "127.0.0.1");
    open.http_port = static_cast<uint16_t>(device.http_port());
    snprintf(open.user, sizeof open.user, "admin");
    snprintf(open.password, sizeof open.password, "admin123");
    open.timeout = 3;
    return open;
}

void checkFamily(const Family& f)
{
    SCOPED_TRACE(f.name);
    void* h = f.start();
    ASSERT_NE(h, nullptr);
    void* copy = h;
    EXPECT_EQ(f.stop(h), f.ok);
    if (f.clears) {
        EXPECT_EQ(h, nullptr);
    }
    // The copy is stale: refused, and it must not stop what the next start makes.
    void* next = f.start();
    ASSERT_NE(next, nullptr);
    void* stale = copy;
    EXPECT_EQ(f.stop(stale), f.refused);
    void* twice = copy;
    EXPECT_EQ(f.stop(twice), f.refused);
    if (f.ok != kNoCode)
        EXPECT_EQ(f.stop(next), f.ok) << "a stale handle reached a later object";
    else
        f.stop(next);
    long onStack = 0;
    void* foreign = &onStack;
    EXPECT_EQ(f.stop(foreign), f.refused);
    void* null = nullptr;
    EXPECT_EQ(f.stop(null), f.refusedNull);
}

TEST(FlatHandles, StaleCopiedForeignOrNullHandlesAreRefusedInEveryFamily)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();

    // The ONVIF client's handle: a device on loopback answers the open's capability query.
    devsim::OnvifDevice device({});
    ASSERT_TRUE(device.start());
    const WZNet_Onvif_t open = openArgs(device);
    const Family nvc{"nvc_dev_open/nvc_dev_close",
                     [&open]() -> void* {
                         WZNet_RetVal_t ret{};
                         return nvc_dev_open(&open, &ret);
                     },
                     [](void*& h) { return nvc_dev_close(h); },
                     0, -1, 0, false};
    checkFamily(nvc);

    // The searches send into the bed only.
    auto in = bed.enterTool();
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(wz_net_init(nullptr), 0);
    ASSERT_EQ(JTOnvifInit(), 1);
    RURarizIetSearchTimeout(1, 1, 1);
    JTNetSearchDeviceParam search{};
    search.callback = noResult;
    JTNetBoardCastToolParam tool{};
    tool.json = R"({"ssid":"bed","ssid_password":"secret-1","send_interval_millisecond":1000})";
    tool.callback = noText;
    JTNetSearchDevParam probe{};
    probe.callback = noResult;
    const std::vector<Family> families = {
        {"JTNetStartSearchDevice", [&] { return JTNetStartSearchDevice(&search); }, stopSearch, kNoCode,
         kNoCode, kNoCode, true},
        {"JTNetStartBoardCastTool", [&] { return JTNetStartBoardCastTool(&tool); }, stopTool, kNoCode,
         kNoCode, kNoCode, true},
        {"MultiSearchDevice",
         [] { return MultiSearchDevice(R"({"timeout":10000})", noText, nullptr); },
         [](void*& h) { return StopMultiSearchDevice(&h); }, 0, -1, -1, true},
        {"jt_start_multi_search",
         [] { return jt_start_multi_search(R"({"timeout":10000})", noText, nullptr); },
         [](void*& h) { return jt_stop_multi_search(h); }, 0, -1, -1, false},
        {"RURarizIearchDevStart", [&] { return RURarizIearchDevStart(&probe); }, stopOnvifSearch, kNoCode,
         kNoCode, kNoCode, true},
    };
    for (const Family& f : families)
        checkFamily(f);
    RURarizIetSearchTimeout(5, 5, 5);
    JTOnvifRelease();
    wz_net_uninit(nullptr);
}

// A close racing a call on the same handle: the call keeps the handle until it returns.
TEST(FlatHandles, OnvifHandleClosedDuringACallIsFreedAfterIt)
{
    devsim::OnvifDevice device({});
    ASSERT_TRUE(device.start());
    const WZNet_Onvif_t open = openArgs(device);
    for (int round = 0; round < 20; ++round) {
        WZNet_RetVal_t ret{};
        NVC_Dev_s* dev = nvc_dev_open(&open, &ret);
        ASSERT_NE(dev, nullptr);
        int result = 0;
        testwait::bounded_thread call([&] {
            WZNet_SysTemDateAndTime_s clock{};
            result = NVC_Get_SystemDateAndTime(dev, &clock);
        });
        EXPECT_EQ(nvc_dev_close(dev), 0);
        call.join();
        // Either the call ran whole on the open handle or it found the handle closed.
        EXPECT_TRUE(result == 0 || result == -1) << result;
        EXPECT_EQ(nvc_dev_close(dev), -1);
    }
}

}  // namespace
