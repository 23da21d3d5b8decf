// What the record play and download workers share on the JSON media road: the session-info
// text of a stream key, the stream words of a stream type, times as the start texts write them,
// and the reading of the client's status texts.
#pragma once

#include "DevConnection.h"
#include "JTNet.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace wznet {

// {"id", "key", "ip", "media port", "session_index", "login_type_wz_p2p", "log_dev"}: what a
// session update carries; a start adds its own keys.
Json::Value session_json(const worker_view& v, const std::string& id, const std::string& key, int login_type,
                         uint32_t index);
// 0 "main stream", 2 "mobile stream", 6 "fourth stream", anything else "sub stream".
const char* stream_words(int type);
// "%04d-%02d-%02d %02d:%02d:%02d".
std::string time_text(const JTNetRecordTime& t);
// Any JSON text (the record type array); false when it does not parse.
bool parse_json_text(const char* text, Json::Value& out);
// The "status" of a client's status text and its "session_index" (0 when absent); false when the
// text is not a JSON object.
bool read_status(const char* text, std::string& status, uint32_t& session_index);

// A worker's sessions with a JSON media client, one after another: each gets the next index, and
// a "network closed" of the current session (or of a later one) ends it. Status texts come on the
// client's thread.
class json_session {
public:
    // Starts the next session and gives its index.
    uint32_t begin();
    void end() { alive_ = false; }
    const std::atomic<bool>& alive() const { return alive_; }
    // Reads a status text into `status` (false when it is not a JSON object) and ends the session
    // when the text says it closed.
    bool take_status(const char* text, std::string& status);

private:
    std::mutex mu_;
    uint32_t index_ = 0;
    std::atomic<bool> alive_{false};
};

}  // namespace wznet
