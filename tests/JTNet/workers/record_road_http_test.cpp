// The record download worker on a connection logged in over the HTTP API: it fetches the stream
// key and downloads through the JSON media stream client from the device's one port (devsim's
// web API and its record side behind a shared port), by file and by time, every frame the device
// sent landing in the record file in order, and the end reported as 291/290 and as "download ok"
// and "download close".
#include "http_login_bed.h"

#include "record_read.h"
#include "workers/DevDownloadRecordImpl.h"
#include "workers/reconnect_backoff.h"
#include "workers/worker_link.h"

#include "protocols/JsonRecordDevice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <filesystem>

using namespace httpbed;
using devsim::DownloadDevice;
using devsim::Recording;

namespace {

constexpr uint64_t kDay = 1765000000;
const char* kKeyHex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    std::vector<std::string> texts;
    static void status(uint32_t code, uint32_t, uint32_t, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->codes.push_back(code);
        s->cv.notify_all();
    }
    static void text(const char* json, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->texts.emplace_back(json);
        s->cv.notify_all();
    }
    bool wait_code(uint32_t code)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20),
                           [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
};

class HttpRoad : public HttpLogin {
protected:
    void SetUp() override
    {
        // No dot in the path: a record file's extension is what follows the last one.
        static int n = 0;
        dir_ = "/tmp/http_road_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        stop_shared(h_, media_);
        std::filesystem::remove_all(dir_);
    }
    // The web API and the record side behind one port, and a login over HTTP to it.
    void serve(std::vector<Recording> cat, bool end_at_once = false)
    {
        devsim::JsonRecordConfig c;
        c.key_hex = kKeyHex;
        c.catalogue = std::move(cat);
        c.end_at_once = end_at_once;
        media_ = std::make_shared<devsim::JsonRecordDevice>(host.io(), c);
        ASSERT_TRUE(media_->start("127.0.0.1", 0));
        h_ = login_shared("record-id-1", kKeyHex, media_);
        ASSERT_NE(h_, nullptr);
        web_ = shared_web;
    }

    std::string dir_;
    std::shared_ptr<WebApiDevice> web_;
    std::shared_ptr<devsim::JsonRecordDevice> media_;
    void* h_ = nullptr;
};

TEST_F(HttpRoad, ByFileAndByTimeWriteEveryFrameTheDeviceSent)
{
    const std::vector<Recording> cat{{kDay, 60, 10, 2000, true}, {kDay + 100, 40, 10, 1500, true}};
    serve(cat);
    for (bool by_time : {false, true}) {
        SCOPED_TRACE(by_time ? "by time" : "by file");
        Sink sink;
        const std::string name = dir_ + (by_time ? "/time.dat" : "/file.dat");
        void* d = nullptr;
        if (by_time) {
            JTNetDownloadByTimeParam p{};
            p.channel = 1;
            p.begin = wznet::record_time_of(kDay + 100);
            p.end = wznet::record_time_of(kDay + 110);
            std::strncpy(p.file_name, name.c_str(), sizeof p.file_name - 1);
            p.segment_count = 1;
            p.status_callback = &Sink::status;
            p.http_status_callback = &Sink::text;
            p.user = &sink;
            d = JTNetStartDownloadByTime(h_, &p);
        } else {
            std::vector<uint8_t> rec(76, 0);
            wznet::store_le32(rec.data(), 76);
            wznet::put_record_time(rec.data() + 4, wznet::record_time_of(kDay));
            wznet::put_record_time(rec.data() + 12, wznet::record_time_of(kDay + 3));
            size_t bytes = 0;
            for (const auto& f : DownloadDevice::frames_of(cat[0], 0))
                bytes += f.size();
            wznet::store_le32(rec.data() + 24, static_cast<uint32_t>(bytes));
            wznet::store_le32(rec.data() + 28, 0);  // record id: the first recording
            std::vector<char> names(512, 0);
            std::memcpy(names.data(), name.c_str(), name.size());
            JTNetDownloadByFileParam p{};
            p.channel = 1;
            p.list_type = 2;
            p.records = rec.data();
            p.file_names = names.data();
            p.count = 1;
            p.status_callback = &Sink::status;
            p.http_status_callback = &Sink::text;
            p.user = &sink;
            d = JTNetStartDownloadByFile(h_, &p);
        }
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(sink.wait_code(wznet::JTNetMsgDownloadClose));
        JTNetStopDownloadFile(&d);
        const auto want = DownloadDevice::frames_of(by_time ? cat[1] : cat[0], by_time ? 1 : 0);
        const auto got = workers_test::read_frames(name);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        std::lock_guard<std::mutex> lock(sink.mu);
        EXPECT_EQ(sink.codes.back(), wznet::JTNetMsgDownloadClose);
        EXPECT_EQ(std::count(sink.codes.begin(), sink.codes.end(), wznet::JTNetMsgDownloadOK), by_time ? 0 : 1);
        // The end of the record as the caller's texts tell it: "download ok", then "download close".
        const auto ok = std::find_if(sink.texts.begin(), sink.texts.end(),
                                     [](const std::string& t) { return t.find("download ok") != std::string::npos; });
        ASSERT_NE(ok, sink.texts.end());
        ASSERT_NE(ok + 1, sink.texts.end());
        EXPECT_NE((ok + 1)->find("download close"), std::string::npos);
    }
    EXPECT_GE(web_->count("/API/Web/Get_Private_Key"), 2);
    const auto reqs = media_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs)
        EXPECT_EQ(r.msg_type, 3u);
    EXPECT_NE(reqs[0].body.find("\"record_id\""), std::string::npos);
    EXPECT_EQ(reqs[1].body.find("\"record_id\""), std::string::npos);
}

// What the record play worker handed to its caller.
struct Player {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int32_t> codes;
    bool ended = false;
    bool refuse_next = false;
    static bool data(const void* p, uint32_t len, void* user)
    {
        auto* s = static_cast<Player*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->cv.notify_all();
        if (len == 0) {
            s->ended = s->ended || !p;  // else a head-only marker
            return true;
        }
        s->frames.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
        const bool take = !s->refuse_next;
        s->refuse_next = false;
        return take;
    }
    static void status(int32_t code, void* user)
    {
        auto* s = static_cast<Player*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->codes.push_back(code);
        s->cv.notify_all();
    }
    template <typename Pred>
    bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), pred);
    }
};

TEST_F(HttpRoad, RecordPlayHandsOnEveryFrameAndARefusalHoldsTheDeviceUntilMoreIsAsked)
{
    const Recording rec{kDay, 130, 10, 1000, true};  // 260 frames: the device waits after 200
    serve({rec});
    Player pl;
    pl.refuse_next = true;
    JTNetRecordPlayParamV2 p{};
    p.channel = 1;
    p.begin = wznet::record_time_of(kDay);
    p.end = wznet::record_time_of(kDay + 60);
    p.data_callback = &Player::data;
    p.status_callback = &Player::status;
    p.user = &pl;
    void* h = JTNetStartRecordPlayV2(h_, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(pl.wait([&] { return pl.frames.size() >= 200; }));
    EXPECT_EQ(media_->requests_for_more(), 0);
    JTNetReqRecordData(h);
    ASSERT_TRUE(pl.wait([&] { return pl.ended; }));
    JTNetStopRecordPlay(&h);
    EXPECT_EQ(media_->requests_for_more(), 1);
    const auto want = DownloadDevice::frames_of(rec, 0);
    std::lock_guard<std::mutex> lock(pl.mu);
    EXPECT_EQ(pl.frames.size(), want.size());
    EXPECT_TRUE(pl.frames == want);
    const auto reqs = media_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].msg_type, 2u);
    EXPECT_EQ(reqs[0].from_s, kDay);
}

// A device that ends every session right after its open: the record play worker renews the
// session after waits of 20, 40, 80, ... ms (the shortened settings), not at once.
TEST_F(HttpRoad, RecordPlayRenewsAClosedSessionAfterGrowingWaits)
{
    struct Settings {
        Settings() { wznet::set_backoff_settings({20, 640, 5000}); }
        ~Settings() { wznet::set_backoff_settings({}); }
    } settings;
    serve({Recording{kDay, 50}}, true);
    Player pl;
    JTNetRecordPlayParamV2 p{};
    p.channel = 1;
    p.begin = wznet::record_time_of(kDay);
    p.end = wznet::record_time_of(kDay + 60);
    p.data_callback = &Player::data;
    p.status_callback = &Player::status;
    p.user = &pl;
    void* h = JTNetStartRecordPlayV2(h_, &p);
    ASSERT_NE(h, nullptr);
    auto opens = [&] { return media_->requests().size(); };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (opens() < 7 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JTNetStopRecordPlay(&h);
    const auto reqs = media_->requests();
    ASSERT_GE(reqs.size(), 7u);
    // The device stamps an open when its thread reads it, up to some time late on a loaded
    // machine, which shortens the gap after it: each open is checked against the first, with that
    // room. The waits grow as they should (1,260 ms in all, so no more than six opens in the first
    // 600 ms) and none is skipped.
    const int least[] = {20, 40, 80, 160, 320, 640};
    constexpr int kReadRoom = 50;
    int since_first = 0;
    for (size_t i = 0; i < 6; ++i) {
        since_first += least[i];
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i + 1].at - reqs[0].at).count();
        EXPECT_GE(took, since_first - kReadRoom) << "from the first open to open " << i + 1;
    }
}

}  // namespace
