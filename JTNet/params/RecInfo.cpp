/*
 * Turns each channel's recording status record into a JSON object, asking with defaults off
 * whatever the caller passed.
 */
#include "RecInfo.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstdio>

namespace jtparam {

RecInfo::RecInfo() : CParamBase(kPageRecInfo) {}

std::string RecInfo::QueryAll(param_call& call, bool)
{
    return list_query(call, kPageRecInfo, kRecInfoSize, false, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        // A zero word at offset 4 leaves the element with its channel number alone.
        if (wznet::load_le32(r + 4) == 0)
            return true;
        o["ChnNo"] = static_cast<int>(i);
        o["RecStatus"] = r[8];
        o["RecType"] = r[9];
        o["Fps"] = r[10];
        o["Bitrate"] = static_cast<Json::UInt>(wznet::load_le32(r + 12));
        char res[32];
        // Two 16-bit values need at most 13 characters, as in 65535 x 65535, so res holds them.
        std::snprintf(res, sizeof res, "%d x %d", wznet::load_le16(r + 16), wznet::load_le16(r + 18));
        o["Resolution"] = res;
        o["RecStreamMode"] = r[20];
        o["RecordSwitch"] = r[21];
        return true;
    });
}

}  // namespace jtparam
