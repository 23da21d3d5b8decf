// Record downloads through jt_start_download_by_file and jt_start_download_by_time: a day search
// names the record, devsim's download side sends a real H.264 stream, and the MP4 the worker
// writes is read back by ffprobe packet by packet against the frames devsim sent.
#include "task_bed.h"

#include "CWZDevice.h"
#include "JTFrameHead.h"
#include "json_io.h"
#include "protocols/DownloadDevice.h"
#include "protocols/RecordListDevice.h"
#include "tasks/download_record.h"
#include "mp4_check.h"
#include "test_media.h"

#include <atomic>
#include <unistd.h>

namespace {

using devsim::DownloadDevice;
using devsim::RecordEntry;
using devsim::RecordListDevice;
using devsim::Recording;

// The recording, the catalogue entry and the expected request times all build on this second. The
// JSON requests repeat it as the text 5:46:40, so the two must change together.
constexpr uint64_t kBegin = 1765000000;  // 2025-12-06 05:46:40 UTC
constexpr uint32_t kChannel = 1;

// The test stream as devsim's recording: video frames numbered from 1 and stamped 40 ms apart.
std::shared_ptr<const std::vector<std::vector<uint8_t>>> stream_frames(uint64_t begin_s)
{
    auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
    const auto cut = rectest::cut_frames(rectest::Media::h264, begin_s * 1000000ull);
    for (size_t i = 0; i < cut.size(); ++i) {
        auto f = cut[i].bytes;
        // The number goes into the frame's own header at byte 8, little endian; index 0 is
        // numbered 1.
        wznet::store_le32(f.data() + 8, static_cast<uint32_t>(i + 1));
        frames->push_back(std::move(f));
    }
    return frames;
}

// Gives each test a device with one downloadable recording and a two-record catalogue. A test
// searches first, because a download names its record by an index from the search results, then
// waits for "download close" before it reads the file.
class DownloadTask : public task_test::TaskBed {
protected:
    void SetUp() override
    {
        TaskBed::SetUp();
        frames = stream_frames(kBegin);
        ASSERT_GE(frames->size(), 20u) << "the test stream could not be made";
        Recording r{kBegin, static_cast<uint32_t>(frames->size())};
        r.audio = false;
        r.media = frames;
        devsim::DownloadDeviceConfig dcfg;
        dcfg.catalogue = {r};
        dcfg.pace_ms = 15;  // a download long enough for several progress reports
        dl = std::make_shared<DownloadDevice>(dcfg);
        dl->attach(*dev);
        size_t bytes = 0;
        for (const auto& f : *frames)
            bytes += f.size();
        // The end is rounded up to whole seconds at 25 frames a second: 51 frames give (51 + 24) /
        // 25 = 3 s. The size is the exact sum of the frame sizes.
        entry = RecordEntry{kChannel, kBegin, kBegin + (frames->size() + 24) / 25, 1, static_cast<uint32_t>(bytes)};
        // A value that isn't zero lets the tests tell the cases apart: a download by index must
        // send it on, and a download by time must replace it with the 2 of its own list.
        entry.type_ex[0] = 4;
        devsim::RecordListConfig lcfg;
        // The second record has no media behind it; it gives the searches a second result, an hour
        // after the first.
        lcfg.catalogue = {entry, RecordEntry{kChannel, kBegin + 3600, kBegin + 3700, 1, 5000}};
        list = std::make_shared<RecordListDevice>(lcfg);
        list->attach(*dev);
        dir = ::testing::TempDir() + "/jt_download_" + std::to_string(::getpid());
        rectest::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    }
    void TearDown() override
    {
        // The bed ends first, so that no worker is still writing into the directory when it is
        // removed.
        TaskBed::TearDown();
        rectest::run("rm -rf '" + dir + "'");
    }
    // The record indexes of a day search of the channel.
    std::vector<uint32_t> search(const char* extra = "")
    {
        jtapi_test::recorder r;
        // The closing brace is added after extra, so extra must begin with a comma, as in
        // ,"count":1.
        const std::string json = std::string(R"({"channel":1,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59")") +
                                 extra + "}";
        void* task = jt_search_record_by_day(device, json.c_str(), &jtapi_test::recorder::result, &r);
        EXPECT_NE(task, nullptr);
        EXPECT_TRUE(r.wait_kind("end"));
        std::vector<uint32_t> out;
        for (const auto& t : r.texts("result"))
            out.push_back(jtapi_test::parse(t)["index"].asUInt());
        // Must come before the return: r lives on this stack frame and is the search's user data.
        jt_stop_search_record(task);
        return out;
    }
    std::vector<Json::Value> statuses()
    {
        std::vector<Json::Value> out;
        for (const auto& t : status.texts("result"))
            out.push_back(jtapi_test::parse(t));
        return out;
    }
    // Looks through all events received so far, so a status that came before the call counts too.
    // Gives up after 30 seconds.
    bool wait_status(const std::string& text)
    {
        return status.wait([&](const auto& ev) {
            for (const auto& e : ev)
                if (e.kind == "result" && jtapi_test::parse(e.text)["status"].asString() == text)
                    return true;
            return false;
        }, std::chrono::seconds(30));
    }

    // Both what the device sends and what the finished file is compared with.
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> frames;
    std::shared_ptr<DownloadDevice> dl;
    std::shared_ptr<RecordListDevice> list;
    RecordEntry entry;
    std::string dir;
    // Used as the downloads' user data. It belongs to the fixture, so it is still there while
    // TearDown ends a task that a failed assertion left running.
    jtapi_test::recorder status;
};

TEST_F(DownloadTask, ByIndexWritesAnMp4WithEveryFrameTheDeviceSent)
{
    const auto indexes = search();
    ASSERT_EQ(indexes.size(), 2u);
    const std::string file = dir + "/by_index.mp4";
    const std::string json = R"({"channel":1,"index":)" + std::to_string(indexes[0]) + R"(,"file name":")" + file + "\"}";
    void* task = jt_start_download_by_file(device, json.c_str(), &jtapi_test::recorder::result, &status);
    ASSERT_NE(task, nullptr);
    // The file is compared only after the close status and the stop, when the worker has finished
    // with it.
    ASSERT_TRUE(wait_status("download close"));
    EXPECT_EQ(jt_stop_download(task), 0);
    // packets_differ describes the first difference as text, so the empty string means the file
    // matches the frames sent.
    EXPECT_EQ(task_test::packets_differ(file, *frames), "");

    const auto reqs = dl->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].by_time);
    EXPECT_EQ(reqs[0].channel, kChannel);
    ASSERT_EQ(reqs[0].records.size(), 1u);
    EXPECT_EQ(reqs[0].records[0], RecordListDevice::item_of(entry, false)) << "the cached record went out unchanged";

    // Progress: "download percent" rising to 100, then "download ok" and "download close".
    std::vector<std::string> kinds;
    uint32_t last = 0;
    for (const auto& v : statuses()) {
        EXPECT_EQ(v.getMemberNames(), (std::vector<std::string>{"percent", "status"}));
        const std::string s = v["status"].asString();
        if (s == "download percent") {
            // Percentages may repeat but never fall, so last ends up as the highest one reported.
            EXPECT_GE(v["percent"].asUInt(), last);
            last = v["percent"].asUInt();
        }
        // Collapses runs of the same status: percent, percent, ok, close becomes three entries,
        // however many progress reports came.
        if (kinds.empty() || kinds.back() != s)
            kinds.push_back(s);
    }
    EXPECT_GT(last, 1u);
    EXPECT_LE(last, 100u);
    EXPECT_EQ(kinds, (std::vector<std::string>{"download percent", "download ok", "download close"}));
}

TEST_F(DownloadTask, ByTimeUsesTheRecordAsTemplateAndWritesTheRange)
{
    const auto indexes = search(R"(,"count":1)");
    // Both records come back although the request says "count":1, so that field does not limit the
    // results.
    ASSERT_EQ(indexes.size(), 2u);
    const std::string file = dir + "/by_time.mp4";
    const std::string json = R"({"channel":1,"index":)" + std::to_string(indexes[0]) + R"(,"file name":")" + file +
                             R"(","begin time":"2025-12-6 5:46:40","end time":"2025-12-6 5:46:50","type":9,"new type":[2,3]})";
    // The lambda below has to convert to a plain function pointer and so can't capture a local.
    // Being static, the counter keeps its value if the test is repeated in one process, hence the
    // reset.
    static std::atomic<int> offered;
    offered = 0;
    download_by_time_param p{device, json.c_str(), &jtapi_test::recorder::result,
                             [](const void*, uint32_t, void*) {
                                 ++offered;
                                 return 1;
                             },
                             &status};
    void* task = jt_start_download_by_time_v1(&p);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(wait_status("download close"));
    EXPECT_EQ(jt_stop_download(task), 0);
    EXPECT_EQ(task_test::packets_differ(file, *frames), "");
    // One call for each frame: a frame that was skipped or offered twice would change the count.
    EXPECT_EQ(offered, static_cast<int>(frames->size())) << "every frame is offered before it is written";
    const auto reqs = dl->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].by_time);
    EXPECT_EQ(reqs[0].channel, kChannel);
    ASSERT_EQ(reqs[0].records.size(), 1u);
    const auto& rec = reqs[0].records[0];
    // The record on the wire holds its type at byte 20 and the extended types from byte 48, four
    // bytes each. The request lists two, so 48 and 52 change and 56 keeps the template's 0.
    EXPECT_EQ(wznet::load_le32(rec.data() + 20), 9u) << "the request's type replaces the template's";
    EXPECT_EQ(wznet::load_le32(rec.data() + 48), 2u);
    EXPECT_EQ(wznet::load_le32(rec.data() + 52), 3u);
    EXPECT_EQ(wznet::load_le32(rec.data() + 56), 0u) << "the template's other extended types stay";
    EXPECT_EQ(RecordListDevice::seconds_of(rec.data() + 4), kBegin);
    // The end is the request's 5:46:50, ten seconds after kBegin, and not the end of the cached
    // record.
    EXPECT_EQ(RecordListDevice::seconds_of(rec.data() + 12), kBegin + 10);
}

TEST_F(DownloadTask, AFrameTheDataCallbackRefusesIsNotWritten)
{
    const auto indexes = search();
    ASSERT_FALSE(indexes.empty());
    const std::string file = dir + "/keys.mp4";
    const std::string json = R"({"channel":1,"index":)" + std::to_string(indexes[0]) + R"(,"file name":")" + file + "\"}";
    download_by_file_param p{device, json.c_str(), &jtapi_test::recorder::result,
                             [](const void* frame, uint32_t, void*) {
                                 // Byte 4 of a frame's header is 'I' for a key frame; returning 0
                                 // for the others keeps them out of the file.
                                 return static_cast<const uint8_t*>(frame)[4] == 'I' ? 1 : 0;
                             },
                             &status};
    void* task = jt_start_download_by_file_v1(&p);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(wait_status("download close"));
    EXPECT_EQ(jt_stop_download(task), 0);
    // The expected frames are picked with the same header test as in the callback, so the file
    // must hold the key frames and nothing else.
    std::vector<std::vector<uint8_t>> keys;
    for (const auto& f : *frames)
        if (f[4] == 'I')
            keys.push_back(f);
    EXPECT_EQ(task_test::packets_differ(file, keys), "");
}

TEST_F(DownloadTask, RequestsThatNameNoCachedRecordMakeNoTask)
{
    const auto indexes = search();
    ASSERT_EQ(indexes.size(), 2u);
    const std::string file = dir + "/none.mp4";
    const std::string idx = std::to_string(indexes[0]);
    // Each entry breaks one thing: the channel, the index, the file name, the JSON itself, which
    // lacks its closing brace in the seventh, or the fields of a request by time.
    const std::string refused[] = {
        R"({"index":)" + idx + R"(,"file name":")" + file + "\"}",                          // no channel
        R"({"channel":null,"index":)" + idx + R"(,"file name":")" + file + "\"}",
        R"({"channel":2,"index":)" + idx + R"(,"file name":")" + file + "\"}",              // no cache
        R"({"channel":300,"index":)" + idx + R"(,"file name":")" + file + "\"}",
        R"({"channel":1,"index":)" + std::to_string(indexes[0] + 1) + R"(,"file name":")" + file + "\"}",
        R"({"channel":1,"index":)" + idx + R"(,"file name":""})",
        R"({"channel":1,"index":)" + idx + R"(,"file name":")" + file + "\"",
        R"({"channel":1,"index":)" + idx + R"(,"file name":")" + file + R"(","new type":[1,2,3,4,5],"begin time":"2025-12-6 0:0:0"})",
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i]);
        // The last entry goes to the by-time call and the others to the by-file call, so a new
        // by-file entry has to be added before the last one.
        void* t = i + 1 == std::size(refused)
                      ? jt_start_download_by_time(device, refused[i].c_str(), &jtapi_test::recorder::result, &status)
                      : jt_start_download_by_file(device, refused[i].c_str(), &jtapi_test::recorder::result, &status);
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(jt_start_download_by_file(nullptr, refused[0].c_str(), &jtapi_test::recorder::result, &status), nullptr);
    EXPECT_EQ(jt_start_download_by_file_v1(nullptr), nullptr);
    // The refusals have to happen before anything is sent: the device saw no download request at
    // all.
    EXPECT_TRUE(dl->requests().empty());
    EXPECT_EQ(jt_pause_download(nullptr), -5);
    EXPECT_EQ(jt_resume_download(nullptr), -5);
    EXPECT_EQ(jt_stop_download(nullptr), -5);

    // A later search of a range without the record drops its index.
    jtapi_test::recorder r;
    // The records run from 5:46:40 and from 6:46:40 to 6:48:20 at the latest, so the range from
    // 7:00 to 8:00 holds neither and the new result leaves the old index without a record.
    void* s = jt_search_record_by_day(device, R"({"channel":1,"begin time":"2025-12-6 7:0:0","end time":"2025-12-6 8:0:0"})",
                                      &jtapi_test::recorder::result, &r);
    ASSERT_TRUE(r.wait_kind("end"));
    jt_stop_search_record(s);
    const std::string old = R"({"channel":1,"index":)" + idx + R"(,"file name":")" + file + "\"}";
    EXPECT_EQ(jt_start_download_by_file(device, old.c_str(), &jtapi_test::recorder::result, &status), nullptr);
    // A logout empties every channel's cache.
    const auto again = search();
    ASSERT_EQ(again.size(), 2u);
    // Keeps hold of the device object so that its record state can still be read after the logout.
    auto d = CWZDevice::get_device(device);
    ASSERT_TRUE(d);
    // Shows that the record is cached before the logout; without this, the check after it would
    // also pass on a cache that had been empty all along.
    ASSERT_TRUE(d->record_state()->existing(kChannel)->find(3, again[0]));
    ASSERT_EQ(jt_device_logout(device), 0);
    EXPECT_FALSE(d->record_state()->existing(kChannel)->find(3, again[0]));
}

TEST_F(DownloadTask, PauseAndResumeContinueIntoTheSameFile)
{
    const auto indexes = search();
    ASSERT_FALSE(indexes.empty());
    const std::string file = dir + "/paused.mp4";
    const std::string json = R"({"channel":1,"index":)" + std::to_string(indexes[0]) + R"(,"file name":")" + file + "\"}";
    void* task = jt_start_download_by_file(device, json.c_str(), &jtapi_test::recorder::result, &status);
    ASSERT_NE(task, nullptr);
    // The first progress report shows that frames are flowing, so the pause meets a transfer under
    // way and not one that has yet to begin.
    ASSERT_TRUE(wait_status("download percent"));
    EXPECT_EQ(jt_pause_download(task), 0);
    EXPECT_EQ(jt_resume_download(task), 0);
    ASSERT_TRUE(wait_status("download close"));
    EXPECT_EQ(jt_stop_download(task), 0);
    EXPECT_EQ(jt_pause_download(task), -5) << "a stopped task has no download";
    // The comparison covers the whole stream, so a frame lost or written twice around the pause
    // would show.
    EXPECT_EQ(task_test::packets_differ(file, *frames), "");
}

TEST(DownloadStatus, CodesAndTheirTexts)
{
    // 293 and 309 lie between known codes and have no text of their own; they check that gaps in
    // the range fall back to "unknown error".
    const std::pair<uint32_t, const char*> cases[] = {
        {290, "download close"}, {291, "download ok"},       {292, "no file"},     {294, "storage record file err"},
        {295, "download percent"}, {306, "device playback"}, {307, "hdd format"},  {308, "not enough bandwidth"},
        {310, "no authority"},     {311, "modify hdd"},      {293, "unknown error"}, {309, "unknown error"},
    };
    for (const auto& [code, text] : cases) {
        const Json::Value v = jtapi::download_status_json(code, 42);
        EXPECT_EQ(v["status"].asString(), text) << code;
        // The percentage is passed through for each code, the errors included.
        EXPECT_EQ(v["percent"].asUInt(), 42u);
    }
}

}  // namespace
