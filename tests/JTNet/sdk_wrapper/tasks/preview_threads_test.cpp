// Previews started, switched, steered and stopped from several threads at once on one logged-in
// device while devsim streams: built with ThreadSanitizer (make test-tsan) this must run without
// a report, and in every build no callback reaches a user after its stop returned.
#include "bounded_wait.h"
#include "task_bed.h"

#include "player_media.h"
#include "tasks/player_api.h"

#include <atomic>
#include <thread>

namespace {

// Shared by the player's callbacks and the test threads through atomics alone. Each preview's
// counter must outlive its callbacks, which hold its bare address.
struct Counter {
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    std::atomic<int> texts{0};
    static void status(const char*, void* user)
    {
        auto* c = static_cast<Counter*>(user);
        if (c->stopped)
            ++c->after_stop;
        ++c->texts;
    }
    static int render(__JT_PICTURE_S__* pic, void* user)
    {
        auto* c = static_cast<Counter*>(user);
        if (c->stopped)
            ++c->after_stop;
        // Freed on every path, late pictures included, because the callback is handed the picture
        // to give back.
        JTPlayFreeFrame(pic);
        return 1;
    }
    static void picture(const _PictureCallbackInfo_*, void*) {}
};

class PreviewThreads : public task_test::TaskBed {
protected:
    void configure(devsim::MediaSessionConfig& cfg) override
    {
        for (auto& f : playtest::cut_frames(playtest::clip("h264_bf")))
            cfg.live_frames.push_back(f.bytes);
    }
};

}  // namespace

TEST_F(PreviewThreads, StartSwitchAndStopFromSeveralThreads)
{
    constexpr int kThreads = 4, kRounds = 6;
    std::atomic<int> started{0}, late{0};
    std::vector<testwait::bounded_thread> threads;
    // t is captured by value, since the loop changes it while the threads are already running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Lives for a single round, so the sleep after the stop and the reading of
                // after_stop must both come before the closing brace.
                Counter c;
                _preview_param_ p{};
                p.device = device;
                // Neighbouring threads start on different streams and each thread alternates by
                // round: thread 0 begins with main, thread 1 with sub.
                p.json = (t + r) % 2 ? R"({"stream type":"sub stream"})" : R"({"stream type":"main stream"})";
                p.status_callback = &Counter::status;
                p.user_data = &c;
                p.picture_callback = reinterpret_cast<void*>(&Counter::picture);
                p.play_callbacks[1] = reinterpret_cast<void*>(&Counter::render);
                void* task = jt_start_preview(&p);
                if (!task)
                    continue;
                ++started;
                // Differs from both starting streams, so each round asks for a real switch. The
                // results of this and the next calls are not checked; they are there to overlap
                // with the other threads.
                jt_switch_stream_type(task, R"({"stream type":"mobile stream"})");
                char info[64];
                jt_get_stream_info(task, info, sizeof info);
                jt_set_volume(task, 50);
                // Waits 0, 5 or 10 ms depending on the round, so stops land at different stages of
                // the stream.
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * (r % 3)));
                EXPECT_EQ(jt_stop_preview(task), 0);
                c.stopped = true;  // deliveries during the stop are fine, none after it
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                late += c.after_stop;
            }
        });
    for (auto& th : threads)
        th.join();
    // A failed start merely skips its round above, so this is where it shows: all 4 * 6 = 24 must
    // have succeeded.
    EXPECT_EQ(started.load(), kThreads * kRounds);
    EXPECT_EQ(late.load(), 0);
}

TEST_F(PreviewThreads, StopRacesEntriesOnTheSameTask)
{
    Counter c;
    _preview_param_ p{};
    p.device = device;
    p.json = R"({"stream type":"sub stream"})";
    p.status_callback = &Counter::status;
    p.user_data = &c;
    p.picture_callback = reinterpret_cast<void*>(&Counter::picture);
    p.play_callbacks[1] = reinterpret_cast<void*>(&Counter::render);
    void* task = jt_start_preview(&p);
    ASSERT_NE(task, nullptr);
    std::atomic<bool> go{true};
    std::vector<testwait::bounded_thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] {
            while (go) {
                // Each thread hammers one entry: 0 switches the stream, 1 sets the proportion, 2
                // captures to a folder that should not exist. Results other than -5 are ignored,
                // as a call may land before or during the stop.
                const int r = i == 0 ? jt_switch_stream_type(task, R"({"stream type":"fourth stream"})")
                              : i == 1 ? jt_set_video_proportion(task, R"({"proportion":"16:9 proportion"})")
                                       : jt_capture_picture(task, R"({"picture name":"/nonexistent/x.bmp"})");
                if (r == -5)
                    break;  // the task is gone: every later call answers the same
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(jt_stop_preview(task), 0);
    c.stopped = true;
    // Ends any loop that has not yet seen -5. The joins must follow before the test returns,
    // because the threads use its local variables by reference.
    go = false;
    for (auto& th : callers)
        th.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.after_stop.load(), 0);
    EXPECT_EQ(jt_switch_stream_type(task, R"({"stream type":"sub stream"})"), -5);
}
