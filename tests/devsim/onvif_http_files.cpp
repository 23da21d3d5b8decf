// Plain HTTP side of the simulated ONVIF device (snapshot and firmware upload).
#include "onvif_http_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "hl/http_digest.h"

namespace devsim {

namespace {

// Runs a small HTTP server on one background thread: start() binds a loopback port and spawns
// run(), which accepts a connection, hands it to serve() and closes it before taking the next.
// serve() reads the head, checks the credentials, then answers with the snapshot, the upload
// result or an error. Settings and results shared with the caller's threads sit behind mu_, apart
// from a few atomics. stop() ends the loop and joins the thread, and the destructor calls it.
constexpr char kRealm[] = "devsim-files";
constexpr size_t kHeadLimit = 16384;
constexpr size_t kBodyLimit = 64u << 20;

std::string md5_hex(const std::string &s) { return hl::http_auth::detail::digest_hex(EVP_md5(), s); }

std::string base64(const std::string &s) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte. Five input bytes give a
  // 9-byte buffer and a return value of 8, and resize() then drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string header(const std::string &head, const char *name) {
  const size_t n = strlen(name);
  // Starting at the first CRLF skips the request line. The last header has no CRLF of its own,
  // because serve() cuts the head before the blank line, so its end falls back to head.size().
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos + 2, end - pos - 2);
    if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') {
      size_t v = n + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return {};
}

}  // namespace

OnvifHttpFiles::OnvifHttpFiles(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

OnvifHttpFiles::~OnvifHttpFiles() { stop(); }

bool OnvifHttpFiles::start(const std::string &address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Loopback only: 127.0.0.0/8.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127) return false;
  address_ = address;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  socklen_t len = sizeof sa;
  // sin_port is still zero here, so bind() picks a free port and getsockname() reads it back.
  // After a failure the socket stays in listen_fd_ until stop() closes it.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return false;
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void OnvifHttpFiles::stop() {
  if (stop_.exchange(true)) return;
  // shutdown() wakes the accept4() that run() blocks in. The close waits until after the join, so
  // the thread cannot use a descriptor number that has been handed out again.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::string OnvifHttpFiles::url(const std::string &path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void OnvifHttpFiles::set_basic_only(bool basic) { basic_only_ = basic; }

void OnvifHttpFiles::set_snapshot(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(bytes);
}

void OnvifHttpFiles::set_upload_status(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_status_ = status;
}

std::string OnvifHttpFiles::firmware_sha256() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firmware_sha256_;
}

size_t OnvifHttpFiles::firmware_size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firmware_size_;
}

std::vector<OnvifHttpExchange> OnvifHttpFiles::exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

void OnvifHttpFiles::run() {
  while (!stop_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    ++accepted_;
    // With a single thread a silent client would hold up the later ones, so each recv() or send()
    // gives up after 5 seconds.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(fd);
    close(fd);
  }
}

// One request per connection ("Connection: close" on every answer).
void OnvifHttpFiles::serve(int fd) {
  std::string buf;
  char chunk[65536];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so buf can pass the limit by up to one chunk. A return from this
    // loop leaves no exchange behind.
    if (buf.size() > kHeadLimit) return;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const std::string head = buf.substr(0, head_end);
  std::string body = buf.substr(head_end + 4);
  OnvifHttpExchange ex;
  {
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    ex.method = head.substr(0, sp1);
    ex.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  ex.expect_continue = strcasecmp(header(head, "Expect").c_str(), "100-continue") == 0;
  const std::string auth = header(head, "Authorization");
  ex.authorization = auth;
  if (basic_only_) {
    const std::string want = "Basic " + base64(user_ + ":" + password_);
    ex.authorized = auth == want;
  } else if (strncasecmp(auth.c_str(), "Digest ", 7) == 0) {
    auto parsed = hl::http_auth::parse_www_authenticate(auth);
    if (!parsed.empty()) {
      const auto &c = parsed[0];
      const std::string ha1 = md5_hex(user_ + ":" + kRealm + ":" + password_);
      const std::string ha2 = md5_hex(ex.method + ":" + c.param("uri"));
      const std::string want = md5_hex(ha1 + ":" + c.param("nonce") + ":" + c.param("nc") + ":" + c.param("cnonce") +
                                       ":" + c.param("qop") + ":" + ha2);
      ex.authorized = c.param("username") == user_ && c.param("realm") == kRealm && c.param("uri") == ex.path &&
                      c.param("response") == want;
    }
  }
  // Copies ex as it stands at the call, so fields such as body_bytes must be set first. The final
  // answers are sent after it, so a client that has its answer finds the exchange already listed.
  auto record = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    exchanges_.push_back(ex);
  };
  if (!ex.authorized) {
    // Answered before the body is read; closing with it unread resets the connection.
    std::string nonce;
    {
      // The lock must end before record(), which takes the same non-recursive mutex. The counter
      // gives each challenge a different nonce.
      std::lock_guard<std::mutex> lock(mu_);
      nonce = md5_hex("nonce" + std::to_string(++nonce_count_));
    }
    record();
    const std::string challenge =
        basic_only_ ? "Basic realm=\"" + std::string(kRealm) + "\""
                    : "Digest realm=\"" + std::string(kRealm) + "\", qop=\"auth\", nonce=\"" + nonce + "\", algorithm=MD5";
    send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (ex.method == "GET" && ex.path == "/snapshot.jpg") {
    std::string jpeg;
    {
      // Sending from a copy keeps mu_ free while a slow client takes the image.
      std::lock_guard<std::mutex> lock(mu_);
      jpeg = snapshot_;
    }
    record();
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                     "\r\nConnection: close\r\n\r\n" + jpeg);
    return;
  }
  if (ex.method == "POST" && ex.path == "/firmware") {
    // A missing Content-Length gives strtoull() an empty string and so want = 0: the upload then
    // counts as whole, with size 0 and the hash of no data.
    const size_t want = strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
    if (want > kBodyLimit) {
      record();
      send_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (ex.expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // Part of the body may have arrived with the head. With 300 bytes in body and want = 1000, 300
    // are hashed here and the loop asks for at most 700; bytes past want are ignored.
    size_t got = std::min(body.size(), want);
    EVP_DigestUpdate(md.get(), body.data(), got);
    while (got < want) {
      ssize_t n = recv(fd, chunk, std::min(sizeof chunk, want - got), 0);
      if (n <= 0) break;
      EVP_DigestUpdate(md.get(), chunk, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    ex.body_bytes = got;
    int status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      status = upload_status_;
      // A short upload keeps the previous hash and size and is answered 400. A whole one is stored
      // even when upload_status_ refuses it.
      if (got == want) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md.get(), out, &len);
        firmware_sha256_ = hl::http_auth::detail::to_hex(out, len);
        firmware_size_ = got;
      }
    }
    if (got != want) status = 400;
    const std::string text = status == 200 ? "upgrade accepted" : "upgrade refused";
    record();
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
    return;
  }
  record();
  send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace devsim
