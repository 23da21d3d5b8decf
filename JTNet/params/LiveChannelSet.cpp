/*
 * Shows and saves the live settings of one channel from a single fixed-size record. Plain numbers
 * go both ways through fields_, while the channel name and the ten resolutions are converted by
 * hand. QueryOne keeps the raw record and its channel number in the page state; SaveOne copies the
 * JSON over a record and sends that record alone.
 */
#include "LiveChannelSet.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "param_records.h"
#include "sys_info_layout.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

LiveChannelSet::LiveChannelSet()
    : CParamBase(kPageLiveCh),
      fields_{num("channelmask", 4, ftype::u32), num("curtime", 8, ftype::u8), num("rectimecout", 9, ftype::u8),
              num("cursolu", 10, ftype::u8), num("soluCount", 11, ftype::u8), arr("recortime", 16, ftype::u32, 10),
              num("enAudio", 224, ftype::u8), num("enWhiteLight", 225, ftype::u8), num("enSiren", 226, ftype::u8),
              num("enLowBatteryEmail", 227, ftype::u8)}
{
}

std::string LiveChannelSet::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    const std::string fail = settle(s, call.query(kPageLiveCh, channel, kLiveChSize, false, got));
    if (!fail.empty())
        return fail;
    if (got.empty())
        return kErr;
    const record& r = got.front();
    Json::Value o(Json::objectValue);
    o["chn"] = channel;
    to_json(fields_, r.data(), kLiveChSize, o);
    const std::string name = get_text(r.data() + 96, 128);
    // The name is shown only if it starts with a printable ASCII byte and is at most 127 bytes
    // long, the same limit SaveOne sets; otherwise the key holds an empty string.
    o["ChName"] = r[96] >= 0x20 && r[96] < 0x7F && name.size() <= 127 ? name : std::string();
    Json::Value sol(Json::arrayValue);
    for (size_t k = 0; k < 10; ++k) {
        Json::Value e(Json::objectValue);
        // Ten 16-bit widths start at byte 56 and ten heights at byte 76, so entry 3 takes its
        // width from byte 62 and its height from byte 82.
        e["solutionWidth"] = wznet::load_le16(r.data() + 56 + 2 * k);
        e["solutionHight"] = wznet::load_le16(r.data() + 76 + 2 * k);
        sol.append(e);
    }
    o["solution"] = sol;
    s.own = r;
    // Here count holds the channel number the record belongs to, not a number of records.
    s.count = channel;
    s.queried = true;
    return write(o);
}

int LiveChannelSet::SaveOne(param_call& call, int channel, const std::string& json)
{
    return one_channel_save(
        call, channel, kLiveChSize, json,
        [&](const Json::Value& v, record& r) {
            if (!from_json(fields_, v, r.data(), r.size()))
                return false;
            if (v.isMember("ChName")) {
                const Json::Value& n = v["ChName"];
                // A name of 128 bytes or more is refused, not cut, so that the 128-byte field ends
                // with a zero.
                if (!n.isString() || n.asString().size() >= 128)
                    return false;
                std::memset(r.data() + 96, 0, 128);
                std::memcpy(r.data() + 96, n.asString().data(), n.asString().size());
            }
            if (v.isMember("solution")) {
                const Json::Value& sol = v["solution"];
                if (!sol.isArray())
                    return false;
                // Entries after the tenth are ignored, and a shorter array leaves the remaining
                // sizes as they were.
                for (Json::ArrayIndex k = 0; k < 10 && k < sol.size(); ++k) {
                    if (!sol[k].isObject() || !from_json({num("solutionWidth", 56 + 2 * k, ftype::u16),
                                                          num("solutionHight", 76 + 2 * k, ftype::u16)},
                                                         sol[k], r.data(), r.size()))
                        return false;
                }
            }
            set_struct_size(r, kLiveChSize);
            return true;
        },
        [&](record& r) { return call.set(kPageLiveCh, nullptr, {r}); });
}

}  // namespace jtparam
