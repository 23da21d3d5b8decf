/*
 * Expands a compact list of layouts into a table of view counts per combination type and display
 * model, and answers two questions about a type. fishGetChn sums the type's table row, while
 * fishCombType2MountMode works from fixed type ranges and does not read the table. The two must
 * therefore be kept in step by hand.
 */
#include "FishModelTable.h"

#include <cstdio>

namespace {
// One layout with its type number under each mount; the counts are shared by those types. The
// columns hold 0 to 12, 13 to 24, 25 to 32 and 33 to 40, the ranges tested in
// fishCombType2MountMode.
struct Row {
    int types[4];       // mount 0 / 1 / 2 / 3, -1 where the mount has no such layout
    uint8_t counts[6];  // views of models 0 to 5
};
constexpr Row kRows[] = {
    {{0, 13, 25, 33}, {0, 0, 0, 0, 0, 1}},  {{1, 14, 26, 34}, {0, 0, 0, 0, 1, 0}},
    {{2, 15, -1, -1}, {0, 0, 0, 1, 0, 0}},  {{3, 16, -1, -1}, {0, 0, 1, 0, 0, 0}},
    {{4, 17, -1, -1}, {0, 0, 1, 0, 0, 0}},  {{-1, -1, 27, 35}, {0, 1, 0, 0, 0, 0}},
    {{5, -1, -1, -1}, {2, 0, 0, 0, 0, 0}},  {{6, 18, 28, 36}, {4, 0, 0, 0, 0, 0}},
    {{7, 19, -1, -1}, {1, 0, 1, 0, 0, 0}},  {{8, 20, -1, -1}, {3, 0, 1, 0, 0, 0}},
    {{9, 21, -1, -1}, {6, 0, 1, 0, 0, 0}},  {{10, 22, -1, -1}, {8, 0, 1, 0, 0, 0}},
    {{-1, -1, 29, 37}, {3, 1, 0, 0, 0, 0}}, {{-1, -1, 30, 38}, {8, 1, 0, 0, 0, 0}},
    {{11, 23, 31, 39}, {3, 0, 0, 0, 0, 1}}, {{12, 24, 32, 40}, {8, 0, 0, 0, 0, 1}},
};
}  // namespace

void fishCreateModelTable(fisheye::ModelTable& table) {
    // Cleared first because the rows fill models 0 to 5 only, while the table has a column for
    // each of the 11 models.
    for (auto& row : table)
        row.fill(0);
    for (const Row& r : kRows)
        for (int t : r.types)
            if (t >= 0)
                for (int m = 0; m < 6; ++m)
                    table[static_cast<size_t>(t)][static_cast<size_t>(m)] = r.counts[m];
}

int fishGetChn(int type) {
    if (type < 0 || type >= fisheye::kCombTypes)
        return 0;
    // Built on the first call and then shared; C++ makes this initialisation happen once even with
    // concurrent callers. Type 12, for example, sums 8 + 1 = 9 views, the most that the attribute
    // record holds.
    static const fisheye::ModelTable table = [] {
        fisheye::ModelTable t{};
        fishCreateModelTable(t);
        return t;
    }();
    int n = 0;
    for (uint8_t c : table[static_cast<size_t>(type)])
        n += c;
    return n;
}

uint32_t fishCombType2MountMode(int type) {
    if (type >= 0 && type <= 12)
        return 0;
    if (type >= 13 && type <= 24)
        return 1;
    if (type >= 25 && type <= 32)
        return 2;
    if (type >= 33 && type <= 40)
        return 3;
    std::printf("Fish Mount Mode is incorrect!\n");
    return fisheye::kMountInvalid;
}
