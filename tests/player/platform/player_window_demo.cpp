// A window that plays an H.264 clip through the player's flat API into both views: a render
// type 4 instance with the overlay view (left, overlays drawn from the SDK-wrapper callback) and
// a render type 1 instance with the picture view (right, with an OSD text). The clip is cut into
// the system's frames and fed live at its frame rate.
//   player_window_demo <clip.h264> <width> <height> [close-after-ms]
#include "JTPlay.h"
#include "ViewRenderers.h"
#include "WidgetViewHost.h"
#include "player_media.h"
#include "render/RenderTypes.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Called on the overlay instance's render task, with its OpenGL context current.
void DrawOverlays(void*, void* user) {
    auto h = static_cast<JTPLAY_HANDLE>(user);
    jt_color yellow{1.0f, 0.85f, 0.0f};
    JTPlaySetColor(h, &yellow);
    jt_rect box{0.30f, 0.30f, 0.70f, 0.70f};
    JTPlayDrawRect(h, &box, 1);
    jt_rect diag[2] = {{0.30f, 0.30f, 0.70f, 0.70f}, {0.70f, 0.30f, 0.30f, 0.70f}};
    JTPlayDrawLine(h, diag, 2);
    jt_color blue{0.1f, 0.3f, 0.9f};
    JTPlaySetColor(h, &blue);
    jt_rect band{0.0f, 0.88f, 1.0f, 1.0f};
    JTPlayDrawSolidRect(h, &band, 1, 0.5f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s clip.h264 width height [close-after-ms]\n", argv[0]);
        return 2;
    }
    playtest::Clip clip;
    clip.path = argv[1];
    clip.codec = 2;
    clip.width = std::atoi(argv[2]);
    clip.height = std::atoi(argv[3]);
    const int close_after = argc > 4 ? std::atoi(argv[4]) : 0;
    auto frames = playtest::cut_frames(clip, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count()));
    if (frames.empty()) {
        std::fprintf(stderr, "no frames in %s\n", argv[1]);
        return 1;
    }

    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Player views");
    window.resize(1280, 400);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* left = new QWidget;
    auto* right = new QWidget;
    layout->addWidget(left);
    layout->addWidget(right);
    window.show();

    jtplay::InstallViewRenderers();
    jtplay::WidgetViewHost left_host(left), right_host(right);
    // The render type is read when an instance is made.
    JTPlayInitPlayLib(4, 0, nullptr);
    JTPLAY_HANDLE overlay = JTPlayCreatePlayInstance(2);
    JTPlayInitPlayLib(1, 0, nullptr);
    JTPLAY_HANDLE picture = JTPlayCreatePlayInstance(2);
    if (!overlay || !picture)
        return 1;
    JTPlaySetPlayWnd(overlay, &left_host);
    JTPlaySetPlayWnd(picture, &right_host);
    JTPlayRegisterSdkwrapperDrawCallback(overlay, reinterpret_cast<void*>(&DrawOverlays), overlay);
    JTPlayRenderActualProportion(overlay, 1);
    JTPlayRenderActualProportion(picture, 1);
    __osd_info_t osd{};
    std::strcpy(osd.font_name, "Open Sans");
    osd.font_size = 16;
    osd.red = osd.green = osd.blue = 255;
    osd.left = 12;
    osd.top = 330;
    osd.right = 300;
    osd.bottom = 360;
    std::strcpy(osd.text, "Camera 1  picture view");
    JTPlaySetOsdString(picture, 0, &osd);
    JTPlayStartPlay(overlay);
    JTPlayStartPlay(picture);

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        auto next = std::chrono::steady_clock::now();
        for (auto& f : frames) {
            if (stop)
                break;
            std::vector<uint8_t> a = f.bytes, b = f.bytes;
            JTPlayInputNetFrame(overlay, reinterpret_cast<__JT_FRAME_S__*>(a.data()), int(a.size()));
            JTPlayInputNetFrame(picture, reinterpret_cast<__JT_FRAME_S__*>(b.data()), int(b.size()));
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    if (close_after > 0)
        QTimer::singleShot(close_after, &app, &QApplication::quit);
    const int r = app.exec();
    stop = true;
    feeder.join();
    JTPlayStopPlay(overlay);
    JTPlayStopPlay(picture);
    JTPlayDestroyPlayInstance(overlay);
    JTPlayDestroyPlayInstance(picture);
    return r;
}
