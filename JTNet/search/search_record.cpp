/*
 * Builds the search request body, decodes replies and converts the modify record between its two
 * layouts. Records are zeroed before they are filled, so whatever the input does not supply goes
 * out or reads as zero.
 */
#include "search_record.h"

#include "le_bytes.h"

#include <algorithm>
#include <cstring>

namespace wznet {

uint16_t search_main_type(int search_type)
{
    if (search_type < -1 || search_type > 16)
        return kMainSearch;
    // The table starts at type -1, hence the shift: -1 reads entry 0 and 16 reads entry 17.
    return kSearchMainByType[search_type + 1];
}

std::array<uint8_t, kSearchBodySize> build_search_body(time_t now)
{
    std::array<uint8_t, kSearchBodySize> body{};
    tm epoch{};
    const time_t zero = 0;
    localtime_r(&zero, &epoch);
    // Midnight UTC shown as local time reveals the zone in whole hours: hour 8 gives 8, while hour
    // 19 means the evening before and gives 19 - 24 = -5.
    int32_t zone = epoch.tm_hour >= 13 ? epoch.tm_hour - 24 : epoch.tm_hour;
    store_le32(&body[228], static_cast<uint32_t>(zone));
    tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar values.
    store_le16(&body[232], static_cast<uint16_t>(local.tm_year + 1900));
    body[234] = static_cast<uint8_t>(local.tm_mon + 1);
    body[235] = static_cast<uint8_t>(local.tm_mday);
    body[236] = static_cast<uint8_t>(local.tm_hour);
    body[237] = static_cast<uint8_t>(local.tm_min);
    body[238] = static_cast<uint8_t>(local.tm_sec);
    return body;
}

SearchDevRsp decode_search_reply(const uint8_t* body, size_t len)
{
    SearchDevRsp rsp;
    std::memset(&rsp, 0, sizeof rsp);
    if (body)
        std::memcpy(&rsp, body, std::min<size_t>(len, JTNET_SEARCH_RSP_WIRE_SIZE));
    // A null body gives an all-zero record, whose mac_key is empty.
    return rsp;
}

std::string mac_key(const SearchDevRsp& rsp)
{
    // The bound matters when the field is full and has no NUL.
    return std::string(rsp.mac, strnlen(rsp.mac, sizeof rsp.mac));
}

JTNetNewDevInfo modify_record_to_old(const JTNetNewDevInfoEx& in)
{
    JTNetNewDevInfo out;
    std::memset(&out, 0, sizeof out);
    // Sizes come from the older, narrower record. A text too long for it is cut without a NUL, so
    // set_new_dev_info sends this form only if old_layout_fits agrees.
    std::memcpy(out.checkText, in.checkText, sizeof out.checkText);
    std::memcpy(out.user, in.user, sizeof out.user);
    std::memcpy(out.password, in.password, sizeof out.password);
    std::memcpy(out.curIp, in.curIp, 4);
    std::memcpy(out.newIp, in.newIp, 4);
    std::memcpy(out.newMask, in.newMask, 4);
    std::memcpy(out.newGateway, in.newGateway, 4);
    // The older record holds each DNS address as a number, the newer one as bytes; the
    // little-endian load keeps the byte order unchanged on the wire.
    out.newDns1 = load_le32(in.newDns1);
    out.newDns2 = load_le32(in.newDns2);
    out.mediaPort = static_cast<uint16_t>(in.mediaPort);
    out.webPort = static_cast<uint16_t>(in.webPort);
    out.netMode = in.netMode;
    out.byte225 = in.byte225;
    out.byte226 = in.byte226;
    out.deviceTypeCode = in.deviceTypeCode;
    std::memcpy(out.mac, in.mac, sizeof out.mac);
    out.word200 = in.word200;
    return out;
}

JTNetNewDevInfoEx modify_record_from_old(const JTNetNewDevInfo& in)
{
    JTNetNewDevInfoEx out;
    std::memset(&out, 0, sizeof out);
    // Here the source sizes bound the copies, as reading the wider target's size would run past
    // the older fields.
    std::memcpy(out.checkText, in.checkText, sizeof in.checkText);
    std::memcpy(out.user, in.user, sizeof in.user);
    std::memcpy(out.password, in.password, sizeof in.password);
    std::memcpy(out.curIp, in.curIp, 4);
    std::memcpy(out.newIp, in.newIp, 4);
    std::memcpy(out.newMask, in.newMask, 4);
    std::memcpy(out.newGateway, in.newGateway, 4);
    store_le32(out.newDns1, in.newDns1);
    store_le32(out.newDns2, in.newDns2);
    out.mediaPort = in.mediaPort;
    out.webPort = in.webPort;
    out.netMode = in.netMode;
    out.byte225 = in.byte225;
    out.byte226 = in.byte226;
    out.deviceTypeCode = in.deviceTypeCode;
    std::memcpy(out.mac, in.mac, sizeof in.mac);
    out.word200 = in.word200;
    return out;
}

}  // namespace wznet
