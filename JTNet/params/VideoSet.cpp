/*
 * Converts per-channel image records to JSON and back, either for the whole list or for one
 * channel. The list calls work on the records in the page state's list, while the single-channel
 * calls keep their own record and its channel number there. A single-channel save changes that
 * kept record according to a key in the JSON, which names the one setting being moved, and sends
 * the whole record. Sound is the exception: it belongs to the local player and not to the record.
 */
#include "VideoSet.h"

#include "JTNet.h"
#include "tasks/player_api.h"
#include "le_bytes.h"
#include "param_records.h"
#include "sys_info_layout.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

VideoSet::VideoSet()
    : CParamBase(kPageVideo),
      all_{num("Chroma", 8, ftype::u8), num("Brightness", 9, ftype::u8), num("contrast", 10, ftype::u8),
           num("saturation", 11, ftype::u8), num("Sharpness", 13, ftype::u8), num("Gamma", 16, ftype::u8),
           num("Chroma2", 17, ftype::u8), num("Brightness2", 18, ftype::u8), num("contrast2", 19, ftype::u8),
           num("saturation2", 20, ftype::u8), num("Sharpness2", 21, ftype::u8)},
      one_{num("Chroma", 8, ftype::u8), num("Brightness", 9, ftype::u8), num("contrast", 10, ftype::u8),
           num("saturation", 11, ftype::u8), num("Sharpness", 13, ftype::u8), num("Gamma", 16, ftype::u8)},
      sun_{num("Hour", 0, ftype::u8), num("Minute", 1, ftype::u8)}
{
}

namespace {

// Unpacks the little-endian word at byte 14: bits 0-1 are ColorMode, 2-5 DisplayRule and 6
// ShowDefault. For example, 0x0049 gives 1, 2 and 1.
void bit_fields(const uint8_t* r, Json::Value& o, bool color)
{
    const uint16_t bits = wznet::load_le16(r + 14);
    o["DisplayRule"] = (bits >> 2) & 0xF;
    o["ShowDefault"] = (bits >> 6) & 1;
    if (color)
        o["ColorMode"] = bits & 3;
}

Json::Value hms(const uint8_t* p)
{
    Json::Value t(Json::objectValue);
    t["Hour"] = p[0];
    t["Minute"] = p[1];
    t["Second"] = p[2];
    return t;
}

// An absent time, hour or minute keeps the bytes already in the record, but a time that is not an
// object fails the save. Only two bytes are written, so the seconds shown by hms stay as the
// device sent them.
bool sun_from(const Json::Value& v, const char* key, uint8_t* p)
{
    if (!v.isMember(key))
        return true;
    const Json::Value& t = v[key];
    if (!t.isObject())
        return false;
    for (auto [name, off] : {std::pair<const char*, int>{"Hour", 0}, {"Minute", 1}}) {
        if (!t.isMember(name))
            continue;
        int64_t n = 0;
        if (!read_int(t[name], n))
            return false;
        p[off] = static_cast<uint8_t>(n);
    }
    return true;
}

}  // namespace

std::string VideoSet::QueryAll(param_call& call, bool defaults)
{
    return list_query(call, kPageVideo, kVideoSize, defaults, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o = Json::Value(Json::objectValue);
        to_json(all_, r, kVideoSize, o);
        bit_fields(r, o, false);
        o["SunRiseTime"] = hms(r + 88);
        o["SunSetTime"] = hms(r + 92);
        return true;
    });
}

// Keeps the record in own and the channel number in count, which SaveOne checks before it edits
// anything. The list of an earlier QueryAll is not updated here.
std::string VideoSet::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    record_list got;
    const std::string fail = settle(s, call.query(kPageVideo, channel, kVideoSize, false, got));
    if (!fail.empty())
        return fail;
    if (got.empty())
        return kErr;
    s.own = got.back();
    s.count = channel;
    s.queried = true;
    Json::Value o(Json::objectValue);
    to_json(one_, s.own.data(), kVideoSize, o);
    o["sound"] = JTPlayGetPlayVolume();
    bit_fields(s.own.data(), o, true);
    return write(o);
}

// DisplayRule and ShowDefault are in the query's answer but not in all_, so changing them in the
// JSON has no effect on this save.
int VideoSet::SaveAll(param_call& call, const std::string& json)
{
    return list_save(call, json, kPageVideo, kVideoSize, [&](size_t, const Json::Value& e, record& r) {
        return from_json(all_, e, r.data(), r.size()) && sun_from(e, "SunRiseTime", r.data() + 88) &&
               sun_from(e, "SunSetTime", r.data() + 92);
    });
}

int VideoSet::SaveOne(param_call& call, int channel, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    // Without a kept record of full size for this very channel, the save would send one channel's
    // settings to another.
    if (s.own.size() != kVideoSize || s.count != channel)
        return kSaveFailed;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    int64_t key = 0;
    if (!read_int((*v)["key"], key))
        return kSaveFailed;
    record r = s.own;
    // Byte 12 is set only by key 6. It is cleared first because the kept record still holds the 1
    // after a successful save with that key.
    r[12] = 0;
    struct keyed {
        int key;
        const char* name;
        size_t off;
    };
    // Only the field belonging to the key is taken from the JSON: key 2 writes contrast to byte 10
    // and ignores a Brightness sent along with it.
    static const keyed kKeys[] = {{1, "Brightness", 9}, {2, "contrast", 10},   {3, "saturation", 11}, {4, "Chroma", 8},
                                  {7, "Sharpness", 13}, {9, "Gamma", 16},      {10, "ColorBright2", 18},
                                  {11, "contrast2", 19}, {12, "saturation2", 20}, {13, "Chroma2", 17},
                                  {14, "Sharpness2", 21}};
    // Key 5 is the player's process-wide volume; the record goes to the device all the same.
    if (key == 5) {
        int64_t sound = 0;
        if (v->isMember("sound") && (!read_int((*v)["sound"], sound) || sound < INT32_MIN || sound > INT32_MAX))
            return kSaveFailed;
        JTPlaySetPlayVolume(static_cast<int>(sound));
    }
    if (key == 6)
        r[12] = 1;
    for (const auto& k : kKeys)
        if (k.key == key && v->isMember(k.name) && !from_json({num(k.name, static_cast<uint32_t>(k.off), ftype::u8)}, *v, r.data(), r.size()))
            return kSaveFailed;
    if (key == 8 && v->isMember("LoadBalancing")) {
        int64_t n = 0;
        if (!read_int((*v)["LoadBalancing"], n))
            return kSaveFailed;
        // Only bits 8-9 are replaced, as the rest of the word holds the display settings. With
        // 0x0049 and a value of 2 the result is 0x0249; the mask keeps a larger value from
        // spilling into higher bits.
        const uint16_t bits = wznet::load_le16(r.data() + 14);
        wznet::store_le16(r.data() + 14, static_cast<uint16_t>((bits & ~0x300u) | ((n & 3) << 8)));
    }
    if (!sun_from(*v, "SunRiseTime", r.data() + 88) || !sun_from(*v, "SunSetTime", r.data() + 92))
        return kSaveFailed;
    set_struct_size(r, kVideoSize);
    wznet::store_le32(r.data() + 4, channel_selector(channel));
    // The kept record changes only when the save succeeds, so the next key edits the last settings
    // that were accepted.
    const int res = save_result(call.set(kPageVideo, nullptr, {r}));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

}  // namespace jtparam
