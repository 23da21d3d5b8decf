// System information with its extended record (CSysInfBase, 502 and 803), the cloud upload
// credentials (DropBoxParam, 828) and the phone push registration (WZPush, 596), the live
// settings of one channel (LiveChannelSet, 820) and the image settings (VideoSet, 508).
#pragma once

#include "CParamBase.h"

namespace jtparam {

class CSysInfBase : public CParamBase {
public:
    CSysInfBase();
    std::string QueryAll(param_call& call, const std::string& condition) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout info_, ext_;
};

class DropBoxParam : public CParamBase {
public:
    DropBoxParam();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

class WZPush : public CParamBase {
public:
    WZPush();
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

class LiveChannelSet : public CParamBase {
public:
    LiveChannelSet();
    std::string QueryOne(param_call& call, int channel) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout fields_;
};

class VideoSet : public CParamBase {
public:
    VideoSet();
    std::string QueryAll(param_call& call, bool defaults) override;
    std::string QueryOne(param_call& call, int channel) override;
    int SaveAll(param_call& call, const std::string& json) override;
    int SaveOne(param_call& call, int channel, const std::string& json) override;

private:
    layout all_, one_, save_all_, sun_;
};

}  // namespace jtparam
