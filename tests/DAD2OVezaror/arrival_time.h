#pragma once
// Datagrams read with the time the kernel queued them, which on loopback is when they were sent:
// intervals between a sender's datagrams measured however late the receiving thread runs.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace p2ptest {

// Turns on arrival times for the datagrams fd receives from now on.
inline bool stamp_arrivals(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// recvfrom that also gives the datagram's arrival time on CLOCK_REALTIME (zero for a socket
// without stamp_arrivals).
inline ssize_t recv_stamped(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* from_len,
                            std::chrono::nanoseconds* arrived) {
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = from_len ? *from_len : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t r = recvmsg(fd, &m, flags);
  if (r < 0) return r;
  if (from_len) *from_len = m.msg_namelen;
  *arrived = std::chrono::nanoseconds(0);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    *arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return r;
}

}  // namespace p2ptest
