// The alarm request worker and the picture capture on a connection logged in over the HTTP API,
// against devsim's web API on loopback (plain and TLS): the alarm page polled on one kept-alive
// connection with the session's cookie and token, each report handed over with its type and as
// styled JSON text, a failing or closing page ending the channel and the next one opening, no
// callback after the stop; the screenshot page asked for the device's name of the channel and the
// base64 picture of its answer written to the file (a JPEG made by ffmpeg, read back by identify).
#include "http_login_bed.h"

#include "hl/http_digest.h"
#include "test_files.h"
#include "workers/worker_link.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace httpbed;

namespace {

const std::string kAlarmPage = "/API/AI/processAlarm/Get";
const std::string kScreenshotPage = "/API/screenshots/Get";

// Text that does not parse comes back as a JSON string carrying that text, so comparing it with an
// expected object fails and prints what was received.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs))
        return Json::Value("unparsable: " + text);
    return v;
}

// What the alarm worker handed to its caller.
struct AlarmSink : WorkerSink<AlarmSink> {
    struct Report {
        uint8_t type = 0, version = 0;
        std::string text;
    };
    // The data callback appends here under mu while the worker runs, so a test takes mu before
    // reading it unless the worker has been stopped.
    std::vector<Report> reports;

    // The first two bytes of the head are the report's type and version. The text is built from
    // pointer and length, so it needs no terminating zero, and the copy is made before the
    // callback returns.
    static void data(const void* p, uint32_t len, const void* head, void* user)
    {
        auto* s = static_cast<AlarmSink*>(user);
        const auto* h = static_cast<const uint8_t*>(head);
        std::lock_guard<std::mutex> lock(s->mu);
        s->reports.push_back({h[0], h[1], std::string(static_cast<const char*>(p), len)});
        s->note();
    }
    // Takes mu itself, so code that already holds mu has to go through codes directly instead of
    // calling this.
    int count(int32_t code)
    {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    size_t received()
    {
        std::lock_guard<std::mutex> lock(mu);
        return reports.size();
    }
};

class HttpRoads : public HttpLogin {
protected:
    static void SetUpTestSuite()
    {
        HttpLogin::SetUpTestSuite();
        wznet::set_worker_time_divisor(4);  // the channel check every 250 ms
    }
    static void TearDownTestSuite()
    {
        // The divisor is a setting of the whole process, so it goes back to 1 for the suites that
        // run after this one.
        wznet::set_worker_time_divisor(1);
        HttpLogin::TearDownTestSuite();
    }
    void TearDown() override
    {
        // Workers are stopped before the connection they were started on. The address of each slot
        // is passed, so the loop needs a reference, and null slots are skipped.
        for (auto& w : workers_)
            if (w)
                JTNetStopAlarmRequestInfo(&w);
        if (h_)
            stop(h_);
    }

    // A device and a login to it over HTTP or HTTPS.
    std::shared_ptr<WebApiDevice> device(bool https, WebApiConfig cfg = {})
    {
        cfg.https = https;
        auto dev = host.web(cfg);
        EXPECT_TRUE(dev);
        // A function that returns a value cannot use the ASSERT macros, so a device that did not
        // start is reported as null and each test asserts on the result.
        if (!dev)
            return nullptr;
        // A test may call device() more than once. The earlier connection is stopped before h_ is
        // overwritten, because TearDown only knows the handle that h_ holds last.
        if (h_)
            stop(h_);
        fresh();
        // The login kind and the event waited for below go together: 4 and h152 for HTTPS, 2 and
        // h151 for plain HTTP.
        h_ = login(dev->port(), https ? 4 : 2, "123456", true);
        EXPECT_NE(h_, nullptr);
        EXPECT_TRUE(obs.wait_for(https ? "h152" : "h151"));
        return dev;
    }
    // Starts a worker on conn, or on h_ when conn is null. The returned reference points into
    // workers_ and a later start may move the elements, so it must not be kept across another
    // call.
    void*& start_alarms(AlarmSink& sink, void* conn = nullptr)
    {
        JTNetAlarmRequestParam p{&AlarmSink::data, &AlarmSink::status, &sink};
        workers_.push_back(JTNetStartAlarmRequestInfo(conn ? conn : h_, &p));
        EXPECT_NE(workers_.back(), nullptr);
        return workers_.back();
    }
    // Matches the whole target exactly and keeps the order of dev.requests(); callers take back()
    // as the latest request.
    static std::vector<devsim::WebApiRequest> requests_to(const WebApiDevice& dev, const std::string& target)
    {
        std::vector<devsim::WebApiRequest> out;
        for (const auto& r : dev.requests())
            if (r.target == target)
                out.push_back(r);
        return out;
    }

    // Null until device() logs in; replaced by each further login.
    void* h_ = nullptr;
    // In starting order, so front() is the worker a test started first and back() the latest.
    std::vector<void*> workers_;
};

class HttpRoadsTls : public HttpRoads, public ::testing::WithParamInterface<bool> {};

// The data is spliced in as it stands, so it must already be JSON text: {} gives
// {"result":"success","data":{}}.
std::string answer_with(const std::string& data) { return R"({"result":"success","data":)" + data + "}"; }

TEST_P(HttpRoadsTls, AlarmReportsArriveTypedAsStyledJsonOnOneKeptConnection)
{
    auto dev = device(GetParam());
    ASSERT_TRUE(dev);
    struct Case {
        const char* data;
        uint8_t type;
    };
    // The last three rows fix the choice of type: FaceInfo wins over PlateInfo even when it comes
    // second (1), a null FaceInfo does not count (7), and data with none of the known members
    // gives 255.
    const Case reports[] = {
        {R"({"FaceInfo":{"id":7,"name":"visitor"}})", 1},
        {R"({"SnapedObjInfo":[{"type":"car","box":[1,2,3,4]}]})", 2},
        {R"({"PlateInfo":{"plate":"AB 123"}})", 7},
        {R"({"PlateInfo":{"plate":"X"},"FaceInfo":{"id":1}})", 1},
        {R"({"FaceInfo":null,"PlateInfo":{"plate":"Y"}})", 7},
        {R"({"Temperature":36.6,"Note":"tab\there"})", 255},
    };
    // Answers that carry no report: no callback, and the channel stays.
    const std::string empty[] = {answer_with("{}"), R"({"result":"success"})", "not json", answer_with("null"),
                                 answer_with("[]"), ""};
    AlarmSink sink;
    start_alarms(sink);
    // Each report is preceded by one of the six empty answers, so each of those is used once. A
    // channel that ended on one of them would show up as a further status in the check of codes
    // below.
    for (size_t i = 0; i < std::size(reports); ++i) {
        dev->push_alarm(empty[i % std::size(empty)]);
        dev->push_alarm(answer_with(reports[i].data));
    }
    ASSERT_TRUE(sink.wait([&](AlarmSink& s) { return s.reports.size() >= std::size(reports); }));
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        ASSERT_EQ(sink.reports.size(), std::size(reports));
        for (size_t i = 0; i < std::size(reports); ++i) {
            SCOPED_TRACE(reports[i].data);
            const auto& got = sink.reports[i];
            EXPECT_EQ(got.type, reports[i].type);
            EXPECT_EQ(got.version, 0);
            EXPECT_EQ(parse(got.text), parse(reports[i].data));
            // The data sent has no line breaks, so a newline followed by a tab and a quote can
            // only come from the styling.
            EXPECT_NE(got.text.find("\n\t\""), std::string::npos) << got.text;  // styled, indented with tabs
        }
        // One opening and no end: the same channel carried all twelve answers.
        EXPECT_EQ(sink.codes, std::vector<int32_t>{1});
    }
    JTNetStopAlarmRequestInfo(&workers_.back());
    sink.stopped = true;
    // Taken after the stop, so the list covers the worker's whole run. Six pairs of answers need
    // at least 12 polls.
    const auto polls = requests_to(*dev, kAlarmPage);
    ASSERT_GE(polls.size(), 2 * std::size(reports));
    for (const auto& r : polls) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.cookie && r.token && r.session_valid);
        // The same connection number on each poll shows that the worker kept its connection
        // instead of opening one per poll.
        EXPECT_EQ(r.connection, polls.front().connection);
    }
    // A report is left waiting after the stop, so a worker that still polled would have something
    // to hand over.
    dev->push_alarm(answer_with(reports[0].data));
    expect_silent_after_stop();
    EXPECT_EQ(sink.after_stop, 0);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, HttpRoadsTls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// A channel whose page fails ends in 2 and the next one opens; reports flow again once the page
// answers. One channel at a time: the statuses alternate.
TEST_F(HttpRoads, AFailingOrClosingAlarmPageEndsTheChannelAndTheNextOneOpens)
{
    auto dev = device(false);
    ASSERT_TRUE(dev);
    const std::string report = answer_with(R"({"FaceInfo":{"id":9}})");
    // begin brings the fault about and end takes it away; end is empty for the faults that are a
    // single event.
    struct Fault {
        const char* name;
        std::function<void()> begin, end;
    };
    const Fault faults[] = {
        {"status 500 with a report in its body", [&] { dev->set_answer(kAlarmPage, 500, report); },
         [&] { dev->clear_answer(kAlarmPage); }},
        {"connections dropped", [&] { dev->drop_connections(); }, [] {}},
        {"session forgotten", [&] { dev->expire_sessions(); }, [] {}},
    };
    AlarmSink sink;
    start_alarms(sink);
    ASSERT_TRUE(sink.wait([](AlarmSink& s) { return !s.codes.empty(); }));
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        // Both counts are taken before the fault begins, so that what earlier faults left in the
        // sink is not mistaken for the effect of this one.
        const int ended = sink.count(2);
        const size_t seen = sink.received();
        f.begin();
        // Waits for a new 2 followed by a 1. From codes {1}, ended is 0: {1,2} is not enough,
        // {1,2,1} is.
        ASSERT_TRUE(sink.wait([&](AlarmSink& s) {
            return std::count(s.codes.begin(), s.codes.end(), 2) > ended && s.codes.back() == 1;
        }));
        // Matters most for the status 500 answer, whose body holds a valid report that must not be
        // handed over.
        EXPECT_EQ(sink.received(), seen);
        f.end();
        dev->push_alarm(report);
        ASSERT_TRUE(sink.wait([&](AlarmSink& s) { return s.reports.size() > seen; }));
    }
    JTNetStopAlarmRequestInfo(&workers_.back());
    std::lock_guard<std::mutex> lock(sink.mu);
    // Even places hold 1 and odd places 2. The list may end in either, so {1,2,1} and {1,2,1,2}
    // both pass.
    for (size_t i = 0; i < sink.codes.size(); ++i)
        EXPECT_EQ(sink.codes[i], i % 2 == 0 ? 1 : 2) << "status " << i;
    // The poll after a new login carries the new session.
    const auto polls = requests_to(*dev, kAlarmPage);
    ASSERT_FALSE(polls.empty());
    EXPECT_TRUE(polls.back().session_valid);
}

// A connection that never logs in opens no channel, while a logged-in one beside it does.
TEST_F(HttpRoads, NoAlarmChannelOpensWithoutALogin)
{
    auto dev = device(false);
    ASSERT_TRUE(dev);
    // Kept outside h_, so this test has to stop it itself; TearDown would not.
    void* refused = login(dev->port(), 2, "wrong");
    ASSERT_NE(refused, nullptr);
    AlarmSink never, logged;
    start_alarms(never, refused);
    start_alarms(logged);
    ASSERT_TRUE(obs.wait_for("s104"));
    for (int i = 0; i < 3; ++i)
        dev->push_alarm(answer_with(R"({"PlateInfo":{"plate":"P)" + std::to_string(i) + "\"}}"));
    // Both workers face the same device, so a report taken by the refused one would be lacking
    // here and the wait would fail.
    ASSERT_TRUE(logged.wait([](AlarmSink& s) { return s.reports.size() == 3; }));
    // The first worker started is the one on the refused connection. It is stopped before that
    // connection and before its sink is read without the lock.
    JTNetStopAlarmRequestInfo(&workers_.front());
    JTNetConnectionStop(&refused);
    EXPECT_TRUE(never.codes.empty());
    EXPECT_TRUE(never.reports.empty());
    for (const auto& r : requests_to(*dev, kAlarmPage))
        EXPECT_TRUE(r.session_valid);
}

// ---------------------------------------------------------------------------------------------

class Capture : public HttpRoads {
protected:
    void SetUp() override
    {
        static int n = 0;
        // Process number and counter together keep the folders of tests apart, also when several
        // test processes share the temporary directory.
        dir_ = ::testing::TempDir() + "/http_capture_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The connection is stopped first, then the folder is removed.
        HttpRoads::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // A picture ffmpeg draws.
    const std::string& jpeg()
    {
        // Drawn once per process, on the first call. Later tests use the bytes in memory, as the
        // folder that held source.jpg goes with the test that drew it.
        static const std::string bytes = [this] {
            const std::string path = dir_ + "/source.jpg";
            jtnet_test::command_output("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 '" +
                                       path + "'");
            return jtnet_test::read_file(path);
        }();
        return bytes;
    }
    // Gives back the SDK's result: 1 when the picture was written, 0 when it was not. A path
    // longer than the field would be cut.
    int capture(int32_t channel, const std::string& path)
    {
        JTNetDevCaptureParam p{};
        p.channel = channel;
        p.value = 8;
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        return JTNetCapture(h_, &p);
    }
    // The text goes into the JSON unescaped, which holds for base64 and for the stray characters
    // used here.
    static std::string img_answer(const std::string& text) { return answer_with("{\"img_data\":\"" + text + "\"}"); }

    std::string dir_;
};

class CaptureTls : public Capture, public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureTls, ThePictureOfTheNamedChannelIsWritten)
{
    ASSERT_FALSE(jpeg().empty());
    struct Case {
        uint32_t analog;
        int32_t channel;
        const char* name;
    };
    // Channels count from 0, names from 1. With 4 analog channels, channel 1 is CH2, while channel
    // 4 is the first one past them and becomes IP_CH1 (4 - 4 + 1). Without analog channels the
    // plain name is used throughout, so 5 is CH6.
    const Case cases[] = {{0, 0, "CH1"}, {0, 5, "CH6"}, {4, 1, "CH2"}, {4, 4, "IP_CH1"}, {4, 5, "IP_CH2"}};
    std::shared_ptr<WebApiDevice> dev;
    // Equals no case's count, so the first round always makes a device. The five cases need two
    // devices, one for each analog count.
    uint32_t analog = ~0u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.analog != analog) {
            WebApiConfig cfg;
            cfg.channels = 8;
            cfg.analog_channels = analog = c.analog;
            dev = device(GetParam(), cfg);
            ASSERT_TRUE(dev);
            dev->set_answer(kScreenshotPage, 200, img_answer(hl::http_auth::base64(jpeg())));
        }
        const std::string path = dir_ + "/" + c.name + ".jpg";
        ASSERT_EQ(capture(c.channel, path), 1);
        EXPECT_EQ(jtnet_test::read_file(path), jpeg());
        EXPECT_EQ(jtnet_test::command_output("identify -format '%m %wx%h' '" + path + "' 2>/dev/null"), "JPEG 160x120");
        const auto asked = requests_to(*dev, kScreenshotPage);
        ASSERT_FALSE(asked.empty());
        // Requests add up over the cases on one device, so the last one belongs to this capture.
        const auto& r = asked.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.cookie && r.token && r.session_valid);
        const Json::Value body = parse(r.body);
        EXPECT_EQ(body["version"], "1.0");
        EXPECT_EQ(body["data"]["channel"], c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, CaptureTls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The device's base64 is read up to its first "=" or stray character; a final group of two or
// three characters gives one or two bytes, a lone one nothing.
TEST_F(Capture, ThePictureIsDecodedAsFarAsTheDevicesBase64Goes)
{
    auto dev = device(false);
    ASSERT_TRUE(dev);
    const std::string& pic = jpeg();
    // Leaves more than 100 bytes behind the first 300, so head and tail both hold data.
    ASSERT_GT(pic.size(), 400u);
    // Rounds down to a multiple of three, then drops one byte. For 1000 bytes that is 999, then
    // 998, which leaves a last group of two bytes and one "="; dropping two gives 997, a last
    // group of one byte and "==".
    const std::string two_left = pic.substr(0, pic.size() / 3 * 3 - 1);  // ends in one "="
    const std::string one_left = pic.substr(0, pic.size() / 3 * 3 - 2);  // ends in "=="
    // 300 is a multiple of three, so its base64 is 400 characters without padding, and whatever
    // the cases append starts a new group. The lone "Q" there carries six bits, less than a byte.
    const std::string head = pic.substr(0, 300);
    const std::string tail = pic.substr(300);
    const auto b64 = [](const std::string& s) { return hl::http_auth::base64(s); };
    const auto unpadded = [&](const std::string& s) {
        std::string t = b64(s);
        t.erase(t.find_last_not_of('=') + 1);
        return t;
    };
    struct Case {
        const char* name;
        std::string text, want;
    };
    const Case cases[] = {
        {"one padding character", b64(two_left), two_left},
        {"two padding characters", b64(one_left), one_left},
        {"no padding", unpadded(two_left), two_left},
        {"a stray character", b64(head) + "*" + b64(tail), head},
        {"a lone last character", b64(head) + "Q", head},
        {"text after the padding", b64(head) + "=" + b64(tail), head},
    };
    // Asks for exactly this padding: the character before it must not be another "=", or text
    // ending in "==" would pass as ending in one.
    const auto ends_in = [](const std::string& text, const char* padding) {
        const size_t n = std::strlen(padding);
        return text.size() > n && text.compare(text.size() - n, n, padding) == 0 && text[text.size() - n - 1] != '=';
    };
    ASSERT_TRUE(ends_in(b64(two_left), "="));
    ASSERT_TRUE(ends_in(b64(one_left), "=="));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->set_answer(kScreenshotPage, 200, img_answer(c.text));
        // All cases write to the same file, so a shorter picture must replace a longer one without
        // leaving its end behind.
        const std::string path = dir_ + "/decoded.jpg";
        ASSERT_EQ(capture(0, path), 1);
        EXPECT_EQ(jtnet_test::read_file(path), c.want);
    }
}

TEST_F(Capture, RefusedCapturesGiveZeroAndWriteNoFile)
{
    auto dev = device(false);
    ASSERT_TRUE(dev);
    // A valid answer, used where something other than the picture has to cause the refusal: the
    // status, the folder, the channel or the login.
    const std::string good = img_answer(hl::http_auth::base64(jpeg()));
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string path;
    };
    const Case cases[] = {
        {"status 500", 500, good, "a.jpg"},
        {"empty body", 200, "", "b.jpg"},
        {"not JSON", 200, "<html>", "c.jpg"},
        {"no img_data", 200, answer_with("{}"), "d.jpg"},
        {"empty img_data", 200, img_answer(""), "e.jpg"},
        {"img_data not text", 200, answer_with(R"({"img_data":{"a":1}})"), "f.jpg"},
        {"img_data that decodes to nothing", 200, img_answer("===="), "g.jpg"},
        {"a folder that does not exist", 200, good, "missing/h.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->set_answer(kScreenshotPage, c.status, c.body);
        const std::string path = dir_ + "/" + c.path;
        EXPECT_EQ(capture(1, path), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Eight cases, eight requests: a failed capture is not tried again, and the page is asked even
    // when the folder turns out to be missing.
    const int asked = dev->count(kScreenshotPage);
    EXPECT_EQ(asked, static_cast<int>(std::size(cases)));
    dev->set_answer(kScreenshotPage, 200, good);
    // A negative channel and the null arguments below are turned down before a request is sent, so
    // the count stays the same.
    EXPECT_EQ(capture(-1, dir_ + "/negative.jpg"), 0);
    JTNetDevCaptureParam p{};
    EXPECT_EQ(JTNetCapture(nullptr, &p), 0);
    EXPECT_EQ(JTNetCapture(h_, nullptr), 0);
    EXPECT_EQ(dev->count(kScreenshotPage), asked);

    // A connection that is not logged in asks nothing.
    stop(h_);
    // Goes into h_ so that TearDown stops it. The page still has the good picture, so the 0 below
    // comes from the missing login.
    h_ = login(dev->port(), 2, "wrong");
    ASSERT_TRUE(obs.wait_for("s104"));
    EXPECT_EQ(capture(0, dir_ + "/refused.jpg"), 0);
    EXPECT_EQ(dev->count(kScreenshotPage), asked);
}

}  // namespace
