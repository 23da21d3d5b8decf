// Frame time of each fish-eye layout against the plain quad of the fish-eye view, 720 x 720
// under Mesa llvmpipe (offscreen, private Xvfb). Wall time per drawn and read-back frame.
#include "CSafariRender.h"
#include "OffscreenViewHost.h"
#include "i420_reference.h"
#include "xvfb_display.h"

#include <QApplication>

#include <chrono>
#include <cstdio>

namespace {

double MsPerFrame(int type, __JT_PICTURE_S__* pic, int frames) {
    jtplay::OffscreenViewHost host(720, 720);
    CSafariRender render(&host, true);
    if (!render.FishView())
        return -1;
    if (type >= 0)
        render.FishSetMode(type);
    bool flag = false;
    render.UpdateBase(pic, flag);  // applies the type, builds the meshes
    jtplay::OffscreenViewHost::ReadPixels(render.FishView()->Surface());
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        render.UpdateBase(pic, flag);
        jtplay::OffscreenViewHost::ReadPixels(render.FishView()->Surface());  // waits for the GPU work
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
    player_test::XvfbDisplay xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    auto pic = player_test::GradientPicture(1080, 1080);
    const int frames = 30;
    const double plain = MsPerFrame(-1, pic.get(), frames);
    std::printf("fish-eye view, 720x720, llvmpipe, %d frames each\n", frames);
    std::printf("%-10s %10s %8s\n", "layout", "ms/frame", "x plain");
    std::printf("%-10s %10.2f %8.2f\n", "plain", plain, 1.0);
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 27, 29, 30, 31}) {
        const double ms = MsPerFrame(type, pic.get(), frames);
        std::printf("type %-5d %10.2f %8.2f\n", type, ms, plain > 0 ? ms / plain : 0.0);
    }
    return 0;
}
