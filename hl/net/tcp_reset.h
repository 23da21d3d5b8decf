// Ending a TCP connection at once, for a stop: what waits unsent in the kernel is dropped and the
// peer is reset, while the descriptor stays open (no other thread's call meets a reused one).
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>

namespace hl {

// A connect to AF_UNSPEC disconnects a TCP socket: its send queue is purged and a reset goes out.
// Any other socket (or a failed disconnect) is shut down both ways. False for no descriptor.
inline bool tcp_reset(int fd)
{
  if (fd < 0) return false;
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  if (::connect(fd, &none, sizeof none) != 0) ::shutdown(fd, SHUT_RDWR);
  return true;
}

// Bytes written to the socket that the kernel has not yet put on the wire (-1 when unknown).
inline int64_t tcp_unsent(int fd)
{
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0) return -1;
  return n;
}

}  // namespace hl
