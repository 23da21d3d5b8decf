// Main of the OpenGL view tests: a private Xvfb display (Mesa llvmpipe gives OpenGL 3.x there),
// Qt on the xcb platform, then the tests.
#include "xvfb_display.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps Mesa's DRI driver mapped until the process ends. Closing the display unloads it; the
// leak check at exit then cannot see the driver's globals, and what they still hold reads as
// leaked from an unknown module.
void keep_gl_driver_loaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    for (const auto& d : drivers)
        (void)dlopen(d.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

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
        keep_gl_driver_loaded();
    }
    return r;
}
