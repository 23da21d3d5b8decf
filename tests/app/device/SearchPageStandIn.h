#pragma once
// The search page's form for record tests: notes each row update a record sends it.

#include "DeviceRowView.h"

#include <utility>
#include <vector>

namespace jttest {

class SearchPageStandIn : public SearchRowView {
public:
    void updateTableView(DeviceInfo*, bool finished, bool remove) override
    {
        calls.push_back({finished, remove});
    }
    std::vector<std::pair<bool, bool>> calls;  // finished, remove
};

}  // namespace jttest
