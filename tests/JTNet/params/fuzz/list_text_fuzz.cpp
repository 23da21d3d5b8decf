// The save text of a list page read by both roads, for every layout of the list reader's tests:
// a text the SAX road reads, the jsoncpp road reads too, to the same records. A text the SAX road
// declines goes the jsoncpp road in the product, so nothing is compared for it.
#include "layout_list_reader.h"
#include "list_layouts.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct road_pair {
    param_test::layout_case lc;
    std::unique_ptr<jtparam::layout_list_reader> reader;
    jtparam::record_list base;
};

std::vector<road_pair> make_roads()
{
    std::mt19937 rng(87);
    std::vector<road_pair> roads;
    for (auto& lc : param_test::list_layouts()) {
        road_pair r{std::move(lc), nullptr, {}};
        for (int c = 0; c < 3; ++c) {
            jtparam::record rec(r.lc.size);
            for (auto& b : rec)
                b = static_cast<uint8_t>(rng());
            r.base.push_back(std::move(rec));
        }
        roads.push_back(std::move(r));
    }
    // The readers point into the layouts: made once the layouts no longer move.
    for (auto& r : roads)
        r.reader = std::make_unique<jtparam::layout_list_reader>(r.lc.fields);
    return roads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<road_pair> roads = make_roads();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& r : roads) {
        const auto fast = r.reader->edit(text, r.base, r.lc.size);
        if (!fast)
            continue;
        const auto tree = r.reader->edit_by_tree(text, r.base, r.lc.size);
        if (!tree || *tree != *fast) {
            std::fprintf(stderr, "%s: the SAX road read a text the jsoncpp road %s\n", r.lc.name,
                         tree ? "reads to other records" : "refuses");
            std::abort();
        }
    }
    return 0;
}
