// Record search on the HTTP road: a device object logged in over the device's HTTP API (devsim's
// web API device), the month and day searches going out as the API's requests, and their answers
// coming back as the same JSON as on the private road, the type lists included.
#include "jt_sdk_wrapper.h"

#include "conn_http_or_https.h"
#include "login_record.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/WebApiDevice.h"
#include "session_simple.h"
#include "../wrapper_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using jtapi_test::parse;
using jtapi_test::recorder;

// Dates are month/day/year here, while the results are expected as year-month-day. The records sit
// in the second inner array behind an empty one, and the second record leaves out the optional
// members and runs past midnight.
const char* kDayAnswer = R"({"data":{"record":[[],[
  {"start_date":"12/14/2026","start_time":"08:30:05","end_date":"12/14/2026","end_time":"09:00:00",
   "record_type":4,"size":1048576,"record_id":77,"disk_event_id":9,"record_type_ex":[1,2,3,4],
   "lock":true,"new_record_type":"motion","record_type_arr":[{"type":"face"},{"type":"car"}]},
  {"start_date":"12/14/2026","start_time":"23:59:59","end_date":"12/15/2026","end_time":"00:00:10",
   "record_type":1,"size":42}
]]}})";

class RecordSearchHttp : public ::testing::Test {
protected:
    // Shortens the connection timings for this suite. The setters change process-wide values, so
    // TearDownTestSuite has to set them back or later suites would run with the short ones.
    static void SetUpTestSuite()
    {
        wznet::set_conn_tick_ms(100);
        wznet::set_http_conn_timing_ms(2000, 3000, 100);
        wznet::set_simple_session_timing_ms(2000, 2000);
    }
    static void TearDownTestSuite()
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_http_conn_timing_ms(0, 0, 0);
        wznet::set_simple_session_timing_ms(0, 0);
    }
    // The order matters: the library is initialised first, and the web device must exist before
    // the login text can name its port. Login only starts the connection, so SetUp then waits up
    // to 15 seconds for the success status before a test may search.
    void SetUp() override
    {
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        devsim::WebApiConfig cfg;
        cfg.password = "Web-Secr3t";
        cfg.poll_wait_ms = 200;
        cfg.channels = 4;
        dev = host.add_as<devsim::WebApiDevice>(cfg);
        ASSERT_TRUE(dev);
        device = jt_create_device();
        char json[256];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"Web-Secr3t","protocol":"http"})",
                      dev->port());
        ASSERT_EQ(jt_device_login(device, json, &recorder::status, &recorder::alarm, &rec), 0);
        ASSERT_TRUE(rec.wait([](const auto& ev) {
            for (const auto& e : ev)
                if (e.kind == "status" && parse(e.text)["status"].asString() == "success")
                    return true;
            return false;
        }, std::chrono::seconds(15)));
    }
    void TearDown() override
    {
        // The device is destroyed while the library is still initialised. The recorder given to
        // the login is a member, so it is still alive for callbacks during this step.
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }
    // Runs one search to its end and returns the parsed results. The recorder is local and known
    // to the task, so the task is stopped before the function returns; if no task was created the
    // list is empty and the EXPECT has already failed the test.
    std::vector<Json::Value> run(bool month, const char* json)
    {
        recorder r;
        void* task = month ? jt_search_record_by_month(device, json, &recorder::result, &r)
                           : jt_search_record_by_day(device, json, &recorder::result, &r);
        EXPECT_NE(task, nullptr);
        if (!task)
            return {};
        // The end call follows the results, so waiting for it makes the list complete.
        EXPECT_TRUE(r.wait_kind("end"));
        EXPECT_EQ(jt_stop_search_record(task), 0);
        std::vector<Json::Value> out;
        for (const auto& t : r.texts("result"))
            out.push_back(parse(t));
        return out;
    }
    // Later requests overwrite earlier ones, so this is the newest body sent to the target, or
    // empty text if the target was never asked.
    std::string last_body(const std::string& target)
    {
        std::string body;
        for (const auto& q : dev->requests())
            if (q.target == target)
                body = q.body;
        return body;
    }

    devsim::MediaSessionHost host;
    std::shared_ptr<devsim::WebApiDevice> dev;
    recorder rec;
    void* device = nullptr;
};

TEST_F(RecordSearchHttp, MonthSearchReportsTheDaysOfTheAnswer)
{
    std::string has = "[", types = "[";
    // Position d in the list stands for day d, and the flag is 1 for multiples of 7. The 29
    // entries match February 2024, so days 7, 14, 21 and 28 must come back.
    for (int d = 1; d <= 29; ++d) {
        has += std::string(d > 1 ? "," : "") + (d % 7 == 0 ? "1" : "0");
        types += std::string(d > 1 ? "," : "") + "1";
    }
    dev->set_answer("/API/Playback/SearchMonth/Get", 200,
                    R"({"data":{"is_has_rec":)" + has + R"(],"record_type":)" + types + "]}}");
    const auto days = run(true, R"({"time":"2024-02","channel":"all"})");
    std::vector<int> got;
    for (const auto& v : days)
        got.push_back(v["day"].asInt());
    EXPECT_EQ(got, (std::vector<int>{7, 14, 21, 28}));
    const std::string body = last_body("/API/Playback/SearchMonth/Get");
    // The request carries the first of the month in the web API's month/day/year order, built from
    // 2024-02.
    EXPECT_NE(body.find("02/01/2024"), std::string::npos) << body;
}

TEST_F(RecordSearchHttp, DaySearchWithTypeListsCarriesThemIntoTheResults)
{
    dev->set_answer("/API/Playback/SearchRecord/Search", 200, kDayAnswer);
    const char* json =
        R"({"channel":1,"record type arr":["face"],"begin time":"2026-12-14 0:0:0","end time":"2026-12-14 23:59:59"})";
    const auto first = run(false, json);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["time"].asString(), "2026-12-14 08:30:05 - 2026-12-14 09:00:00");
    EXPECT_EQ(first[0]["size"].asUInt(), 1048576u);
    EXPECT_EQ(first[0]["record id"].asInt(), 77);
    EXPECT_EQ(jtapi_test::parse(R"([{"type":"face"},{"type":"car"}])").size(), first[0]["record type arr"].size());
    EXPECT_EQ(first[0]["record type arr"][1]["type"].asString(), "car");
    // A record without a type list has no such member at all; it is not reported as an empty list.
    EXPECT_FALSE(first[1].isMember("record type arr"));
    EXPECT_NE(first[0]["index"].asUInt(), first[1]["index"].asUInt());
    // The second search parses the answer again into new memory. Equal indexes therefore show that
    // the index depends on content alone.
    const auto again = run(false, json);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["index"], first[0]["index"]) << "the type list text is hashed, not its address";
    EXPECT_EQ(again[1]["index"], first[1]["index"]);
}

}  // namespace
