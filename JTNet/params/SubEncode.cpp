#include "SubEncode.h"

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

SubEncode::SubEncode() : CParamBase(kPageSub), fields_(encode_layout(0, 0, 0, 0, QS)) {}

std::string SubEncode::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageSub, kEncodeSize, defaults, [&](size_t i, Json::Value& o) {
        o["ch"] = static_cast<int>(i);
        to_json(fields_, call.state().list[i].data(), kEncodeSize, o);
        return true;
    });
}

int SubEncode::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageSub, kEncodeSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

}  // namespace jtparam
