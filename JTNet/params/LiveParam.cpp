/*
 * Handles the live control records, one per channel. QueryAll lists the channels from the records
 * in the state's list, while QueryOne keeps one raw record and its channel number for a later
 * SaveOne. SaveOne copies the JSON into the record, rewrites its size and channel selector and
 * sends it.
 */
#include "LiveParam.h"

#include "param_pages.h"

#include "le_bytes.h"
#include "param_records.h"

namespace jtparam {

namespace {

// The build stops if the size or these two field offsets of the struct change.
static_assert(sizeof(::ChLive) == kChLiveSize, "one channel display record layout");
static_assert(offsetof(::ChLive, ChnName) == 16 && offsetof(::ChLive, TimeDateMode) == 58, "display record offsets");

}  // namespace

LiveParam::LiveParam()
    : CParamBase(kPageLive),
      fields_{num("IntCrossSwitch", 8, ftype::u32), num("PreviewAudioEnable", 12, ftype::u8, Q),
              num("FloodLightMode", 13, ftype::u8), num("FloodLightValue", 14, ftype::u8),
              num("AudioAlarmSwitch", 15, ftype::u8), num("FlashLight", 16, ftype::u8),
              num("LineOutVolume", 17, ftype::u8), num("FlashFrequency", 18, ftype::u8),
              num("OperBtn", 22, ftype::u8, S), num("SnapFlag", 23, ftype::u8, S)}
{
}

std::string LiveParam::QueryAll(param_call& call, const std::string&)
{
    return list_query(call, kPageLive, kLiveSize, false, [&](size_t i, Json::Value& o) {
        o["chn"] = static_cast<int>(i);
        to_json(fields_, call.state().list[i].data(), kLiveSize, o);
        return true;
    });
}

std::string LiveParam::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    const std::string fail = settle(s, call.query(kPageLive, channel, kLiveSize, false, got));
    if (!fail.empty())
        return fail;
    // A device that answers with no record has nothing to show or to save.
    if (got.empty())
        return kErr;
    // If the device returns several records, the last one is kept.
    s.own = got.back();
    // count carries the channel number here, which ties the kept record to its channel.
    s.count = channel;
    s.queried = true;
    Json::Value o;
    o["chn"] = channel;
    to_json(fields_, s.own.data(), kLiveSize, o);
    return write(o);
}

int LiveParam::SaveOne(param_call& call, int channel, const std::string& json)
{
    // The record to edit is that of a query of the same channel.
    return one_channel_save(
        call, channel, kLiveSize, json,
        [&](const Json::Value& v, record& r) {
            if (!from_json(fields_, v, r.data(), r.size()))
                return false;
            set_struct_size(r, kLiveSize);
            // Bytes 4 to 7 say which channel the record is for. The layout starts at byte 8, so
            // the JSON cannot change them.
            wznet::store_le32(r.data() + 4, channel_selector(channel));
            return true;
        },
        [&](record& r) { return call.set_one(kPageLive, r); });
}

}  // namespace jtparam
