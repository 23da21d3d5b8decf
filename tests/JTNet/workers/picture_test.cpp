// Thumbnails, captures, stored pictures and the timing exchange against devsim's picture side:
// the pictures are JPEG and PNG files ffmpeg made, and what the workers write is read back by
// ImageMagick's identify with the right size.
#include "protocols/PictureDevice.h"
#include "test_files.h"
#include "worker_bed.h"
#include "workers/PictureWorkers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

using namespace workers_test;
using devsim::PictureDevice;
using devsim::PictureDeviceConfig;

namespace {

// Runs the picture workers against a simulated device and checks the callbacks, the requests the
// device saw and the files written to disk. A test calls serve() first, since the fixture has no
// device or connection before it, then starts a worker with a sink as its user pointer. The
// callbacks fill the sink while the test waits for the end signal; the test then stops the worker
// and reads the sink. Source pictures are drawn by ffmpeg and written ones are judged by what
// identify prints about them.
std::string run(const std::string& cmd) { return jtnet_test::command_output(cmd); }

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string scratch()
{
    // The static initializer runs once per process, so the folder is emptied before its first use
    // and then shared by the tests. The process id keeps parallel runs apart.
    static const std::string dir = [] {
        std::string d = ::testing::TempDir() + "/pictures_" + std::to_string(::getpid());
        run("rm -rf '" + d + "' && mkdir -p '" + d + "'");
        return d;
    }();
    return dir;
}

// A picture ffmpeg draws, e.g. picture("jpg", 320, 240).
std::vector<uint8_t> picture(const std::string& ext, int w, int h)
{
    const std::string path = scratch() + "/src_" + std::to_string(w) + "x" + std::to_string(h) + "." + ext;
    // The lock is held while ffmpeg runs, so a second caller asking for the same picture waits and
    // gets the cached bytes instead of writing the same file.
    static std::mutex mu;
    static std::map<std::string, std::vector<uint8_t>> made;
    std::lock_guard<std::mutex> lock(mu);
    if (made.count(path))
        return made[path];
    run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
        " -frames:v 1 '" + path + "'");
    return made[path] = read_file(path);
}

// "JPEG 320x240" of what identify says about the file.
std::string identify(const std::string& path)
{
    // Error text is thrown away, so a file that is missing or not yet readable gives an empty
    // string. The capture test polls on that.
    std::string out = run("identify -format '%m %wx%h' '" + path + "' 2>/dev/null");
    return out;
}

// Holds copies of the path and the info bytes, so a result can be read after its callback has
// returned.
struct ThumbResult {
    int status;
    std::string path;
    std::vector<uint8_t> info;
};

// Collects the results of either thumbnail worker. A null result marks the end and sets ended; it
// adds no entry.
struct ThumbSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ThumbResult> results;
    bool ended = false;
    static void playback(const void* r, void* user)
    {
        auto* s = static_cast<ThumbSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        if (!r) {
            s->ended = true;
        } else {
            auto* d = static_cast<const ThumbnailsDecode*>(r);
            auto* info = static_cast<const uint8_t*>(d->info);
            // A null path is stored as an empty string, since a std::string must not be built from
            // null. The playback record's info is read as 144 bytes, the channel record's as 40.
            s->results.push_back({d->status, d->path ? d->path : "", std::vector<uint8_t>(info, info + 144)});
        }
        s->cv.notify_all();
    }
    // Both starts take the same parameter struct with an untyped result pointer, so this callback
    // must go with the channel start and playback with the other; a mix-up would read the wrong
    // record layout.
    static void channel(const void* r, void* user)
    {
        auto* s = static_cast<ThumbSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        if (!r) {
            s->ended = true;
        } else {
            auto* d = static_cast<const ChannelThumbnailsResult*>(r);
            auto* info = static_cast<const uint8_t*>(d->info);
            s->results.push_back({d->status, d->path ? d->path : "", std::vector<uint8_t>(info, info + 40)});
        }
        s->cv.notify_all();
    }
    bool wait_end(int ms = 15000)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate also covers an end that came before the wait began. False means the time
        // ran out.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended; });
    }
};

// Items of `size` bytes, each marked at bytes 4..12 with its index.
std::vector<uint8_t> items(size_t count, size_t size)
{
    std::vector<uint8_t> v(count * size, 0);
    for (size_t i = 0; i < count; ++i) {
        // The first word is the item's own size, the second is 0xA000 plus its index, and the rest
        // stays zero. The mark lets a test tell which item a request or a result belongs to.
        wznet::store_le32(v.data() + i * size, static_cast<uint32_t>(size));
        wznet::store_le32(v.data() + i * size + 4, 0xA000u + static_cast<uint32_t>(i));
    }
    return v;
}

class Pictures : public WorkerTest {
protected:
    // Replaces the fixture's device and connection. The picture side is attached before the
    // connection is made, so the device can answer from the start. The login is not awaited here;
    // tests that need it call conn->wait().
    std::shared_ptr<PictureDevice> serve(PictureDeviceConfig cfg)
    {
        dev = host.add();
        auto p = std::make_shared<PictureDevice>(std::move(cfg));
        p->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return p;
    }
    PictureDeviceConfig pictures()
    {
        PictureDeviceConfig cfg;
        // The two pictures differ in format and size, so identify's text alone tells which of them
        // was written.
        cfg.jpeg = picture("jpg", 320, 240);
        cfg.png = picture("png", 160, 90);
        return cfg;
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
};

}  // namespace

TEST(ThumbnailItems, AreCopiedAtTheStrideOfTheFirst)
{
    auto full = items(3, 76);
    auto copy = wznet::copy_thumbnail_items(full.data(), 3, 76, true);
    EXPECT_EQ(copy, full);
    // Items of 60 bytes widen to 76: item 1 is read at byte 60 and lands at byte 76. Its size word
    // becomes 76, its mark is kept, and byte 70, beyond the source item, is zero.
    auto short_items = items(3, 60);
    copy = wznet::copy_thumbnail_items(short_items.data(), 3, 76, true);
    ASSERT_EQ(copy.size(), 3u * 76);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(wznet::load_le32(copy.data() + i * 76), 76u);
        EXPECT_EQ(wznet::load_le32(copy.data() + i * 76 + 4), 0xA000u + i);
        EXPECT_EQ(copy[i * 76 + 70], 0);
    }
    // One byte more than the 76 asked for is refused, not cut; the refusal is an empty vector, as
    // for a count of 0 or a null list.
    auto long_items = items(2, 77);
    EXPECT_TRUE(wznet::copy_thumbnail_items(long_items.data(), 2, 76, true).empty());
    EXPECT_TRUE(wznet::copy_thumbnail_items(full.data(), 0, 76, true).empty());
    EXPECT_TRUE(wznet::copy_thumbnail_items(nullptr, 3, 76, true).empty());
}

TEST_F(Pictures, PlaybackThumbnailsAreWrittenAsPicturesOfTheirSize)
{
    auto cfg = pictures();
    // One entry per item: items 0 and 3 get the JPEG, item 1 the PNG and item 2 no picture, which
    // must come back as status 3.
    cfg.kinds = {1, 2, 0, 1};
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    ThumbSink sink;
    auto list = items(4, 76);
    // The test does not create these nested folders, so the worker's side has to.
    const std::string out = scratch() + "/playback/a/b";
    JTNetThumbnailsParam p{list.data(), 4, &ThumbSink::playback, &sink, out.c_str(), 0};
    void* h = JTNetStartGetPlaybackThumbnails(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sink.wait_end());
    // The results are read below without the sink's mutex, so the worker is stopped first.
    JTNetStopGetPlaybackThumbnails(&h);
    ASSERT_EQ(sink.results.size(), 4u);
    const std::map<int, std::string> expect{{0, "JPEG 320x240"}, {1, "PNG 160x90"}, {3, "JPEG 320x240"}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& r = sink.results[i];
        // The item's mark, at byte 4 of the item, shows up at byte 20 of the info. Result i must
        // carry the mark of item i.
        EXPECT_EQ(wznet::load_le32(r.info.data() + 20), 0xA000u + i);
        if (i == 2) {
            EXPECT_EQ(r.status, 3);
            continue;
        }
        EXPECT_EQ(r.status, i == 1 ? 6 : 5);
        EXPECT_EQ(identify(r.path), expect.at(static_cast<int>(i))) << r.path;
    }
    // Both items got the same JPEG, yet each needs its own file, or the later would overwrite the
    // earlier.
    EXPECT_NE(sink.results[0].path, sink.results[3].path);
}

TEST_F(Pictures, ADroppedLinkIsRetriedForTheItemsNotYetAnswered)
{
    auto cfg = pictures();
    // The device answers two of the five items and drops the link, so the second request should
    // carry the remaining three.
    cfg.drop_after_items = 2;
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    ThumbSink sink;
    auto list = items(5, 56);
    const std::string out = scratch() + "/channel";
    JTNetThumbnailsParam p{list.data(), 5, &ThumbSink::channel, &sink, out.c_str(), 0};
    void* h = JTNetStartGetChannelThumbnails(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sink.wait_end());
    JTNetStopGetChannelThumbnails(&h);
    auto reqs = pd->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body.size(), 5u * 56);
    EXPECT_EQ(reqs[1].body.size(), 3u * 56);  // the two answered items are not asked again
    // The retry starts with item 2, whose mark is 0xA000 + 2.
    EXPECT_EQ(wznet::load_le32(reqs[1].body.data() + 4), 0xA002u);
    ASSERT_EQ(sink.results.size(), 5u);
    // The five pictures are alike, so distinct paths are the proof that the retry did not reuse
    // the names of the files written before the drop.
    std::set<std::string> names;
    for (const auto& r : sink.results) {
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(identify(r.path), "JPEG 320x240");
        names.insert(r.path);
    }
    EXPECT_EQ(names.size(), 5u);
}

// The playback cases break one field at a time and put it right before the next, so each null has
// a single cause. The login is not awaited, as the arguments alone must decide.
TEST_F(Pictures, RefusedStartsReturnNull)
{
    auto pd = serve(pictures());
    ThumbSink sink;
    auto list = items(2, 77);
    const std::string out = scratch() + "/refused";
    JTNetThumbnailsParam p{list.data(), 2, &ThumbSink::playback, &sink, out.c_str(), 0};
    EXPECT_EQ(JTNetStartGetPlaybackThumbnails(conn->handle(), &p), nullptr);
    list = items(2, 76);
    // The assignment may have moved the vector's storage, so the pointer is taken again.
    p.list_param = list.data();
    p.list_param_size = 0;
    EXPECT_EQ(JTNetStartGetPlaybackThumbnails(conn->handle(), &p), nullptr);
    p.list_param_size = 2;
    p.user = nullptr;
    EXPECT_EQ(JTNetStartGetPlaybackThumbnails(conn->handle(), &p), nullptr);
    p.user = &sink;
    p.output_dir = nullptr;
    EXPECT_EQ(JTNetStartGetPlaybackThumbnails(conn->handle(), &p), nullptr);
    const std::string blocked = scratch() + "/file_in_the_way";
    std::ofstream(blocked) << "x";
    // output_dir is a bare pointer, so the joined path needs a named string that outlives the
    // call. A folder cannot be made below a regular file.
    const std::string below = blocked + "/sub";
    p.output_dir = below.c_str();
    EXPECT_EQ(JTNetStartGetPlaybackThumbnails(conn->handle(), &p), nullptr);
    uint8_t big[80] = {};
    wznet::store_le32(big, 80);
    JTNetGetPictureParam g{big, nullptr, nullptr, nullptr};
    EXPECT_EQ(JTNetStartGetPicture(conn->handle(), &g), nullptr);
    uint8_t timing[8] = {};
    // The size word says 2, less than the four bytes it takes up itself.
    wznet::store_le32(timing, 2);
    JTNetTimingParam t{nullptr, nullptr, timing};
    EXPECT_EQ(JTNetStartTiming(conn->handle(), &t), nullptr);
}

TEST_F(Pictures, CaptureWritesTheDevicesPicture)
{
    auto pd = serve(pictures());
    ASSERT_TRUE(conn->wait());
    JTNetDevCaptureParam p{};
    p.channel = 3;
    p.value = 8;
    const std::string path = scratch() + "/capture.jpg";
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    // The test gives no callback, so the file is the sign of completion: the loop looks for it up
    // to 300 times, 20 ms apart, or at least 6 s.
    void* h = JTNetAsyncCapture(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    // The task ends by itself; the stop waits for it.
    for (int i = 0; i < 300 && identify(path).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    JTNetStopCapture(&h);
    EXPECT_EQ(identify(path), "JPEG 320x240");
    auto reqs = pd->requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].body.size(), 20u);
    // The test never sets this value; the channel and the value it did set follow at offsets 8 and
    // 12.
    EXPECT_EQ(wznet::load_le32(reqs[0].body.data() + 4), 0x11223344u);
    EXPECT_EQ(wznet::load_le32(reqs[0].body.data() + 8), 3u);
    EXPECT_EQ(wznet::load_le32(reqs[0].body.data() + 12), 8u);
}

namespace {

// One object serves both callbacks as the user pointer: pictures and kinds are kept under the
// mutex, while the codes go to the recorder in the order they come.
struct PictureSink {
    Recorder<int> status;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int> kinds;
    static void frame(const JTNetPictureRecord* r, void* user)
    {
        auto* s = static_cast<PictureSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        auto* d = static_cast<const uint8_t*>(r->data);
        // The bytes are copied, so the record need not outlive the callback.
        s->pictures.emplace_back(d, d + r->length);
        s->kinds.push_back(r->kind);
    }
    static void code(int32_t c, void* user) { static_cast<PictureSink*>(user)->status.add(static_cast<uint32_t>(c)); }
};

}  // namespace

TEST_F(Pictures, StoredPicturesReachTheCallbackThenTheEndCodes)
{
    auto cfg = pictures();
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    PictureSink sink;
    uint8_t req[40] = {};
    wznet::store_le32(req, 40);
    JTNetGetPictureParam p{req, &PictureSink::frame, &PictureSink::code, &sink};
    void* h = JTNetStartGetPicture(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    // 300 is the last code, so the pictures are in by the time it is seen.
    ASSERT_TRUE(sink.status.wait_code(300));
    JTNetStopGetPicture(&h);
    EXPECT_EQ(sink.status.codes(), (std::vector<uint32_t>{309, 300}));
    ASSERT_EQ(sink.pictures.size(), 2u);
    EXPECT_EQ(sink.pictures[0], cfg.jpeg);
    EXPECT_EQ(sink.kinds[0], 5);
    auto reqs = pd->requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request was zero here, so the value the device sees was filled in after the caller
    // handed it over.
    EXPECT_EQ(wznet::load_le32(reqs[0].body.data() + 32), 0x11223344u);
}

TEST_F(Pictures, RefusalsAreReportedOnEachAttemptButTheLast)
{
    auto cfg = pictures();
    cfg.refuse_ack = 407;
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    PictureSink sink;
    uint8_t req[40] = {};
    wznet::store_le32(req, 40);
    JTNetGetPictureParam p{req, &PictureSink::frame, &PictureSink::code, &sink};
    void* h = JTNetStartGetPicture(conn->handle(), &p);
    ASSERT_TRUE(sink.status.wait_code(300));
    JTNetStopGetPicture(&h);
    // Three attempts give two reports: the first two refusals bring 310 each, and the last is
    // followed by 300 alone.
    EXPECT_EQ(sink.status.codes(), (std::vector<uint32_t>{310, 310, 300}));
    EXPECT_EQ(pd->requests().size(), 3u);
}

namespace {

struct TimingSink {
    Recorder<int> rec;
    std::vector<uint8_t> answer;
    static void cb(const void* a, void* user)
    {
        auto* s = static_cast<TimingSink*>(user);
        if (a) {
            auto* p = static_cast<const uint8_t*>(a);
            // Takes a fixed 8 bytes, so an answer set up for this sink must have at least that
            // many.
            s->answer.assign(p, p + 8);
        }
        // Recorded after the copy, so a test that has seen code 1 finds the answer in place. A
        // null answer is recorded as 0.
        s->rec.add(a ? 1 : 0);
    }
};

}  // namespace

TEST_F(Pictures, TimingHandsOverTheAnswerOrNull)
{
    auto cfg = pictures();
    cfg.timing_answer = {8, 0, 0, 0, 1, 2, 3, 4};
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    TimingSink sink;
    // The first word is the request's own size, 12. The device must see all 12 bytes unchanged.
    uint8_t req[12] = {12, 0, 0, 0, 9, 9, 9, 9, 7, 7, 7, 7};
    JTNetTimingParam p{&TimingSink::cb, &sink, req};
    void* h = JTNetStartTiming(conn->handle(), &p);
    ASSERT_TRUE(sink.rec.wait_code(1));
    JTNetStopTiming(&h);
    EXPECT_EQ(sink.answer, cfg.timing_answer);
    EXPECT_EQ(pd->requests().at(0).body, std::vector<uint8_t>(req, req + 12));
}

TEST_F(Pictures, StopsInEveryPhaseLeaveNoCallbackBehind)
{
    // Logged out (the device refuses every login): each worker waits for the login and stops.
    devsim::MediaSessionConfig refuse;
    refuse.refuse_login = 12;
    auto d = host.add(refuse);
    LoggedIn never(d->port());
    ThumbSink sink;
    auto list = items(2, 76);
    const std::string out = scratch() + "/stopped";
    JTNetThumbnailsParam p{list.data(), 2, &ThumbSink::playback, &sink, out.c_str(), 0};
    void* a = JTNetStartGetPlaybackThumbnails(never.handle(), &p);
    auto list56 = items(2, 56);
    // p is changed right after the first start, so the test counts on that start having read it
    // before returning. The first list stays alive in its own vector.
    p.list_param = list56.data();
    p.callback = &ThumbSink::channel;
    void* b = JTNetStartGetChannelThumbnails(never.handle(), &p);
    PictureSink ps;
    uint8_t req[40] = {};
    wznet::store_le32(req, 40);
    JTNetGetPictureParam g{req, &PictureSink::frame, &PictureSink::code, &ps};
    void* c = JTNetStartGetPicture(never.handle(), &g);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // Gives the workers time to reach their wait for a login that will not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    JTNetStopGetPlaybackThumbnails(&a);
    JTNetStopGetChannelThumbnails(&b);
    JTNetStopGetPicture(&c);
    EXPECT_TRUE(sink.results.empty());
    // A stop is not an end: neither the null result nor code 300 may be delivered for it.
    EXPECT_FALSE(sink.ended);
    EXPECT_TRUE(ps.status.codes().empty());
}
