/*
 * Runs one TCP or datagram connection over POSIX sockets, logging failures with the saved errno. A
 * descriptor comes from Socket or Adopt, and ConnectWithTimeout then connects by switching to
 * non-blocking mode, waiting in Select and switching back. TCP sends all end in SendPieces, while
 * Recv reads either the descriptor or, once StartReadAhead has run, the ChunkReader that has taken
 * over receiving. SendPieces, MarkNextSendLast and Cut share two marks under write_mu_, which lets
 * another thread end the connection and learn whether the last send got out. Close shuts down,
 * drops the reader and only then frees the descriptor.
 */
#include "SyncSocket.h"

#include <netinet/tcp.h>

#include "ChunkReader.h"

#include "host_lookup.h"
#include "net_log.h"
#include "wake_signal.h"

#include <hl/net/tcp_reset.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace wznet {

SyncSocket::SyncSocket(const char* tag) {
  std::snprintf(peer_, sizeof peer_, "[unknown]");
  // The text is capped at 60 characters so that both brackets and the terminator fit: 1 + 60 + 1 +
  // 1 = 63 of the 64 bytes.
  std::snprintf(tag_, sizeof tag_, "[%.60s]", tag ? tag : "empty");
}

SyncSocket::~SyncSocket() { Close(__LINE__); }

void SyncSocket::log_err(const char* fun, int line, const char* tailFmt, long a, long b,
                         long c) const {
  // Saved before anything else, since the formatting and logging below may change errno. The extra
  // values arrive as long, so a tail format must use %ld and bring its own newline.
  const int err = errno;
  if (!gEnableNetErr) return;
  char tail[96] = "\n";
  if (tailFmt) std::snprintf(tail, sizeof tail, tailFmt, a, b, c);
  write_net_log("%s %s sock:%d, err:%d, fun:%s, line:%d%s", peer_, tag_, fd_, err, fun, line,
                tail);
}

bool SyncSocket::FindAddr(const char* host, uint16_t port, const wz::wake_signal* stop,
                          sockaddr_storage& out, socklen_t& len) {
  // Waited on when the caller gives no stop: never raised.
  static const wz::wake_signal never;
  boost::system::error_code ec;
  const auto found = wz::lookup_host(host ? host : "", port, stop ? *stop : never, ec);
  if (ec || found.empty()) {
    if (gEnableNetErr)
      write_net_log("%s err:%d, fun:%s, line:%d, getaddrinfo_ret:%d\n", "[unknown]", ec.value(),
                    "FindAddr", __LINE__, -1);
    return false;
  }
  // Only the first address is used; the later ones are not tried if connecting to it fails.
  const auto& first = found.front();
  len = static_cast<socklen_t>(first.size());
  std::memcpy(&out, first.data(), len);
  return true;
}

bool SyncSocket::Socket(const char* host, uint16_t port, const char* peer, bool tcp,
                        const wz::wake_signal* stop) {
  if (peer) std::snprintf(peer_, sizeof peer_, "%.63s", peer);
  // Zeroed before the lookup, because FindAddr sets the length only on success. After a failed
  // lookup the old descriptor is still open, but Connect_ and SendTo refuse to work without an
  // address.
  addr_len_ = 0;
  if (!FindAddr(host, port, stop, addr_, addr_len_)) return false;
  Close(__LINE__);
  {
    // The marks belong to the previous connection; left set, they could make Cut report a last
    // send that this one never made.
    std::lock_guard<std::mutex> lock(write_mu_);
    last_marked_ = last_written_ = false;
  }
  fd_ = ::socket(addr_.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd_ < 0) {
    log_err("Socket", __LINE__);
    return false;
  }
  // SIGPIPE is avoided by MSG_NOSIGNAL on every send (no SO_NOSIGPIPE here).
  tcp_ = tcp;
  if (tcp) {
    // Writes go out at once: Nagle would hold a request's second piece (or a checksum behind
    // a transfer) for the ACK of what went before, which the peer delays.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  log_err("Socket", __LINE__, ", create_sock\n");
  return true;
}

// Resolves into a local address, so the peer address kept in addr_ for Connect_ and SendTo is
// untouched. The lookup gets no stop signal and cannot be ended early.
bool SyncSocket::Bind(const char* host, uint16_t port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (fd_ < 0 || !FindAddr(host, port, nullptr, a, len)) return false;
  const int r = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), len);
  if (r != 0) {
    log_err("Bind", __LINE__, ", bind_ret:%ld\n", r);
    return false;
  }
  return true;
}

uint16_t SyncSocket::GetFreePort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    if (gEnableNetErr) write_net_log("create sock = %d\n", s);
    return 0;
  }
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back. The
  // probe is a datagram socket and is closed before returning, so nothing holds the port
  // afterwards; 0 means failure.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sin;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  ::close(s);
  return port;
}

// The option value must be exactly 4 bytes, such as an int; a timeval does not fit this call.
bool SyncSocket::SetSockOpt(int opt, const void* value4, int level) {
  if (fd_ < 0 || ::setsockopt(fd_, level, opt, value4, 4) != 0) {
    log_err("SetSockOpt", __LINE__);
    return false;
  }
  return true;
}

bool SyncSocket::GetSockopt(int opt, void* value4, int level) {
  socklen_t len = 4;
  if (fd_ < 0 || ::getsockopt(fd_, level, opt, value4, &len) != 0) {
    log_err("GetSockopt", __LINE__);
    return false;
  }
  return true;
}

bool SyncSocket::SetNonBlock(bool on) {
  const int fl = fd_ < 0 ? -1 : ::fcntl(fd_, F_GETFL, 0);
  if (fl < 0) return false;
  return ::fcntl(fd_, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) == 0;
}

bool SyncSocket::Connect_() {
  if (fd_ < 0 || addr_len_ == 0) return false;
  // On a non-blocking socket EINPROGRESS only means that the attempt has started. Its outcome
  // shows later, when Select finds the socket writable and reads SO_ERROR.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) == 0 || errno == EINPROGRESS)
    return true;
  log_err("Connect_", __LINE__);
  return false;
}

bool SyncSocket::ConnectWithTimeout(int ms) {
  first_send_ = true;
  first_recv_ = true;
  // Each step runs only if the one before succeeded, so after a refused or timed-out connect the
  // descriptor stays non-blocking.
  return SetNonBlock(true) && Connect_() && Select(true, ms) && SetNonBlock(false);
}

bool SyncSocket::Select(bool write, int ms, int* timed_out) {
  if (timed_out) *timed_out = 0;
  if (fd_ < 0) return false;
  // Bytes the read-ahead thread has already taken are gone from the kernel, so poll alone could
  // wait although data is ready.
  if (!write && ahead_ && ahead_->HasData()) return true;
  pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r;
  do r = ::poll(&p, 1, ms < 0 ? -1 : ms);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    if (timed_out) *timed_out = 1;
    return false;
  }
  // A failed connect also makes the socket ready, so readiness alone proves nothing. SO_ERROR
  // gives the real result, and it is copied to errno for the log line.
  int err = 0;
  socklen_t len = sizeof err;
  if (r < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    if (err) errno = err;
    log_err("Select", __LINE__, ", select_ret:%ld\n", r);
    return false;
  }
  return true;
}

namespace {

// The socket's send time-out (SO_SNDTIMEO) in milliseconds; -1 when it has none.
int send_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return -1;
  // For example, 2 s and 500000 us give 2500. A zero time-out means none is set, and becomes the
  // -1 that poll takes as no limit.
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (ms <= 0) return -1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

bool SyncSocket::WaitSendRoom(int ms) {
  pollfd p{fd_, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  // poll does not set errno on a time-out, so it is set here for the caller's log.
  if (r == 0) errno = EAGAIN;
  return r > 0 && (p.revents & POLLOUT) != 0;
}

bool SyncSocket::Send(const uint8_t* p, size_t n) {
  if (tcp_) {
    const iovec piece{const_cast<uint8_t*>(p), n};
    return SendPieces(&piece, 1);
  }
  first_send_ = false;
  if (fd_ < 0) return false;
  ssize_t r;
  do r = ::send(fd_, p, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  // A datagram goes out as a unit, so a short count is a failure and there is no rest to send.
  if (r < 0 || static_cast<size_t>(r) != n) {
    log_err("Send", __LINE__, ", send_ret:%ld, data_len:%ld\n", static_cast<long>(r),
            static_cast<long>(n));
    return false;
  }
  return true;
}

bool SyncSocket::SendPieces(const iovec* pieces, size_t count) {
  first_send_ = false;
  if (fd_ < 0 || !tcp_) return false;
  // A working copy, because partial writes move the base and length of the pieces and the caller's
  // array must stay as it was.
  std::vector<iovec> left(pieces, pieces + count);
  size_t unwritten = 0;
  for (const iovec& piece : left) unwritten += piece.iov_len;
  const int wait_ms = send_timeout_ms(fd_);
  size_t at = 0;
  while (at < left.size() && left[at].iov_len == 0) ++at;
  while (at < left.size()) {
    msghdr m{};
    m.msg_iov = left.data() + at;
    m.msg_iovlen = std::min<size_t>(left.size() - at, IOV_MAX);
    // Never waiting inside the send: a socket with a thread asleep in it cannot be reset (Cut),
    // so the wait for room is a poll, and the send's time-out applies to it.
    ssize_t r;
    {
      // Held for the non-waiting write only, never during the poll, so Cut can get in while a
      // sender waits for room.
      std::lock_guard<std::mutex> lock(write_mu_);
      r = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Only the write that takes everything left settles the mark. With 100 bytes, a first write
      // of 60 leaves 40 and the mark stays; a second returning 40 sets last_written_.
      if (r > 0 && static_cast<size_t>(r) == unwritten && last_marked_) {
        last_marked_ = false;
        last_written_ = true;
      }
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitSendRoom(wait_ms)) continue;
    if (r <= 0) {
      log_err("SendPieces", __LINE__, ", send_ret:%ld, pieces_left:%ld\n", static_cast<long>(r),
              static_cast<long>(left.size() - at));
      return false;
    }
    // A blocking socket with a send time-out can take part of the write.
    unwritten -= static_cast<size_t>(r);
    // Steps over what was written. With pieces of 16 and 100 bytes and 50 written, the first is
    // finished and the second moves on by 34, leaving 66.
    for (size_t done = static_cast<size_t>(r); done > 0 && at < left.size();) {
      const size_t k = std::min(done, left[at].iov_len);
      left[at].iov_base = static_cast<uint8_t*>(left[at].iov_base) + k;
      left[at].iov_len -= k;
      done -= k;
      if (left[at].iov_len == 0) ++at;
    }
    while (at < left.size() && left[at].iov_len == 0) ++at;
  }
  return true;
}

bool SyncSocket::SendTo(const uint8_t* p, size_t n) {
  first_send_ = false;
  if (fd_ < 0 || addr_len_ == 0) return false;
  ssize_t r;
  do r = ::sendto(fd_, p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  while (r < 0 && errno == EINTR);
  if (r < 0 || static_cast<size_t>(r) != n) {
    log_err("SendTo", __LINE__, ", send_to_ret:%ld, data_len:%ld\n", static_cast<long>(r),
            static_cast<long>(n));
    return false;
  }
  return true;
}

bool SyncSocket::Recv(uint8_t* p, size_t n) {
  if (n > kRecvMax) return false;
  if (n == 0) return true;
  first_recv_ = false;
  // Once read-ahead runs, its thread does the receiving; reading the descriptor here as well would
  // take bytes out of order.
  if (ahead_) {
    if (ahead_->Read(p, n)) return true;
    log_err("Recv", __LINE__, ", read_ahead_ended, req:%ld\n", static_cast<long>(n));
    return false;
  }
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before n bytes came, which fails like an error; the bytes already
    // copied into p do not make a whole message.
    if (r <= 0) {
      log_err("Recv", __LINE__, ", recv_ret:%ld, req:%ld, res:%ld\n", static_cast<long>(r),
              static_cast<long>(n), static_cast<long>(n - got));
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

uint8_t* SyncSocket::RecvInPlace(size_t n) {
  if (!ahead_ || n > kRecvMax) return nullptr;
  first_recv_ = false;
  return ahead_->Borrow(n);
}

// On entry len is the room at p, on success the bytes received. An empty datagram is a success
// with len 0, and a longer one is cut to the room.
bool SyncSocket::RecvFrom(uint8_t* p, size_t& len) {
  first_recv_ = false;
  ssize_t r;
  do r = ::recvfrom(fd_, p, len, 0, nullptr, nullptr);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    log_err("RecvFrom", __LINE__, ", recv_from_ret:%ld\n", static_cast<long>(r));
    return false;
  }
  len = static_cast<size_t>(r);
  return true;
}

// Ends traffic both ways but keeps the descriptor, so its number cannot be reused while other
// threads still hold it.
void SyncSocket::KillSocket(int line) {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  log_err("KillSocket", line, ", kill_sock\n");
}

void SyncSocket::MarkNextSendLast() {
  std::lock_guard<std::mutex> lock(write_mu_);
  last_marked_ = true;
  last_written_ = false;
}

bool SyncSocket::Cut(int line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (fd_ < 0) return false;
  // Must be read before the reset, which throws the unsent queue away. A datagram socket gives
  // false.
  const bool all_out = tcp_ && last_written_ && hl::tcp_unsent(fd_) == 0;
  // A TCP connection is reset: what waits unsent is dropped and the peer is told at once. A thread
  // asleep inside a receive keeps the kernel from resetting it; a shutdown wakes that one.
  if (tcp_)
    hl::tcp_reset(fd_);
  else
    ::shutdown(fd_, SHUT_RDWR);
  log_err("Cut", line, ", cut_sock\n");
  return all_out;
}

void SyncSocket::Close(int line) {
  if (fd_ < 0) return;
  // The shutdown comes first because it wakes a thread asleep in a receive on this descriptor.
  KillSocket(line);
  ahead_.reset();  // its thread ends before the descriptor can be reused
  ::close(fd_);
  fd_ = -1;
}

bool SyncSocket::StartReadAhead(size_t chunk, size_t chunks,
                                std::function<void(uint8_t*, size_t)> filter) {
  // TCP only, and once per connection: Close drops the reader, so a new connection has to start it
  // again. If creating it throws, ahead_ stays null and Recv keeps reading the descriptor
  // directly.
  if (fd_ < 0 || !tcp_ || ahead_) return false;
  try {
    ahead_ = std::make_unique<ChunkReader>(fd_, chunk, chunks, std::move(filter));
  } catch (...) {
    return false;
  }
  return true;
}

// Ownership of fd passes to this object, which closes it in Close or on destruction; a descriptor
// held before is closed first.
void SyncSocket::Adopt(int fd, bool tcp, const char* peer) {
  Close(__LINE__);
  fd_ = fd;
  tcp_ = tcp;
  first_send_ = first_recv_ = true;
  if (peer) std::snprintf(peer_, sizeof peer_, "%.63s", peer);
}

}  // namespace wznet
