// JSON in and out of the flat API: the lenient request reader every entry uses, the two written
// forms, copying text into caller buffers, and reading fixed-layout records into JSON values.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace jtapi {

// A request member of a type the entry cannot read; entries answer it like text that does not
// parse.
struct bad_request : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses with the library's default reader settings; nothing for text that is not JSON.
std::optional<Json::Value> parse_json(const char* text);
std::optional<Json::Value> parse_json(const char* text, size_t length);

// Reads request members: an absent or null key reads as empty text, 0 or false. A value of a
// type the rules do not allow throws bad_request.
class request {
public:
    explicit request(const Json::Value& v);
    bool has(const char* key) const;               // present and not null
    std::string text(const char* key) const;
    uint64_t uint(const char* key) const;
    int64_t integer(const char* key) const;
    bool boolean(const char* key) const;
    const Json::Value& raw(const char* key) const;  // null value when absent

private:
    const Json::Value& v_;
};

// Styled: tab indentation, one member per line. Compact: no indentation, no comments.
std::string write_styled(const Json::Value& v);
std::string write_compact(const Json::Value& v);

// Copies text and its terminating zero when the text is not empty and shorter than the buffer;
// otherwise copies nothing and answers -6.
int copy_out(const std::string& text, char* buffer, int length);

// Fixed-layout record reading, always within the record's own bytes.
class record_view {
public:
    record_view(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8(size_t off) const;
    int8_t i8(size_t off) const { return static_cast<int8_t>(u8(off)); }
    uint16_t u16(size_t off) const;
    uint32_t u32(size_t off) const;
    int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
    uint64_t u64(size_t off) const;
    // Up to the first zero, never past the field nor the record.
    std::string text(size_t off, size_t width) const;
    // The text when its first character is an ASCII letter or digit, else empty.
    std::string name_text(size_t off, size_t width) const;
    // "%04d-%02d-%02d-%02d-%02d-%02d" of the date and time at off.
    std::string alarm_time(size_t off) const;
    const uint8_t* data() const { return p_; }
    size_t size() const { return n_; }

private:
    const uint8_t* p_;
    size_t n_;
};

bool starts_alnum(const std::string& s);

}  // namespace jtapi
