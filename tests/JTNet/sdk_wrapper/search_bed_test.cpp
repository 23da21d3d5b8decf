// jt_search_device, the search object and jt_modify_device against devsim's devices in a
// namespace pair: every result arrives once as its JSON object, then one end call.
#include "jt_sdk_wrapper.h"

#include "lan_bed.h"
#include "net_modify.h"
#include "wrapper_recorder.h"

#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using jtapi_test::parse;
using jtapi_test::recorder;

// The SDK's I/O threads open the search object's sockets, so the API starts on the tool side.
class WrapperSearch : public jtnet_test::LanBed {
protected:
    // A failed ASSERT leaves this function but not the test that called it. started_ is set last,
    // so it stays false after a failed init and TearDown then skips the uninit.
    void start_api()
    {
        enter_tool();
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        started_ = true;
    }
    void TearDown() override
    {
        // The tuning object is a singleton, so a shorter timeout set by one test would carry over
        // into the next. It is put back here because TearDown also runs when an ASSERT has ended
        // the test early.
        wznet::modify_tuning::instance().recv_timeout_ms = 10000;
        if (started_)
            jt_sdk_wrapper_uninit(nullptr);
        // The base class comes last, so the API is shut down while the bed is still in place.
        LanBed::TearDown();
    }
    // The set folds repeated addresses into one, so its size is the number of distinct devices,
    // not of results.
    std::set<std::string> ips(recorder& rec)
    {
        std::set<std::string> out;
        for (const auto& t : rec.texts("result"))
            out.insert(parse(t)["ip"].asString());
        return out;
    }
    bool started_ = false;
};

TEST_F(WrapperSearch, BroadcastAndRangeSearchesReportEachDeviceOnceThenEnd)
{
    ASSERT_TRUE(start_devsim({"--devices", "5", "--activated", "--model", "NVR-X8"}));
    start_api();
    recorder all;
    ASSERT_EQ(jt_search_device(R"({"recv timeout millisecond":1500})", &recorder::result, &all), 0);
    ASSERT_TRUE(all.wait_kind("end", 1, 30s));
    const auto results = all.texts("result");
    ASSERT_EQ(results.size(), 5u);
    // Five results with five distinct addresses rule out one device being reported twice while
    // another is missed.
    EXPECT_EQ(ips(all).size(), 5u);
    const Json::Value first = parse(results.front());
    EXPECT_EQ(first["network mode"].asString(), "static");
    EXPECT_EQ(first["media port"].asUInt(), 9000u);
    EXPECT_EQ(first["device type"].asString(), "NVR-X8");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // last byte differs per device.
    EXPECT_EQ(first["mac addr"].asString().rfind("02:4a:54:00:00:", 0), 0u);
    // Checked on the raw text, since parsing would hide the layout: each key stands on its own
    // line behind a tab.
    EXPECT_NE(results.front().find("\n\t\"ip\""), std::string::npos);

    recorder range;
    ASSERT_EQ(jt_search_device(R"({"start ip":"10.77.1.2","stop ip":"10.77.1.4","recv timeout millisecond":1500})",
                               &recorder::result, &range),
              0);
    ASSERT_TRUE(range.wait_kind("end", 1, 30s));
    // Both bounds belong to the range: .2 to .4 gives three of the five devices. Comparing whole
    // sets fails on an extra address as well as on a missing one.
    EXPECT_EQ(ips(range), (std::set<std::string>{"10.77.1.2", "10.77.1.3", "10.77.1.4"}));
    EXPECT_EQ(range.texts("end").size(), 1u);
}

TEST_F(WrapperSearch, SearchObjectFindsDevicesAndIsSilentAfterItsStop)
{
    ASSERT_TRUE(start_devsim({"--devices", "4"}));
    start_api();
    recorder rec;
    void* search = jt_start_search_device(R"({"recv timeout millisecond":1000})", &recorder::result, &rec);
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(rec.wait_kind("end", 1, 30s));
    EXPECT_EQ(ips(rec).size(), 4u);
    EXPECT_EQ(jt_stop_search_device(search), 0);
    EXPECT_EQ(jt_stop_search_device(search), 0);  // stale: ignored

    // Stopped early: nothing arrives afterwards, and the holder frees its context.
    recorder early;
    // With a receive timeout of 5000 ms the search is still under way when the stop follows at
    // once.
    search = jt_start_search_device(R"({"recv timeout millisecond":5000})", &recorder::result, &early);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(jt_stop_search_device(search), 0);
    early.close();
    // Gives a stray callback time to show up before late() is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(early.late(), 0);
}

TEST_F(WrapperSearch, ModifyChangesTheNamedDeviceAndRefusesWrongCredentials)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--activated", "--password", "secret77"}));
    start_api();
    // Shortens the wait for a device's answer; TearDown restores the value.
    wznet::modify_tuning::instance().recv_timeout_ms = 2500;
    // The device is named by its current address and its MAC address together. The MAC stays the
    // same through the change, so the search below can find the device again by it.
    const char* change = R"({"user":"admin","password":"secret77","original ip":"10.77.1.2","change ip":"10.77.5.20",
        "netmask":"255.255.0.0","gateway":"10.77.0.1","dns1":"10.77.0.53","mac addr":"02:4a:54:00:00:02",
        "media port":9100,"web port":8080,"network mode":"static"})";
    EXPECT_EQ(jt_modify_device(change), 0);
    const char* wrong = R"({"user":"admin","password":"guess","original ip":"10.77.1.3","change ip":"10.77.6.3",
        "netmask":"255.255.0.0","mac addr":"02:4a:54:00:00:03","network mode":"static"})";
    EXPECT_EQ(jt_modify_device(wrong), -1);

    // The return codes alone do not show what the devices hold, so a new search reads their
    // settings back.
    recorder rec;
    ASSERT_EQ(jt_search_device(R"({"recv timeout millisecond":1500})", &recorder::result, &rec), 0);
    ASSERT_TRUE(rec.wait_kind("end", 1, 30s));
    // Without this flag the test would pass when the changed device is absent from the results, as
    // no check in the loop would run.
    bool found = false;
    for (const auto& t : rec.texts("result")) {
        const Json::Value v = parse(t);
        if (v["mac addr"].asString() == "02:4a:54:00:00:02") {
            found = true;
            EXPECT_EQ(v["ip"].asString(), "10.77.5.20");
            EXPECT_EQ(v["media port"].asUInt(), 9100u);
            EXPECT_EQ(v["web port"].asUInt(), 8080u);
            EXPECT_EQ(v["dns1"].asString(), "10.77.0.53");
        }
        if (v["mac addr"].asString() == "02:4a:54:00:00:03") {
            EXPECT_EQ(v["ip"].asString(), "10.77.1.3");
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
