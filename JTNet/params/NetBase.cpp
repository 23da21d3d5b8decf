/*
 * Presents three device records as one JSON object: the network settings, the IPv6 addresses and
 * the RTSP ports. QueryAll needs the network record, takes the other two if the device gives them,
 * and keeps all three raw in the page state with bits that tell which companions arrived. SaveAll
 * therefore needs an earlier query: it edits copies of those records and finishes its conversions
 * and checks before the first send. After each accepted step the state takes over the record sent,
 * so a save that stops halfway leaves the state matching what the device accepted.
 */
#include "NetBase.h"

#include "le_bytes.h"
#include "param_records.h"

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageNet = 511, kPageV6 = 600, kPageRtsp = 548;
constexpr uint32_t kNetSize = 460, kV6Size = 136, kRtspSize = 88;
constexpr size_t kNetworkMode = 24, kUseIPV6 = 265;
// Bits kept in the page state's count: 3 means both companion pages were read, 0 means neither.
constexpr int kHave600 = 1, kHave548 = 2;
static_assert(sizeof(::NetBase) == kNetSize, "network record layout");
static_assert(offsetof(::NetBase, Port) == 16 && offsetof(::NetBase, EnableDHCP) == 268 &&
                  offsetof(::NetBase, ExternIP) == 400 && offsetof(::NetBase, HttpsExtPort) == 456,
              "network record offsets");

bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// The device would drop off the network: an address, mask or port that a save turns to zero.
bool loses_device(const record& before, const record& after)
{
    // Offsets 4, 8 and 16 are address, mask and port. A port going from 9000 to 0 counts as a
    // loss; one that was already 0 does not, so a record that came with a zero field can still be
    // saved.
    for (size_t off : {4, 8, 16})
        if (all_zero(after.data() + off, 4) && !all_zero(before.data() + off, 4))
            return true;
    return false;
}

}  // namespace

// base_ spans the network record. The smaller layouts repeat some of its keys at the same offsets
// with S in place of Q, and SaveAll picks among them. g3_ and wifi_ share the WirelessUser and
// WirelessPwd bytes.
NetBase::NetBase()
    : CParamBase(kPageNet),
      base_{items("IPAddr", 4, ftype::u8, 4, 1), items("NetMask", 8, ftype::u8, 4, 1),
            items("GateWay", 12, ftype::u8, 4, 1), num("Port", 16, ftype::u32), num("WebPort", 20, ftype::u32),
            num("NetworkMode", 24, ftype::u8), num("UseUPNP", 25, ftype::u8), num("MobilePort", 26, ftype::u16),
            items("dns1", 28, ftype::u8, 4, 1), items("dns2", 32, ftype::u8, 4, 1), text("PPPOEuser", 36, 36, Q),
            text("Password", 72, 36, Q), text("APN", 108, 36, Q), text("DialCode", 144, 36, Q),
            text("WirelessUser", 180, 36, Q), text("WirelessPwd", 216, 36, Q), num("EncodeFlag", 252, ftype::u8),
            num("PPPoEState", 254, ftype::u8, Q), items("PPPoEIPaddr", 255, ftype::u8, 4, 1, Q),
            num("BandWidth", 259, ftype::u8), num("IpKBPort", 262, ftype::u16), num("UseIPV6", 265, ftype::u8, Q),
            num("EnablePPPOE", 266, ftype::u8), num("Enable3G", 267, ftype::u8), num("EnableDHCP", 268, ftype::u8),
            num("DownloadSpeed", 269, ftype::u8), num("P2Pswitch", 270, ftype::u8),
            num("Connect_Procotol", 271, ftype::u8), num("WifiStation", 272, ftype::u8, Q),
            num("EnableWifi", 273, ftype::u8), items("WifiIPAdrr", 274, ftype::u8, 4, 1), num("DnsType", 278, ftype::u8),
            text("User3G", 280, 36, Q), text("Pwd3G", 316, 36, Q), arr("switchIPAddr", 352, ftype::u8, 4, Q),
            arr("switchNetMask", 356, ftype::u8, 4, Q), arr("switchGateWay", 360, ftype::u8, 4, Q),
            num("ClientAutoExtPort", 364, ftype::u16), num("WebAutoExtPort", 366, ftype::u16),
            arr("TransmissionMode", 368, ftype::u8, 16, Q), num("SwitchMode", 384, ftype::u8),
            num("TOEFlag", 385, ftype::u8), text("ExternIP", 400, 16, Q), num("ExternPortStatus", 416, ftype::u8, Q),
            num("ExternWebPortStatus", 417, ftype::u8, Q), num("ExternMobilePortStatus", 418, ftype::u8, Q),
            num("ExternRtspPortStatus", 419, ftype::u8, Q), num("ExternHttpsPortStatus", 420, ftype::u8, Q),
            num("useUPnPStrategy", 422, ftype::u8, Q), num("UPnPAutoSwitch", 423, ftype::u8),
            num("ClientExtPort", 424, ftype::u32), num("WebExtPort", 428, ftype::u32),
            num("MobileExtPort", 432, ftype::u32), arr("UseUPNPsingle", 436, ftype::u8, 16),
            num("HttpsIntPort", 452, ftype::u32), num("HttpsExtPort", 456, ftype::u32)},
      pppoe_{secret_text("Password", 72, 36, S), text("PPPOEuser", 36, 36, S)},
      g3_{text("APN", 108, 36, S), text("DialCode", 144, 36, S), text("WirelessUser", 180, 36, S),
          secret_text("WirelessPwd", 216, 36, S), text("User3G", 280, 36, S), secret_text("Pwd3G", 316, 36, S)},
      wifi_{text("WirelessUser", 180, 36, S), secret_text("WirelessPwd", 216, 36, S)},
      switch_{arr("switchIPAddr", 352, ftype::u8, 4, S), arr("switchNetMask", 356, ftype::u8, 4, S),
              arr("switchGateWay", 360, ftype::u8, 4, S)},
      v6_{num("prefixlen", 4, ftype::s32), text("Local_ipv6_addr", 8, 40), text("Global_ipv6_addr", 48, 40),
          text("ipv6_dns_addr", 88, 40)},
      rtsp_{num("RtspPort", 4, ftype::u32), num("IpEyeEnable", 82, ftype::u8), num("RtspExtPort", 84, ftype::u32)}
{
}

std::string NetBase::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record net, v6, rtsp;
    const std::string fail = settle(s, call.query_record(kPageNet, kNetSize, defaults, net));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    to_json(base_, net.data(), kNetSize, o);
    // The companion pages always show their current values; a page the device does not answer
    // leaves its keys out (and is not saved).
    int have = 0;
    // With result 0 or 2 the page counts as unavailable: its bit stays clear and the query still
    // succeeds.
    const int r6 = call.query_record(kPageV6, kV6Size, false, v6);
    if (r6 != 0 && r6 != 2) {
        to_json(v6_, v6.data(), kV6Size, o);
        have |= kHave600;
    }
    const int r5 = call.query_record(kPageRtsp, kRtspSize, false, rtsp);
    if (r5 != 0 && r5 != 2) {
        to_json(rtsp_, rtsp.data(), kRtspSize, o);
        have |= kHave548;
    }
    s.own = std::move(net);
    // Both lists get exactly one entry even when a page gave nothing, so that SaveAll can use
    // at(0); the bits in count tell whether the entry is usable.
    s.list = {v6};
    s.list2 = {rtsp};
    s.count = have;
    s.queried = true;
    return write(o);
}

int NetBase::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // Work goes on in copies, so a save refused by a conversion or check leaves the queried
    // records untouched.
    record net = s.own, v6 = s.list.at(0), rtsp = s.list2.at(0);
    if (!from_json(base_, *v, net.data(), net.size()))
        return kSaveFailed;
    int64_t page = 0;
    if (!read_int((*v)["curPage"], page))
        return kSaveFailed;
    // Read after base_ has been applied, so a mode changed by this same JSON already selects the
    // group.
    const uint8_t mode = net[kNetworkMode];
    // Mode and page are tested pair by pair and the first match wins: mode 3 with curPage 1 takes
    // pppoe_, mode 0 with curPage 3 takes wifi_, and mode 0 with curPage 0 takes no group.
    const layout* group = mode == 1 || page == 1 ? &pppoe_ : mode == 3 || page == 2 ? &g3_ : mode == 4 || page == 3 ? &wifi_ : nullptr;
    if (group && !from_json(*group, *v, net.data(), net.size()))
        return kSaveFailed;
    // switchIPAddr decides for all three switch addresses: a mask or gateway sent without it does
    // not bring this layout into play.
    if (!(*v)["switchIPAddr"].isNull() && !from_json(switch_, *v, net.data(), net.size()))
        return kSaveFailed;
    if (loses_device(s.own, net))
        return kSaveFailed;
    set_struct_size(net, kNetSize);
    int64_t wifi = 0;
    if (!read_int((*v)["IsSetWifi"], wifi))
        return kSaveFailed;
    // IPv6 is sent only if IsSetWifi is 0, the network record has UseIPV6 set and the query had
    // read the IPv6 page; without that last condition v6 could be a record the device never gave.
    const bool with_v6 = wifi == 0 && net[kUseIPV6] != 0 && (s.count & kHave600);
    if (with_v6) {
        if (!from_json(v6_, *v, v6.data(), v6.size()))
            return kSaveFailed;
        set_struct_size(v6, kV6Size);
    }
    const bool with_rtsp = (s.count & kHave548) != 0;
    if (with_rtsp) {
        if (!from_json(rtsp_, *v, rtsp.data(), rtsp.size()))
            return kSaveFailed;
        set_struct_size(rtsp, kRtspSize);
    }
    // The device's order: RTSP ports, network, IPv6. Any step that fails or is refused ends the
    // save with its answer.
    if (with_rtsp) {
        const int r = save_result(call.set_one(kPageRtsp, rtsp));
        if (r != kSaved)
            return r;
        s.list2[0] = rtsp;
    }
    int r = save_result(call.set_one(kPageNet, net));
    if (r != kSaved)
        return r;
    // The accepted record becomes the base of the next save and of its zero-address check, even if
    // the IPv6 step then fails.
    s.own = net;
    if (with_v6) {
        r = save_result(call.set_one(kPageV6, v6));
        if (r != kSaved)
            return r;
        s.list[0] = v6;
    }
    return kSaved;
}

}  // namespace jtparam
