/*
 * Handles five system pages that exchange a single JSON object or a list with the device.
 * CSysInfBase, LiveChannelSet and VideoSet keep the queried record in the page state, and their
 * saves patch a copy of it, so a query must come first; the single-channel saves also insist on
 * the channel that was queried last. DropBoxParam and WZPush have no query here and build their
 * records from zeros. The state takes over a patched record only after the device has accepted it,
 * so a failed send leaves the former one in place for the next try.
 */
#include "system_pages.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "param_records.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageInfo = 502, kPageInfoEx = 803, kPageDropbox = 828, kPagePush = 596, kPageLiveCh = 820,
                   kPageVideo = 508;
constexpr uint32_t kSysInfoSize = 700, kInfoExSize = 208, kDropboxSize = 776, kPushSize = 1824, kLiveChSize = 1248,
                   kVideoSize = 96;
constexpr size_t kP2pUid = 340;

// The layout below uses literal offsets, so these checks stop the build if the struct's size or
// one of the two tested members moves. The leading :: is needed because this namespace has a class
// of the same name.
static_assert(sizeof(::CSysInfBase) == kSysInfoSize, "system information layout");
static_assert(offsetof(::CSysInfBase, IpAddr) == 225 && offsetof(::CSysInfBase, SerialNumberEX) == 517,
              "system information offsets");

bool uid_char(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Channels 0 to 31 become a bit, so channel 3 gives 8. Higher ones become the channel number under
// a high half of all ones: 32 gives 0xFFFF0020. The channel must not be negative, as the shift
// would be undefined.
uint32_t selector(int channel) { return channel < 32 ? 1u << channel : static_cast<uint32_t>(channel - 65536); }

}  // namespace

// info_ describes page 502 and ext_ page 803. Bytes 256 to 291 and the gateway at 601 to 604 are
// not listed, because QueryAll has to interpret them itself.
CSysInfBase::CSysInfBase()
    : CParamBase(kPageInfo),
      info_{num("StructSize", 0, ftype::u32, Q), text("DeviceName", 4, 36), num("DeviceID", 40, ftype::u32),
            num("TvSystem", 44, ftype::u8, Q), text("DeviceType", 45, 36, Q), text("MacAddr", 81, 36, Q),
            text("SoftwareVer", 117, 36, Q), text("HardwareVer", 153, 36, Q), text("IEVer", 189, 36, Q),
            text("IpAddr", 225, 19, Q), num("MobilePort", 244, ftype::u32, Q), num("Port", 248, ftype::u32, Q),
            num("WebPort", 252, ftype::u32, Q), text("HddStatus", 292, 36, Q), text("P2pKeyID", 328, 12, Q),
            text("P2pUID", 340, 45, Q), text("AgentVer", 385, 16, Q), text("DongleVer", 401, 32, Q),
            text("SerialNumber", 433, 17, Q), num("DdnsEnabled", 450, ftype::u8, Q), num("DhcpEnabled", 451, ftype::u8, Q),
            num("UpnpEnabled", 452, ftype::u8, Q), text("WifiIPAddr", 453, 16, Q), num("EnableWifi", 469, ftype::u8, Q),
            num("UseIPV6", 470, ftype::u8, Q), num("P2PSwitchFlag", 471, ftype::u8, Q),
            num("DrivesNumber", 472, ftype::u8, Q), text("DomainName", 473, 36, Q), text("AgentType", 509, 8, Q),
            text("SerialNumberEX", 517, 32, Q), text("WifiVer", 549, 36, Q), text("NetMask", 585, 16, Q),
            text("IPv6Addr", 617, 43, Q), num("ClientExtPort", 660, ftype::u32, Q), num("WebExtPort", 664, ftype::u32, Q),
            num("MobileExtPort", 668, ftype::u32, Q), text("UseUPNP", 676, 16, Q), num("HttpsIntPort", 692, ftype::u32, Q),
            num("HttpsExtPort", 696, ftype::u32, Q)},
      ext_{text("DeviceIDEx", 8, 32, Q), text("AFVersion", 40, 17, Q), num("P2PSwitch", 56, ftype::u8),
           text("c0Model", 57, 15, Q), text("NVRVersion", 72, 64, Q), text("INTModelVersion", 136, 64, Q)}
{
}

std::string CSysInfBase::QueryAll(param_call& call, const std::string& condition)
{
    page_state& s = call.state();
    s.forget();
    const auto c = parse_save(condition);
    // A JSON null is accepted as "no condition": the lookup below then finds no boolean and the
    // second page is not read.
    if (!c || (!c->isObject() && !c->isNull()))
        return kErr;
    // Only a real true counts; a number 1 or a string does not ask for the second page.
    const bool second = (*c)["bQuerySecondParam"].isBool() && (*c)["bQuerySecondParam"].asBool();
    record info, ext;
    const std::string fail = settle(s, call.query_record(kPageInfo, kSysInfoSize, false, info));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    to_json(info_, info.data(), kSysInfoSize, o);
    // Byte 291 tells how to read the bytes before it. With 0xAA the status is the number in byte
    // 256; otherwise it is text of up to 35 bytes, 256 to 290, which stops just short of the
    // marker.
    const bool qob = info[291] == 0xAA;
    o["IsQOBDDNS"] = qob;
    o["DdnsHostStatusFirst"] = info[256];
    if (qob)
        o["DdnsHostStatus"] = info[256];
    else
        o["DdnsHostStatus"] = get_text(info.data() + 256, 35);
    char gw[20];
    std::snprintf(gw, sizeof gw, "%03d.%03d.%03d.%03d", info[601], info[602], info[603], info[604]);
    o["GateWay"] = gw;
    // A UID with other characters than letters, digits and '-' is shown, but not sent back.
    for (size_t i = 0; i < 40 && info[kP2pUid + i]; ++i)
        if (!uid_char(info[kP2pUid + i])) {
            // Has to come after to_json has put the UID into the answer. The cleared record is the
            // one stored below, and SaveAll starts from it.
            std::memset(info.data() + kP2pUid, 0, 40);
            break;
        }
    s.flag = 0;
    if (second) {
        const int r = call.query_record(kPageInfoEx, kInfoExSize, false, ext);
        // Results 0 and 2 do not fail the query. The answer just lacks the extended members, and
        // the flag stays 0, which keeps SaveAll from sending that page.
        if (r != 0 && r != 2) {
            to_json(ext_, ext.data(), kInfoExSize, o);
            o["u64SysFeature"] = static_cast<Json::UInt64>(wznet::load_le64(ext.data() + 200));
            s.flag = 1;
        }
    }
    s.own = std::move(info);
    // An entry is stored even if the second page was not read, because SaveAll takes it with
    // at(0), which throws on an empty list.
    s.list = {ext};
    s.queried = true;
    return write(o);
}

int CSysInfBase::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // These members decide which pages are sent. "P2PSwitch" counts only if the last query read
    // the second page; sent alone after a query without it, the save fails.
    const bool main = v->isMember("DeviceID") || v->isMember("DeviceName");
    const bool extended = v->isMember("P2PSwitch") && s.flag;
    // A save that sends nothing is not a success.
    if (!main && !extended)
        return kSaveFailed;
    record info = s.own, ext = s.list.at(0);
    // Both records are filled before either is sent, so a bad value for the second page also stops
    // the first.
    if (!from_json(info_, *v, info.data(), info.size()) || !from_json(ext_, *v, ext.data(), ext.size()))
        return kSaveFailed;
    if (main) {
        set_struct_size(info, kSysInfoSize);
        const int r = save_result(call.set_one(kPageInfo, info));
        if (r != kSaved)
            return r;
        // Each page is kept as soon as it is accepted. If the second send then fails, the caller
        // gets its error although the first page has changed on the device and here.
        s.own = info;
    }
    if (extended) {
        set_struct_size(ext, kInfoExSize);
        const int r = save_result(call.set_one(kPageInfoEx, ext));
        if (r != kSaved)
            return r;
        s.list[0] = ext;
    }
    return kSaved;
}

DropBoxParam::DropBoxParam()
    : CParamBase(kPageDropbox),
      fields_{secret_text("token", 8, 256), text("clientKey", 264, 32), secret_text("clientSecret", 296, 32),
              secret_text("refreshToken", 328, 384)}
{
}

int DropBoxParam::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // Starts from zeros, not from the device's present values, since this class offers no query to
    // take them from.
    record r(kDropboxSize, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, kDropboxSize);
    const int res = save_result(call.set_one(kPageDropbox, r));
    std::fill(r.begin(), r.end(), 0);
    return res;
}

// The names are the JSON keys that callers send, so the spaces and the spelling "deviece name" are
// part of the interface and must stay.
WZPush::WZPush()
    : CParamBase(kPagePush),
      fields_{num("msg type", 4, ftype::u32), num("device type", 8, ftype::u32), num("push flag", 12, ftype::u32),
              num("push type", 16, ftype::u32), num("status", 20, ftype::u32), secret_text("device token", 32, 256),
              text("channel id", 288, 256), secret_text("api key", 544, 256), secret_text("secret key", 800, 256),
              text("deviece name", 1056, 256), text("phone name", 1312, 256), text("phone type", 1568, 256)}
{
}

int WZPush::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r(kPushSize, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    int64_t timeout = 0;
    // The limit is in milliseconds and includes both ends: 0 and 600000, ten minutes, pass, and
    // 600001 is refused.
    if (!read_int((*v)["time out"], timeout) || timeout < 0 || timeout > 600000)
        return kSaveFailed;
    set_struct_size(r, kPushSize);
    // The request is built by hand to carry the caller's timeout, which the set_one calls on the
    // other pages do not take. It points into r, so r must stay alive and unchanged until
    // JTNetSetParam returns.
    JTNetSetParamParam p;
    std::memset(&p, 0, sizeof p);
    p.param_type = kPagePush;
    p.param = r.data();
    p.timeout_ms = static_cast<uint32_t>(timeout);
    const int res = call.connection() ? save_result(JTNetSetParam(call.connection(), &p)) : kSaveFailed;
    std::fill(r.begin(), r.end(), 0);
    return res;
}

// The gap between recortime, which ends at 56, and enAudio at 224 holds the solution widths,
// heights and the channel name. QueryOne and SaveOne treat these by hand.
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
    // A name is shown only if its first byte is printable ASCII and it is at most 127 bytes long;
    // otherwise the caller gets an empty string. A name that begins with a multi-byte UTF-8
    // character is therefore shown as empty.
    o["ChName"] = r[96] >= 0x20 && r[96] < 0x7F && name.size() <= 127 ? name : std::string();
    Json::Value sol(Json::arrayValue);
    // Widths and heights are two separate arrays of ten 16-bit values, at 56 and 76. Entry 2 is
    // read from 60 and 80.
    for (size_t k = 0; k < 10; ++k) {
        Json::Value e(Json::objectValue);
        e["solutionWidth"] = wznet::load_le16(r.data() + 56 + 2 * k);
        e["solutionHight"] = wznet::load_le16(r.data() + 76 + 2 * k);
        sol.append(e);
    }
    o["solution"] = sol;
    s.own = r;
    // count holds the channel number on this page, not a quantity; SaveOne compares it with its
    // own channel.
    s.count = channel;
    s.queried = true;
    return write(o);
}

int LiveChannelSet::SaveOne(param_call& call, int channel, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    // The stored record belongs to one channel, so saving it under another number would carry over
    // the wrong settings.
    if (s.own.size() != kLiveChSize || s.count != channel)
        return kSaveFailed;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r = s.own;
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    if (v->isMember("ChName")) {
        const Json::Value& n = (*v)["ChName"];
        // The limit is in bytes, not characters. At most 127 leaves a terminating zero in the
        // 128-byte field.
        if (!n.isString() || n.asString().size() >= 128)
            return kSaveFailed;
        // Clearing the whole field first removes the tail of a longer old name.
        std::memset(r.data() + 96, 0, 128);
        std::memcpy(r.data() + 96, n.asString().data(), n.asString().size());
    }
    if (v->isMember("solution")) {
        const Json::Value& sol = (*v)["solution"];
        if (!sol.isArray())
            return kSaveFailed;
        // Entries after the tenth are ignored, and a shorter array leaves the later solutions as
        // they were queried.
        for (Json::ArrayIndex k = 0; k < 10 && k < sol.size(); ++k) {
            if (!sol[k].isObject() || !from_json({num("solutionWidth", 56 + 2 * k, ftype::u16),
                                                  num("solutionHight", 76 + 2 * k, ftype::u16)},
                                                 sol[k], r.data(), r.size()))
                return kSaveFailed;
        }
    }
    set_struct_size(r, kLiveChSize);
    const int res = save_result(call.set(kPageLiveCh, nullptr, {r}));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

// all_ serves the list and includes the second picture set at 17 to 21; one_ is the shorter choice
// for a single channel.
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

// One 16-bit word at offset 14 packs several settings: bits 0 and 1 are the color mode, bits 2 to
// 5 the display rule, bit 6 the default flag. 0x4D gives color mode 1, rule 3 and default 1.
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

// A missing key, hour or minute keeps the stored value. "Second" is shown by hms but not read
// back. A bad minute is found after the hour has been written, so p should point into a copy that
// the caller can drop.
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
        // Replaces whatever the object held, and no "ch" is added, so the position in the array is
        // what identifies the channel.
        o = Json::Value(Json::objectValue);
        to_json(all_, r, kVideoSize, o);
        bit_fields(r, o, false);
        o["SunRiseTime"] = hms(r + 88);
        o["SunSetTime"] = hms(r + 92);
        return true;
    });
}

std::string VideoSet::QueryOne(param_call& call, int channel)
{
    page_state& s = call.state();
    record_list got;
    const std::string fail = settle(s, call.query(kPageVideo, channel, kVideoSize, false, got));
    if (!fail.empty())
        return fail;
    if (got.empty())
        return kErr;
    // The single record goes to own and leaves the list alone; SaveOne works from own and SaveAll
    // through list_save.
    s.own = got.back();
    s.count = channel;
    s.queried = true;
    Json::Value o(Json::objectValue);
    to_json(one_, s.own.data(), kVideoSize, o);
    bit_fields(s.own.data(), o, true);
    return write(o);
}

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
    if (s.own.size() != kVideoSize || s.count != channel)
        return kSaveFailed;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    int64_t key = 0;
    if (!read_int((*v)["key"], key))
        return kSaveFailed;
    record r = s.own;
    // Byte 12 is set for key 6 only. It is cleared here because the record of an accepted save is
    // kept, and a 1 from an earlier key 6 would otherwise be sent again.
    r[12] = 0;
    struct keyed {
        int key;
        const char* name;
        size_t off;
    };
    // Each save changes the one setting its key names. Key 10 reads "ColorBright2" into byte 18,
    // the byte that the list calls "Brightness2".
    static const keyed kKeys[] = {{1, "Brightness", 9}, {2, "contrast", 10},   {3, "saturation", 11}, {4, "Chroma", 8},
                                  {7, "Sharpness", 13}, {9, "Gamma", 16},      {10, "ColorBright2", 18},
                                  {11, "contrast2", 19}, {12, "saturation2", 20}, {13, "Chroma2", 17},
                                  {14, "Sharpness2", 21}};
    // The player's volume (key 5) belongs to the player library, which this build does not have.
    if (key == 5)
        return kSaveFailed;
    if (key == 6)
        r[12] = 1;
    // Other settings in the JSON are ignored. A key that is not in the table, or whose member is
    // missing, changes nothing here, and the save goes on.
    for (const auto& k : kKeys)
        if (k.key == key && v->isMember(k.name) && !from_json({num(k.name, static_cast<uint32_t>(k.off), ftype::u8)}, *v, r.data(), r.size()))
            return kSaveFailed;
    if (key == 8 && v->isMember("LoadBalancing")) {
        int64_t n = 0;
        if (!read_int((*v)["LoadBalancing"], n))
            return kSaveFailed;
        const uint16_t bits = wznet::load_le16(r.data() + 14);
        // Only bits 8 and 9 are replaced, and the value is cut to 0 to 3. With 0x004D stored and a
        // value of 2 the word becomes 0x024D, so the settings shown by bit_fields survive.
        wznet::store_le16(r.data() + 14, static_cast<uint16_t>((bits & ~0x300u) | ((n & 3) << 8)));
    }
    // The sun times are taken from the JSON whatever the key is.
    if (!sun_from(*v, "SunRiseTime", r.data() + 88) || !sun_from(*v, "SunSetTime", r.data() + 92))
        return kSaveFailed;
    set_struct_size(r, kVideoSize);
    // Overwrites the queried selector so that the record addresses this channel alone: channel 2
    // gives 4.
    wznet::store_le32(r.data() + 4, selector(channel));
    const int res = save_result(call.set(kPageVideo, nullptr, {r}));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

}  // namespace jtparam
