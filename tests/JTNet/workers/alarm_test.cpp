// The alarm workers against devsim's alarm side: pushed reports reach the data callback with their
// report head, a dropped channel is reopened, parameters round-trip as JSON, a silent device loses
// the parameter channel after four heartbeats, and nothing is called back after a stop.
#include "protocols/AlarmDevice.h"
#include "worker_bed.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

using namespace workers_test;
using devsim::AlarmDevice;
using devsim::AlarmDeviceConfig;

namespace {

// Receives both callbacks of the report worker through the user pointer. Each report also enters
// the status recorder as code 100, a marker of this sink, so a test can wait for data and for
// status codes in one place and see their order.
struct AlarmSink {
    Recorder<int> status;
    std::mutex mu;
    std::vector<std::pair<std::vector<uint8_t>, std::string>> reports;  // head bytes, payload
    static void data(const void* d, uint32_t len, const void* head, void* user)
    {
        auto* s = static_cast<AlarmSink*>(user);
        auto* h = static_cast<const uint8_t*>(head);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            // Copies the two head bytes and exactly len payload bytes; the length is passed
            // because nothing promises a terminating zero.
            s->reports.emplace_back(std::vector<uint8_t>(h, h + 2), std::string(static_cast<const char*>(d), len));
        }
        // Comes after the report is stored and the lock released: a test woken by code 100 then
        // finds the report in the list and can take the mutex.
        s->status.add(100);
    }
    static void code(int32_t c, void* user) { static_cast<AlarmSink*>(user)->status.add(static_cast<uint32_t>(c)); }
};

// The same arrangement for the parameter worker, whose data callback has no report head.
struct ParamSink {
    Recorder<int> status;
    std::mutex mu;
    std::vector<std::string> texts;
    static void data(const void* d, uint32_t len, void* user)
    {
        auto* s = static_cast<ParamSink*>(user);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->texts.emplace_back(static_cast<const char*>(d), len);
        }
        s->status.add(100);
    }
    static void code(int32_t c, void* user) { static_cast<ParamSink*>(user)->status.add(static_cast<uint32_t>(c)); }
};

// The result of the parse is not looked at. A text that lacks the expected members gives null
// values, which read as 0, false or an empty string, so the comparison in the test fails.
Json::Value parse(const std::string& t)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(t.data(), t.data() + t.size(), &v, &errs);
    return v;
}

class Alarms : public WorkerTest {
protected:
    // Attaches the alarm side before the login begins, so it is in place when a worker opens its
    // channel. The login is only started here; a test that needs it finished calls conn->wait().
    std::shared_ptr<AlarmDevice> serve(AlarmDeviceConfig cfg, devsim::MediaSessionConfig mcfg = {})
    {
        dev = host.add(mcfg);
        auto a = std::make_shared<AlarmDevice>(std::move(cfg));
        a->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return a;
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    // Declared after dev and so destroyed before it: the connection is stopped while its device
    // still exists.
    std::unique_ptr<LoggedIn> conn;
};

}  // namespace

TEST_F(Alarms, ReportsArriveWithTheirHeadAndADroppedChannelIsReopened)
{
    AlarmDeviceConfig cfg;
    cfg.reports = {{1, 2, R"({"FaceInfo":{"Id":7}})"}, {7, 1, R"({"PlateInfo":{"Plate":"AB123"}})"}};
    // The device closes the channel after its two reports, so a third and fourth report can only
    // come through a channel the worker has opened again.
    cfg.close_after_reports = true;
    auto ad = serve(cfg);
    ASSERT_TRUE(conn->wait());
    AlarmSink sink;
    JTNetAlarmRequestParam p{&AlarmSink::data, &AlarmSink::code, &sink};
    void* h = JTNetStartAlarmRequestInfo(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sink.status.wait_code(100, 4));  // two channels, two reports each
    JTNetStopAlarmRequestInfo(&h);
    // Set once the stop has returned; the recorder counts each code added from here on as late.
    sink.status.mark_stopped();
    EXPECT_EQ(h, nullptr);
    std::lock_guard<std::mutex> lock(sink.mu);
    // At least four, because a further channel may have delivered reports before the stop took
    // effect.
    ASSERT_GE(sink.reports.size(), 4u);
    EXPECT_EQ(sink.reports[0].first, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(parse(sink.reports[0].second)["FaceInfo"]["Id"].asInt(), 7);
    EXPECT_EQ(sink.reports[1].first, (std::vector<uint8_t>{7, 1}));
    EXPECT_EQ(parse(sink.reports[1].second)["PlateInfo"]["Plate"].asString(), "AB123");
    auto codes = sink.status.codes();
    // Code 1 marks an opened channel and has to come first; code 2 marks the loss of one, which
    // the device's closing must have caused.
    EXPECT_EQ(codes.front(), 1u);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 2u), codes.end());
    EXPECT_GE(ad->report_channels(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.status.after_stop(), 0);
}

TEST_F(Alarms, ParametersRoundTripAsJson)
{
    auto ad = serve({});
    ASSERT_TRUE(conn->wait());
    ParamSink sink;
    JTNetAlarmParamInfoParam p{&ParamSink::data, &ParamSink::code, &sink};
    void* h = JTNetStartAlarmParamInfo(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sink.status.wait_code(100));  // the device's parameters on opening
    // Differs from the device's own parameters, which have FaceDetect enabled, so the answer
    // cannot be mistaken for the first text. The name is not plain ASCII, which makes the byte
    // length larger than the number of characters.
    const std::string mine = R"({"FaceDetect":{"Enable":false,"Sensitivity":5},"Name":"Tür"})";
    JTNetAlarmParamJson j{mine.c_str(), static_cast<uint32_t>(mine.size())};
    JTNetSendAlarmParamJson(h, &j);
    ASSERT_TRUE(sink.status.wait_code(100, 2));
    JTNetStopAlarmParamInfo(&h);
    EXPECT_EQ(sink.status.codes().front(), 1u);
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_TRUE(parse(sink.texts[0])["FaceDetect"]["Enable"].asBool());
    // Compared as text and not as parsed JSON: spacing, member order and the non-ASCII bytes must
    // all survive the way to the device and back.
    EXPECT_EQ(sink.texts[1], mine);
    EXPECT_EQ(ad->params_received(), std::vector<std::string>{mine});
    JTNetAlarmParamJson empty{mine.c_str(), 0};
    JTNetSendAlarmParamJson(h, &empty);  // a stopped handle: nothing happens
}

TEST_F(Alarms, ASilentDeviceLosesTheParameterChannelAfterFourHeartbeats)
{
    // Divides the workers' waits by 20 where the suite uses 4, so they are five times shorter and
    // four unanswered heartbeats pass quickly. Its destructor puts the 4 back.
    ShortWaits quick(20);
    devsim::MediaSessionConfig silent;
    silent.answer_heartbeats = false;
    auto ad = serve({}, silent);
    ASSERT_TRUE(conn->wait());
    ParamSink sink;
    JTNetAlarmParamInfoParam p{&ParamSink::data, &ParamSink::code, &sink};
    void* h = JTNetStartAlarmParamInfo(conn->handle(), &p);
    ASSERT_TRUE(sink.status.wait_code(2));
    // Code 1 for the second time: the first was the original opening, before the loss.
    ASSERT_TRUE(sink.status.wait_code(1, 2));  // reopened at once
    JTNetStopAlarmParamInfo(&h);
    EXPECT_GE(ad->param_channels(), 2);
    // Heartbeats reached the device: four on the first channel before it was given up.
    int heartbeats = 0;
    for (const auto& m : dev->received())
        heartbeats += m.main == 32;
    EXPECT_GE(heartbeats, 4);
}

TEST_F(Alarms, StartsWithoutADataCallbackAreRefusedAndTextsBeforeTheChannelAreDropped)
{
    devsim::MediaSessionConfig refuse;
    // The login is refused, so a worker can be started on the connection but never gets a channel.
    refuse.refuse_login = 12;
    auto ad = serve({}, refuse);
    JTNetAlarmParamInfoParam bad{nullptr, nullptr, nullptr};
    EXPECT_EQ(JTNetStartAlarmParamInfo(conn->handle(), &bad), nullptr);
    ParamSink sink;
    JTNetAlarmParamInfoParam p{&ParamSink::data, &ParamSink::code, &sink};
    void* h = JTNetStartAlarmParamInfo(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    const std::string t = "{}";
    JTNetAlarmParamJson j{t.c_str(), 2};
    // There is no channel yet, and the text is not kept for later.
    JTNetSendAlarmParamJson(h, &j);
    AlarmSink as;
    JTNetAlarmRequestParam ap{&AlarmSink::data, &AlarmSink::code, &as};
    void* r = JTNetStartAlarmRequestInfo(conn->handle(), &ap);
    // Time for a channel to open or a callback to come if either wrongly did; the checks below
    // expect neither.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    JTNetStopAlarmParamInfo(&h);
    JTNetStopAlarmRequestInfo(&r);
    EXPECT_TRUE(sink.status.codes().empty());
    EXPECT_TRUE(as.status.codes().empty());
    EXPECT_EQ(ad->param_channels(), 0);
    EXPECT_EQ(ad->report_channels(), 0);
}
