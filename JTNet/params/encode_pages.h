// The encoding pages: main (570), sub (571), alarm (815, shown with the main stream) and mobile
// (572, or the area encoding page 704 on devices that announce it). One 132-byte record layout;
// the pages differ in the keys they show and save.
#pragma once

#include "CParamBase.h"

namespace jtparam {

// The encoding record's fields at `base`, with the keys each page shows (Q) and saves (S); a
// direction of 0 leaves the key out.
layout encode_layout(uint32_t base, uint8_t audio_enc, uint8_t amr, uint8_t sole, uint8_t video_switch);

class MainEncode : public CParamBase {
public:
    MainEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;
    const layout& fields() const { return fields_; }

private:
    layout fields_;
};

class SubEncode : public CParamBase {
public:
    SubEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

class AlarmEncode : public CParamBase {
public:
    AlarmEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_;
};

class MobileEncode : public CParamBase {
public:
    MobileEncode();
    std::string QueryAll(param_call& call, bool defaults) override;
    int SaveAll(param_call& call, const std::string& json) override;

private:
    layout fields_, area_fields_, rect_fields_;
};

}  // namespace jtparam
