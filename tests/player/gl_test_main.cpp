// Main of the OpenGL view tests: a private Xvfb display (Mesa llvmpipe gives OpenGL 3.x there),
// Qt on the xcb platform, then the tests.
#include "xvfb_display.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    player_test::XvfbDisplay xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    int r;
    {
        QApplication app(argc, argv);
        r = RUN_ALL_TESTS();
    }
    return r;
}
