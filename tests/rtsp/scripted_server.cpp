/*
 * Serves RTSP from one background thread: loop() polls the wake pipe, the listener and the open
 * connections, and handle() cuts requests out of the byte stream, records them and sends what the
 * script returns. The test's thread reads the records and pushes data meanwhile, with mutex_
 * guarding the shared lists and counters and send_mutex_ keeping pushed bytes from landing inside
 * a scripted reply. Recorded events bump changes_ and notify cv_, which is how wait() knows to
 * test its condition again. The free functions build replies and RTP packets for scripts, and
 * Ticker repeats a call at a fixed pace.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace rtsptest {

namespace {

// The search starts after the first line end, so the request line itself is never taken for a
// header. Names match in any case, and a missing header gives an empty string.
std::string header_value(const std::string& text, const std::string& name) {
  size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(text.c_str() + at, name.c_str(), name.size()) == 0 && text[at + name.size()] == ':') {
      size_t v = at + name.size() + 1;
      while (v < text.size() && text[v] == ' ') ++v;
      return text.substr(v, text.find("\r\n", v) - v);
    }
  }
  return {};
}

}  // namespace

// On any failure the constructor returns with port_ still 0 and no thread running. Binding to port
// 0 lets the system choose, and getsockname then tells which port it was.
ScriptedRtspServer::ScriptedRtspServer(script s, const char* address) : script_(std::move(s)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // Only loopback addresses: the tests send nowhere else.
  if (listen_fd_ < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    return;
  port_ = ntohs(a.sin_port);
  // Started last, when the descriptors that loop() polls are all set up.
  thread_ = std::thread([this] { loop(); });
}

ScriptedRtspServer::~ScriptedRtspServer() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  // loop() polls without a time-out, so setting stopping_ alone would not wake it. The descriptors
  // are closed after the join, when the thread can no longer be using them.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_)
    if (c.fd >= 0) close(c.fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void ScriptedRtspServer::loop() {
  for (;;) {
    // Rebuilt each round: entry 0 is the wake pipe, entry 1 the listener, and clients start at 2.
    // A connection accepted in this round is polled from the next one on.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stopping_) return;
      for (const auto& c : conns_)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> g(mutex_);
        conns_.push_back({fd, ++accepted_, {}});
        ++changes_;
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // The pointer stays valid after the lock is released because conns_ grows only on this
      // thread, and entries are never removed.
      conn* c = nullptr;
      {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& k : conns_)
          if (k.fd == fds[i].fd) c = &k;
      }
      if (c) handle(*c);
    }
  }
}

void ScriptedRtspServer::handle(conn& c) {
  char buf[65536];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  // End of stream and a receive error are treated alike. The entry stays in the list with fd -1,
  // and a connection that hang_up() shut down is not counted as ended by the client.
  if (n <= 0) {
    std::lock_guard<std::mutex> g(mutex_);
    std::lock_guard<std::mutex> s(send_mutex_);
    close(c.fd);
    c.fd = -1;
    if (!c.hung_up) ++ended_by_client_;
    ++changes_;
        cv_.notify_all();
    return;
  }
  c.pending.append(buf, static_cast<size_t>(n));
  size_t end;
  // One receive may bring several requests or part of one; a partial one waits in pending. The fd
  // test stops the loop once the script has closed the connection. A request is taken to end at
  // its first blank line.
  while (c.fd >= 0 && (end = c.pending.find("\r\n\r\n")) != std::string::npos) {
    ScriptedRequest r;
    r.connection = c.number;
    r.text = c.pending.substr(0, end + 4);
    c.pending.erase(0, end + 4);
    r.method = r.text.substr(0, r.text.find(' '));
    r.cseq = header_value(r.text, "CSeq");
    r.at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(r);
      ++changes_;
        cv_.notify_all();
    }
    // Called with no lock held and after the request was recorded, so a script may use the
    // accessors and will find the current request counted. It runs on the server thread, so a slow
    // script holds up the other connections too.
    const ScriptedAnswer a = script_(r);
    std::lock_guard<std::mutex> s(send_mutex_);
    if (a.what == ScriptedAnswer::hang_up) {
      std::lock_guard<std::mutex> g(mutex_);
      close(c.fd);
      c.fd = -1;
      ++changes_;
        cv_.notify_all();
    } else if (a.what == ScriptedAnswer::reply) {
      (void)!send(c.fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
    }
  }
}

std::vector<ScriptedRequest> ScriptedRtspServer::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

int ScriptedRtspServer::connections() {
  std::lock_guard<std::mutex> g(mutex_);
  return accepted_;
}

int ScriptedRtspServer::ended_by_client() {
  std::lock_guard<std::mutex> g(mutex_);
  return ended_by_client_;
}

size_t ScriptedRtspServer::count(const std::string& method) {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const ScriptedRequest& r) { return r.method == method; }));
}

// pred runs without mutex_, because the accessors it may call take that lock themselves. A change
// that slips in while it runs shows as a different changes_ value, so no wake-up is lost. After
// the deadline pred gets one last try.
bool ScriptedRtspServer::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    const uint64_t seen = changes_;
    g.unlock();
    if (pred()) return true;
    g.lock();
    if (changes_ != seen) continue;
    if (cv_.wait_until(g, deadline, [&] { return changes_ != seen; })) continue;
    g.unlock();
    return pred();
  }
}

bool ScriptedRtspServer::push_playing(const std::string& bytes) { return send_newest(bytes, true); }

bool ScriptedRtspServer::push(const std::string& bytes) { return send_newest(bytes, false); }

bool ScriptedRtspServer::send_newest(const std::string& bytes, bool playing_only) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = conns_.rbegin();
    while (it != conns_.rend() && it->fd < 0) ++it;
    if (it == conns_.rend()) return false;
    const int number = it->number;
    // Compared by connection number rather than descriptor, since the system reuses descriptor
    // numbers after a close.
    const bool played = std::any_of(requests_.begin(), requests_.end(), [&](const ScriptedRequest& r) {
      return r.connection == number && r.method == "PLAY";
    });
    if (playing_only && !played) return false;
    fd = it->fd;
  }
  std::lock_guard<std::mutex> s(send_mutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The entry is marked before the shutdown, and the descriptor itself is closed later, when
// handle() reads the end of the stream.
void ScriptedRtspServer::hang_up() {
  std::lock_guard<std::mutex> g(mutex_);
  std::lock_guard<std::mutex> s(send_mutex_);
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if (it->fd < 0) continue;
    // shutdown rather than close: the server thread may be polling this descriptor.
    it->hung_up = true;
    shutdown(it->fd, SHUT_RDWR);
    return;
  }
}

// Each line in headers must bring its own CRLF. Content-Length is added for a non-empty body only.
std::string reply_ok(const ScriptedRequest& r, const std::string& headers, const std::string& body) {
  std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + r.cseq + "\r\n" + headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

ScriptedAnswer standard_answer(const ScriptedRequest& r, uint16_t port, uint32_t timeout) {
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/test/";
  const std::string session = "Session: 4711" + (timeout ? ";timeout=" + std::to_string(timeout) : std::string()) + "\r\n";
  ScriptedAnswer a;
  if (r.method == "OPTIONS") {
    a.bytes = reply_ok(r, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n");
  } else if (r.method == "DESCRIBE") {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
    a.bytes = reply_ok(r, "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n", sdp);
  } else if (r.method == "SETUP") {
    a.bytes = reply_ok(r, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + session);
  } else {
    a.bytes = reply_ok(r, session);
  }
  return a;
}

std::string interleaved_rtp(uint16_t seq, uint32_t timestamp, bool marker, const std::string& payload,
                            uint8_t channel) {
  std::string rtp;
  rtp += static_cast<char>(0x80);
  // The marker is the top bit above payload type 96, the type the scripted SDP announces: 0xE0
  // with it, 0x60 without.
  rtp += static_cast<char>((marker ? 0x80 : 0) | 96);
  rtp += static_cast<char>(seq >> 8);
  rtp += static_cast<char>(seq);
  for (int i = 3; i >= 0; --i) rtp += static_cast<char>(timestamp >> (8 * i));
  rtp += std::string("\x12\x34\x56\x78", 4);
  rtp += payload;
  std::string unit = "$";
  unit += static_cast<char>(channel);
  // The length counts the 12-byte RTP header and the payload but not this 4-byte prefix. It has 16
  // bits, so a payload may have at most 65523 bytes.
  unit += static_cast<char>(rtp.size() >> 8);
  unit += static_cast<char>(rtp.size());
  return unit + rtp;
}

std::string idr_packet(uint16_t seq, uint32_t timestamp) {
  // The low five bits of 0x65 are 5, the NAL type of an IDR slice. The explicit length 5 keeps the
  // zero byte in the string, and the marker is set because this packet is the whole picture.
  return interleaved_rtp(seq, timestamp, true, std::string("\x65\x88\x84\x00\x33", 5) + std::string(200, 'x'));
}

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> fn)
    : thread_([this, period, fn = std::move(fn)] {
        std::unique_lock<std::mutex> l(m_);
        // The first call comes one full period after the start. fn runs unlocked, so the
        // destructor can set stop_ meanwhile, but its join still waits for a running fn to return.
        while (!cv_.wait_for(l, period, [this] { return stop_; })) {
          l.unlock();
          fn();
          l.lock();
        }
      }) {}

Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace rtsptest
