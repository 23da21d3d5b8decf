#include "jt_http_client.h"

#include <algorithm>
#include <cstdio>

namespace wz {

namespace {

class http_err_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_err_category"; }
    std::string message(int value) const override
    {
        static const char* const texts[] = {
            "operation_success", "operation_fail", "unknown_err",   "scheme_err",        "resolve_err",
            "connect_err",       "connect_timeout", "handshake_err", "write_err",         "write_timeout",
            "read_err",          "read_timeout",   "shutdown_err",  "generate_auth_err", "new_err",
            "app_stopped",       "peer_key_changed",
        };
        if (value > 0 || value < -16)
            return "unknown_err";
        return texts[-value];
    }
};

}  // namespace

const boost::system::error_category& http_err_category()
{
    static const http_err_category_impl category;
    return category;
}

boost::system::error_code make_error(http_err e)
{
    return boost::system::error_code(static_cast<int>(e), http_err_category());
}

namespace http_detail {

int effective_timeout(int32_t seconds, int fallback)
{
    if (seconds <= 0)
        return fallback;
    return std::min<int32_t>(seconds, 3599);
}

bool is_polling_target(const std::string& target)
{
    return target == "/API/Event/Check" || target == "/API/AI/processAlarm/Get";
}

std::string loggable_target(const std::string& target)
{
    const size_t q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q) + "?...";
}

std::string relay_prefix(const std::string& target, const std::string& dbg_msg)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s, dgb_msg:%s", target.c_str(), dbg_msg.empty() ? "empty" : dbg_msg.c_str());
    const size_t len = strnlen(text, sizeof text - 1);
    const uint32_t n = static_cast<uint32_t>(len + 1);
    std::string out = "WZP2PMSG";
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
    out.append(text, len);
    out += '\0';
    return out;
}

std::string host_header(const std::string& host)
{
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]";
    return host;
}

}  // namespace http_detail

}  // namespace wz
