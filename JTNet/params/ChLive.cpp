/*
 * Shows and saves the display settings of the channels through a single field layout, used in both
 * directions. A whole-page query fills the list in the device's page state; QueryOne refreshes one
 * record of that list, and SaveAll edits copies of its records. Both therefore need the whole-page
 * query first.
 */
#include "ChLive.h"

#include "param_pages.h"

#include "le_bytes.h"
#include "param_records.h"

namespace jtparam {

namespace {

// The layout below uses plain byte offsets, so these checks stop the build if the SDK's structure
// no longer has the size or the two offsets they rely on.
static_assert(sizeof(::ChLive) == kChLiveSize, "one channel display record layout");
static_assert(offsetof(::ChLive, ChnName) == 16 && offsetof(::ChLive, TimeDateMode) == 58, "display record offsets");

}  // namespace

// TimeMode and DateMode share byte 58, a nibble each. The text blocks run right up to the next
// field: 264 + 11 * 64 = 968 and 976 + 9 * 64 = 1552, so a changed count or length would overlap
// what follows.
ChLive::ChLive()
    : CParamBase(kPageChLive),
      fields_{num("ChnNamePos_X", 8, ftype::u16), num("ChnNamePos_Y", 10, ftype::u16),
              num("DateTimePos_X", 12, ftype::u16), num("DateTimePos_Y", 14, ftype::u16), text("ChnName", 16, 40),
              num("ChnNameFlag", 56, ftype::u8), num("PreviewTimeFlag", 57, ftype::u8), nibble("TimeMode", 58, false),
              nibble("DateMode", 58, true), num("FlickerCtrl", 59, ftype::u8), num("DisplayRule", 60, ftype::u8),
              num("Covert", 61, ftype::u8), num("Transparent", 62, ftype::u8), num("RecTimeFlag", 63, ftype::u8),
              num("AHD_QESwitch", 64, ftype::u8), num("NewNameFlag", 65, ftype::u8, Q),
              num("ChnName2Enable", 66, ftype::u8, Q), num("NewOsdLenEnable", 67, ftype::u8, Q),
              num("NewChNameStrlen", 68, ftype::u8, Q), num("ShowLiveFpsFlag", 70, ftype::u8),
              num("signalStrength", 71, ftype::u8), text("NewChName", 72, 128), num("ChnNamePosX2", 200, ftype::u16),
              num("ChnNamePosY2", 202, ftype::u16), num("WaterMaskPosX", 204, ftype::u16),
              num("WaterMaskPosY", 206, ftype::u16), num("ShowChnNameFlag2", 208, ftype::u8), text("ChnName2", 216, 40),
              num("MulitRowOsdPosX", 256, ftype::u32), num("MulitRowOsdPosY", 260, ftype::u32),
              texts("MulitRowOsdContent", 264, 64, 11), num("ShowMulitRowOsdEnable", 968, ftype::u8, Q),
              num("ShowMulitRowOsdFlag", 969, ftype::u8), num("TypeAlignment", 970, ftype::u8),
              num("WaterMark", 971, ftype::u8), num("FontSize", 972, ftype::u8),
              texts("MulitRowOsdContent2", 976, 64, 9), rows("ColorArr", 1552, ftype::u8, 4, 4)}
{
}

std::string ChLive::QueryAll(param_call& call, bool defaults)
{
    return channel_list_query(call, kPageChLive, kChLiveSize, defaults, fields_);
}

std::string ChLive::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    // The answer lands in the list of a whole-page query of this device.
    if (!s.queried || channel < 0 || static_cast<size_t>(channel) >= s.list.size())
        return kErr;
    // The fresh record replaces the old one in the list, so a later SaveAll starts from it; the
    // other channels keep what the whole-page query gave.
    const std::string fail = requery_channel(call, kPageChLive, kChLiveSize, channel);
    if (!fail.empty())
        return fail;
    Json::Value o;
    o["ch"] = channel;
    to_json(fields_, s.list[static_cast<size_t>(channel)].data(), kChLiveSize, o);
    return write(o);
}

int ChLive::SaveAll(param_call& call, const std::string& json)
{
    // Array position alone picks the record: element 2 edits channel 2, whatever its "ch" says.
    return list_save(call, json, kPageChLive, kChLiveSize,
                     [&](size_t, const Json::Value& e, record& r) { return from_json(fields_, e, r.data(), r.size()); });
}

}  // namespace jtparam
