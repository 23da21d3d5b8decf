/*
 * Reads the system information record, and on request the extended one, into one JSON object, and
 * sends edits of that object back. QueryAll leaves both in the device's page state: the main
 * record in own, the extended one as the first entry of list, with flag telling whether it came.
 * SaveAll edits copies of them and sends up to two pages, the main one first. An extended save
 * therefore needs a last query that asked for the second record and got it.
 */
#include "CSysInfBase.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "param_records.h"
#include "sys_info_layout.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

namespace {

bool uid_char(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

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
    // Forgetting first means that a failure below cannot leave an older query's records for a
    // later save to send.
    s.forget();
    const auto c = parse_save(condition);
    if (!c || (!c->isObject() && !c->isNull()))
        return kErr;
    const bool second = (*c)["bQuerySecondParam"].isBool() && (*c)["bQuerySecondParam"].asBool();
    record info, ext;
    const std::string fail = settle(s, call.query_record(kPageInfo, kSysInfoSize, false, info));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    to_json(info_, info.data(), kSysInfoSize, o);
    // Byte 291 follows the 35 bytes at 256 (256 + 35 = 291) and decides their form: with 0xAA the
    // first of them is given as a number, otherwise they are read as text.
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
            std::memset(info.data() + kP2pUid, 0, 40);
            break;
        }
    s.flag = 0;
    if (second) {
        // The extended record is optional: when its query fails (0) or is refused (2), the main
        // answer still goes out, without these keys and with flag left at 0.
        const int r = call.query_record(kPageInfoEx, kInfoExSize, false, ext);
        if (r != 0 && r != 2) {
            to_json(ext_, ext.data(), kInfoExSize, o);
            o["u64SysFeature"] = static_cast<Json::UInt64>(wznet::load_le64(ext.data() + 200));
            s.flag = 1;
        }
    }
    s.own = std::move(info);
    // The list gets an entry even when no extended record was read, because SaveAll takes
    // list.at(0) whatever flag says.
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
    const bool main = v->isMember("DeviceID") || v->isMember("DeviceName");
    const bool extended = v->isMember("P2PSwitch") && s.flag;
    // A save that sends nothing is not a success.
    if (!main && !extended)
        return kSaveFailed;
    record info = s.own, ext = s.list.at(0);
    // Both layouts are read before anything is sent, so a bad extended field also keeps the main
    // page from going out.
    if (!from_json(info_, *v, info.data(), info.size()) || !from_json(ext_, *v, ext.data(), ext.size()))
        return kSaveFailed;
    if (main) {
        set_struct_size(info, kSysInfoSize);
        const int r = save_result(call.set_one(kPageInfo, info));
        if (r != kSaved)
            return r;
        // Kept before the extended page is sent: if that one then fails, its failure is the
        // result, but the state already matches the main record that was saved.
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

}  // namespace jtparam
