#include "MainEncode.h"

#include "encode_layout.h"

namespace jtparam {

namespace {

constexpr uint32_t kEncodeSize = 132;
constexpr uint32_t kAreaSize = 160;
constexpr uint32_t kPageMain = 570, kPageSub = 571, kPageMobile = 572, kPageArea = 704, kPageAlarm = 815;
constexpr size_t kTvSystem = 167;
constexpr size_t kAreaCaps = 416;
constexpr uint32_t kAreaBit = 1u << 4;

}  // namespace

MainEncode::MainEncode() : CParamBase(kPageMain), fields_(encode_layout(0, S, QS, Q, 0)) {}

std::string MainEncode::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageMain, kEncodeSize, defaults, [&](size_t i, Json::Value& o) {
        o["ch"] = static_cast<int>(i);
        to_json(fields_, call.state().list[i].data(), kEncodeSize, o);
        return true;
    });
}

int MainEncode::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageMain, kEncodeSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

}  // namespace jtparam
