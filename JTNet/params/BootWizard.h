// The start-up wizard (page 720): language, region, time format and zone, mains frequency,
// network time and the current date and time.
#pragma once

#include "RecordPage.h"

namespace jtparam {

class BootWizard : public RecordPage {
public:
    BootWizard();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout time_;
};

}  // namespace jtparam
