#pragma once
// Reading JSON arguments and files of the P2P library: a missing key, or a value that cannot be
// converted to the wanted type, reads as empty text or 0 (the JSON library's type errors never
// escape). Numbers and booleans convert to text; text never converts to a number.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wz_p2p_v1::json {

// The parsed value, or nothing for text that is not valid JSON.
std::optional<Json::Value> parse(std::string_view text);

bool has(const Json::Value &v, const char *key);
std::string get_string(const Json::Value &v, const char *key);
int32_t get_int(const Json::Value &v, const char *key);
uint32_t get_uint(const Json::Value &v, const char *key);
int64_t get_int64(const Json::Value &v, const char *key);
uint64_t get_uint64(const Json::Value &v, const char *key);
bool get_bool(const Json::Value &v, const char *key);

// The JSON library's stream writer at its default settings (tab indentation).
std::string write_styled(const Json::Value &v);

}  // namespace wz_p2p_v1::json
