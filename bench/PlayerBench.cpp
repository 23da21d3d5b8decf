// Player figures, side by side in one run:
//  1. CPU time to decode 1080p25 H.264 and H.265 clips through a decode-only instance against
//     `ffmpeg -threads 1 -i clip -f null -` (its process start is measured on a one-frame clip and
//     subtracted); target at most 1.1 x ffmpeg.
//  2. Peak resident memory of one live instance whose consumer stalls while 1080p input keeps
//     coming (the input list is bounded); printed in MiB.
//  3. How many live 1080p25 streams, fed in real time, play without a dropped picture.
// Prints figures; never fails on time.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "hl/handle_table.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double self_cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double child_cpu_s(const std::string& cmd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    rusage u{};
    wait4(pid, &st, 0, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::vector<uint8_t> callback_block(void* user, jtplay::jt_render_callback cb)
{
    std::vector<uint8_t> block(2024, 0);
    std::memcpy(block.data(), &user, sizeof user);
    std::memcpy(block.data() + 2 * sizeof(void*), &cb, sizeof cb);
    return block;
}

std::atomic<size_t> g_shown{0};
int count_and_free(__JT_PICTURE_S__* pic, void*)
{
    ++g_shown;
    JTPlayFreeFrame(pic);
    return 1;
}

// 1. Decode-only CPU time against ffmpeg.
void decode_cpu(const std::string& codec, int frames)
{
    const playtest::Clip c = playtest::bench_clip(codec, 1920, 1080, frames);
    const playtest::Clip one = playtest::bench_clip(codec, 1920, 1080, 1);
    if (c.path.empty() || one.path.empty()) {
        std::printf("%-5s 1080p25: clip could not be made\n", codec.c_str());
        return;
    }
    auto cut = playtest::cut_frames(c);
    // Each side three times, the least CPU counted: the machine is shared, the noise is large.
    double player = 1e9;
    for (int round = 0; round < 3; ++round) {
        // On the real clock, paced at 25 fps like a viewer would see it.
        jtplay::set_play_clock(nullptr);
        g_shown = 0;
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(6);
        auto block = callback_block(nullptr, &count_and_free);
        JTPlayRegisterManyCallbacks(h, block.data());
        JTPlayStartPlay(h);
        const double t0 = self_cpu_s();
        for (auto& f : cut) {
            auto copy = f;  // input rewrites payloads in place
            JTPlayInputNetFrame(h, copy.head(), int(copy.bytes.size()));
        }
        JTPlayInputNetFrame(h, nullptr, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_shown.load() < cut.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        player = std::min(player, self_cpu_s() - t0);
        JTPlayDestroyPlayInstance(h);
    }
    const std::string ff = "ffmpeg -nostdin -loglevel error -threads 1 -i '";
    double start = 1e9, full = 1e9;
    for (int round = 0; round < 3; ++round) {
        start = std::min(start, child_cpu_s(ff + one.path + "' -f null - >/dev/null 2>&1"));
        full = std::min(full, child_cpu_s(ff + c.path + "' -f null - >/dev/null 2>&1"));
    }
    const double ffmpeg = full - start;
    std::printf("%-5s 1080p25 %d frames: player %.3f s CPU (%zu pictures), ffmpeg -threads 1 %.3f s CPU "
                "(process start %.3f s subtracted), ratio %.2f (target <= 1.10)\n",
                codec.c_str(), frames, player, g_shown.load(), ffmpeg, start, ffmpeg > 0 ? player / ffmpeg : 0.0);
}

// 2. A stalled consumer: the render callback blocks until released.
std::atomic<bool> g_release{false};
int stall(__JT_PICTURE_S__* pic, void*)
{
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JTPlayFreeFrame(pic);
    return 1;
}

void stalled_memory(const std::vector<playtest::Frame>& frames, int rounds)
{
    const long before = peak_rss_kib();
    g_release = false;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    int view = 0;
    JTPlaySetPlayWnd(h, &view);
    auto block = callback_block(nullptr, &stall);
    JTPlayRegisterManyCallbacks(h, block.data());
    JTPlayStartPlay(h);
    size_t fed = 0;
    uint32_t no = 0;
    for (int r = 0; r < rounds; ++r)
        for (auto f : frames) {
            f.head()->frame_no = ++no;  // one continuous stream
            JTPlayInputNetFrame(h, f.head(), int(f.bytes.size()));
            ++fed;
        }
    const long peak = peak_rss_kib();
    const int queued = JTPlayGetNetPlayBufNum(h);
    g_release = true;
    JTPlayDestroyPlayInstance(h);
    std::printf("stalled consumer: %zu 1080p frames fed, %d queued at the end, peak resident %.1f MiB "
                "(%.1f MiB above the start)\n",
                fed, queued, peak / 1024.0, (peak - before) / 1024.0);
}

// 3. N live streams fed at 25 fps in real time.
bool streams_keep_up(const std::vector<playtest::Frame>& frames, int n, double seconds)
{
    jtplay::set_play_clock(nullptr);
    g_shown = 0;
    std::vector<JTPLAY_HANDLE> hs;
    int view = 0;
    for (int i = 0; i < n; ++i) {
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
        JTPlaySetPlayWnd(h, &view);
        auto block = callback_block(nullptr, &count_and_free);
        JTPlayRegisterManyCallbacks(h, block.data());
        JTPlayStartPlay(h);
        hs.push_back(h);
    }
    const size_t per_stream = size_t(seconds * 25);
    std::vector<std::thread> feeders;
    for (int i = 0; i < n; ++i)
        feeders.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            uint32_t no = 0;
            for (size_t k = 0; k < per_stream; ++k) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * k));
                auto f = frames[k % frames.size()];
                f.head()->frame_no = ++no;
                if (k % frames.size() == 0)
                    f.head()->type = 'I';
                JTPlayInputNetFrame(hs[size_t(i)], f.head(), int(f.bytes.size()));
            }
        });
    for (auto& t : feeders)
        t.join();
    // The end of each stream, so the pictures the decoder holds back come out too.
    for (auto h : hs)
        JTPlayInputNetFrame(h, nullptr, 0);
    // Half a second of slack for the last pictures.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (g_shown.load() < per_stream * size_t(n) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t shown = g_shown.load();
    for (auto h : hs)
        JTPlayDestroyPlayInstance(h);
    std::printf("  %d stream(s): %zu of %zu pictures shown\n", n, shown, per_stream * size_t(n));
    return shown >= per_stream * size_t(n);
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 125;
    JTPlayInitPlayLib(0, 0, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The decoder's first-picture lines go to standard output; keep the figures readable.
    const playtest::Clip h264 = playtest::bench_clip("h264", 1920, 1080, frames);
    auto h264_frames = playtest::cut_frames(h264);
    if (h264_frames.empty()) {
        std::printf("no clip\n");
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "decode") {  // one figure alone, for profiling
        decode_cpu(argc > 3 ? argv[3] : "h264", frames);
        return 0;
    }
    stalled_memory(h264_frames, 16);
    decode_cpu("h264", frames);
    decode_cpu("h265", frames);
    int sustained = 0;
    for (int n = 1; n <= 8; n *= 2) {
        if (!streams_keep_up(h264_frames, n, 4.0))
            break;
        sustained = n;
    }
    std::printf("live 1080p25 H.264 streams without a dropped picture: %d (tried 1, 2, 4, 8)\n", sustained);
    JTPlayDeinitPlayLib();
    return 0;
}
