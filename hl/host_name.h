// Host texts that come from a file or a peer: an IP literal, or a DNS name of letters, digits,
// '-' and '.' (labels of 1 to 63 characters, not starting or ending with '-', 253 at most).
#pragma once

#include <arpa/inet.h>

#include <string>
#include <string_view>

namespace hl {

inline bool is_ip_literal(std::string_view s)
{
    if (s.empty() || s.size() > 45)
        return false;
    const std::string text(s);
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

inline bool is_host_name(std::string_view s)
{
    if (s.empty() || s.size() > 253)
        return false;
    size_t label = 0;
    char prev = '.';
    for (char c : s) {
        if (c == '.') {
            if (label == 0 || prev == '-')
                return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            if ((label == 0 && c == '-') || ++label > 63)
                return false;
        } else {
            return false;
        }
        prev = c;
    }
    return prev != '.' && prev != '-';
}

inline bool is_host_name_or_ip(std::string_view s) { return is_ip_literal(s) || is_host_name(s); }

// As above, optionally followed by ":port" (1 to 65535) after a name or an IPv4 literal.
inline bool is_host_or_host_port(std::string_view s)
{
    if (is_host_name_or_ip(s))
        return true;
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s.size() - colon - 1 > 5)
        return false;
    unsigned port = 0;
    for (char c : s.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    const std::string_view host = s.substr(0, colon);
    return port >= 1 && port <= 65535 && host.find(':') == std::string_view::npos && is_host_name_or_ip(host);
}

}  // namespace hl
