/*
 * Turns a JSON request for camera movement into a command number and a binary record, and sends it
 * over the device's connection. Both public entries go through run(), which picks the builder:
 * build_ptz() for movement, presets and cruises, build_new_ptz() for the lens commands. The
 * builders do no input or output and report failure in two ways: a bad_request exception becomes
 * -3, an empty result becomes -12.
 */
#include "ptz_control.h"

#include "CWZDevice.h"
#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"
#include "le_bytes.h"

#include <cstring>
#include <string>

namespace jtapi {

namespace {

struct word_command {
    const char* word;
    int command;
    uint32_t start_word;  // new lens commands: the second word on "start"
};

const word_command kNormal[] = {
    {"up", 1, 0},          {"down", 2, 0},         {"left", 3, 0},        {"right", 4, 0},
    {"up left", 5, 0},     {"up right", 6, 0},     {"down left", 7, 0},   {"down right", 8, 0},
    {"zoom in", 11, 0},    {"zoom out", 12, 0},    {"focus near", 13, 0}, {"focus far", 14, 0},
    {"iris open", 15, 0},  {"iris close", 16, 0},  {"auto scan", 21, 0},  {"scan line", 51, 0},
    {"privacy mode", 121, 0},
};
const word_command kPreset[] = {{"set", 91, 0}, {"clear", 92, 0}, {"call", 93, 0}};
// Opposite directions share a command and differ in the start word: "zoom out" is 103 with 0,
// "zoom in" is 103 with 1.
const word_command kLens[] = {
    {"restore", 100, 0},   {"zoom position", 101, 0}, {"focus position", 102, 0},
    {"zoom out", 103, 0},  {"zoom in", 103, 1},       {"focus near", 104, 0},
    {"focus far", 104, 1}, {"auto focus", 105, 0},    {"refresh", 107, 0},
};

// The same number as "scan line" in kNormal; the cruise request differs by its third word of 1 and
// by the time and speed after it.
constexpr int kCommandCruise = 51;
constexpr int kCommandSetCruise = 53;
constexpr int kCommandCallCruise = 54;
// Presets are single bytes from offset 12, so 32 of them reach byte 43 and the record must hold at
// least 44 bytes.
constexpr size_t kMaxCruisePresets = 32;

template <size_t N>
const word_command* find(const word_command (&table)[N], const std::string& word)
{
    for (const auto& e : table)
        if (word == e.word)
            return &e;
    return nullptr;
}

// A channel read as unsigned and refused when negative as a signed 32-bit number.
std::optional<uint32_t> channel_of(const request& r)
{
    const uint32_t ch = static_cast<uint32_t>(r.uint("channel"));
    // 2147483648 and above turn negative here and are refused.
    if (static_cast<int32_t>(ch) < 0)
        return std::nullopt;
    return ch;
}

// Fills the first 12 bytes as three little-endian words; channel 5 is stored as 05 00 00 00. Later
// bytes keep what the record held.
void put_words(ptz_command& c, uint32_t ch, uint32_t second, uint32_t third)
{
    wznet::store_le32(c.record.data(), ch);
    wznet::store_le32(c.record.data() + 4, second);
    wznet::store_le32(c.record.data() + 8, third);
}

}  // namespace

std::optional<ptz_command> build_ptz(const Json::Value& json)
{
    const request r(json);
    const std::string type = r.text("ptz type");
    ptz_command c;
    if (type == "normal") {
        const auto ch = channel_of(r);
        const int32_t speed = static_cast<int32_t>(r.integer("speed"));
        const word_command* op = find(kNormal, r.text("operation"));
        const std::string flag = r.text("flag");
        // Checked after all fields have been read, so a field that throws gives -3 even when the
        // operation is unknown too.
        if (!op || !ch)
            return std::nullopt;
        c.command = op->command;
        // Just "stop" gives 1; any other flag, a missing one included, counts as a start.
        put_words(c, *ch, flag == "stop" ? 1 : 0, static_cast<uint32_t>(speed));
        c.log_kind = "start normal";
        return c;
    }
    if (type == "preset") {
        const int32_t ch = static_cast<int32_t>(r.integer("channel"));
        const int32_t index = static_cast<int32_t>(r.integer("index"));
        const word_command* op = find(kPreset, r.text("operation"));
        if (!op || ch < 0)
            return std::nullopt;
        c.command = op->command;
        // The request counts presets from 0 and the record from 1, so index 4 is sent as 5.
        put_words(c, static_cast<uint32_t>(ch), static_cast<uint32_t>(index) + 1, 3);
        c.log_kind = "start preset";
        return c;
    }
    if (type == "cruise") {
        const std::string flag = r.text("flag");
        const auto ch = channel_of(r);
        if (!ch)
            return std::nullopt;
        const uint32_t speed = static_cast<uint32_t>(r.uint("speed"));
        const uint32_t time = static_cast<uint32_t>(r.uint("time"));
        c.command = kCommandCruise;
        put_words(c, *ch, flag == "stop" ? 1 : 0, 1);
        // Time comes before speed in the record, at bytes 12 and 16, behind the three common
        // words.
        wznet::store_le32(c.record.data() + 12, time);
        wznet::store_le32(c.record.data() + 16, speed);
        c.log_kind = "start cruise";
        return c;
    }
    if (type == "set cruise") {
        const int32_t ch = static_cast<int32_t>(r.integer("channel"));
        const uint64_t count = r.uint("preset count");
        // The limit must hold before the count is cut to one byte and before it drives the loop
        // that writes the record.
        if (ch < 0 || count > kMaxCruisePresets)
            return std::nullopt;
        const int32_t speed = static_cast<int32_t>(r.integer("speed"));
        const Json::Value& pps = r.raw("pps");
        c.command = kCommandSetCruise;
        wznet::store_le32(c.record.data(), static_cast<uint32_t>(ch));
        wznet::store_le32(c.record.data() + 4, 1);
        // From here the layout is bytes, not words: count, a fixed 5, speed, then the presets from
        // byte 12. Byte 11 is not written.
        c.record[8] = static_cast<uint8_t>(count);
        c.record[9] = 5;
        c.record[10] = static_cast<uint8_t>(speed);
        // Runs over the stated count, not the array's length: a count of 3 with pps [1, 2] writes
        // 1, 2, 0, and elements beyond the count are ignored.
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            // Missing elements read as 0, as every absent value does.
            const Json::Value& v = pps.isArray() && i < pps.size() ? pps[i] : Json::Value::nullSingleton();
            // Text, arrays and objects are refused with an exception, so the caller answers -3
            // instead of -12.
            if (!v.isNull() && !v.isNumeric() && !v.isBool())
                throw bad_request("pps");
            // true is stored as 1, and a number keeps its low eight bits: 300 is stored as 44.
            c.record[12 + i] = static_cast<uint8_t>(v.isNull() ? 0 : v.isBool() ? v.asBool() : v.asInt64());
        }
        c.log_kind = "set cruise";
        return c;
    }
    if (type == "call cruise") {
        const int32_t ch = static_cast<int32_t>(r.integer("channel"));
        if (ch < 0)
            return std::nullopt;
        c.command = kCommandCallCruise;
        put_words(c, static_cast<uint32_t>(ch), 1, 0);
        c.log_kind = "call cruise";
        return c;
    }
    return std::nullopt;
}

std::optional<ptz_command> build_new_ptz(const Json::Value& json)
{
    const request r(json);
    // The lens commands have this one type; any other gives an empty result.
    if (r.text("ptz type") != "normal")
        return std::nullopt;
    const auto ch = channel_of(r);
    const int32_t speed = static_cast<int32_t>(r.integer("speed"));
    const word_command* op = find(kLens, r.text("operation"));
    const std::string flag = r.text("flag");
    if (!op || !ch)
        return std::nullopt;
    ptz_command c;
    c.command = op->command;
    // Three cases: "start" takes the word from the table, "stop" is 2 for every operation,
    // anything else is 0. So "focus far" sends 104 with 1 to start and 104 with 2 to stop.
    const uint32_t second = flag == "start" ? op->start_word : flag == "stop" ? 2 : 0;
    put_words(c, *ch, second, static_cast<uint32_t>(speed));
    c.log_kind = "start normal";
    return c;
}

namespace {

int run(CWZDevice& device, const char* json, bool lens)
{
    const char* entry = lens ? "new_ptz_control" : "ptz_control";
    const std::string name = device.log_name();
    const auto parsed = parse_json(json);
    std::optional<ptz_command> c;
    try {
        // Thrown so that text that is not JSON shares the log line and the -3 of a bad field.
        if (!parsed)
            throw bad_request("not JSON");
        c = lens ? build_new_ptz(*parsed) : build_ptz(*parsed);
    } catch (const bad_request&) {
        write_api_log("[%s] call <%s start> error:jt_parse_json_error\n", name.c_str(), entry);
        return -3;
    }
    void* conn = device.connection();
    // A device without a connection gives the same -12 as a request that names no known command.
    if (!c || !conn) {
        write_api_log("[%s] call <%s start> error:jt_parse_ptz_param_error\n", name.c_str(), entry);
        return -12;
    }
    const int answer = JTNetPTZControl(conn, c->command, c->record.data());
    write_api_log("[%s] call <%s %s> result:%s\n", name.c_str(), entry, c->log_kind, answer == 1 ? "success" : "fail");
    // An answer of 1 is success, 2 has its own code -18, and any other is a plain -1. The log
    // above tells just success from fail.
    return answer == 1 ? 0 : answer == 2 ? -18 : -1;
}

}  // namespace

int ptz_operation(CWZDevice& device, const char* json) { return run(device, json, false); }
int new_ptz_operation(CWZDevice& device, const char* json) { return run(device, json, true); }

}  // namespace jtapi
