// CPU time per 1080p picture of the two views under Mesa llvmpipe (offscreen, private Xvfb),
// beside the CPU time ffmpeg needs to decode the same picture on one thread.
#include "CAppleRender.h"
#include "CSafariRender.h"
#include "JTPlay.h"
#include "OffscreenViewHost.h"
#include "picture/jt_picture.h"
#include "player_media.h"
#include "stream/VideoDecodeHolder.h"
#include "xvfb_display.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// CLOCK_PROCESS_CPUTIME_ID adds up the time of every thread in this process, so drawing or
// decoding done on worker threads is counted too. Child processes such as ffmpeg are not; their
// cost has to come from their own output.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Returns what the command wrote to standard output. The exit status is dropped, and a failed
// popen gives the same empty string as a silent command, so callers have to judge success by the
// output itself.
std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Appends by count, not as a C string, because the raw video read through here contains zero
    // bytes.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int W = 1920, H = 1080, N = 100;
    JTPlayInitPlayLib(4, 0, nullptr);  // loads the decoder
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array, and dir points into
    // it.
    char dir_tmpl[] = "/tmp/jtviewbench-XXXXXX";
    const char* dir = ::mkdtemp(dir_tmpl);
    if (!dir)
        return 1;
    const std::string clip = std::string(dir) + "/clip.mp4";
    Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(N) +
        " -c:v libx264 -pix_fmt yuv420p '" + clip + "'");

    // Decode CPU time of the same clip: ffmpeg on one thread, user plus system time.
    const std::string bench = Run("ffmpeg -nostdin -benchmark -threads 1 -i '" + clip + "' -f null - 2>&1");
    // Stays at -1 when the output holds no utime, which then prints as -1000.00 ms.
    double decode_per_pic = -1;
    // The 6 skips the text "utime=", and atof stops at the unit after the number. With
    // utime=1.200s and stime=0.050s the result is 1.25 / 100 = 12.5 ms per picture.
    if (auto u = bench.find("utime="); u != std::string::npos) {
        const double ut = std::atof(bench.c_str() + u + 6);
        const auto s = bench.find("stime=");
        const double st = s != std::string::npos ? std::atof(bench.c_str() + s + 6) : 0;
        decode_per_pic = (ut + st) / N;
    }

    // The same clip through the player's own decoder (the decode step of the stream play).
    double player_decode_per_pic = -1;
    {
        const std::string es = std::string(dir) + "/clip.h264";
        // The stream is copied, not encoded again, so both decoders get the same pictures; the
        // filter only turns MP4's length-prefixed units into start-code form.
        Run("ffmpeg -nostdin -v error -i '" + clip + "' -c:v copy -bsf:v h264_mp4toannexb -f h264 '" + es + "'");
        playtest::Clip c;
        c.path = es;
        c.codec = 2;
        c.width = W;
        c.height = H;
        auto frames = playtest::cut_frames(c);
        jtplay::VideoDecodeHolder holder;
        // Software decoding keeps the work on the CPU, where the process clock can see it.
        holder.SetHardwareDecode(false);
        int pictures = 0;
        const double t0 = ProcessCpuSeconds();
        for (auto& f : frames) {
            __JT_DEC_FRAME_S__ dec{};
            if (holder.Decode(f.head(), f.head()->FrameSize, &dec, false) == 0)
                ++pictures;
        }
        // Divides by the frames fed in, including those for which Decode gave no picture.
        if (!frames.empty())
            player_decode_per_pic = (ProcessCpuSeconds() - t0) / double(frames.size());
        (void)pictures;
    }

    // The pictures themselves, decoded once, so the views' figures hold only their own work.
    const size_t bytes = jtplay::i420_size(W, H);
    const std::string raw = Run("ffmpeg -nostdin -v error -i '" + clip + "' -f rawvideo -pix_fmt yuv420p -");
    // Everything still needed is in raw by now, so the exits below leave no temporary files
    // behind.
    Run("rm -rf '" + std::string(dir) + "'");
    // This size test is what catches a failed ffmpeg step, and it keeps the copies below inside
    // raw. A 1080p yuv420p picture takes 1920 * 1080 * 3 / 2 = 3110400 bytes, about 311 MB for all
    // 100.
    if (raw.size() < bytes * N) {
        std::fprintf(stderr, "could not make the clip\n");
        return 1;
    }
    std::vector<__JT_PICTURE_S__*> pics;
    for (int i = 0; i < N; ++i) {
        pics.push_back(jtplay::picture_alloc(W, H));
        std::memcpy(pics.back()->pixels, raw.data() + size_t(i) * bytes, bytes);
    }

    // Has to run before QApplication, which connects to the display when constructed, and is
    // declared outside the block so that it outlives the application and both views.
    player_test::XvfbDisplay xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    double overlay_per_pic = -1, picture_per_pic = -1;
    {
        QApplication app(argc, argv);
        {
            // Declared before the view that draws into it, so the view is destroyed first.
            jtplay::OffscreenViewHost host(W, H);
            CAppleRender overlay(&host, false);
            bool flag = false;
            overlay.UpdateBase(pics[0], flag);  // programs and textures made outside the figure
            const double t0 = ProcessCpuSeconds();
            for (auto* p : pics)
                overlay.UpdateBase(p, flag);
            overlay_per_pic = (ProcessCpuSeconds() - t0) / N;
        }
        {
            jtplay::OffscreenViewHost host(W, H);
            CSafariRender picture(&host, false);
            bool flag = false;
            picture.UpdateBase(pics[0], flag);
            // Runs the first picture's queued drawing now, so that it does not fall into the timed
            // loop.
            QCoreApplication::processEvents();
            const double t0 = ProcessCpuSeconds();
            for (auto* p : pics) {
                picture.UpdateBase(p, flag);  // conversion on the render side
                QCoreApplication::processEvents();  // the main thread's draw
            }
            picture_per_pic = (ProcessCpuSeconds() - t0) / N;
        }
    }
    // Both views were fed these same pictures, so they are freed only after the views are gone.
    for (auto* p : pics)
        jtplay::WZFreePicture(p);
    std::printf("1080p pictures: %d (H.264, testsrc2)\n", N);
    std::printf("  decode (ffmpeg, 1 thread)      %7.2f ms CPU per picture\n", decode_per_pic * 1e3);
    std::printf("  decode (player's decoder)      %7.2f ms CPU per picture\n", player_decode_per_pic * 1e3);
    std::printf("  overlay view (YUV shader)      %7.2f ms CPU per picture\n", overlay_per_pic * 1e3);
    std::printf("  picture view (RGB24 + quad)    %7.2f ms CPU per picture\n", picture_per_pic * 1e3);
    return 0;
}
