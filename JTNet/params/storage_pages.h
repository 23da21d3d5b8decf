// Disks and overwrite (SysInfHdd, 503), recording status per channel (RecInfo, 702, query only),
// cloud storage with one drive item per channel (VeltoCloSto, 805), and the date, time and DST
// page (SysParamDst, 524).
#pragma once

#include "RecordPage.h"

namespace jtparam {

class SysInfHdd : public CParamBase {
public:
    SysInfHdd();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout head_, disk_;
};

class RecInfo : public CParamBase {
public:
    RecInfo();
    std::string QueryAll(param_call& call, bool defaults) override;
};

class VeltoCloSto : public CParamBase {
public:
    VeltoCloSto();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout head_, drive_;
};

class SysParamDst : public RecordPage {
public:
    SysParamDst();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout dst_, ntp_;
};

}  // namespace jtparam
