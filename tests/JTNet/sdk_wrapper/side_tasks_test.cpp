// Tasks of the JSON device API beside the player, through jt_ calls only: the face and object
// report task and the face parameter channel against devsim's alarm channels, parameter import
// and export against devsim's private protocol, the HTTP client task against lighttpd and
// openssl s_server (with the device pin), and the P2P entries, which have no P2P kit behind them.
#include "jt_sdk_wrapper.h"

#include "DevConnection.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "le_bytes.h"
#include "protocols/AlarmDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/SnapshotReport.h"
#include "protocols/WebApiDevice.h"
#include "test_files.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;
using devsim::MediaAnswer;
using jtapi_test::eventually;
using jtapi_test::log_capture;
using jtapi_test::parse;
using jtapi_test::recorder;

namespace {

// Passed to the connection layer in SetUp, before the API is initialised.
constexpr int kTickMs = 40;
constexpr char kPassword[] = "Secr3t-pass";

// Builds the body devsim sends as its login answer: 1232 zero bytes with a few fields filled in.
// The channel count is written at two offsets, which have to agree, and each is one byte, so a
// count above 255 would wrap.
std::vector<uint8_t> device_info(int device_class, int channels)
{
    std::vector<uint8_t> b(1232, 0);
    b[5] = static_cast<uint8_t>(device_class);
    // Little endian: 0x5A lands in byte 6 and 0x57 in byte 7.
    wznet::store_le16(b.data() + 6, 0x575A);
    b[166] = static_cast<uint8_t>(channels);
    b[245] = static_cast<uint8_t>(channels);
    return b;
}

// What a face report task handed over: (report head JSON, data) in order.
struct FaceSink {
    // Guards both vectors. The callbacks fill them under this lock, so a test that reads them
    // outside wait() has to take it too.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> reports;
    std::vector<std::string> statuses;
    // The data is copied by its length, not as a C string, so it may contain zero bytes and the
    // sink does not depend on the buffer after the callback returns. A null head is stored as an
    // empty string.
    static void data(const void* d, uint32_t n, const char* json, void* user)
    {
        auto* s = static_cast<FaceSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->reports.emplace_back(json ? json : "", std::string(static_cast<const char*>(d), n));
        s->cv.notify_all();
    }
    // Parameters carry no report head, so the fixed word "param" takes its place and both kinds of
    // task can share one list.
    static void param(const char* json, uint32_t n, void* user)
    {
        auto* s = static_cast<FaceSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->reports.emplace_back("param", std::string(json, n));
        s->cv.notify_all();
    }
    static void status(const char* json, void* user)
    {
        auto* s = static_cast<FaceSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->statuses.emplace_back(json ? json : "");
        s->cv.notify_all();
    }
    // The predicate runs with mu held, so it may read the vectors directly but must not lock mu
    // again. On timeout the result is the predicate's last value, so false means the condition was
    // not met.
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
};

class SideTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the init and before a device exists, so that every connection of the test
        // starts with the short tick.
        wznet::set_conn_tick_ms(kTickMs);
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        device = jt_create_device();
        ASSERT_NE(device, nullptr);
    }
    // The device goes before the API it belongs to. The recorder and the devsim host are members
    // of the fixture, so they are still alive while the device is being destroyed.
    void TearDown() override
    {
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }
    std::shared_ptr<devsim::MediaSessionDevice> add_device()
    {
        devsim::MediaSessionConfig cfg;
        cfg.password = kPassword;
        // The login answer describes a device of class 4 with one channel, see device_info.
        cfg.login_answer = device_info(4, 1);
        return host.add(cfg);
    }
    // Returns true only once a "success" status has been recorded. A return code of 0 from the
    // login call means no more than that the login was started, and tests that used the device
    // right then would race with the connection.
    bool login(uint16_t port)
    {
        char json[512];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"%s","protocol":"media"})", port,
                      kPassword);
        device_login_param p{};
        p.device = device;
        p.login_json = json;
        p.status_callback = &recorder::status;
        p.alarm_callback = &recorder::alarm;
        // The recorder is a fixture member and not a local, because status and alarm callbacks can
        // come long after this function has returned.
        p.user = &rec;
        if (jt_device_login_ex(&p) != 0)
            return false;
        // The predicate looks through the whole list of events, so other statuses before the
        // "success" do no harm.
        return rec.wait([](const std::vector<jtapi_test::event>& ev) {
            for (const auto& e : ev)
                if (e.kind == "status" && parse(e.text)["status"].asString() == "success")
                    return true;
            return false;
        });
    }

    devsim::MediaSessionHost host;
    recorder rec;
    jt_device_handle device = nullptr;
};

// Builds one binary snapshot report holding a face (id 77) and an object of kind 2 (id 78) with a
// common scene picture. The two elements are meant to come out of the API as two separate reports.
// The pictures are also handed back through the parameters.
std::string snapshot_bytes(std::string& face_picture, std::string& scene)
{
    devsim::SnapshotReport r;
    r.version = 5;
    devsim::SnapshotElement f;
    f.channel = 0;
    f.snap_id = 77;
    // A fraction on purpose: the decoded report is expected to show the age as the whole number
    // 41.
    f.attributes[0] = 41.5f;
    // The space after \xE0 ends the hex escape; without it the letters "fa" of "face" would be
    // read as further hex digits. The length is 4 bytes, a space and 4 letters, 9 in all.
    face_picture = std::string("\xFF\xD8\xFF\xE0 face", 9);
    f.blocks[0] = face_picture;
    devsim::SnapshotElement o;
    o.kind = 2;
    o.snap_id = 78;
    o.blocks[0] = "car";
    r.elements = {f, o};
    scene = "scene-picture";
    r.scene = scene;
    return devsim::build_snapshot_report(r);
}

}  // namespace

TEST_F(SideTasks, FaceReportsAreDecodedPassedOnOrDropped)
{
    auto dev = add_device();
    ASSERT_TRUE(dev);
    std::string face_picture, scene;
    devsim::AlarmDeviceConfig acfg;
    // Each entry is a report type, a version and a body. The first is the binary snapshot, which
    // yields two callbacks, and the last is ready JSON. The type 3 report stands between them, so
    // if it were passed on in order it would already be in the list when the third expected report
    // arrives.
    acfg.reports = {{0, 5, snapshot_bytes(face_picture, scene)},
                    {3, 1, R"({"Dropped":true})"},
                    {1, 2, R"({"FaceInfo":[{"SnapId":9}]})"}};
    auto alarms = std::make_shared<devsim::AlarmDevice>(acfg);
    alarms->attach(*dev);
    ASSERT_TRUE(login(dev->port()));

    FaceSink sink;
    human_face_alarm_report_param p{device, &FaceSink::data, &FaceSink::status, &sink};
    void* task = jt_start_human_face_alarm_report(&p);
    ASSERT_NE(task, nullptr);
    // One report task per device.
    EXPECT_EQ(jt_start_human_face_alarm_report(&p), nullptr);
    // Three callbacks from three device reports: two out of the snapshot, none for type 3, one for
    // the JSON report.
    ASSERT_TRUE(sink.wait([&] { return sink.reports.size() >= 3; }));
    // The task is stopped before mu is taken below. Holding the lock across the stop could block a
    // callback that the stop may be waiting for.
    EXPECT_EQ(jt_stop_human_face_alarm_report(task), 0);
    EXPECT_EQ(jt_stop_human_face_alarm_report(task), -5);  // stale
    EXPECT_EQ(jt_stop_human_face_alarm_report(nullptr), -5);

    std::lock_guard<std::mutex> lock(sink.mu);
    ASSERT_GE(sink.reports.size(), 3u);
    // The snapshot's face part comes first and its object part second, each with a head of its
    // own.
    const Json::Value head0 = parse(sink.reports[0].first), head1 = parse(sink.reports[1].first);
    EXPECT_EQ(head0["report type"].asInt(), 1);
    EXPECT_EQ(head0["version"].asInt(), 5);
    const Json::Value faces = parse(sink.reports[0].second);
    // The snapshot had two elements but only one was a face, so the object must not turn up in
    // this list.
    ASSERT_EQ(faces["FaceInfo"].size(), 1u) << sink.reports[0].second;
    EXPECT_EQ(faces["FaceInfo"][0]["SnapId"].asUInt(), 77u);
    EXPECT_EQ(faces["FaceInfo"][0]["FaceAttr"]["Age"].asInt(), 41);
    EXPECT_EQ(faces["FaceInfo"][0]["Image4"].asString(), "c2NlbmUtcGljdHVyZQ==");  // "scene-picture"
    EXPECT_EQ(head1["report type"].asInt(), 2);
    const Json::Value objects = parse(sink.reports[1].second);
    // Pictures are carried as Base64 text inside the JSON, here and in the face report.
    EXPECT_EQ(objects["SnapedObjInfo"][0]["ObjectImage"].asString(), "Y2Fy");  // "car"
    EXPECT_EQ(objects["SnapedObjInfo"][0]["Type"].asInt(), 2);
    // The JSON report of type 1 as the device sent it; type 3 reached nobody.
    EXPECT_EQ(parse(sink.reports[2].first)["report type"].asInt(), 1);
    EXPECT_EQ(parse(sink.reports[2].first)["version"].asInt(), 2);
    // Compared as text and not as parsed JSON, so a report that was parsed and written out again
    // with another layout would fail.
    EXPECT_EQ(sink.reports[2].second, R"({"FaceInfo":[{"SnapId":9}]})");
    for (const auto& r : sink.reports)
        EXPECT_EQ(r.second.find("Dropped"), std::string::npos);
    ASSERT_FALSE(sink.statuses.empty());
    EXPECT_EQ(parse(sink.statuses.front())["status"].asString(), "success");
    jt_device_logout(device);
}

// Over the HTTP API the device's alarm page already answers in JSON: faces and objects reach the
// client as they are (version 0), number plates and unknown reports do not.
TEST_F(SideTasks, FaceReportsOverTheHttpRoadPassFacesAndObjectsOnly)
{
    devsim::WebApiConfig cfg;
    cfg.password = kPassword;
    cfg.poll_wait_ms = 200;
    auto web = host.add_as<devsim::WebApiDevice>(cfg);
    ASSERT_TRUE(web);
    char json[512];
    std::snprintf(json, sizeof json,
                  R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"%s","protocol":"http"})",
                  web->port(), kPassword);
    // The login is written out here because the fixture's login() fixes the protocol to "media",
    // while this device has to be reached over "http".
    device_login_param lp{};
    lp.device = device;
    lp.login_json = json;
    lp.status_callback = &recorder::status;
    lp.alarm_callback = &recorder::alarm;
    lp.user = &rec;
    ASSERT_EQ(jt_device_login_ex(&lp), 0);
    ASSERT_TRUE(rec.wait([](const std::vector<jtapi_test::event>& ev) {
        for (const auto& e : ev)
            if (e.kind == "status" && parse(e.text)["status"].asString() == "success")
                return true;
        return false;
    }));
    FaceSink sink;
    human_face_alarm_report_param p{device, &FaceSink::data, &FaceSink::status, &sink};
    void* task = jt_start_human_face_alarm_report(&p);
    ASSERT_NE(task, nullptr);
    // The two entries to be dropped are pushed first, so they have had their turn when the two
    // wanted ones arrive. Each is wrapped like a device answer, for example
    // {"result":"success","data":{"Other":1}}.
    for (const char* data : {R"({"PlateInfo":{"Plate":"AB123"}})", R"({"Other":1})", R"({"FaceInfo":[{"SnapId":5}]})",
                             R"({"SnapedObjInfo":[{"SnapId":6}]})"})
        web->push_alarm(std::string(R"({"result":"success","data":)") + data + "}");
    ASSERT_TRUE(sink.wait([&] { return sink.reports.size() >= 2; }));
    std::this_thread::sleep_for(300ms);  // nothing else may follow
    EXPECT_EQ(jt_stop_human_face_alarm_report(task), 0);
    std::lock_guard<std::mutex> lock(sink.mu);
    // An exact count, where the wait above accepted two or more: a plate or unknown report that
    // was passed on would make it three or four.
    ASSERT_EQ(sink.reports.size(), 2u);
    // There is no type number in these answers; it follows from the key inside: FaceInfo gives 1
    // and SnapedObjInfo gives 2.
    EXPECT_EQ(parse(sink.reports[0].first)["report type"].asInt(), 1);
    EXPECT_EQ(parse(sink.reports[0].first)["version"].asInt(), 0);
    // FaceInfo is found at the top level, so the "result" and "data" wrapper has been taken off
    // before the callback.
    EXPECT_EQ(parse(sink.reports[0].second)["FaceInfo"][0]["SnapId"].asInt(), 5);
    EXPECT_EQ(parse(sink.reports[1].first)["report type"].asInt(), 2);
    EXPECT_EQ(parse(sink.reports[1].second)["SnapedObjInfo"][0]["SnapId"].asInt(), 6);
    jt_device_logout(device);
}

TEST_F(SideTasks, FaceParametersGoBothWaysAndLogoutEndsTheTask)
{
    auto dev = add_device();
    ASSERT_TRUE(dev);
    auto alarms = std::make_shared<devsim::AlarmDevice>(devsim::AlarmDeviceConfig{});
    alarms->attach(*dev);
    ASSERT_TRUE(login(dev->port()));
    FaceSink sink;
    human_face_param p{device, &FaceSink::param, &FaceSink::status, &sink};
    void* task = jt_start_human_face_param(&p);
    ASSERT_NE(task, nullptr);
    // Waiting for the device's own parameters first makes sure the channel is up before anything
    // is sent on it.
    ASSERT_TRUE(sink.wait([&] { return !sink.reports.empty(); }));  // the device's parameters
    const std::string mine = R"({"FaceDetect":{"Enable":false}})";
    EXPECT_EQ(jt_send_human_face_param(task, mine.c_str(), static_cast<int>(mine.size())), 0);
    EXPECT_EQ(jt_send_human_face_param(task, nullptr, 4), 0);  // nothing sent, still 0
    // The send returns before the device has necessarily read the data, so the simulator's list is
    // polled.
    EXPECT_TRUE(eventually([&] { return !alarms->params_received().empty(); }));
    EXPECT_EQ(alarms->params_received().front(), mine);
    {
        // The inner block releases the lock before the stop and logout calls below, whose
        // callbacks may need it.
        std::lock_guard<std::mutex> lock(sink.mu);
        // The test configures no parameters, so the 3 comes from devsim's default settings.
        EXPECT_EQ(parse(sink.reports.front().second)["FaceDetect"]["Sensitivity"].asInt(), 3);
    }
    // A face parameter handle is not a report handle.
    EXPECT_EQ(jt_stop_human_face_alarm_report(task), -5);
    // The parameter task is deliberately still running here. The logout has to end it, after which
    // its handle is stale: both the send and the stop answer -5.
    EXPECT_EQ(jt_device_logout(device), 0);
    EXPECT_EQ(jt_send_human_face_param(task, mine.c_str(), static_cast<int>(mine.size())), -5);
    EXPECT_EQ(jt_stop_human_face_param(task), -5);
}

TEST_F(SideTasks, ImportSendsTheRecordAndExportHandsTheImageOver)
{
    auto dev = add_device();
    ASSERT_TRUE(dev);
    // The bytes include a zero in the middle and 0xFF at the end, so any handling as a C string
    // would shorten the image and show up in the comparison.
    const std::vector<uint8_t> image = {'p', 'a', 'r', 'a', 'm', 0, 1, 2, 0xFF};
    // Message 415 is the export and 414 the import. The first field of an answer is the device's
    // result code, 0 for success.
    dev->set_answers(415, 0, {MediaAnswer{0, image}});
    dev->set_answers(414, 0, {MediaAnswer{0, {}}});
    ASSERT_TRUE(login(dev->port()));

    // Export, then import what came out: the device gets the same bytes back.
    struct Out {
        int calls = 0;
        std::vector<uint8_t> data;
        static void cb(const void* d, uint32_t n, void* user)
        {
            auto* o = static_cast<Out*>(user);
            ++o->calls;
            // assign replaces what was there, so data holds the last call's bytes alone; the
            // counter shows whether the image came in more than one piece.
            o->data.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        }
    } out;
    remote_export_param e{device, &Out::cb, &out};
    EXPECT_EQ(jt_remote_export(&e), 0);
    // Read without waiting or locking: the export runs its callback before it returns.
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.data, image);
    remote_import_param i{device, out.data.data(), static_cast<int32_t>(out.data.size())};
    EXPECT_EQ(jt_remote_import(&i), 0);
    // Data length 0 with a pointer sends a head with length 0.
    remote_import_param empty{device, out.data.data(), 0};
    EXPECT_EQ(jt_remote_import(&empty), 0);
    std::vector<std::vector<uint8_t>> bodies;
    // Keeps the import messages with at least the 40-byte head, so the loads and the slice at
    // offset 40 below stay within the body.
    for (const auto& m : dev->received())
        if (m.main == 414 && m.body.size() >= 40)
            bodies.push_back(m.body);
    ASSERT_EQ(bodies.size(), 2u);
    // The first word of the head is the total length and the second the data length. For the
    // 9-byte image they are 49 and 9; for the empty import they are 40 and 0.
    EXPECT_EQ(wznet::load_le32(bodies[0].data()), 40u + image.size());
    EXPECT_EQ(wznet::load_le32(bodies[0].data() + 4), image.size());
    EXPECT_EQ(std::vector<uint8_t>(bodies[0].begin() + 40, bodies[0].end()), image);
    EXPECT_EQ(wznet::load_le32(bodies[1].data()), 40u);
    EXPECT_EQ(wznet::load_le32(bodies[1].data() + 4), 0u);

    // Refused before anything goes out: no data, a negative or an oversized length.
    // Counted by kind: the connection's heartbeats go on meanwhile.
    auto imports = [&] {
        // Kept in one local variable so that begin and end belong to the same list.
        const auto got = dev->received();
        return std::count_if(got.begin(), got.end(), [](const auto& m) { return m.main == 414; });
    };
    const auto before = imports();
    // One byte over the limit. The limit itself is still allowed, as the import of exactly 393216
    // bytes further down shows.
    std::vector<uint8_t> big(393216 + 1, 7);
    const remote_import_param bad[] = {{device, nullptr, 4},
                                       {device, image.data(), -1},
                                       {device, big.data(), static_cast<int32_t>(big.size())}};
    for (const auto& b : bad)
        EXPECT_EQ(jt_remote_import(&b), -14);
    // The return code alone would not prove that a refused import stayed off the wire; the
    // unchanged count does.
    EXPECT_EQ(imports(), before);
    remote_import_param full{device, big.data(), 393216};
    EXPECT_EQ(jt_remote_import(&full), 0);

    // No device: nothing runs.
    remote_import_param nodev{nullptr, image.data(), 1};
    EXPECT_EQ(jt_remote_import(&nodev), -4);
    // An address that no call ever returned. It has to be answered with -4 like the null handle,
    // and not be dereferenced.
    remote_export_param nodev_e{reinterpret_cast<void*>(0x1234), &Out::cb, &out};
    EXPECT_EQ(jt_remote_export(&nodev_e), -4);
    // Still the one call from the first export: the refused one did not reach the callback.
    EXPECT_EQ(out.calls, 1);
    jt_device_logout(device);
}

TEST_F(SideTasks, DeviceRefusalIsNoSuccess)
{
    auto dev = add_device();
    ASSERT_TRUE(dev);
    // Code 50 with an empty body stands for a refusal. Both directions must turn it into -18,
    // where an answer with code 0 gives 0.
    dev->set_answers(415, 0, {MediaAnswer{50, {}}});
    dev->set_answers(414, 0, {MediaAnswer{50, {}}});
    ASSERT_TRUE(login(dev->port()));
    int calls = 0;
    // A lambda without captures converts to the plain function pointer the API takes, so the
    // counter travels through the user pointer.
    remote_export_param e{device, [](const void*, uint32_t, void* u) { ++*static_cast<int*>(u); }, &calls};
    EXPECT_EQ(jt_remote_export(&e), -18);
    EXPECT_EQ(calls, 0);
    const uint8_t data[3] = {1, 2, 3};
    remote_import_param i{device, data, 3};
    EXPECT_EQ(jt_remote_import(&i), -18);
    // Logging out does not destroy the handle, which lives until TearDown. The calls below
    // therefore answer -1 and not the -4 of an unknown device.
    jt_device_logout(device);
    // A logged-out device has no exchange to run.
    EXPECT_EQ(jt_remote_export(&e), -1);
    EXPECT_EQ(jt_remote_import(&i), -1);
}

// ---------------------------------------------------------------------------------------------
// HTTP client task
// ---------------------------------------------------------------------------------------------

namespace {

// Collects the texts of a callback that delivers JSON alone. The callback takes the lock, stores a
// copy and wakes the waiter; a null text is stored as an empty string, so it still counts as a
// call.
struct TextSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
    static void cb(const char* json, void* user)
    {
        auto* s = static_cast<TextSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->texts.emplace_back(json ? json : "");
        s->cv.notify_all();
    }
    // Waits until at least n texts have arrived, counting those from before the call. Returns
    // false when 20 seconds pass first.
    bool wait(size_t n = 1)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 20s, [&] { return texts.size() >= n; });
    }
};

class HttpClientTask : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0); }
    void TearDown() override { jt_sdk_wrapper_uninit(nullptr); }
    // Runs one request; the result text, or empty when the start failed.
    std::string run(const std::string& json, void** keep = nullptr)
    {
        // The sink is local to one request, so a text from an earlier run cannot be taken for this
        // one's answer.
        TextSink sink;
        http_client_param p{json.c_str(), &TextSink::cb, &sink};
        void* task = jt_start_http_client(&p);
        if (!task)
            return {};
        // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and after a
        // timeout the task still has to be stopped below.
        EXPECT_TRUE(sink.wait());
        // With keep the handle passes to the caller, who then has to stop the task. Without it the
        // task is stopped here, and that stop must succeed although the request is already
        // finished.
        if (keep)
            *keep = task;
        else
            EXPECT_EQ(jt_stop_http_client(task), 0);
        std::lock_guard<std::mutex> lock(sink.mu);
        // After a timeout there is no text, and an empty string is returned just as for a failed
        // start.
        return sink.texts.empty() ? std::string() : sink.texts.front();
    }
};

}  // namespace

TEST_F(HttpClientTask, GetAndPostAgainstLighttpd)
{
    httptest::TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    ASSERT_TRUE(server.ok()) << server.error;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

    const Json::Value get = parse(run(R"({"http_method":"get","url":")" + base + R"(/open/index.txt"})"));
    EXPECT_EQ(get["status"].asString(), "success") << get;
    EXPECT_EQ(get["http_code"].asUInt(), 200u);
    EXPECT_EQ(get["http_body"].asString(), "hello\n");

    // The body is JSON inside a JSON string, hence the backslashes. The API has to undo that
    // escaping, so the server echoes {"a":1} without them.
    const Json::Value post =
        parse(run(R"({"http_method":"post","url":")" + base + R"(/open/echo.cgi","post_data":"{\"a\":1}"})"));
    EXPECT_EQ(post["http_body"].asString(), "{\"a\":1}") << post;
    // Upper-case "GET" is not "get": the request goes as a POST (with no body).
    const Json::Value upper = parse(run(R"({"http_method":"GET","url":")" + base + R"(/open/echo.cgi"})"));
    EXPECT_EQ(upper["http_code"].asUInt(), 200u) << upper;
    // Two POST lines are expected, the real post and the upper-case "GET". The server may write
    // its log after it has answered, so the lines are waited for.
    EXPECT_EQ(httptest::wait_lines(dir.file("access.log"), "\"POST /open/echo.cgi", 2, httptest::kAccessLogWait), 2);
    EXPECT_EQ(httptest::count_lines(dir.file("access.log"), "\"GET /open/echo.cgi"), 0);

    // A finished request leaves the task until it is stopped; then its handle is gone.
    void* task = nullptr;
    run(R"({"http_method":"get","url":")" + base + R"(/open/index.txt"})", &task);
    ASSERT_NE(task, nullptr);
    // The first stop returns 0 even though the request is over, and that stop is what retires the
    // handle: the second gets -5 like a null one.
    EXPECT_EQ(jt_stop_http_client(task), 0);
    EXPECT_EQ(jt_stop_http_client(task), -5);
    EXPECT_EQ(jt_stop_http_client(nullptr), -5);
}

// A redirect is reported, never followed; an oversized answer ends as a read error.
TEST_F(HttpClientTask, RedirectsAreNotFollowedAndHugeAnswersAreRefused)
{
    // Each entry is the fault server's mode, the expected status text and the expected code. The
    // redirect's own 302 is handed on with "fail", while the oversized answer leaves the code at
    // 0.
    for (const auto& [mode, status, code] : {std::tuple<std::string, std::string, unsigned>{"redirect", "fail", 302},
                                             {"hugechunk", "read_err", 0}}) {
        SCOPED_TRACE(mode);
        // A new directory for each mode, so the request counts below start from an empty log.
        httptest::TempDir dir;
        auto server = httptest::start_fault_server(mode, dir.file("r.log"));
        ASSERT_TRUE(server.ok()) << server.error;
        const Json::Value r = parse(
            run(R"({"http_method":"get","url":"http://127.0.0.1:)" + std::to_string(server.port) + R"(/f"})"));
        EXPECT_EQ(r["status"].asString(), status) << r;
        EXPECT_EQ(r["http_code"].asUInt(), code);
        // One request for the original path and none for the redirect's target: the client neither
        // repeats nor follows.
        EXPECT_EQ(httptest::wait_lines(dir.file("r.log"), "GET /f", 1), 1);
        EXPECT_EQ(httptest::count_lines(dir.file("r.log"), "/elsewhere"), 0);
    }
}

TEST_F(HttpClientTask, BadJsonAndRefusedRequestsGiveNoHandle)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/jt_http_task_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_json = std::string(R"({"directory":")") + dir + R"("})";
    init_log_ex_param lp{log_json.c_str(), &log_capture::hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);
    TextSink sink;
    // Three different reasons to refuse: text that is not JSON, a url of the wrong JSON type, and
    // a string that is no url.
    const char* cases[] = {"{not json", R"({"url":5})", R"({"http_method":"get","url":"not a url"})"};
    for (const char* json : cases) {
        http_client_param p{json, &TextSink::cb, &sink};
        EXPECT_EQ(jt_start_http_client(&p), nullptr) << json;
    }
    // The log is switched off before the captured lines are read, so the hook is not adding lines
    // during the loop.
    init_log_ex_param off{nullptr, nullptr};
    jt_init_log_ex(&off);
    std::string all;
    // The lines are joined because the checks below ask only whether a text occurs somewhere, not
    // in which line or order.
    for (const auto& l : log_capture::taken())
        all += l;
    EXPECT_NE(all.find("call <wz_wrapper_http_client start> error:jt_parse_json_error"), std::string::npos) << all;
    EXPECT_NE(all.find("call <wz_wrapper_http_client start> result:fail"), std::string::npos) << all;
    // rmdir removes only an empty directory, so the log file has to go first.
    std::remove((std::string(dir) + "/JTNetLog.txt").c_str());
    rmdir(dir);
}

TEST_F(HttpClientTask, HttpsIsCheckedByTheDevicePin)
{
    ASSERT_TRUE(httptest::certs().ok);
    httptest::TempDir dir;
    // The helper picks the port and passes it to the lambda, which builds the matching command
    // line. With -www, s_server answers a GET with a status page, which gives the 200 checked
    // below.
    auto server = httptest::start_on_free_port(
        [&](uint16_t port) {
            return std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
                                            "-cert", httptest::certs().device_cert, "-key",
                                            httptest::certs().device_key};
        },
        dir.file("s_server.log"));
    ASSERT_TRUE(server.ok()) << server.error;
    auto& store = wznet::tls_pin_store::instance();
    const std::string key = wznet::tls_pin_key("127.0.0.1", server.port);
    // The store is shared by the whole process and keyed by address and port. Clearing the entry
    // first makes the next request a true first use, even if the port was used before.
    store.forget(key);
    const std::string json = R"({"http_method":"get","url":"https://127.0.0.1:)" + std::to_string(server.port) + R"(/"})";
    // First use pins the key; the same key passes again.
    EXPECT_EQ(parse(run(json))["http_code"].asUInt(), 200u);
    // Shows that the first request stored a pin; otherwise the second could pass as just another
    // first use.
    const auto pin = store.pinned(key);
    ASSERT_TRUE(pin);
    EXPECT_EQ(parse(run(json))["http_code"].asUInt(), 200u);
    // Another key pinned for this address and port: refused, never sent in clear.
    store.forget(key);
    // 64 times the letter c has the form of a pin but does not match the server's key. The old pin
    // was dropped first, so this is the one the next request meets.
    ASSERT_TRUE(store.pin(key, std::string(64, 'c')));
    const Json::Value changed = parse(run(json));
    EXPECT_EQ(changed["status"].asString(), "peer_key_changed") << changed;
    // Code 0 shows that no HTTP answer was accepted from the server with the unexpected key.
    EXPECT_EQ(changed["http_code"].asUInt(), 0u);
    // Removes the false pin, so a later test that gets the same port is not refused.
    store.forget(key);
}

// ---------------------------------------------------------------------------------------------
// P2P entries: the outside kits are absent and no tunnel task runs here, so every call but the
// P2P library adapter's start returns its failure code.
// ---------------------------------------------------------------------------------------------

TEST(P2PEntries, FailureCodesWithoutAKit)
{
    ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
    char dir[] = "/tmp/jt_p2p_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_json = std::string(R"({"directory":")") + dir + R"("})";
    init_log_ex_param lp{log_json.c_str(), &log_capture::hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);

    TextSink sink;
    // The request is complete and well formed, so the null handle comes from the tunnel start
    // itself and not from the parsing, which the next call covers.
    EXPECT_EQ(jt_start_p2p_tunnel(R"({"ip or id":"DEV-0042","port":8000,"p2p type":"jt","protocol":"media https"})",
                                  &TextSink::cb, &sink),
              nullptr);
    EXPECT_EQ(jt_start_p2p_tunnel("{bad", &TextSink::cb, &sink), nullptr);
    EXPECT_EQ(jt_stop_p2p_tunnel(nullptr), -5);
    // A made-up address gets the same -5 as null, so a stop must not rely on the pointer leading
    // anywhere.
    EXPECT_EQ(jt_stop_p2p_tunnel(reinterpret_cast<void*>(0x4242)), -5);

    struct Check {
        const char* json;
        int result;
    };
    const std::string long_id(64, 'A');
    // The codes show the order of the checks. Unreadable JSON gives -3; a missing id or type, or a
    // time out that is 0 or absent, gives -14; only a complete request gets as far as the missing
    // kit and gives -1.
    const Check checks[] = {
        {"{bad", -3},
        {R"({"p2p type":"tutk","time out":1000})", -14},
        {R"({"p2p id":"ABC","time out":1000})", -14},
        {R"({"p2p id":"ABC","p2p type":"tutk","time out":0})", -14},
        {R"({"p2p id":"ABC","p2p type":"tutk"})", -14},
        {R"({"p2p id":"ABC","p2p type":"tutk","time out":1000})", -1},
        {R"({"p2p id":"ABC","p2p type":"shangyun v2","time out":1000})", -1},
    };
    for (const auto& c : checks)
        EXPECT_EQ(jt_check_p2p_status(c.json, &TextSink::cb, &sink), c.result) << c.json;
    // An id of 64 characters is refused with the same -14 as a missing one, although type and time
    // out are in order.
    const std::string too_long = R"({"p2p id":")" + long_id + R"(","p2p type":"tutk","time out":1000})";
    EXPECT_EQ(jt_check_p2p_status(too_long.c_str(), &TextSink::cb, &sink), -14);
    // The JSON has an id, a type and a time out above 0; here the callback is missing, and that
    // counts as a bad parameter too.
    EXPECT_EQ(jt_check_p2p_status(R"({"p2p id":"ABC","p2p type":"tutk","time out":5})", nullptr, nullptr), -14);
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        EXPECT_TRUE(sink.texts.empty());  // no check ran to an answer
    }
    // The same steps as for the status check: -3 for unreadable JSON, -14 for an empty type and -1
    // for a type that cannot be set up here.
    EXPECT_EQ(jt_init_p2p_resource_manual("{bad"), -3);
    EXPECT_EQ(jt_init_p2p_resource_manual(R"({"p2p type":""})"), -14);
    EXPECT_EQ(jt_init_p2p_resource_manual(R"({"p2p type":"ip"})"), -1);
    EXPECT_EQ(jt_init_p2p_resource_manual(R"({"p2p type":"jt"})"), 0);  // the P2P library's adapter
    EXPECT_EQ(jt_register_p2p_process_callback(reinterpret_cast<void*>(&TextSink::cb), &sink), -1);
    EXPECT_EQ(jt_destroy_p2p_resource_enter_background(), 0);

    init_log_ex_param off{nullptr, nullptr};
    jt_init_log_ex(&off);
    std::string all;
    for (const auto& l : log_capture::taken())
        all += l;
    // The log line starts with the device id in brackets. For the unreadable request no id could
    // be taken from the JSON, so the brackets in the second check are empty.
    EXPECT_NE(all.find("[DEV-0042] call <p2p_tunnel start> result:fail"), std::string::npos) << all;
    EXPECT_NE(all.find("[] call <p2p_tunnel start> error:jt_parse_json_error"), std::string::npos) << all;
    std::remove((std::string(dir) + "/JTNetLog.txt").c_str());
    rmdir(dir);
    jt_sdk_wrapper_uninit(nullptr);
}
