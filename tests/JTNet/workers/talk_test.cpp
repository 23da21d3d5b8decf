// Two-way talk over the private road against devsim's talk side: the caller's frames reach the
// device and the device's frames reach the caller, half duplex only sends (with heartbeats), a
// busy device gives its two reports, frames before the talk opens are dropped, a stop is silent.
#include "protocols/PictureDevice.h"
#include "protocols/TalkDevice.h"
#include "worker_bed.h"
#include "workers/DevDualtalkWrapper.h"

#include <gtest/gtest.h>

using namespace workers_test;
using devsim::PictureDevice;
using devsim::TalkDevice;
using devsim::TalkDeviceConfig;

namespace {

// The bytes follow from `no` alone, so a test can call this again to rebuild the frame it expects.
// Byte i is (no * 31 + i) mod 256: `audio(1)` starts at 31 and wraps to 0 at i = 225. Neighbouring
// numbers differ in every byte, so a swapped or repeated frame shows up in a comparison.
std::vector<uint8_t> audio(uint32_t no)
{
    std::vector<uint8_t> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<uint8_t>(no * 31 + i);
    return PictureDevice::frame_of('A', 1, no, 1700000000000000ull + no * 40000ull, pcm);
}

struct TalkSink {
    Recorder<int> status;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> frames;
    static void data(const void* d, uint32_t len, void* user)
    {
        auto* s = static_cast<TalkSink*>(user);
        {
            // The frame is stored before 1000 is recorded, so a test that has waited for five
            // 1000s finds five frames here.
            std::lock_guard<std::mutex> lock(s->mu);
            s->frames.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
        }
        s->status.add(1000);
    }
    // Codes are kept unsigned; an expected value needs the same cast to compare equal, as the busy
    // test does.
    static void code(int32_t c, void* user) { static_cast<TalkSink*>(user)->status.add(static_cast<uint32_t>(c)); }
};

class Talk : public WorkerTest {
protected:
    std::shared_ptr<TalkDevice> serve(TalkDeviceConfig cfg, devsim::MediaSessionConfig m = {})
    {
        dev = host.add(m);
        auto t = std::make_shared<TalkDevice>(std::move(cfg));
        // The talk side is attached before the login starts, so no request can reach a device that
        // has no handler for it.
        t->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return t;
    }
    void* start(bool new_protocol, bool full)
    {
        JTNetDualtalkParam p{};
        p.data_callback = &TalkSink::data;
        p.user = &sink;
        p.new_protocol = new_protocol;
        p.full_duplex = full;
        p.channel = 2;
        p.status_callback = &TalkSink::code;
        return JTNetStartDualtalk(conn->handle(), &p);
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
    TalkSink sink;
};

}  // namespace

TEST_F(Talk, FramesTravelBothWaysInFullDuplex)
{
    TalkDeviceConfig cfg;
    for (uint32_t i = 1; i <= 5; ++i)
        cfg.replies.push_back(audio(100 + i));
    auto td = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = start(true, true);
    ASSERT_NE(h, nullptr);
    // Replies arriving prove the talk is open. Sending earlier would risk losing frames, as those
    // sent before the opening are dropped.
    ASSERT_TRUE(sink.status.wait_code(1000, 5));
    for (uint32_t i = 1; i <= 20; ++i) {
        auto f = audio(i);
        JTNetSendDualtalkData(h, f.data());
    }
    ASSERT_TRUE(td->wait_frames(20, 10000));
    JTNetStopDualtalk(&h);
    sink.status.mark_stopped();
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 1; i <= 20; ++i)
        sent.push_back(audio(i));
    EXPECT_EQ(td->frames(), sent);
    // Read without `mu`, which relies on the stop above having ended the callbacks.
    EXPECT_EQ(sink.frames, cfg.replies);
    EXPECT_EQ(td->requests(), std::vector<uint16_t>{143});
    EXPECT_EQ(sink.status.after_stop(), 0);
}

TEST_F(Talk, HalfDuplexOnlySendsAndKeepsTheLinkAlive)
{
    // Divides the workers' waits by 20, so a 5 s heartbeat comes every 250 ms and two fit well
    // inside the loop's 4 s limit.
    ShortWaits quick(20);
    TalkDeviceConfig cfg;
    // The device has a reply to give, so the empty `sink.frames` below is down to half duplex and
    // not to a lack of data.
    cfg.replies.push_back(audio(9));
    auto td = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = start(true, false);
    // Heartbeats every 5 s (scaled): wait for two.
    for (int i = 0; i < 200 && td->heartbeats() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto f = audio(1);
    JTNetSendDualtalkData(h, f.data());
    ASSERT_TRUE(td->wait_frames(1, 5000));
    JTNetStopDualtalk(&h);
    EXPECT_GE(td->heartbeats(), 2);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(td->requests(), std::vector<uint16_t>{142});
}

TEST_F(Talk, ABusyDeviceGivesBusyThenClosed)
{
    TalkDeviceConfig cfg;
    cfg.ack = 20;
    auto td = serve(cfg);
    ASSERT_TRUE(conn->wait());
    void* h = start(false, false);
    // 350 is the last report expected, so the list compared below is complete by now.
    ASSERT_TRUE(sink.status.wait_code(350));
    auto f = audio(1);
    JTNetSendDualtalkData(h, f.data());  // the talk never opened: dropped
    JTNetStopDualtalk(&h);
    EXPECT_EQ(sink.status.codes(), (std::vector<uint32_t>{static_cast<uint32_t>(wznet::JTNetEDualtalkBusy), 350}));
    EXPECT_EQ(td->requests(), std::vector<uint16_t>{141});
    EXPECT_TRUE(td->frames().empty());
}

TEST_F(Talk, AStopBeforeTheLoginIsSilent)
{
    devsim::MediaSessionConfig refuse;
    // With the login refused the talk never gets to its request, yet the start still hands out a
    // handle.
    refuse.refuse_login = 12;
    auto td = serve({}, refuse);
    void* h = start(true, true);
    ASSERT_NE(h, nullptr);
    // Leaves time for a wrong report or request to show before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    JTNetStopDualtalk(&h);
    EXPECT_TRUE(sink.status.codes().empty());
    EXPECT_TRUE(td->requests().empty());
}
