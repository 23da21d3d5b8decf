// What one RTSP session knows between requests: the request side (CSeq, URL, credentials and
// the authorization state), the last reply and its checks, and the stream description.
#pragma once

#include "rtsp/header_parser.h"
#include "rtsp/rtsp_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rtsp::client {

using header_list = std::vector<std::pair<std::string, std::string>>;

// Results of the reply checks.
enum check_result : int { check_ok = 0, check_failed = 1, check_unauthorized = 2, check_option_refused = 3 };

class session_context {
 public:
  explicit session_context(const connect_param& p);

  // Requests. False (and an empty request_text) for a kind that is no request.
  [[nodiscard]] bool build_request(method_type m, bool with_authorization);
  void refresh_challenge();
  void authorize(const std::string& method, const std::string& uri);
  void format_request(const std::string& method, const header_list& headers, const std::string& uri);

  // Replies. parse_reply takes one complete reply: the byte count, or -1 when it is malformed.
  int32_t parse_reply(const uint8_t* data, size_t n);
  bool match_cseq() const;
  int check_options_reply();
  int check_describe_reply();
  int check_setup_reply();
  std::string reply_status() const;

  // Stream description.
  void parse_sdp();
  bool has_video_track() const;
  void parse_session_header();

  connect_param param;
  std::string url;
  std::shared_ptr<helper::header_parser> reply;
  std::string body;  // of the last reply that had one
  std::string request_text;
  uint32_t cseq = 0;
  session_fields stream_info;
  std::string backchannel_session_id;
  std::string backchannel_url;
  bool auth_required = false;
  std::string challenge;
  std::string authorization;
  std::string digest_key;

 private:
  std::string reply_field(const char* name) const;
};

// True when a WWW-Authenticate value offers a Digest challenge with SHA-256.
bool offers_sha256_digest(const std::string& www_authenticate);
// True when it offers a Digest challenge the session can answer (MD5 or SHA-256).
bool offers_digest(const std::string& www_authenticate);

// A URL a server gave (Content-Base, a track's control URL) that may go into a request line.
bool acceptable_server_url(const std::string& url);

// Base64 text to bytes in place; false (the text left as it is) when it is not base64.
bool base64_decode_in_place(std::string& text);

}  // namespace rtsp::client
