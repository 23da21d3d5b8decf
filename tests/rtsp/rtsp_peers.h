// Independent RTSP peers for the RTSP tests: gst-rtsp-server (Debian's GStreamer through
// python3-gi) on 127.0.0.1 (or another loopback address) with a port it picks, optionally asking
// for Basic and/or Digest credentials, serving RTSP and RTSP over HTTP on that port; stunnel4 in
// front of it for the TLS tunnel; and a blocking loopback client that exchanges raw RTSP messages
// with it.
#pragma once

#include "NetBed.h"
#include "http_peers.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rtsptest {

struct GstServerOptions {
  std::string media = "h264";  // h264, h265, jpeg, h264+pcmu
  std::string auth = "none";   // none, basic, digest, both
  std::string user = "alice";
  std::string password = "s3cret";
  std::string size = "320x240";
  std::string mount = "/test";
  std::string address = "127.0.0.1";  // another loopback address to listen on
  std::string file;  // a Matroska file whose video is streamed instead of the test pattern
  int rate = 10;     // pictures a second of the test pattern
  int session_timeout = 0;  // seconds; 0 keeps the server's own (60)
  std::string audio_file;  // with file and media "h264+pcmu": a mu-law WAV file for the audio track
};

struct GstServer {
  netbed::Process process;
  uint16_t port = 0;
  std::string error;
  std::string log;  // what the server printed
  bool ok() const { return port != 0; }
};

GstServer start_gst_rtsp_server(const GstServerOptions& options = {});

// A Matroska file of `frames` pictures made by ffmpeg from its test source (codec: h264, h265,
// jpeg), at 50 pictures a second so that a stream of it plays quickly. Empty on failure.
std::string make_source_file(const httptest::TempDir& dir, const std::string& codec, int frames,
                             const std::string& size = "320x240");

// stunnel4 on 127.0.0.1 (a port it is given here) taking TLS with cert/key and passing the plain
// bytes on to 127.0.0.1:target. Its configuration and log (path in *log) live in dir.
httptest::Peer start_stunnel(const httptest::TempDir& dir, uint16_t target, const std::string& cert,
                             const std::string& key, std::string* log = nullptr);

// Lower-case hex SHA-256 of a certificate's public key (DER SubjectPublicKeyInfo), by openssl.
std::string openssl_spki(const std::string& cert);

// The per-picture MD5 sums of a stream as `ffmpeg -f framemd5` decodes it (format: an ffmpeg
// demuxer name, or empty to probe), one a line; empty when ffmpeg fails.
std::string decoded_frame_md5(const std::string& file, const std::string& format = {});
// The first n lines of a text.
std::vector<std::string> first_lines(const std::string& text, size_t n);

// One TCP connection to a loopback RTSP server.
class RtspPipe {
 public:
  explicit RtspPipe(uint16_t port);
  ~RtspPipe();
  RtspPipe(const RtspPipe&) = delete;
  RtspPipe& operator=(const RtspPipe&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // The next reply, head and body (by its Content-Length), as received; interleaved RTP frames
  // in front of it are skipped. Empty on time-out or a closed connection.
  std::string read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whatever has arrived (waiting up to timeout for something), replies and data alike.
  std::string read_some(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

}  // namespace rtsptest
