/*
 * Builds the text of each RTSP request and judges the reply to it, around one session object that
 * carries the state between them. build_request picks method, URL and headers, has authorize
 * prepare the credentials, and ends in format_request, which numbers the text and encodes it for a
 * tunnel. parse_reply stores head and body; match_cseq and the checks read what it stored, so it
 * has to run first. A 401 met by the OPTIONS or DESCRIBE check sets auth_required, which makes
 * later requests carry an Authorization header.
 */
#include "rtsp/session_context.h"

#include "hl/http_digest.h"
#include "hl/url.h"
#include "rtsp/rtsp_digest.h"

#include <boost/format.hpp>

#include <iostream>
#include <optional>
#include <set>
#include <string_view>

namespace rtsp::client {

namespace http_auth = hl::http_auth;

namespace {

// The option tag of the ONVIF audio back channel.
const char* const kBackchannelRequire = "www.onvif.org/ver20/backchannel";

// Digits only, so a sign or a blank gives no number. The limit of nine digits keeps v inside an
// int: 999999999 still fits.
std::optional<int> to_int(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// format_request adds one before it writes, so the first request carries CSeq 1 over plain TCP and
// 2 in a tunnel. The path is appended as it stands and has to bring its own leading slash.
session_context::session_context(const connect_param& p)
    : param(p), url("rtsp://" + p.host + ":" + p.port + p.path), cseq(p.transport == 0 ? 0 : 1) {}

// with_authorization counts only for OPTIONS and DESCRIBE; the other kinds go by auth_required.
// The lambdas see method and uri by reference, so each case sets them before it authorizes: a
// digest covers both and must agree with the request line.
bool session_context::build_request(method_type m, bool with_authorization) {
  header_list h;
  std::string method;
  std::string uri = url;
  const auto track = [this](const std::string& u) { return u.empty() ? url : u; };
  const auto add_authorization = [&] { h.emplace_back("Authorization", authorization); };
  const auto authorize_if_required = [&] {
    if (!auth_required) return;
    authorize(method, uri);
    add_authorization();
  };

  switch (m) {
    case method_type::options:
      method = "OPTIONS";
      if (with_authorization) {
        // Reads the last reply, so the 401 must still be the stored one. DESCRIBE below keeps a
        // challenge it already holds.
        refresh_challenge();
        authorize(method, uri);
        add_authorization();
      }
      break;
    case method_type::describe:
    case method_type::describe_backchannel:
      method = "DESCRIBE";
      if (with_authorization) {
        if (auth_required && challenge.empty()) refresh_challenge();
        authorize(method, uri);
        add_authorization();
      }
      h.emplace_back("Accept", "application/sdp");
      if (m == method_type::describe_backchannel) h.emplace_back("Require", kBackchannelRequire);
      if (!with_authorization) authorize_if_required();
      break;
    case method_type::setup_video:
      method = "SETUP";
      uri = track(stream_info.video_url);
      authorize_if_required();
      // Video, audio and back channel ask for separate channel pairs (0-1, 2-3, 4-5), because the
      // channel number is what tells their packets apart on the shared connection.
      h.emplace_back("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1");
      break;
    case method_type::setup_audio:
      method = "SETUP";
      uri = track(stream_info.audio_url);
      authorize_if_required();
      h.emplace_back("Transport", "RTP/AVP/TCP;unicast;interleaved=2-3");
      // The id from an earlier SETUP puts audio into the same session as video.
      if (!stream_info.session_id.empty()) h.emplace_back("Session", stream_info.session_id);
      break;
    case method_type::setup_backchannel:
      method = "SETUP";
      uri = track(backchannel_url);
      authorize_if_required();
      h.emplace_back("Transport", "RTP/AVP/TCP;unicast;interleaved=4-5");
      h.emplace_back("Require", kBackchannelRequire);
      break;
    case method_type::play:
      method = "PLAY";
      authorize_if_required();
      h.emplace_back("Session", stream_info.session_id);
      h.emplace_back("Range", "npt=0.000-");
      break;
    case method_type::play_backchannel:
      method = "PLAY";
      authorize_if_required();
      h.emplace_back("Session", backchannel_session_id);
      h.emplace_back("Require", kBackchannelRequire);
      break;
    case method_type::get_parameter:
      method = "GET_PARAMETER";
      authorize_if_required();
      h.emplace_back("Session", stream_info.session_id);
      break;
    default:
      request_text.clear();
      return false;
  }
  format_request(method, h, uri);
  return true;
}

void session_context::refresh_challenge() { challenge = reply ? reply->get("www-authenticate") : std::string(); }

// Sorts the offered challenges by kind and leaves the answer in authorization. The early returns
// do not touch that member, so a value made before stays in use.
void session_context::authorize(const std::string& method, const std::string& uri) {
  if (challenge.empty()) return;
  std::optional<http_auth::digest_challenge> md5, sha256;
  bool digest_offered = false;
  bool basic_offered = false;
  // Repeated WWW-Authenticate lines reach here joined with ","; RFC 7235 reads that as one list.
  for (const auto& c : http_auth::parse_www_authenticate(challenge)) {
    if (http_auth::detail::iequals(c.scheme, "Basic")) {
      basic_offered = true;
      continue;
    }
    if (!http_auth::detail::iequals(c.scheme, "Digest")) continue;
    // Set before the challenge is read: a Digest offer that to_digest cannot use still rules out
    // Basic.
    digest_offered = true;
    auto d = http_auth::to_digest(c);
    if (!d) continue;
    switch (d->algorithm) {
      case http_auth::digest_algorithm::md5:
      case http_auth::digest_algorithm::md5_sess:
        md5 = std::move(d);
        break;
      case http_auth::digest_algorithm::sha256:
      case http_auth::digest_algorithm::sha256_sess:
        sha256 = std::move(d);
        break;
      default:
        break;
    }
  }
  if (!digest_offered) {
    // Credentials go out in Basic form only to a server that asked for it, only once made, and
    // never where they may go by Digest only.
    if (basic_offered && authorization.empty() && !param.digest_only) {
      if (auto b = http_auth::basic_authorization(param.user, param.password)) authorization = std::move(*b);
    }
    return;
  }
  // MD5 is taken only with allow_any_digest, and then ahead of SHA-256. Without that flag an offer
  // of MD5 alone leaves nothing chosen.
  const std::optional<http_auth::digest_challenge>& chosen = (param.allow_any_digest && md5) ? md5 : sha256;
  if (!chosen) return;
  // Once digest_key names a state, null is passed and the answer comes from that state; a new
  // challenge is taken up only while the key is empty.
  digest_authorization(digest_key.empty() ? &*chosen : nullptr, param.user, param.password, param.host, uri, method,
                       authorization, digest_key);
}

void session_context::format_request(const std::string& method, const header_list& headers, const std::string& uri) {
  // Counting up first leaves cseq at the number of the request just built, which match_cseq needs.
  ++cseq;
  request_text = (boost::format("%1% %2% RTSP/1.0\r\nCSeq: %3%\r\n") % method % (uri.empty() ? url : uri) % cseq).str();
  for (const auto& [name, value] : headers) request_text += name + ": " + value + "\r\n";
  request_text += "\r\n";
  if (param.transport == 1 || param.transport == 2) {
    std::string encoded = http_auth::base64(request_text);
    if (encoded.empty())
      std::cout << "Base64 encode error!!!!\n";
    else
      request_text = std::move(encoded);
  }
}

std::string session_context::reply_field(const char* name) const {
  if (!reply) return {};
  const auto& f = reply->fields();
  const auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

// Everything after the head becomes the body, so data must hold exactly one reply. A reply without
// a body leaves url and body as they were.
int32_t session_context::parse_reply(const uint8_t* data, size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) return -1;
  reply = std::make_shared<helper::header_parser>();
  const auto r = reply->parse(data, n, true);
  if (r.done != helper::tribool::yes) return -1;
  if (r.consumed == n) return static_cast<int32_t>(n);
  const std::string base = reply->get("content-base");
  if (!base.empty()) {
    // Checked before url changes, since later request lines and relative track URLs are built from
    // it.
    if (!acceptable_server_url(base)) return -1;
    url = base;
  }
  body.assign(reinterpret_cast<const char*>(data) + r.consumed, n - r.consumed);
  return static_cast<int32_t>(n);
}

// Compares the leading digits only: "7" and "007" both match 7, and text after them is ignored.
// The limit is tested at each digit, so number cannot overflow; 4294967296 is refused.
bool session_context::match_cseq() const {
  const std::string v = reply_field("cseq");
  uint64_t number = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    // More digits than a CSeq can have never match.
    if (++digits > 10 || number > UINT32_MAX) return false;
  }
  return digits > 0 && number == cseq;
}

std::string session_context::reply_status() const { return reply_field("status_code"); }

int session_context::check_options_reply() {
  const auto status = to_int(reply_status());
  if (!status) return check_failed;
  if (*status == 401) {
    auth_required = true;
    return check_unauthorized;
  }
  if (!helper::status_code_parser(reply_status())) return check_failed;
  std::set<std::string> methods;
  const std::string pub = reply_field("public");
  size_t pos = 0;
  // "OPTIONS, DESCRIBE" gives two names, the blank trimmed. A missing Public header gives one
  // empty name, so the check below fails.
  for (;;) {
    const size_t comma = pub.find(',', pos);
    methods.emplace(trim_blanks(std::string_view(pub).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return methods.count("DESCRIBE") && methods.count("PLAY") && methods.count("SETUP") ? check_ok : check_failed;
}

int session_context::check_describe_reply() {
  if (has_video_track()) return check_ok;
  const auto status = to_int(reply_status());
  if (!status) return check_failed;
  // 551 is RTSP's "Option not supported", the refusal a Require header can draw, so it is reported
  // apart from other failures.
  if (*status == 551) return check_option_refused;
  if (*status == 401) {
    auth_required = true;
    return check_unauthorized;
  }
  if (helper::status_code_parser(reply_status())) {
    parse_sdp();
    if (has_video_track()) return check_ok;
  }
  return check_failed;
}

int session_context::check_setup_reply() {
  if (!helper::status_code_parser(reply_status())) return check_failed;
  // Empties the id when the header is missing or unusable, so an empty id means the SETUP failed.
  parse_session_header();
  return stream_info.session_id.empty() ? check_failed : check_ok;
}

namespace {

// True when a WWW-Authenticate value has a Digest element with SHA-256, or (md5_too) with MD5.
bool offers_digest_with(const std::string& www_authenticate, bool md5_too) {
  for (const auto& c : http_auth::parse_www_authenticate(www_authenticate)) {
    const auto d = http_auth::to_digest(c);
    if (!d) continue;
    switch (d->algorithm) {
      case http_auth::digest_algorithm::sha256:
      case http_auth::digest_algorithm::sha256_sess:
        return true;
      case http_auth::digest_algorithm::md5:
      case http_auth::digest_algorithm::md5_sess:
        // MD5 that does not count must not end the search: a SHA-256 challenge may follow.
        if (md5_too) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

bool offers_sha256_digest(const std::string& www_authenticate) { return offers_digest_with(www_authenticate, false); }

bool offers_digest(const std::string& www_authenticate) { return offers_digest_with(www_authenticate, true); }

bool acceptable_server_url(const std::string& text) {
  if (text.size() > 2048) return false;
  const auto u = hl::parse_url(text);
  return u && (http_auth::detail::iequals(u->scheme, "rtsp") || http_auth::detail::iequals(u->scheme, "rtsps")) &&
         !u->host.empty();
}

}  // namespace rtsp::client
