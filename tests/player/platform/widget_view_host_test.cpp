// Both views inside a real window on the Xvfb display, checked on the screen's own pixels.
#include "CAppleRender.h"
#include "CSafariRender.h"
#include "WidgetViewHost.h"
#include "i420_reference.h"
#include "bounded_wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace player_test;

namespace {

// Reads the pixel back from the screen, not from the widget, so it proves that the drawing reached
// the display. The coordinates count from the window's top left corner in grabbed image pixels,
// which equal widget units only at a scale of 1.
QColor ScreenPixel(QWidget* w, int x, int y) {
    QImage img = QGuiApplication::primaryScreen()->grabWindow(w->winId()).toImage();
    return img.pixelColor(x, y);
}

// Pumps the main thread until pred holds or 10 s pass (a loaded machine is slow to map windows).
template <class Pred>
bool WaitFor(Pred pred) {
    QElapsedTimer t;
    t.start();
    // The limit is checked only between tries, so a slow pred can run past it. Pred may run many
    // times and must bear repeating.
    while (t.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(WidgetViewHost, OverlayViewDrawsIntoTheWindowFromARenderThread) {
    QWidget window;
    window.resize(320, 240);
    window.show();
    jtplay::WidgetViewHost host(&window);
    auto render = std::make_unique<CAppleRender>(&host, false);
    ASSERT_NE(render->View(), nullptr);
    auto pic = FlatPicture(160, 120, 150, 54, 34);  // an orange-brown
    uint8_t want[3];
    // The picture is one flat colour, so its centre gives the value expected at the window's
    // centre.
    ShaderRgb(pic->dec, 0.5f, 0.5f, want);
    const bool shown = WaitFor([&] {
        int r = -1;
        // The main thread sits in join() and handles no events meanwhile, so UpdateBase must
        // finish without help from the event loop.
        testwait::bounded_thread([&] {
            bool flag = false;
            r = render->UpdateBase(pic.get(), flag);
        }).join();
        // A refused picture is tried again, not failed, since the window may not be ready yet.
        if (r != 0)
            return false;
        const QColor c = ScreenPixel(&window, 160, 120);
        return std::abs(c.red() - want[0]) <= 3 && std::abs(c.green() - want[1]) <= 3 &&
               std::abs(c.blue() - want[2]) <= 3;
    });
    EXPECT_TRUE(shown);
    // The view goes first, while host and window still exist; then pending events are handled.
    render.reset();
    QApplication::processEvents();
}

TEST(WidgetViewHost, PictureViewDrawsOnTheMainThreadWithLabels) {
    QWidget window;
    window.resize(320, 240);
    window.show();
    jtplay::WidgetViewHost host(&window);
    auto render = std::make_unique<CSafariRender>(&host, false);
    ASSERT_NE(render->View(), nullptr);
    __osd_info_t o{};
    std::strcpy(o.font_name, "Open Sans");
    o.font_size = 12;
    o.red = 255;
    o.green = 255;
    o.blue = 255;
    // The box is 190 wide and 30 high, with top and bottom counted upwards from the view's lower
    // edge.
    o.left = 10;
    o.top = 200;
    o.right = 200;
    o.bottom = 230;
    std::strcpy(o.text, "Camera 1");
    render->SetOsdString(0, o);
    auto pic = FlatPicture(160, 120, 81, 90, 240);  // red in BT.601
    const bool shown = WaitFor([&] {
        bool flag = false;
        if (render->UpdateBase(pic.get(), flag) != 0)
            return false;
        // Lets the paint happen before the screen is read.
        QApplication::processEvents();
        // This point lies clear of the label, which covers x 10 to 199 and y 10 to 39.
        const QColor c = ScreenPixel(&window, 300, 120);
        return c.red() > 230 && c.green() < 25 && c.blue() < 25;
    });
    EXPECT_TRUE(shown);
    // The label is a child of the view, at the top left for a box starting 200 points up.
    QLabel* label = nullptr;
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text() == "Camera 1")
            label = l;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    // 240 - 200 - 30 = 10, so the upward box becomes y 10 in Qt's downward coordinates.
    EXPECT_EQ(label->geometry(), QRect(10, 240 - 200 - 30, 190, 30));
    render->RemoveOsdstring(0);
    bool flag = false;
    ASSERT_EQ(render->UpdateBase(pic.get(), flag), 0);
    // The label pointer is still used here, so removing the string has to hide the label, not
    // delete it.
    EXPECT_TRUE(WaitFor([&] { return !label->isVisible(); }));
    render.reset();
    QApplication::processEvents();
}

}  // namespace

namespace {

int g_overlay_calls = 0;
void CountOverlay(void*, void*) { ++g_overlay_calls; }

TEST(WidgetViewHost, NoPictureIsDrawnBeforeTheFirstReshape) {
    QWidget window;  // never shown: the view's window is never exposed
    window.resize(200, 100);
    jtplay::WidgetViewHost host(&window);
    CAppleRender render(&host, false);
    ASSERT_NE(render.View(), nullptr);
    render.SetSdkwrapperDrawCallback(CountOverlay, nullptr);
    g_overlay_calls = 0;
    auto pic = FlatPicture(64, 64, 100, 128, 128);
    bool flag = false;
    // Each picture is accepted with 0 although nothing is drawn; the callback count tells the two
    // apart.
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        EXPECT_EQ(render.UpdateBase(pic.get(), flag), 0);
    }
    EXPECT_EQ(g_overlay_calls, 0);
    // Shown and exposed, the next picture is drawn.
    window.show();
    // Exposure arrives through the event loop, so pictures are sent until one triggers the
    // callback.
    EXPECT_TRUE(WaitFor([&] {
        render.UpdateBase(pic.get(), flag);
        return g_overlay_calls > 0;
    }));
}

}  // namespace
