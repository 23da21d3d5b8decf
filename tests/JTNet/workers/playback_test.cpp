// Record play over the private road against devsim's playback side: every frame in order, with
// the caller pausing the device by refusing a frame and resuming it by asking for more; a dropped
// stream is reopened at the last key frame; refusals give their codes; a stop silences callbacks.
#include "protocols/PlaybackDevice.h"
#include "worker_bed.h"
#include "workers/DevDownloadRecordImpl.h"
#include "workers/DevRecordPlayWrapper.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace workers_test;
using devsim::DownloadDevice;
using devsim::PlaybackDevice;
using devsim::PlaybackDeviceConfig;
using devsim::Recording;

namespace playback_test {

namespace {

constexpr uint64_t kDay = 1765000000;

struct PlaySink {
    Recorder<int> status;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> frames;
    int ends = 0;
    int refuse_every = 0;
    std::atomic<int> refused{0};
    static bool data(const void* d, uint32_t len, void* user)
    {
        auto* s = static_cast<PlaySink*>(user);
        if (!d) {
            {
                std::lock_guard<std::mutex> lock(s->mu);
                ++s->ends;
            }
            s->status.add(2000);
            return true;
        }
        std::lock_guard<std::mutex> lock(s->mu);
        auto* p = static_cast<const uint8_t*>(d);
        if (len == 40 && wznet::jt_frame_size(p) == 0)
            return true;  // a marker
        s->frames.emplace_back(p, p + len);
        if (s->refuse_every && s->frames.size() % size_t(s->refuse_every) == 0) {
            ++s->refused;
            return false;  // taken, but no more for now
        }
        return true;
    }
    // With the time it came, in ms of the steady clock.
    static void code(int32_t c, void* user)
    {
        static_cast<PlaySink*>(user)->status.add(static_cast<uint32_t>(c), static_cast<int>(wznet::steady_ms() & 0x3fffffff));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return frames.size();
    }
};

class Playback : public WorkerTest {
protected:
    std::shared_ptr<PlaybackDevice> serve(PlaybackDeviceConfig cfg, devsim::MediaSessionConfig m = {})
    {
        dev = host.add(m);
        auto d = std::make_shared<PlaybackDevice>(std::move(cfg));
        d->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return d;
    }
    void* play(uint64_t begin, uint64_t end)
    {
        JTNetRecordPlayParamV2 p{};
        p.channel = 1;
        p.begin = wznet::record_time_of(begin);
        p.end = wznet::record_time_of(end);
        p.data_callback = &PlaySink::data;
        p.status_callback = &PlaySink::code;
        p.user = &sink;
        return JTNetStartRecordPlayV2(conn->handle(), &p);
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
    PlaySink sink;
};

}  // namespace

TEST_F(Playback, EveryFrameArrivesInOrderWithFlowControl)
{
    Recording r{kDay, 200};
    auto pd = serve({{r}});
    ASSERT_TRUE(conn->wait());
    sink.refuse_every = 50;
    void* h = play(kDay, kDay + 8);
    ASSERT_NE(h, nullptr);
    // Each refusal pauses the device; asking for more resumes it.
    const size_t expected = DownloadDevice::frames_of(r, 0).size();
    // A request made while a frame is being handed over is dropped by design, so the caller
    // keeps asking once it has refused a frame.
    for (int i = 0; i < 2000 && !sink.status.wait_code(309, 1, 5); ++i) {
        if (sink.refused.load())
            JTNetReqRecordData(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(sink.status.wait_code(2000));
    JTNetStopRecordPlay(&h);
    sink.status.mark_stopped();
    EXPECT_EQ(frames_differ(sink.frames, DownloadDevice::frames_of(r, 0)), "");
    EXPECT_EQ(sink.frames.size(), expected);
    EXPECT_GE(sink.refused.load(), 4);
    EXPECT_GE(pd->resumes(), 1);
    EXPECT_EQ(sink.ends, 1);
    auto codes = sink.status.codes();
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3), (std::vector<uint32_t>{303, 304, 324}));
    EXPECT_EQ(sink.status.after_stop(), 0);
    // The pauses and resumes go on with the socket's count of envelopes, after its open request.
    EXPECT_EQ(dev->envelope_jumps(), (std::vector<std::pair<uint32_t, uint32_t>>{}));
}

TEST_F(Playback, ADroppedStreamReopensAtTheLastKeyFrame)
{
    Recording r{kDay, 150, 10, 3000, false};
    PlaybackDeviceConfig cfg{{r}};
    cfg.drop_after_frames = 77;
    auto pd = serve(cfg, [] {
        devsim::MediaSessionConfig m;
        m.srp_mode = 2;  // frames in packs
        return m;
    }());
    ASSERT_TRUE(conn->wait());
    void* h = play(kDay, kDay + 6);
    ASSERT_TRUE(sink.status.wait_code(309));
    JTNetStopRecordPlay(&h);
    EXPECT_GE(sink.status.codes().size(), 1u);
    auto codes = sink.status.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 300u), codes.end());
    auto bodies = pd->open_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // Frame 71 (index 70) was the last key frame: 2.8 s in, so the second open asks from second 2.
    EXPECT_EQ(bodies[1][12 + 6], static_cast<uint8_t>(wznet::record_time_of(kDay + 2).second));
    // Nothing is lost: the frames after the drop come again from that key frame on.
    auto expect = DownloadDevice::frames_of(r, 0);
    std::vector<std::vector<uint8_t>> unique;
    for (const auto& f : sink.frames)
        if (unique.empty() || wznet::jt_frame_no(f.data()) > wznet::jt_frame_no(unique.back().data()))
            unique.push_back(f);
    EXPECT_EQ(frames_differ(unique, expect), "");
}

// A device that ends every stream as soon as it is open: each reopen is a new login, so the
// worker waits between them, 20 ms at first and twice as long after each stream that ended at
// once, up to 640 ms; after the stream that lasted (400 ms) the waits start over.
TEST_F(Playback, ReopensBackOffAndAStreamThatLastedStartsTheWaitsOver)
{
    ScopedBackoff backoff({20, 640, 300});
    Recording r{kDay, 50};
    PlaybackDeviceConfig cfg{{r}};
    cfg.end_at_once = true;
    cfg.lasting_open = 6;
    cfg.lasting_ms = 400;
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    const int logins_before = dev->srp_logins();
    void* h = play(kDay, kDay + 2);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(sink.status.wait_code(304, 1));
    // Within 600 ms of the first open the waits of 20, 40, 80, 160 and 320 ms allow five more.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(pd->opens(), 6);
    ASSERT_TRUE(sink.status.wait_code(304, 9, 20000));
    JTNetStopRecordPlay(&h);
    // Each wait runs from the end of a stream (300) to the next open attempt (303).
    std::vector<int> waits;
    int ended = -1;
    for (const auto& e : sink.status.events()) {
        if (e.first == 300)
            ended = e.second;
        else if (e.first == 303 && ended >= 0)
            waits.push_back(e.second - ended), ended = -1;
    }
    ASSERT_GE(waits.size(), 8u);
    const int least[] = {20, 40, 80, 160, 320, 640};
    for (size_t i = 0; i < 6; ++i)
        // Status reports reach the test a little late, so an observed wait can look shorter.
        EXPECT_GE(waits[i], least[i] * 3 / 4) << "wait " << i;
    // After the stream that lasted: 20 ms and 40 ms again, far below the 640 ms reached.
    EXPECT_LT(waits[6], 320);
    EXPECT_LT(waits[7], 320);
    EXPECT_GE(waits[7], 40 - 2);
    // Every open was a login of its own.
    EXPECT_EQ(dev->srp_logins() - logins_before, pd->opens());
}

TEST_F(Playback, RefusalsReportTheirCodeAndRetry)
{
    PlaybackDeviceConfig cfg{{Recording{kDay, 10}}};
    cfg.refuse_ack = 407;
    auto pd = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = play(kDay, kDay + 1);
    ASSERT_TRUE(sink.status.wait_code(305, 2));
    JTNetStopRecordPlay(&h);
    sink.status.mark_stopped();
    auto codes = sink.status.codes();
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3), (std::vector<uint32_t>{303, 310, 305}));
    EXPECT_EQ(sink.status.after_stop(), 0);
    EXPECT_GE(pd->opens(), 2);
}

TEST_F(Playback, AStartWithoutDataCallbackIsRefused)
{
    auto pd = serve({});
    JTNetRecordPlayParamV2 p{};
    EXPECT_EQ(JTNetStartRecordPlayV2(conn->handle(), &p), nullptr);
    EXPECT_EQ(JTNetStartRecordPlay(nullptr, &p), nullptr);
    void* stale = reinterpret_cast<void*>(0x55);
    JTNetReqRecordData(stale);
    JTNetStopRecordPlay(&stale);
    EXPECT_EQ(stale, nullptr);
}
}  // namespace playback_test
