// File figures of the player, side by side in one run:
//  - time per thumbnail (thumbnail instance) and per picture at an instant (GetPosImage) against
//    `ffmpeg -ss t -i file -frames:v 1` (its process start, measured on `ffmpeg -version`-like
//    empty work, subtracted);
//  - conversion of a private record file to MP4 in MB/s against `cp` of the same file;
//  - pictures shown and skipped playing the file with a render that takes 30 ms, at normal speed
//    and in the fast mode 16 (only the fast mode may skip).
// Prints figures; never fails on time.
#include "SlowRenderFigures.h"
#include "player_media.h"

#include "JTPlay.h"
#include "file/LocalFilePlay.h"
#include "picture/PictureSaver.h"
#include "thumb/LocalFileThumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double wall_of(const std::string& cmd)
{
    const auto t0 = Clock::now();
    playtest::run(cmd + " >/dev/null 2>&1");
    return seconds_since(t0);
}

std::atomic<int> g_shots{0};
void on_capture(const uint8_t*, int, uint64_t, void*)
{
    ++g_shots;
}

std::atomic<bool> g_done{false};
int on_progress(int pct, void*)
{
    if (pct >= 100)
        g_done = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 250;
    JTPlayInitPlayLib(0, 0, nullptr);
    const playtest::Clip c = playtest::bench_clip("h264", 1920, 1080, frames);
    auto cut = playtest::cut_frames(c);
    if (cut.empty()) {
        std::printf("no clip\n");
        return 0;
    }
    const std::string dir = playtest::temp_dir();
    const std::string jtr = dir + "/src.jtr", mp4 = dir + "/src.mp4";
    for (const std::string& path : {jtr, mp4}) {
        void* w = JTPlayCreateRecordFile(path.c_str());
        for (auto& f : cut) {
            auto copy = f;
            JTPlayInputRecordFile(w, copy.head(), int(copy.bytes.size()));
        }
        JTPlayDestroyRecordFile(w);
    }
    const uint64_t start = 1700000000000000ull;
    // One request per key frame (one every 2 s): requests landing on the same key frame give one
    // picture only.
    const int shots = std::max(1, frames / 50);
    const double span = shots * 2.0;

    // Thumbnails: ten times spread over the clip.
    CLocalFileThumbnail t;
    std::vector<JTPlayFileListEntryV1> e(1);
    std::memset(e.data(), 0, sizeof e[0]);
    std::snprintf(e[0].path, sizeof e[0].path, "%s", jtr.c_str());
    JTPlayNewOpenPlayFileListExParamV1 param{e.data(), 1, {}};
    t.OpenPlayFileList(&param);
    t.SetCapturePictureCallback(&on_capture, nullptr, jtplay::kPicYuv420);
    t.StartPlay();
    auto t0 = Clock::now();
    for (int i = 0; i < shots; ++i)
        t.SetCurPlayedTime(start + uint64_t(span * 1e6 * i / shots));
    while (g_shots.load() < shots && seconds_since(t0) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double thumb = seconds_since(t0) / shots;
    t.StopPlay();

    // Pictures at an instant.
    CLocalFilePlay p;
    p.OpenPlayFile(jtr.c_str(), nullptr, 0);
    t0 = Clock::now();
    for (int i = 0; i < shots; ++i)
        p.GetPosImage(start + uint64_t(span * 1e6 * i / shots), (dir + "/pos.yuv420").c_str(), nullptr);
    const double pos = seconds_since(t0) / shots;
    p.ClosePlayFile();

    // ffmpeg's one picture per process, less the process start of a run that decodes nothing.
    double ff = 0;
    const double empty = wall_of("ffmpeg -nostdin -loglevel error -f lavfi -i nullsrc=s=16x16 -frames:v 1 -f null -");
    for (int i = 0; i < shots; ++i) {
        char ss[32];
        std::snprintf(ss, sizeof ss, "%.3f", span * i / shots);
        ff += wall_of(std::string("ffmpeg -nostdin -loglevel error -ss ") + ss + " -i '" + mp4 +
                      "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -y /dev/null");
    }
    ff = ff / shots - empty;
    std::printf("1080p H.264, %d frames: thumbnail %.1f ms, GetPosImage %.1f ms, ffmpeg -ss t -frames:v 1 %.1f ms "
                "(process start %.1f ms subtracted)\n",
                frames, thumb * 1e3, pos * 1e3, ff * 1e3, empty * 1e3);

    // Conversion against cp.
    struct stat st {};
    stat(jtr.c_str(), &st);
    const double mb = double(st.st_size) / 1e6;
    CLocalFilePlay conv;
    t0 = Clock::now();
    conv.PlayConvertFileStart(jtr.c_str(), (dir + "/out.mp4").c_str(), nullptr, &on_progress);
    while (conv.IsConverting() && seconds_since(t0) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double conv_s = seconds_since(t0);
    const double cp_s = wall_of("cp '" + jtr + "' '" + dir + "/copy.jtr'");
    std::printf("conversion private -> MP4 of %.1f MB: %.0f MB/s; cp of the same file %.0f MB/s\n", mb, mb / conv_s,
                mb / cp_s);

    // Pacing with a slow render: two seconds of the clip.
    const std::string pace = dir + "/pace.jtr";
    void* w = JTPlayCreateRecordFile(pace.c_str());
    const int pace_frames = std::min<int>(50, int(cut.size()));
    for (int i = 0; i < pace_frames; ++i) {
        auto copy = cut[size_t(i)];
        JTPlayInputRecordFile(w, copy.head(), int(copy.bytes.size()));
    }
    JTPlayDestroyRecordFile(w);
    benchfig::SlowRender slow(30);
    for (int mode : {1, 16}) {
        CLocalFilePlay fp;
        fp.OpenPlayFile(pace.c_str(), nullptr, 0);
        const benchfig::SlowRenderFigure f = slow.Run(fp, mode, pace_frames, [] {});
        std::printf("file play, render of 30 ms, %s: %d pictures shown, %d skipped\n",
                    mode == 1 ? "normal speed" : "mode 16 (2x)", f.shown, f.skipped);
    }
    playtest::run("rm -rf '" + dir + "'");
    return 0;
}
