// The layout file as the overlay view reads it: any bytes are either refused or give a record
// the correction model runs on.
#include "FishCorrect.h"
#include "FishLayoutStore.h"
#include "core/global_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fishfuzzXXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    jtplay::global_config::instance().more_info = dir;
    FishLayoutStore::Reset();
    if (FILE* f = std::fopen((dir + "/fisheye_param.txt").c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const auto rec = FishLayoutStore::Lookup("cam", 1);
    if (!rec)
        return 0;
    if (!FishLayoutStore::Valid(*rec))
        std::abort();
    CFishCorrect fc(nullptr, nullptr, false);
    fc.fishSetAttrAll(&*rec, static_cast<int>(rec->eCombType));
    fc.fishSetMode(static_cast<int>(rec->eCombType));
    const jtFISH_RENDER_RANGE_S range{0, 0, 64, 64};
    fc.fishCorrect(nullptr, nullptr, &range);
    fc.StepMotion();
    fc.fishCorrectMatrix();
    return 0;
}
