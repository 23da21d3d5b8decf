// The views' draw callbacks in the table of ending calls: the overlay view's SDK-wrapper draw
// callback, made on the render task, and the picture view's draw callback, made when the main
// thread paints. Each ends its player from inside, alone and while another thread ends it too.
#include "ending_table.h"

#include "JTPlay.h"
#include "OffscreenViewHost.h"
#include "ViewRenderers.h"
#include "player_media.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace draw_ending_test {

namespace {

using ending_table::Probe;

enum class Draw { Overlay, Picture };

void on_overlay(void*, void* user) { static_cast<Probe*>(user)->Act(); }
void on_picture(void*, unsigned int, unsigned int, void* user, unsigned int, unsigned int)
{
    static_cast<Probe*>(user)->Act();
}

struct DrawRig : ending_table::Bed {
    using Bed::Bed;
    std::unique_ptr<jtplay::OffscreenViewHost> host;

    bool Start(Draw d)
    {
        const playtest::Clip c = playtest::clip("h264_bf");
        if (c.path.empty())
            return false;
        // Render type 4 makes the overlay view, any other the picture view.
        JTPlayInitPlayLib(d == Draw::Overlay ? 4 : 0, 0, nullptr);
        jtplay::InstallViewRenderers();
        host = std::make_unique<jtplay::OffscreenViewHost>(c.width, c.height);
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(1);
        Bind(h);
        // The main thread paints while the case waits.
        pump = [] { QCoreApplication::processEvents(); };
        if (JTPlaySetPlayWnd(h, host.get()) != 0)
            return false;
        if (d == Draw::Overlay)
            JTPlayRegisterSdkwrapperDrawCallback(h, reinterpret_cast<void*>(&on_overlay), &probe);
        else
            JTPlayRegisterDrawFun(h, &on_picture, &probe);
        JTPlayStartPlay(h);
        auto frames = playtest::cut_frames(c);
        for (size_t i = 0; i < frames.size() && i < 12; ++i)
            JTPlayInputNetFrame(h, frames[i].head(), int(frames[i].bytes.size()));
        JTPlayInputNetFrame(h, nullptr, 0);
        return true;
    }
};

class DrawEnding : public ::testing::TestWithParam<ending_table::Case> {};

TEST_P(DrawEnding, ReturnsAndThePlayerEnds)
{
    const ending_table::Case k = GetParam();
    auto rig = std::make_unique<DrawRig>(k);
    if (!rig->Start(Draw(k.callback)))
        GTEST_SKIP() << "ffmpeg could not make the clip";
    ending_table::RunCase(*rig, k);
    // The instance may end on another thread (destroyed from a paint, or held by a call still
    // under way there); its view goes with it, whose surface the main thread must help close.
    EXPECT_TRUE(ending_table::wait_for([&] { return rig->host->Surfaces() == 0; }, rig->pump))
        << "the destroyed player still holds its view";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DrawEnding,
                         ::testing::ValuesIn(ending_table::Cases({{"Overlay", int(Draw::Overlay)},
                                                                  {"Picture", int(Draw::Picture)}})),
                         &ending_table::CaseName);

}  // namespace
}  // namespace draw_ending_test
