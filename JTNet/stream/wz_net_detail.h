// What the clients of the wz_net_ API share behind it: reading start texts, the stream mode, the
// log tag, the next I/O context, and the handle record that owns one client of a kind.
#pragma once

#include "wz_net.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

namespace wz {
namespace detail {

// A JSON object from text; false for anything else.
bool parse(const char* text, Json::Value& v);

// Reads `key` into `out` when present and of a fitting type; false otherwise (out unchanged).
template <typename T>
bool take(const Json::Value& v, const char* key, T& out)
{
    if (!v.isMember(key))
        return false;
    const Json::Value& x = v[key];
    try {
        if constexpr (std::is_same_v<T, std::string>)
            out = x.asString();
        else if constexpr (std::is_same_v<T, bool>)
            out = x.asBool();
        else if constexpr (std::is_same_v<T, uint32_t>)
            out = x.asUInt();
        else if constexpr (std::is_same_v<T, uint64_t>)
            out = x.asUInt64();
        else
            out = static_cast<T>(x.asInt64());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// "stream type" words to the stream mode ("Mainstream" for anything unknown).
std::string stream_mode_of(const Json::Value& v);
std::string tag_of(const session_info& info);
io_context& next_context();

// The handle record of one client kind: makes the kind's clients, replaces them on a session
// update, and stops the one it holds when it goes.
template <typename Client>
class client_wrapper : public base_client_wrapper {
public:
    explicit client_wrapper(const char* dtor_reason) : dtor_reason_(dtor_reason) {}
    ~client_wrapper() override { stop_client(dtor_reason_); }

    std::shared_ptr<Client> new_client()
    {
        auto c = std::make_shared<Client>(next_context(), this);
        client = c;
        return c;
    }

    int update_session_info(const char* json) override
    {
        Json::Value v;
        if (!parse(json, v))
            return -3;
        stop_client("net_update_session_info");
        (void)read_session_info(json, info, true);
        session_id.clear();
        check_id.clear();
        return new_client()->start_reset();
    }

protected:
    const char* dtor_reason_;
};

}  // namespace detail
}  // namespace wz
