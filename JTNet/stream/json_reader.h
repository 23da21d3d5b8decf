// Reads the JSON texts of received stream messages by the protocol's rule (msg::read_json), with
// one parser kept for a whole session: a message costs no parser set-up. The flat texts devices
// send ({"key": integer, string, true, false or null, ...}) are scanned in place without
// allocating; any other text goes to jsoncpp and reads exactly as before. One per session; not
// for two threads at once.
#pragma once

#include "stream_msg.h"

#include <memory>
#include <string_view>

namespace Json {
class CharReader;
class Value;
}  // namespace Json

namespace wz {
namespace msg {

class json_reader {
public:
    json_reader();
    ~json_reader();
    json_reader(const json_reader&) = delete;
    json_reader& operator=(const json_reader&) = delete;

    // 0, json_parse_error or fail, as read_json.
    [[nodiscard]] int read(std::string_view text, bool live, reading& r);
    // The same through jsoncpp always (what read falls back to).
    [[nodiscard]] int read_parsed(std::string_view text, bool live, reading& r);

private:
    std::unique_ptr<Json::CharReader> parser_;
    std::unique_ptr<Json::Value> value_;
};

}  // namespace msg
}  // namespace wz
