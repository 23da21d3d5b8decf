// Record search and download on the HTTP road: a device object logged in over the device's HTTP
// API (devsim's web API device), the month and day searches going out as the API's requests and
// their answers coming back as the same JSON as on the private road, type lists included; then a
// download by index through the JSON media stream behind the same port.
#include "jt_sdk_wrapper.h"

#include "conn_http_or_https.h"
#include "login_record.h"
#include "le_bytes.h"
#include "protocols/JsonMediaDevice.h"
#include "protocols/JsonRecordDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/PortShare.h"
#include "protocols/WebApiDevice.h"
#include "mp4_check.h"
#include "test_media.h"
#include "session_simple.h"
#include "../wrapper_recorder.h"

#include "player_media.h"
#include "tasks/player_api.h"

#include <picture/jt_picture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

using jtapi_test::parse;
using jtapi_test::recorder;

// Logs a device object in to a simulated web API device, gives that device canned answers and
// checks what the jt_ search, download and preview calls make of them. RecordSearchHttp owns the
// server, the device object and the login; its SetUp asks the virtual login_port() where to log
// in, after the server exists and before the login goes out. The two derived fixtures use that
// hook to start a media device and put it behind one port shared with the web API. A test sets its
// answer first, then starts the task, waits for its callbacks and stops it.
const char* kDayAnswer = R"({"data":{"record":[[],[
  {"start_date":"12/14/2026","start_time":"08:30:05","end_date":"12/14/2026","end_time":"09:00:00",
   "record_type":4,"size":1048576,"record_id":77,"disk_event_id":9,"record_type_ex":[1,2,3,4],
   "lock":true,"new_record_type":"motion","record_type_arr":[{"type":"face"},{"type":"car"}]},
  {"start_date":"12/14/2026","start_time":"23:59:59","end_date":"12/15/2026","end_time":"00:00:10",
   "record_type":1,"size":42}
]]}})";

class RecordSearchHttp : public ::testing::Test {
protected:
    // The derived fixtures inherit these shortened times, as gtest runs the inherited function for
    // their suites too. TearDownTestSuite sets other values again for suites that run later in the
    // same process.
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
    void SetUp() override
    {
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        devsim::WebApiConfig cfg;
        cfg.password = "Web-Secr3t";
        cfg.poll_wait_ms = 200;
        cfg.channels = 4;
        dev = host.add_as<devsim::WebApiDevice>(cfg);
        ASSERT_TRUE(dev);
        const uint16_t port = login_port();
        ASSERT_NE(port, 0);
        device = jt_create_device();
        char json[256];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"Web-Secr3t","protocol":"http"})",
                      port);
        // A return of 0 does not yet mean logged in: success arrives later as a status text
        // through the callback, and the wait below has to see it before a test may search.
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
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }
    // The port the device object logs in to: the web API's own here.
    virtual uint16_t login_port() { return dev->port(); }
    // Runs one search to its end and returns the results as parsed JSON. The local r is the
    // callback's user pointer, so the task has to be stopped before r leaves scope. The end event
    // is awaited first, so that no result is missing. EXPECT stands in for ASSERT because the
    // function returns a value.
    std::vector<Json::Value> run(bool month, const char* json)
    {
        recorder r;
        void* task = month ? jt_search_record_by_month(device, json, &recorder::result, &r)
                           : jt_search_record_by_day(device, json, &recorder::result, &r);
        EXPECT_NE(task, nullptr);
        if (!task)
            return {};
        EXPECT_TRUE(r.wait_kind("end"));
        EXPECT_EQ(jt_stop_search_record(task), 0);
        std::vector<Json::Value> out;
        for (const auto& t : r.texts("result"))
            out.push_back(parse(t));
        return out;
    }
    // Later matches overwrite earlier ones, so the newest request to the target wins. With no
    // match the body is empty, and a find() on it then fails the test.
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

// February 2024 has 29 days, so both lists get 29 entries. The first entry stands for day 1, and
// the flag is 1 where d % 7 is 0, which gives days 7, 14, 21 and 28. The request has to name the
// month by its first day, written month first as 02/01/2024.
TEST_F(RecordSearchHttp, MonthSearchReportsTheDaysOfTheAnswer)
{
    std::string has = "[", types = "[";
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
    EXPECT_NE(body.find("02/01/2024"), std::string::npos) << body;
}

TEST_F(RecordSearchHttp, DaySearchWithTypeListsCarriesThemIntoTheResults)
{
    // The answer holds an empty list followed by a list of two records, so two results are
    // expected. The first record carries a type list; the second has none, ends on the next day
    // and must come out without the member, not with an empty array.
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
    EXPECT_FALSE(first[1].isMember("record type arr"));
    EXPECT_NE(first[0]["index"].asUInt(), first[1]["index"].asUInt());
    // The same search must give the same index per record again, since callers hand the index back
    // later to name a record for download.
    const auto again = run(false, json);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["index"], first[0]["index"]) << "the type list text is hashed, not its address";
    EXPECT_EQ(again[1]["index"], first[1]["index"]);
}

// The download on the HTTP road: the record side of the JSON media stream behind the web API's
// port, as the device serves it.
class DownloadHttp : public RecordSearchHttp {
protected:
    static constexpr uint64_t kBegin = 1765000000;  // 2025-12-06 05:46:40 UTC
    static constexpr const char* kKeyHex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

    // Builds the recording, starts the media device and returns the shared port in place of the
    // web API's own. It runs inside SetUp before the login, so the key answer is in place when the
    // device object connects. A failed start gives 0, because ASSERT cannot leave a function that
    // returns a value, and SetUp refuses that port.
    uint16_t login_port() override
    {
        auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
        const auto cut = rectest::cut_frames(rectest::Media::h264, kBegin * 1000000ull);
        for (size_t i = 0; i < cut.size(); ++i) {
            auto f = cut[i].bytes;
            // Numbers the frames from 1 in the four little-endian bytes at offset 8; the first
            // frame gets 01 00 00 00.
            wznet::store_le32(f.data() + 8, static_cast<uint32_t>(i + 1));
            frames->push_back(std::move(f));
        }
        // The local hides the member. Both point at the vector the recording also uses, so the
        // test compares the MP4 with the very bytes the device was given.
        this->frames = frames;
        devsim::Recording r{kBegin, static_cast<uint32_t>(frames->size())};
        r.audio = false;
        r.media = frames;
        devsim::JsonRecordConfig c;
        c.key_hex = kKeyHex;
        c.catalogue = {r};
        media = std::make_shared<devsim::JsonRecordDevice>(host.io(), c);
        if (!media->start("127.0.0.1", 0))
            return 0;
        dev->set_answer("/API/Web/Get_Private_Key", 200, std::string(R"({"id_keys":[{"id":"record-id-1","key":")") +
                                                             kKeyHex + "\"}]}");
        // Web API requests and media connections arrive at this one port; sockets for the media
        // side go to adopt(). The lambda holds its own shared_ptr, so the media device lives as
        // long as the handler.
        share = std::make_shared<devsim::PortShare>(host.io(), dev->port(),
                                                    [m = media](boost::asio::ip::tcp::socket s) { m->adopt(std::move(s)); });
        return share->start("127.0.0.1", 0) ? share->port() : 0;
    }
    // The device object is destroyed first, while its servers still run, then the share stops, and
    // the media device stops last. The null checks cover a login_port() that returned early.
    void TearDown() override
    {
        RecordSearchHttp::TearDown();
        if (share)
            share->stop();
        if (media)
            media->stop();
    }

    std::shared_ptr<const std::vector<std::vector<uint8_t>>> frames;
    std::shared_ptr<devsim::JsonRecordDevice> media;
    std::shared_ptr<devsim::PortShare> share;
};

TEST_F(DownloadHttp, SearchThenDownloadByIndexThroughTheMediaStream)
{
    // The start time is kBegin written as a date, which the check on from_s relies on. The
    // record_id is 0, yet the request must still contain it.
    dev->set_answer("/API/Playback/SearchRecord/Search", 200, R"({"data":{"record":[[
      {"start_date":"12/06/2025","start_time":"05:46:40","end_date":"12/06/2025","end_time":"05:46:42",
       "record_type":1,"size":100000,"record_id":0}]]}})");
    const auto found = run(false, R"({"channel":0,"count":1,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59"})");
    ASSERT_EQ(found.size(), 1u);
    const std::string dir = ::testing::TempDir() + "/jt_http_dl_" + std::to_string(::getpid());
    rectest::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    const std::string file = dir + "/http.mp4";
    // No time is given here, just the index from the search, so the begin time the media device is
    // asked for has to come from the record found earlier on this device object.
    const std::string json =
        R"({"channel":0,"index":)" + found[0]["index"].asString() + R"(,"file name":")" + file + "\"}";
    recorder status;
    void* task = jt_start_download_by_file(device, json.c_str(), &recorder::result, &status);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(status.wait([](const auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const auto& e) {
                   return e.kind == "result" && e.text.find("download close") != std::string::npos;
               }) >= 1;
    }, std::chrono::seconds(30))) << ::testing::PrintToString(status.texts("result"));
    EXPECT_EQ(jt_stop_download(task), 0);
    // The worker's own status texts reach the caller unchanged beside the codes' JSON.
    const auto texts = status.texts("result");
    EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"status":"open stream success","session_index":1})"), texts.end());
    EXPECT_EQ(task_test::packets_differ(file, *frames), "") << "every frame the device sent is in the MP4";
    const auto reqs = media->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].from_s, kBegin) << reqs[0].body;
    EXPECT_EQ(reqs[0].msg_type, 3u);
    EXPECT_NE(reqs[0].body.find("\"record_id\""), std::string::npos);
    rectest::run("rm -rf '" + dir + "'");
}

}  // namespace

// The live preview on the HTTP road: the JSON media stream's live side behind the web API's port,
// its frames an ffmpeg-made clip; the pictures the player shows equal ffmpeg's decoding.
namespace {

struct LivePictures {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> md5;
    // The hash covers the planes as one block starting at y, and the frame is given back after it
    // has been read. The lock guards the list against the test, which reads it while pictures
    // still arrive.
    static int render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* p = static_cast<LivePictures*>(user);
        {
            std::lock_guard<std::mutex> lock(p->mu);
            p->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
        }
        p->cv.notify_all();
        JTPlayFreeFrame(pic);
        return 1;
    }
    static void picture(const _PictureCallbackInfo_*, void*) {}
};

// Shares the port as DownloadHttp does, with a live media device that sends the clip and closes at
// its end. A clip that could not be made gives port 0, so SetUp fails and the test body does not
// run.
class PreviewHttp : public RecordSearchHttp {
protected:
    static constexpr const char* kKeyHex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    uint16_t login_port() override
    {
        const auto c = playtest::clip("h264_bf");
        if (c.path.empty())
            return 0;
        devsim::JsonMediaConfig mc;
        mc.key_hex = kKeyHex;
        mc.close_at_end = true;
        for (auto& f : playtest::cut_frames(c))
            mc.frames.push_back(f.bytes);
        media = std::make_shared<devsim::JsonMediaDevice>(host.io(), mc);
        if (!media->start("127.0.0.1", 0))
            return 0;
        dev->set_answer("/API/Web/Get_Private_Key", 200, std::string(R"({"id_keys":[{"id":"stream-id-1","key":")") +
                                                             kKeyHex + "\"}]}");
        share = std::make_shared<devsim::PortShare>(host.io(), dev->port(),
                                                    [m = media](boost::asio::ip::tcp::socket s) { m->adopt(std::move(s)); });
        return share->start("127.0.0.1", 0) ? share->port() : 0;
    }
    void TearDown() override
    {
        RecordSearchHttp::TearDown();
        if (share)
            share->stop();
        if (media)
            media->stop();
    }
    std::shared_ptr<devsim::JsonMediaDevice> media;
    std::shared_ptr<devsim::PortShare> share;
};

}  // namespace

TEST_F(PreviewHttp, PicturesThroughTheJsonMediaStreamEqualFfmpeg)
{
    const auto want = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    ASSERT_EQ(want.size(), 40u);
    LivePictures pics;
    _preview_param_ p{};
    p.device = device;
    p.json = R"({"channel":0,"stream type":"sub stream"})";
    p.status_callback = &recorder::status;
    p.user_data = &pics;
    p.picture_callback = reinterpret_cast<void*>(&LivePictures::picture);
    p.play_callbacks[1] = reinterpret_cast<void*>(&LivePictures::render);
    // The status texts go to the recorder: its user pointer is the pictures' here, so none.
    p.status_callback = nullptr;
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    {
        std::unique_lock<std::mutex> lock(pics.mu);
        // All but the pictures the decoder holds back for its B-frames (a live stream has no end).
        ASSERT_TRUE(pics.cv.wait_for(lock, std::chrono::seconds(30), [&] { return pics.md5.size() >= want.size() - 3; }))
            << pics.md5.size();
    }
    // Leaves time for late pictures, so that a surplus one would show up in the count check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(pics.mu);
        ASSERT_LE(pics.md5.size(), want.size());
        // Compares as many pictures as came, in order: with 38 shown, the first 38 of ffmpeg's 40.
        EXPECT_EQ(pics.md5, std::vector<std::string>(want.begin(), want.begin() + long(pics.md5.size())));
    }
    EXPECT_EQ(jt_stop_preview(task), 0);
}
