// A page of one fixed record shown as one JSON object (no "ch"): read with the one-record query,
// edited key by key (a missing key keeps the device's value) and sent back whole.
#pragma once

#include "CParamBase.h"

namespace jtparam {

class RecordPage : public CParamBase {
public:
    RecordPage(uint32_t page, uint32_t size, layout fields);
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

protected:
    uint32_t size_;
    layout fields_;
};

// E-mail notification settings: 36-byte texts (NetEmail, 514) and 128-byte texts (NewNetEmail, 813).
class NetEmail : public RecordPage {
public:
    NetEmail();
};

class NewNetEmail : public RecordPage {
public:
    NewNetEmail();
};

// Restore-defaults flags (521): a save only, of a record made afresh for each save.
class Defaultparam : public CParamBase {
public:
    Defaultparam();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

}  // namespace jtparam
