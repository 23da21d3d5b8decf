// HTTP authentication answers shared by the HTTP(S) client and the RTSP client: the Basic scheme
// (RFC 7617) and the Digest scheme (RFC 7616, RFC 2617 and the RFC 2069 form) with MD5, SHA-256
// and SHA-512-256, their "-sess" variants, qop "auth" / "auth-int", user-name hashing and nonce
// counting. No I/O and no HTTP library: callers hand in the challenge text and the request's
// method, URI and body, and put the returned value into their "Authorization" header.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl::http_auth {

enum class digest_algorithm { md5, md5_sess, sha256, sha256_sess, sha512_256, sha512_256_sess };

namespace detail {

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0f];
  }
  return out;
}

// Lower-case hex digest of text; empty when the library refuses the digest.
inline std::string digest_hex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return {};
  return to_hex(out, n);
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// RFC 7230 tchar.
inline bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

inline bool has_ctl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// quoted-string of RFC 7230: '"' and '\' escaped.
inline std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace detail

inline const EVP_MD* algorithm_md(digest_algorithm a) {
  switch (a) {
    case digest_algorithm::md5:
    case digest_algorithm::md5_sess:
      return EVP_md5();
    case digest_algorithm::sha256:
    case digest_algorithm::sha256_sess:
      return EVP_sha256();
    case digest_algorithm::sha512_256:
    case digest_algorithm::sha512_256_sess:
      return EVP_sha512_256();
  }
  return nullptr;
}

inline bool is_sess(digest_algorithm a) {
  return a == digest_algorithm::md5_sess || a == digest_algorithm::sha256_sess ||
         a == digest_algorithm::sha512_256_sess;
}

inline const char* algorithm_name(digest_algorithm a) {
  switch (a) {
    case digest_algorithm::md5: return "MD5";
    case digest_algorithm::md5_sess: return "MD5-sess";
    case digest_algorithm::sha256: return "SHA-256";
    case digest_algorithm::sha256_sess: return "SHA-256-sess";
    case digest_algorithm::sha512_256: return "SHA-512-256";
    case digest_algorithm::sha512_256_sess: return "SHA-512-256-sess";
  }
  return "";
}

// Algorithm token of a challenge (case-insensitive); an absent one means MD5. nullopt for an
// algorithm this code does not know.
inline std::optional<digest_algorithm> parse_algorithm(std::string_view token) {
  if (token.empty()) return digest_algorithm::md5;
  for (auto a : {digest_algorithm::md5, digest_algorithm::md5_sess, digest_algorithm::sha256,
                 digest_algorithm::sha256_sess, digest_algorithm::sha512_256,
                 digest_algorithm::sha512_256_sess})
    if (detail::iequals(token, algorithm_name(a))) return a;
  return std::nullopt;
}

inline std::string hash_hex(digest_algorithm a, std::string_view text) {
  return detail::digest_hex(algorithm_md(a), text);
}

// Base64 (standard alphabet, "=" padding, no line breaks).
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Random hex text of 2*n characters for client nonces; empty when the generator fails.
inline std::string random_hex(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
  return detail::to_hex(b.data(), n);
}

// One challenge of a WWW-Authenticate (or Proxy-Authenticate) value: its scheme and parameters,
// names as written (look-ups ignore case), values unquoted. The first of a repeated name wins.
struct challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* find(std::string_view name) const {
    for (const auto& p : params)
      if (detail::iequals(p.first, name)) return &p.second;
    return nullptr;
  }
  std::string param(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }
};

// Splits a WWW-Authenticate value (several values may be joined with ", ") into its challenges
// (RFC 7235 section 4.1). Parsing stops at the first malformed part; the challenges complete
// before it are kept, the broken one is dropped. Token68 forms are not used by Basic or Digest
// and end the scan of their challenge.
inline std::vector<challenge> parse_www_authenticate(std::string_view v) {
  using detail::is_tchar;
  std::vector<challenge> out;
  size_t i = 0;
  const auto skip_ws = [&] { while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i; };
  const auto skip_ws_commas = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
  };
  const auto token = [&] {
    const size_t s = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    return v.substr(s, i - s);
  };

  skip_ws_commas();
  while (i < v.size()) {
    challenge c;
    const std::string_view scheme = token();
    if (scheme.empty()) return out;
    c.scheme = std::string(scheme);
    if (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != ',') return out;
    skip_ws();
    // auth-params until a token that is not followed by '=' starts the next challenge.
    for (;;) {
      skip_ws_commas();
      if (i >= v.size()) break;
      const size_t start = i;
      const std::string_view name = token();
      if (name.empty()) return out;
      skip_ws();
      if (i >= v.size() || v[i] != '=') {
        i = start;  // the next challenge's scheme
        break;
      }
      ++i;
      skip_ws();
      std::string value;
      if (i < v.size() && v[i] == '"') {
        ++i;
        bool closed = false;
        while (i < v.size()) {
          char ch = v[i++];
          if (ch == '"') {
            closed = true;
            break;
          }
          if (ch == '\\') {
            if (i >= v.size()) return out;
            ch = v[i++];
          }
          if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) return out;
          value += ch;
        }
        if (!closed) return out;
      } else {
        value = std::string(token());
        if (value.empty()) return out;
      }
      if (!c.find(name)) c.params.emplace_back(std::string(name), std::move(value));
      skip_ws();
      if (i < v.size() && v[i] != ',') return out;
    }
    out.push_back(std::move(c));
    skip_ws_commas();
  }
  return out;
}

enum class qop_kind { none, auth, auth_int };

// What a client answers to a challenge's qop list: "auth" whenever it is offered, "auth-int"
// when only that is, the RFC 2069 form without a list. nullopt when the list offers neither.
inline std::optional<qop_kind> choose_qop(std::string_view offered) {
  bool any = false, auth = false, auth_int = false;
  size_t i = 0;
  while (i <= offered.size()) {
    size_t e = offered.find(',', i);
    if (e == std::string_view::npos) e = offered.size();
    std::string_view t = offered.substr(i, e - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) {
      any = true;
      auth |= detail::iequals(t, "auth");
      auth_int |= detail::iequals(t, "auth-int");
    }
    i = e + 1;
  }
  if (!any) return qop_kind::none;
  if (auth) return qop_kind::auth;
  if (auth_int) return qop_kind::auth_int;
  return std::nullopt;
}

// A Digest challenge reduced to what an answer needs.
struct digest_challenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  bool has_opaque = false;
  digest_algorithm algorithm = digest_algorithm::md5;
  bool algorithm_given = false;
  qop_kind qop = qop_kind::none;
  bool userhash = false;
  bool stale = false;
};

// nullopt when c is not a Digest challenge this code can answer (no nonce, an unknown
// algorithm or qop, control characters in a value that would be echoed into a header).
inline std::optional<digest_challenge> to_digest(const challenge& c) {
  if (!detail::iequals(c.scheme, "Digest")) return std::nullopt;
  digest_challenge d;
  const std::string* nonce = c.find("nonce");
  if (!nonce || nonce->empty()) return std::nullopt;
  d.nonce = *nonce;
  d.realm = c.param("realm");
  if (const std::string* o = c.find("opaque")) {
    d.opaque = *o;
    d.has_opaque = true;
  }
  const std::string alg = c.param("algorithm");
  const auto a = parse_algorithm(alg);
  if (!a) return std::nullopt;
  d.algorithm = *a;
  d.algorithm_given = !alg.empty();
  const auto q = choose_qop(c.param("qop"));
  if (!q) return std::nullopt;
  d.qop = *q;
  d.userhash = detail::iequals(c.param("userhash"), "true");
  d.stale = detail::iequals(c.param("stale"), "true");
  if (detail::has_ctl(d.realm) || detail::has_ctl(d.nonce) || detail::has_ctl(d.opaque))
    return std::nullopt;
  return d;
}

// The "response" value of RFC 7616 section 3.4.1 (RFC 2069 form when qop is none).
inline std::string digest_response(const digest_challenge& d, std::string_view user,
                                   std::string_view password, std::string_view method,
                                   std::string_view uri, std::string_view nc,
                                   std::string_view cnonce, std::string_view body = {}) {
  const auto H = [&](std::string_view s) { return hash_hex(d.algorithm, s); };
  const std::string sep = ":";
  std::string ha1 = H(std::string(user) + sep + d.realm + sep + std::string(password));
  if (is_sess(d.algorithm)) ha1 = H(ha1 + sep + d.nonce + sep + std::string(cnonce));
  std::string a2 = std::string(method) + sep + std::string(uri);
  if (d.qop == qop_kind::auth_int) a2 += sep + H(body);
  const std::string ha2 = H(a2);
  if (d.qop == qop_kind::none) return H(ha1 + sep + d.nonce + sep + ha2);
  return H(ha1 + sep + d.nonce + sep + std::string(nc) + sep + std::string(cnonce) + sep +
           (d.qop == qop_kind::auth ? "auth" : "auth-int") + sep + ha2);
}

inline std::string format_nc(uint32_t nc) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", nc);
  return buf;
}

// The Digest header value for one request. With userhash only the name in the header is
// hashed; A1 keeps the plain name (RFC 7616 section 3.4.4). nullopt when the user name holds a
// control character or no client nonce could be drawn.
inline std::optional<std::string> digest_authorization(const digest_challenge& d,
                                                       std::string_view user,
                                                       std::string_view password,
                                                       std::string_view method,
                                                       std::string_view uri, uint32_t nc,
                                                       std::string_view cnonce,
                                                       std::string_view body = {}) {
  if (detail::has_ctl(user) || detail::has_ctl(uri) || detail::has_ctl(method)) return std::nullopt;
  if (d.qop != qop_kind::none && cnonce.empty()) return std::nullopt;
  const std::string nc_text = format_nc(nc);
  const std::string response =
      digest_response(d, user, password, method, uri, nc_text, cnonce, body);
  if (response.empty()) return std::nullopt;
  const std::string name =
      d.userhash ? hash_hex(d.algorithm, std::string(user) + ":" + d.realm) : std::string(user);

  std::string h = "Digest username=" + detail::quote(name);
  if (d.userhash) h += ", userhash=true";
  h += ", realm=" + detail::quote(d.realm);
  h += ", nonce=" + detail::quote(d.nonce);
  h += ", uri=" + detail::quote(uri);
  if (d.algorithm_given) h += std::string(", algorithm=") + algorithm_name(d.algorithm);
  if (d.qop != qop_kind::none) {
    h += d.qop == qop_kind::auth ? ", qop=auth" : ", qop=auth-int";
    h += ", nc=" + nc_text;
    h += ", cnonce=" + detail::quote(cnonce);
  }
  h += ", response=" + detail::quote(response);
  if (d.has_opaque) h += ", opaque=" + detail::quote(d.opaque);
  return h;
}

// "Basic" and the Base64 of "user:password"; nullopt when the user name holds ':' (it could
// not be told apart from the password) or either text holds a control character.
inline std::optional<std::string> basic_authorization(std::string_view user,
                                                      std::string_view password) {
  if (user.find(':') != std::string_view::npos || detail::has_ctl(user) ||
      detail::has_ctl(password))
    return std::nullopt;
  return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

// The answers of one client to one server: picks the strongest challenge it can answer (Digest
// before Basic, stronger hashes first), then builds a header per request, counting nc up on the
// same nonce so no header is ever replayed.
class authenticator {
 public:
  enum class scheme { none, basic, digest };

  // Takes the challenges of a 401. False when none can be answered.
  bool on_challenge(std::string_view www_authenticate) {
    const auto list = parse_www_authenticate(www_authenticate);
    std::optional<digest_challenge> best;
    bool basic = false;
    for (const auto& c : list) {
      if (detail::iequals(c.scheme, "Basic")) basic = true;
      auto d = to_digest(c);
      if (d && (!best || rank(d->algorithm) > rank(best->algorithm))) best = std::move(d);
    }
    if (best) {
      scheme_ = scheme::digest;
      digest_ = std::move(*best);
      nc_ = 0;
      cnonce_.clear();
      return true;
    }
    scheme_ = basic ? scheme::basic : scheme::none;
    return basic;
  }

  scheme current() const { return scheme_; }
  // The last Digest challenge said the nonce had expired (the password was right).
  bool stale() const { return scheme_ == scheme::digest && digest_.stale; }
  void reset() { scheme_ = scheme::none; }

  // Header value for the next request; nullopt when no challenge has been taken or it cannot
  // be answered with these credentials.
  std::optional<std::string> authorization(std::string_view user, std::string_view password,
                                           std::string_view method, std::string_view uri,
                                           std::string_view body = {}) {
    if (scheme_ == scheme::basic) return basic_authorization(user, password);
    if (scheme_ != scheme::digest) return std::nullopt;
    // One client nonce per server nonce: RFC 7616 counts nc per (nonce, cnonce) pair.
    if (cnonce_.empty()) cnonce_ = random_hex(16);
    if (cnonce_.empty()) return std::nullopt;
    return digest_authorization(digest_, user, password, method, uri, ++nc_, cnonce_, body);
  }

 private:
  static int rank(digest_algorithm a) {
    switch (a) {
      case digest_algorithm::sha512_256: case digest_algorithm::sha512_256_sess: return 3;
      case digest_algorithm::sha256: case digest_algorithm::sha256_sess: return 2;
      default: return 1;
    }
  }

  scheme scheme_ = scheme::none;
  digest_challenge digest_;
  uint32_t nc_ = 0;
  std::string cnonce_;
};

// One answer to one challenge text: the header value, or false when none can be given.
// For callers that keep no state between requests (the HTTP API login session).
[[nodiscard]] inline bool build_authorization(std::string_view user, std::string_view password,
                                              std::string_view challenge_text,
                                              std::string_view method, std::string_view target,
                                              std::string& out) {
  if (user.empty() || password.empty()) return false;
  authenticator a;
  if (!challenge_text.empty() && !a.on_challenge(challenge_text)) return false;
  if (challenge_text.empty() && !a.on_challenge("Basic")) return false;
  auto h = a.authorization(user, password, method, target);
  if (!h) return false;
  out = std::move(*h);
  return true;
}

}  // namespace hl::http_auth

namespace parse_details {
// Lower-case hex digests of a text; empty when the digest cannot be computed.
inline std::string md5(std::string_view text) {
  return hl::http_auth::detail::digest_hex(EVP_md5(), text);
}
inline std::string sha256(std::string_view text) {
  return hl::http_auth::detail::digest_hex(EVP_sha256(), text);
}
}  // namespace parse_details

namespace hl {
// Random version-4 UUID (RFC 4122) in 36 lower-case characters, from the system's CSPRNG;
// empty when it fails. Any thread may call it.
struct uuid_generator {
  static std::string gen() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    const std::string h = http_auth::detail::to_hex(b, sizeof b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
  }
};
}  // namespace hl
