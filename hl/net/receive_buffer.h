// Receive buffers of discovery sockets: a search answered by a thousand devices at once gets a
// burst that the default buffer (about 200 KiB) drops most of.
#pragma once

#include <sys/socket.h>

namespace hl {

// Room for a burst of 1,000 answers of up to 2 KiB each, counted as the kernel counts them
// (every datagram also costs its buffer overhead).
constexpr int kDiscoveryReceiveBuffer = 8 << 20;

// Sets the receive buffer of a socket to `bytes`, past the system's ceiling when the process may
// (SO_RCVBUFFORCE), else as far as the ceiling allows. Returns the size the kernel granted (it
// doubles the request for its own bookkeeping), or -1 when the socket takes neither option.
inline int raise_receive_buffer(int fd, int bytes = kDiscoveryReceiveBuffer) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return -1;
  int granted = 0;
  socklen_t len = sizeof granted;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 ? granted : -1;
}

}  // namespace hl
