/*
 * Runs outside programs as test peers and offers a raw TCP client to talk to them. The launchers
 * write configuration, logs and results to files in a temporary directory and read back what they
 * need, and failures come back as values (an error text, an empty string, false). RtspPipe
 * collects received bytes in pending_: fill() appends to it, read_reply() and read_some() take
 * from it, so bytes that arrive behind one reply are kept for the next call. It holds no lock, so
 * one thread should use a pipe at a time.
 */
#include "rtsp_peers.h"

#include "http_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace rtsptest {

GstServer start_gst_rtsp_server(const GstServerOptions& o) {
  GstServer s;
  // Static, because the log path handed back in s.log has to stay usable after this function
  // returns; process id and serial keep the names of several runs and servers apart.
  static httptest::TempDir dir;
  static int serial = 0;
  const std::string out = dir.file("gst-rtsp-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
  s.log = out;
  std::vector<std::string> argv{"/usr/bin/python3", RTSP_TEST_SERVER, "--media", o.media, "--auth", o.auth,
                                "--user", o.user, "--password", o.password, "--size", o.size, "--mount", o.mount};
  if (o.address != "127.0.0.1") argv.insert(argv.end(), {"--address", o.address});
  if (!o.file.empty()) argv.insert(argv.end(), {"--file", o.file});
  if (o.rate != 10) argv.insert(argv.end(), {"--rate", std::to_string(o.rate)});
  if (!o.audio_file.empty()) argv.insert(argv.end(), {"--audio-file", o.audio_file});
  if (o.session_timeout) argv.insert(argv.end(), {"--session-timeout", std::to_string(o.session_timeout)});
  s.process = httptest::spawn(argv, out);
  if (s.process.pid() <= 0) {
    s.error = "cannot start the server script";
    return s;
  }
  // The script prints the port it was given once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = httptest::read_file(out);
    const size_t at = text.find("READY ");
    // The line end is required too: a half-written "READY 85" of "READY 8554" would otherwise be
    // taken as port 85.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      s.port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 6));
      return s;
    }
    // A script that has already failed ends the wait here instead of using up the 30 seconds.
    if (text.find("Traceback") != std::string::npos || text.find("FAILED") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s.error = "gst-rtsp-server did not start: " + httptest::read_file(out);
  s.process.stop();
  return s;
}

// Any codec name other than h265 and jpeg is encoded as H.264. B-frames are off for both video
// codecs, so pictures are sent in the order they are shown, and a key frame comes at least every
// 10 pictures. At 50 pictures a second, 100 frames play for 2 seconds.
std::string make_source_file(const httptest::TempDir& dir, const std::string& codec, int frames,
                             const std::string& size) {
  // RTP/JPEG carries no Huffman tables (RFC 2435): the receiver rebuilds the standard ones.
  const std::string encoder = codec == "h265"   ? "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10"
                              : codec == "jpeg" ? "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p -huffman default"
                                                : "-c:v libx264 -preset ultrafast -bf 0 -g 10";
  // The size is not part of the name: a second call with the same codec and frame count in the
  // same directory replaces the first file.
  const std::string file = dir.file("source-" + codec + "-" + std::to_string(frames) + ".mkv");
  const bool ok = httptest::sh("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=" + size + ":rate=50 -frames:v " +
                               std::to_string(frames) + " " + encoder + " -y '" + file + "'");
  return ok ? file : std::string();
}

httptest::Peer start_stunnel(const httptest::TempDir& dir, uint16_t target, const std::string& cert,
                             const std::string& key, std::string* log) {
  static int serial = 0;
  // Chosen outside the callback, so the log path given to the caller does not depend on the port.
  const std::string name = "stunnel-" + std::to_string(++serial);
  if (log) *log = dir.file(name + ".log");
  return httptest::start_on_free_port(
      [&](uint16_t port) -> std::vector<std::string> {
        // Written inside the callback because the port to accept on is known only there.
        // Foreground mode keeps stunnel running as the started process, and the empty pid setting
        // makes it write no pid file.
        const std::string conf = "foreground = yes\npid =\noutput = " + dir.file(name + ".log") +
                                 "\n[rtsp]\naccept = 127.0.0.1:" + std::to_string(port) +
                                 "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + cert +
                                 "\nkey = " + key + "\n";
        if (!dir.write(name + ".conf", conf)) return {};
        return {"/usr/bin/stunnel4", dir.file(name + ".conf")};
      },
      dir.file(name + ".out"));
}

std::string openssl_spki(const std::string& cert) {
  httptest::TempDir dir;
  // sha256sum prints a file name after the digest, so cut keeps just the 64 hex digits.
  httptest::sh("openssl x509 -in '" + cert + "' -pubkey -noout | openssl pkey -pubin -outform der | sha256sum | cut -c1-64 > '" +
               dir.file("spki") + "'");
  std::string s = httptest::read_file(dir.file("spki"));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string decoded_frame_md5(const std::string& file, const std::string& format) {
  const std::string out = file + ".framemd5";
  const std::string demuxer = format.empty() ? std::string() : "-f " + format + " ";
  if (!httptest::sh("ffmpeg -nostdin -v error " + demuxer + "-i '" + file + "' -map 0:v -f framemd5 -y '" + out + "'"))
    return {};
  // Lines: stream, dts, pts, duration, size, hash; only the hash is the picture's.
  std::string sums, line;
  std::istringstream in(httptest::read_file(out));
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // From "0, 3, 3, 1, 115200, ab12" this keeps "ab12". Leaving out the timestamps lets two
    // streams with the same pictures but different timing compare equal.
    sums += line.substr(line.rfind(' ') + 1) + "\n";
  }
  return sums;
}

std::vector<std::string> first_lines(const std::string& text, size_t n) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (out.size() < n && std::getline(in, l)) out.push_back(l);
  return out;
}

// A failed connect leaves fd_ at -1, the state that connected(), send() and fill() test for.
RtspPipe::RtspPipe(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RtspPipe::~RtspPipe() {
  if (fd_ >= 0) close(fd_);
}

bool RtspPipe::send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Does one poll and one recv. Time-out, end of stream and error all give false, and less than a
// whole millisecond left counts as expired.
bool RtspPipe::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (fd_ < 0 || left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RtspPipe::read_reply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Interleaved data: '$', channel, 16-bit length.
    while (!pending_.empty() && pending_[0] == '$') {
      while (pending_.size() < 4)
        if (!fill(deadline)) return {};
      // Big-endian, and the casts keep bytes above 0x7f from turning negative where char is
      // signed. Bytes 0x01 0x2c give 300, so 304 bytes are dropped with the 4-byte prefix.
      const size_t len = (static_cast<uint8_t>(pending_[2]) << 8) | static_cast<uint8_t>(pending_[3]);
      while (pending_.size() < 4 + len)
        if (!fill(deadline)) return {};
      pending_.erase(0, 4 + len);
    }
    const size_t end = pending_.find("\r\n\r\n");
    if (!pending_.empty() && pending_[0] != '$' && end != std::string::npos) {
      size_t body = 0;
      const std::string head = pending_.substr(0, end);
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) body = std::strtoul(head.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
      }
      // A time-out here leaves the partial reply in pending_, so a later call can go on with it.
      while (pending_.size() < end + 4 + body)
        if (!fill(deadline)) return {};
      std::string reply = pending_.substr(0, end + 4 + body);
      pending_.erase(0, end + 4 + body);
      return reply;
    }
    if (!fill(deadline)) return {};
  }
}

std::string RtspPipe::read_some(std::chrono::milliseconds timeout) {
  // Bytes left over from an earlier read are returned at once without waiting for more, and they
  // may end in the middle of a message.
  if (pending_.empty()) fill(std::chrono::steady_clock::now() + timeout);
  std::string out;
  out.swap(pending_);
  return out;
}

}  // namespace rtsptest
