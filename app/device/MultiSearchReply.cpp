/*
 * Translates between the JSON of the multicast search and the fixed search reply structure. parse
 * fills one SearchDevRsp from one device's object, through small helpers that turn missing or
 * mistyped keys into defaults instead of failures. searchRequest goes the other way and writes the
 * query text for an edition. They work on their arguments alone and share no state.
 */
#include "MultiSearchReply.h"

#include "EditionOemType.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

template <size_t N>
void copyText(char (&field)[N], const Json::Value& obj, const char* key)
{
    // On a const object, operator[] returns a null value for a missing key and inserts nothing;
    // the string check then leaves the field as it was, zeroed by parse.
    const Json::Value& v = obj[key];
    if (!v.isString())
        return;
    const std::string s = v.asString();
    // Cut at N-1 bytes so the NUL fits: a 20-byte text in a 16-byte field keeps its first 15.
    const size_t n = std::min(s.size(), N - 1);
    std::memcpy(field, s.data(), n);
    field[n] = '\0';
}

int64_t intValue(const Json::Value& obj, const char* key)
{
    const Json::Value& v = obj[key];
    // Only JSON numbers count: a port sent as the quoted text "80" reads as 0, like a missing key.
    if (v.isInt64())
        return v.asInt64();
    if (v.isUInt64())
        return static_cast<int64_t>(v.asUInt64());
    return 0;
}

int netModeOf(const std::string& text)
{
    if (text == "static")
        return 2;
    if (text == "dhcp")
        return 0;
    if (text == "pppoe")
        return 1;
    if (text == "3g")
        return 3;
    if (text == "wifi")
        return 4;
    // Any other word lands here, as does the empty text parse passes when the key is missing or
    // not a string.
    return 5;
}

}  // namespace

bool MultiSearchReply::parse(const char* json, SearchDevRsp* out)
{
    if (!json || !out)
        return false;
    // Done before the text is looked at, so a failed parse also leaves out zeroed and wipes what
    // the caller had in it.
    std::memset(out, 0, sizeof *out);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value obj;
    std::string errors;
    const size_t len = std::strlen(json);
    if (!reader->parse(json, json + len, &obj, &errors) || !obj.isObject())
        return false;

    // From here on nothing fails the parse; an empty object {} still returns true.
    copyText(out->ip, obj, "wired ip");
    copyText(out->netmask, obj, "wired mask");
    copyText(out->gateway, obj, "wired gateway");
    copyText(out->dns1, obj, "wired dns1");
    copyText(out->dns2, obj, "wired dns2");
    out->mediaPort = static_cast<int32_t>(intValue(obj, "media port"));
    out->webPort = static_cast<int32_t>(intValue(obj, "web port"));
    // Keeps the low 16 bits, so an out-of-range 65537 becomes 1.
    out->rtspPort = static_cast<uint16_t>(intValue(obj, "rtsp port") & 0xffff);
    out->netMode = netModeOf(obj["dhcp"].isString() ? obj["dhcp"].asString() : std::string());
    copyText(out->deviceType, obj, "dev type");
    copyText(out->deviceVersion, obj, "software");
    copyText(out->deviceName, obj, "dev name");
    copyText(out->mac, obj, "mac");
    copyText(out->manufacture, obj, "manufacture");
    copyText(out->p2pId, obj, "p2pid");
    copyText(out->serialNumber, obj, "serial number");
    out->channelCount = static_cast<int32_t>(intValue(obj, "channel num"));
    out->sysChannelCount = static_cast<int32_t>(intValue(obj, "sys channel num"));
    out->analogChannelCount = static_cast<int32_t>(intValue(obj, "analog num"));
    const Json::Value& activated = obj["activated"];
    // The sense is inverted: only a boolean true gives 0. A missing key, or "true" sent as text,
    // gives 1.
    out->firstLogin = (activated.isBool() && activated.asBool()) ? 0 : 1;
    const Json::Value& date = obj["dev data"];
    if (date.isString() && !date.asString().empty()) {
        int y = 0, m = 0, d = 0;
        // All three numbers must be read before any is stored, so "2023-05" leaves the whole date
        // at 0.
        if (std::sscanf(date.asCString(), "%d-%d-%d", &y, &m, &d) == 3) {
            out->timeYear = static_cast<uint16_t>(y);
            out->timeMonth = static_cast<uint8_t>(m);
            out->timeDay = static_cast<uint8_t>(d);
        }
    }
    copyText(out->devIdB64, obj, "dev id");
    copyText(out->devEncB64, obj, "dev enc");
    copyText(out->ipv6Text, obj, "ipv6");
    return true;
}

QByteArray MultiSearchReply::searchRequest(int edition, bool plain)
{
    Json::Value req(Json::objectValue);
    req["delay"] = 200;
    req["timeout"] = 3000;
    // A plain request, or an edition without a list below, carries only delay and timeout, with no
    // manufacturer condition.
    if (!plain) {
        std::vector<const char*> ids;
        switch (edition) {
        case 11: ids = {"148"}; break;
        case 42: ids = {"221", "298"}; break;
        case 43:
        case 44: ids = {"313", "309", "310"}; break;
        case 53: ids = {"440"}; break;
        case 56: ids = {"378"}; break;
        default: break;
        }
        if (!ids.empty()) {
            req["must understand"] = true;
            Json::Value list(Json::arrayValue);
            for (const char* id : ids)
                list.append(id);
            req["manufactures"] = list;
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return QByteArray::fromStdString(Json::writeString(writer, req));
}

int8_t MultiSearchReply::oemType(int edition)
{
    // The search page knows one edition more than the device record does.
    return edition == 56 ? 16 : editionOemType(edition);
}
