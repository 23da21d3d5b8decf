// Reading device JSON without trusting its shape: jsoncpp's subscripts throw on a value of the
// wrong type, so answers are walked through these, which yield null instead.
#pragma once

#include <json/json.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace wznet {

inline const Json::Value& jnull()
{
    static const Json::Value null;
    return null;
}

inline const Json::Value& jmember(const Json::Value& v, const char* key)
{
    return v.isObject() ? v[key] : jnull();
}

inline const Json::Value& jindex(const Json::Value& v, Json::ArrayIndex i)
{
    return v.isArray() && i < v.size() ? v[i] : jnull();
}

// False for text that is not JSON, and for text nested deeper than the reader's stack limit,
// which jsoncpp reports by throwing: a device's answer never ends a handler by an exception.
// Parses with the library's default settings, through one reader per thread: making one costs
// more than parsing a short text.
inline bool jparse(std::string_view text, Json::Value& out)
{
    try {
        thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        std::string errs;
        return reader->parse(text.data(), text.data() + text.size(), &out, &errs);
    } catch (const std::exception&) {
        out = Json::Value();
        return false;
    }
}

}  // namespace wznet
