// The records an RTSP stream is described by: the caller's settings, the stream description
// read from the server, and what the caller is told about the picture.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace jt_buffer {
class sync_write;
}

namespace rtsp {

// Request kinds; the numbers missing from the list are no requests.
enum class method_type : uint32_t {
  options = 0,
  describe = 1,
  setup_video = 3,
  setup_audio = 4,
  play = 5,
  get_parameter = 9,
  describe_backchannel = 14,
  setup_backchannel = 15,
  play_backchannel = 16,
};

namespace client {

struct stream_param {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string codec;
};

enum class connect_state : int;

struct connect_param {
  std::string host;
  std::string port;
  std::string path;  // with "?" and the query when there is one
  std::string user;
  std::string password;
  uint32_t transport = 0;  // 0 RTSP over TCP, 1 tunnelled over HTTP, 2 that tunnel inside TLS
  uint8_t fps = 0;
  uint8_t channel = 0;
  uint8_t stream = 0;
  uint8_t audio = 0;
  uint8_t reserved = 0;
  uint8_t allow_any_digest = 0;
  // Non-zero: the credentials answer Digest challenges only; a 401 that offers no Digest the
  // session can answer ends the attempt (auth_unsupported) before any credential is sent.
  uint8_t digest_only = 0;
  void* user_data = nullptr;
  boost::shared_ptr<boost::function<void(connect_state)>> state_cb;
  boost::shared_ptr<boost::function<void(stream_param)>> stream_cb;
  jt_buffer::sync_write* writer = nullptr;
  void* second_writer = nullptr;
};

// The stream description: from the SDP of DESCRIBE and the Session header of SETUP.
struct session_fields {
  uint32_t timeout = 0;  // seconds; 0 when the Session header gives none
  std::string session_id;
  std::string video_codec;  // upper case: "H264", "H265", "JPEG", or what the SDP names
  std::string video_url;
  uint8_t has_audio = 0;
  uint32_t audio_rate = 0;
  uint32_t audio_bits = 0;
  uint32_t audio_codec = 0;
  std::string audio_url;
  std::string sps;
  std::string pps;
  std::string vps;
};

}  // namespace client
}  // namespace rtsp
