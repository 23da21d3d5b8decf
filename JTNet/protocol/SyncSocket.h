// A plain blocking socket with logged helpers (resolve, create, bind, options, connect with a
// time-out, wait, exact send and receive). Time-outs are socket options set by the caller.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace wz {
class wake_signal;
}

namespace wznet {

class ChunkReader;

constexpr size_t kRecvMax = 16u * 1024u * 1024u;

class SyncSocket {
 public:
  explicit SyncSocket(const char* tag = nullptr);
  virtual ~SyncSocket();
  SyncSocket(const SyncSocket&) = delete;
  SyncSocket& operator=(const SyncSocket&) = delete;

  // Looks host up (an address literal needs no lookup) and creates the socket for its first
  // address. A name's lookup runs on this thread, none waiting for another's; `stop`, raised from
  // another thread (and left raised), ends it at once.
  [[nodiscard]] bool Socket(const char* host, uint16_t port, const char* peer, bool tcp,
                            const wz::wake_signal* stop = nullptr);
  [[nodiscard]] bool Bind(const char* host, uint16_t port);
  static uint16_t GetFreePort();
  [[nodiscard]] bool SetSockOpt(int opt, const void* value4, int level);
  [[nodiscard]] bool GetSockopt(int opt, void* value4, int level);
  [[nodiscard]] bool SetNonBlock(bool on);
  [[nodiscard]] bool Connect_();
  [[nodiscard]] bool ConnectWithTimeout(int ms);
  // Waits until readable (write false) or writable; *timed_out tells a time-out from an error.
  [[nodiscard]] bool Select(bool write, int ms, int* timed_out = nullptr);
  [[nodiscard]] bool Send(const uint8_t* p, size_t n);
  [[nodiscard]] bool SendTo(const uint8_t* p, size_t n);
  // Sends the pieces in order as one stream write (TCP), all of them or fail. A sender waits for
  // room in poll, never inside the kernel's send (so Cut can reset the connection under it), at
  // most the socket's send time-out each time.
  [[nodiscard]] bool SendPieces(const iovec* pieces, size_t count);
  [[nodiscard]] bool Recv(uint8_t* p, size_t n);
  [[nodiscard]] bool RecvFrom(uint8_t* p, size_t& len);
  // With read-ahead on: the next n bytes in place when they came in one chunk, valid until the
  // next receive; null, with nothing consumed, otherwise (Recv then copies them).
  [[nodiscard]] uint8_t* RecvInPlace(size_t n);
  // From now on (TCP) a thread of the socket receives `chunk` bytes at a time, up to `chunks`
  // ahead, and Recv reads from them: a stream of small packs costs a system call per chunk, and
  // the copy out of the kernel overlaps with the caller's work. Ends when the socket closes.
  // `filter` works on each chunk on that thread before Recv sees it.
  [[nodiscard]] bool StartReadAhead(size_t chunk, size_t chunks,
                                    std::function<void(uint8_t*, size_t)> filter = nullptr);
  void KillSocket(int line);
  // The next send, once written whole, is the last the caller makes on this connection (Cut).
  void MarkNextSendLast();
  // From any thread: ends the connection at once, sending nothing more of what waits; calls under
  // way on other threads return with a failure. True when the send marked last had been written
  // whole and the kernel held nothing of it unsent: everything the caller sent was on the wire.
  bool Cut(int line);
  void Close(int line);

  // Takes over a connected descriptor (a listener's accepted connection).
  void Adopt(int fd, bool tcp, const char* peer);

  int fd() const { return fd_; }
  bool is_tcp() const { return tcp_; }
  bool first_send() const { return first_send_; }
  bool first_recv() const { return first_recv_; }
  const char* peer() const { return peer_; }

 protected:
  // Waits up to ms (-1: no limit) until the socket takes more bytes; false on a time-out (errno
  // EAGAIN) or an error.
  [[nodiscard]] bool WaitSendRoom(int ms);
  void log_err(const char* fun, int line, const char* tailFmt = nullptr, long a = 0, long b = 0,
               long c = 0) const;

  // The first address of host and port; false when there is none or the lookup was ended.
  [[nodiscard]] static bool FindAddr(const char* host, uint16_t port, const wz::wake_signal* stop,
                                     sockaddr_storage& out, socklen_t& len);

  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t addr_len_ = 0;
  bool tcp_ = true;
  bool first_send_ = true;
  bool first_recv_ = true;
  char peer_[64];
  char tag_[64];

 private:
  std::unique_ptr<ChunkReader> ahead_;
  // Held for each write to a TCP connection and by Cut, so what Cut finds of the writes is
  // settled; also guards the two marks.
  std::mutex write_mu_;
  bool last_marked_ = false;
  bool last_written_ = false;
};

}  // namespace wznet
