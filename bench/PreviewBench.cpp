// CPU per live preview stream through the JSON device API: 1, 4 and 16 previews of one logged-in
// devsim media-session device, each decoding a 720p25 H.264 clip and rendering it into an
// offscreen OpenGL view (Mesa llvmpipe on a private Xvfb display), beside the player core's
// decode-only CPU for the same pictures; and the pictures a live instance with the preview's
// settings (cushion on) shows and skips at 25 fps with a render that takes 30 ms, at normal speed
// and in the fast mode 16 (live play never skips). Prints figures; never fails on time.
#include "jt_sdk_wrapper.h"
#include "tasks/player_api.h"

#include "OffscreenViewHost.h"
#include "SlowRenderFigures.h"
#include "player_media.h"
#include "protocols/MediaSessionHost.h"
#include "render/ViewRenderers.h"
#include "stream/VideoDecodeHolder.h"
#include "xvfb_display.h"

#include <QApplication>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double process_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct LoginWait {
    std::mutex mu;
    std::condition_variable cv;
    bool ok = false;
    static void status(const char* json, void* user)
    {
        auto* w = static_cast<LoginWait*>(user);
        Json::Value v;
        Json::Reader r;
        if (json && r.parse(json, v) && v.isObject() && v["status"].asString() == "success") {
            std::lock_guard<std::mutex> lock(w->mu);
            w->ok = true;
            w->cv.notify_all();
        }
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return ok; });
    }
};

std::vector<uint8_t> device_info()
{
    std::vector<uint8_t> info(1232, 0);
    info[5] = 4;
    info[6] = 0x5A;
    info[7] = 0x57;
    info[166] = 16;  // channels
    return info;
}

struct Figure {
    double cpu_per_picture = -1;  // CPU seconds per stream per picture
    int finished = 0;             // previews that showed the clip's end
};

// Plays n previews at once.
Figure run_previews(int n, const std::vector<std::vector<uint8_t>>& frames, uint64_t last_ms, int width, int height)
{
    devsim::MediaSessionHost host;
    devsim::MediaSessionConfig cfg;
    cfg.password = "pw123456";
    cfg.login_answer = device_info();
    cfg.live_frames = frames;
    auto dev = host.add(cfg);
    if (!dev)
        return {};
    void* device = jt_create_device();
    LoginWait login;
    const std::string json = R"({"ip or id":"127.0.0.1","port":)" + std::to_string(dev->port()) +
                             R"(,"user":"admin","password":"pw123456","disable auto send msg":true})";
    if (jt_device_login(device, json.c_str(), &LoginWait::status, nullptr, &login) != 0 || !login.wait()) {
        jt_destroy_device(device);
        return {};
    }
    std::vector<std::unique_ptr<jtplay::OffscreenViewHost>> views;
    std::vector<void*> tasks;
    std::vector<std::string> requests;
    const double t0 = process_cpu_s();
    for (int i = 0; i < n; ++i) {
        views.push_back(std::make_unique<jtplay::OffscreenViewHost>(width, height));
        // One channel each: every preview gets a stream (and a player) of its own.
        requests.push_back(R"({"stream type":"main stream","channel":)" + std::to_string(i) + "}");
        _preview_param_ p{};
        p.device = device;
        p.json = requests.back().c_str();
        p.play_wnd = views.back().get();
        tasks.push_back(jt_start_preview(&p));
    }
    // Until every preview shows the clip's last key frame time or later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int done = 0;
    for (;;) {
        QCoreApplication::processEvents();
        done = 0;
        for (void* t : tasks)
            done += t && jt_get_current_time_millisecond(t) >= last_ms;
        if (done == n || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double cpu = process_cpu_s() - t0;
    for (void* t : tasks)
        jt_stop_preview(t);
    jt_destroy_device(device);
    views.clear();
    Figure f;
    f.cpu_per_picture = cpu / double(n) / double(frames.size());
    f.finished = done;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    constexpr int W = 1280, H = 720, N = 100;
    const playtest::Clip clip = playtest::bench_clip("h264", W, H, N);
    if (clip.path.empty()) {
        std::fprintf(stderr, "could not make the clip\n");
        return 1;
    }
    const auto cut = playtest::cut_frames(clip);
    std::vector<std::vector<uint8_t>> frames;
    uint64_t last_key_us = 0;
    for (auto& f : cut) {
        frames.push_back(f.bytes);
        if (f.type() == 'I')
            last_key_us = std::max<uint64_t>(last_key_us, const_cast<playtest::Frame&>(f).head()->time);
    }
    jt_sdk_wrapper_init(nullptr);

    // The player core's decode-only figure for the same pictures.
    double decode_only = -1;
    {
        jtplay::VideoDecodeHolder holder;
        holder.SetHardwareDecode(false);
        auto copy = cut;
        const double t0 = process_cpu_s();
        for (auto& f : copy) {
            __JT_DEC_FRAME_S__ dec{};
            holder.Decode(f.head(), f.head()->FrameSize, &dec, false);
        }
        decode_only = (process_cpu_s() - t0) / double(copy.size());
    }

    // A live instance fed at 25 fps, its render taking 30 ms.
    benchfig::SlowRenderFigure paced[2];
    {
        benchfig::SlowRender slow(30);
        for (int i = 0; i < 2; ++i) {
            CNetStreamPlay live;
            live.SetCushionRange(1, 0);
            paced[i] = slow.Run(live, i == 0 ? 1 : 16, int(cut.size()), [&] {
                auto copy = cut;
                auto next = std::chrono::steady_clock::now();
                for (auto& f : copy) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::milliseconds(40);
                    live.InputNetFrame(f.head(), int(f.bytes.size()));
                }
                live.InputNetFrame(nullptr, 0);
            });
        }
    }

    player_test::XvfbDisplay xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Figure per[3];
    const int counts[3] = {1, 4, 16};
    {
        QApplication app(argc, argv);
        jtplay::InstallViewRenderers();
        for (int i = 0; i < 3; ++i)
            per[i] = run_previews(counts[i], frames, (last_key_us + 500) / 1000, W, H);
    }
    jt_sdk_wrapper_uninit(nullptr);
    std::printf("720p25 H.264 previews from devsim (%d pictures each), offscreen overlay view (llvmpipe)\n", N);
    std::printf("  player core, decode only          %7.2f ms CPU per picture\n", decode_only * 1e3);
    for (int i = 0; i < 3; ++i)
        std::printf("  %2d preview(s): decode + render    %7.2f ms CPU per picture sent per stream (%d of %d showed "
                    "the clip's end)\n",
                    counts[i], per[i].cpu_per_picture * 1e3, per[i].finished, counts[i]);
    for (int i = 0; i < 2; ++i)
        std::printf("  live at 25 fps, cushion on, render of 30 ms, %s: %d pictures shown, %d skipped\n",
                    i == 0 ? "normal speed" : "mode 16", paced[i].shown, paced[i].skipped);
    std::printf("  (devsim sends each clip at once and a live player shows what it can decode in time, so with many "
                "streams the figure per picture sent is a lower bound)\n");
    return 0;
}
