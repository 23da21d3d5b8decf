/*
 * Builds the JSON and text pieces that describe a stream session and reads a client's status texts
 * back. json_session numbers its sessions from 1 and guards that number with a mutex, because
 * begin and take_status may run on different threads. The index in a status decides whether a
 * close concerns the current session.
 */
#include "json_road.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace wznet {

Json::Value session_json(const worker_view& v, const std::string& id, const std::string& key, int login_type,
                         uint32_t index)
{
    Json::Value out(Json::objectValue);
    out["id"] = id;
    out["key"] = key;
    out["ip"] = v.address;
    out["media port"] = v.media_port;
    out["session_index"] = index;
    out["login_type_wz_p2p"] = login_type == 24 ? 1 : 0;
    out["log_dev"] = v.log_tag;
    return out;
}

const char* stream_words(int type)
{
    switch (type) {
    case 0: return "main stream";
    case 2: return "mobile stream";
    case 6: return "fourth stream";
    default: return "sub stream";
    }
}

std::string time_text(const JTNetRecordTime& t)
{
    char out[64];
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    return out;
}

bool parse_json_text(const char* text, Json::Value& out)
{
    if (!text)
        return false;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string err;
    return reader->parse(text, text + std::strlen(text), &out, &err);
}

bool read_status(const char* text, std::string& status, uint32_t& session_index)
{
    Json::Value v;
    if (!parse_json_text(text, v) || !v.isObject())
        return false;
    // A value of the wrong type counts as absent: a numeric status gives empty text, an index of
    // -1 gives 0, and the call still succeeds.
    status = v.get("status", "").isString() ? v["status"].asString() : "";
    session_index = v.get("session_index", 0).isUInt() ? v["session_index"].asUInt() : 0;
    return true;
}

uint32_t json_session::begin()
{
    // Index and flag change under one lock, so a late close of the previous session cannot clear
    // the flag of the new one.
    std::lock_guard<std::mutex> lock(mu_);
    alive_ = true;
    return ++index_;
}

bool json_session::take_status(const char* text, std::string& status)
{
    uint32_t index = 0;
    if (!text || !read_status(text, status, index))
        return false;
    if (status == "network closed") {
        std::lock_guard<std::mutex> lock(mu_);
        // With index_ at 3, a close carrying 2 is stale and ignored, while 3 ends the session. A
        // close without an index reads as 0 and is ignored too once a session has begun.
        if (index >= index_)
            alive_ = false;
    }
    return true;
}

}  // namespace wznet
