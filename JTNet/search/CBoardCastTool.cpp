/*
 * Sends a Wi-Fi name and password out through one client per local interface and reports each
 * device's answer as JSON. `Start` reads the settings, opens the gate, and creates and starts the
 * clients; their answers come to `SearchCallback`, which has `AnswerJson` decode them and calls
 * the caller under a pass of the gate. `Stop` hands clients and gate to the shared shutdown.
 * `mutex_` guards the client list and is not held during the caller's callback.
 */
#include "CBoardCastTool.h"

#include "le_bytes.h"
#include "local_interfaces.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace wznet {

namespace {

// The end of the last field read from an answer: the version starts at 60 and is 36 bytes wide.
constexpr size_t kAnswerMax = 96;
constexpr size_t kWifiFieldMax = 36;

// A field filled to its last byte has no zero; the whole width is then taken and nothing beyond it
// is read.
std::string field_text(const uint8_t* p, size_t width)
{
    const void* nul = std::memchr(p, 0, width);
    return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : width);
}

// The MAC field holds either text or six binary bytes; text is taken as it stands.
std::string mac_text(const uint8_t* p)
{
    // Twelve characters is the shortest text form, bare hex digits without separators. Anything
    // shorter or unprintable is formatted from the first six bytes, so 1a 2b 3c 4d 5e 6f becomes
    // "1a:2b:3c:4d:5e:6f", 17 characters and the zero.
    const std::string text = field_text(p, 16);
    const bool printable = text.size() >= 12 && std::all_of(text.begin(), text.end(), [](char c) {
                               return std::isprint(static_cast<unsigned char>(c)) != 0;
                           });
    if (printable)
        return text;
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return buf;
}

}  // namespace

bool CBoardCastTool::Start(const JTNetBoardCastToolParam& param)
{
    if (!param.callback)
        return false;
    callback_ = param.callback;
    user_ = param.user;
    const auto interfaces = get_local_interfaces();
    if (interfaces.empty())
        return false;

    std::string ssid, password;
    long long interval = 0;
    if (param.json) {
        Json::CharReaderBuilder builder;
        Json::Value root;
        std::string errors;
        std::istringstream in(param.json);
        // Text that does not parse, or a value of the wrong type, does not fail the start: the
        // name and password stay empty and the interval stays 0.
        if (Json::parseFromStream(builder, in, &root, &errors) && root.isObject()) {
            if (root["ssid"].isString())
                ssid = root["ssid"].asString();
            if (root["ssid_password"].isString())
                password = root["ssid_password"].asString();
            if (root["send_interval_millisecond"].isIntegral())
                interval = root["send_interval_millisecond"].asInt64();
        }
    }
    // A key longer than its field cannot be sent, and cutting it would make it another key.
    if (password.size() > kWifiFieldMax)
        return false;
    // A negative interval must be replaced before the cast to unsigned, which would turn it into a
    // huge one. The upper bound is one hour, so 7200000 becomes 3600000.
    if (interval < 0)
        interval = 1000;
    // A missing or zero interval would resend without pause: the client takes 1000 ms instead.
    const unsigned interval_ms = static_cast<unsigned>(std::min<long long>(interval, 3600000));

    auto& pool = wz::net_context_pool::instance();
    std::vector<std::shared_ptr<wz_boardcast_client>> made;
    // Opened before any client starts; an answer that found the gate closed would be dropped.
    gate_.open();
    for (const in_addr_t local : interfaces) {
        wz_boardcast_client::tool_setup s{local, ssid, password, interval_ms};
        // The clients may outlive the tool (a stop from its callback posts their stops).
        made.push_back(wz_boardcast_client::make_tool(
            pool.get_io_context(), s, [weak = weak_from_this()](const uint8_t* body, size_t len, wz_boardcast_client*) {
                // The client holds only a weak reference: an answer after the tool is gone is
                // ignored, and one in progress keeps the tool alive until it returns.
                if (auto self = weak.lock())
                    self->SearchCallback(body, len);
            }));
    }
    {
        // The list is stored before the first client starts, so a stop from an early answer's
        // callback finds them all. The loop below walks the local copy and needs no lock.
        std::lock_guard<std::mutex> lock(mutex_);
        clients_ = made;
    }
    for (auto& c : made)
        c->start();
    return true;
}

// The copy is bounded by the received length, the 96-byte record and the length the answer states
// in its first four bytes. A 96-byte answer stating 60 has only 60 bytes copied; the version field
// stays zero and is left out of the JSON.
std::string CBoardCastTool::AnswerJson(const uint8_t* body, size_t len)
{
    uint8_t rec[kAnswerMax] = {};
    size_t used = std::min(len, kAnswerMax);
    if (len >= 4)
        used = std::min<size_t>(used, load_le32(body));
    std::memcpy(rec, body, used);
    Json::Value root(Json::objectValue);
    char ip[16];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", rec[4], rec[5], rec[6], rec[7]);
    root["ip"] = ip;
    // A zero first byte counts as no MAC address, and the key is left out.
    if (rec[8] != 0)
        root["mac addr"] = mac_text(rec + 8);
    const std::string type = field_text(rec + 24, 36);
    const std::string version = field_text(rec + 60, 36);
    if (!type.empty())
        root["device type"] = type;
    if (!version.empty())
        root["device version"] = version;
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, root);
}

void CBoardCastTool::SearchCallback(const uint8_t* body, size_t len)
{
    if (!body || len == 0)
        return;
    const std::string json = AnswerJson(body, len);
    // The caller's callback runs with no lock held: it may stop the tool.
    const auto pass = gate_.enter();
    if (!pass || !callback_)
        return;
    // An exception from the caller's code ends here instead of unwinding into the client that
    // delivered the answer.
    try {
        callback_(json.c_str(), user_);
    } catch (...) {
    }
}

void CBoardCastTool::Stop()
{
    stop_clients(mutex_, stopped_, clients_, gate_);
}

}  // namespace wznet
