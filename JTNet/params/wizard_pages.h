// The start-up wizard (BootWizard, 720), the push subscription switches (WZPushSubscription, 728)
// and the recording schedule of IP-camera channels (RecPlanIPC, registry id 160825, device page
// 520), which owns only the schedule bits it shows.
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

class WZPushSubscription : public RecordPage {
public:
    WZPushSubscription();
};

class RecPlanIPC : public CParamBase {
public:
    RecPlanIPC();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout weeks_;
};

}  // namespace jtparam
