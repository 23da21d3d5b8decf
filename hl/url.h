// The one URL parser of the system (Boost 1.74 has no Boost.URL): absolute URLs of the form
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
// as HTTP, HTTPS and RTSP use them. Anything that could smuggle text into a request line or a
// header (control characters, blanks, bytes above 0x7e) is refused, not cleaned.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl {

struct url {
  std::string scheme;    // as written (case kept)
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_userinfo = false;
  std::string host;  // without brackets; an IPv6 literal is plain "::1"
  bool host_is_ipv6 = false;
  bool host_is_ipv4 = false;
  uint16_t port = 0;  // 0 when the URL gives none
  std::string path;   // as written, percent-encoding kept; may be empty
  std::string query;  // text after '?', without it
  std::string fragment;

  bool host_is_ip() const { return host_is_ipv4 || host_is_ipv6; }
  uint16_t port_or(uint16_t fallback) const { return port ? port : fallback; }
  // Host as it goes into a "Host" header or a URL: IPv6 literals in brackets.
  std::string host_for_header() const { return host_is_ipv6 ? "[" + host + "]" : host; }
  // Request target: the path ("/" when empty), then "?" and the query when there is one.
  std::string target() const {
    std::string t = path.empty() ? "/" : path;
    if (!query.empty()) t += "?" + query;
    return t;
  }
};

namespace url_detail {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
inline bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
inline bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// Visible ASCII: what may stand anywhere in a URL; everything else is refused.
inline bool is_visible(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace url_detail

// Checks the percent escapes of s and returns the decoded text; nullopt on a broken escape or
// an escape that decodes to a control character (it would end up in a header).
inline std::optional<std::string> percent_decode(std::string_view s) {
  using namespace url_detail;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return std::nullopt;
    const char c = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

namespace url_detail {

inline bool valid_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])))
      return false;
  return true;
}

}  // namespace url_detail

// Parses an absolute URL with an authority part. nullopt for anything else: a relative
// reference, a missing or malformed host, a port outside 1..65535, a broken percent escape,
// or any character that is not visible ASCII.
[[nodiscard]] inline std::optional<url> parse_url(std::string_view text) {
  using namespace url_detail;
  url u;
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (char c : text)
    if (!is_visible(c)) return std::nullopt;

  // scheme ":" "//"
  size_t i = 0;
  if (!is_alpha(text[0])) return std::nullopt;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (text.substr(i, 3) != "://") return std::nullopt;
  u.scheme = std::string(text.substr(0, i));
  i += 3;

  // Authority ends at the first '/', '?' or '#'.
  size_t end = text.find_first_of("/?#", i);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(i, end - i);
  std::string_view rest = text.substr(end);

  // A password may itself hold '@' only percent-encoded, so the last '@' ends the user part.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info)
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '%') return std::nullopt;
    const size_t colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    auto pass = percent_decode(colon == std::string_view::npos ? std::string_view{}
                                                               : info.substr(colon + 1));
    if (!user || !pass) return std::nullopt;
    u.user = std::move(*user);
    u.password = std::move(*pass);
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }

  // Host: "[v6]" or a name / IPv4 literal, then an optional ":port".
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return std::nullopt;
    u.host_is_ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    for (char c : name)
      if (!is_unreserved(c) && !is_sub_delim(c) && c != '%') return std::nullopt;
    if (!valid_escapes(name)) return std::nullopt;
    u.host = std::string(name);
    in_addr a4{};
    u.host_is_ipv4 = inet_pton(AF_INET, u.host.c_str(), &a4) == 1;
  }
  if (u.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    unsigned p = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(p);
  }

  // path ["?" query] ["#" fragment]
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  if (!valid_escapes(u.path) || !valid_escapes(u.query)) return std::nullopt;
  return u;
}

}  // namespace hl
