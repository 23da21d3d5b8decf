// When the kernel queued a datagram (SO_TIMESTAMPNS), on the steady clock: a reader that runs late
// or reads behind a flood still judges each datagram by when it came.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "hl/net/sender_address.h"

namespace hl {

// How long a reader that finds itself past its end still reads the datagrams that came before it
// (one that ran late loses none of them): a queue that a flood filled is cut there, so the reader
// ends soon after its end whatever the queue holds.
constexpr std::chrono::milliseconds kLateReadBudget{150};

// Makes every datagram the socket receives from now on carry its arrival stamp.
inline bool stamp_arrivals(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// Control space recvmsg needs for the stamp.
constexpr size_t kArrivalStampSpace = CMSG_SPACE(sizeof(timespec));

// The arrival of a datagram that recvmsg returned at `read_at`; `read_at` itself when the datagram
// carries no stamp. The stamp is on the wall clock: its age carries over to the steady one, and a
// wall clock set back since then counts the datagram as just read.
inline std::chrono::steady_clock::time_point arrival_of(msghdr& mh, std::chrono::steady_clock::time_point read_at) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
      continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    if (age.count() > 0) return read_at - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
  return read_at;
}

// One datagram as read_stamped took it: its length (cut to the buffer), sender and arrival.
struct stamped_datagram {
  size_t len;
  sender_address from;
  std::chrono::steady_clock::time_point arrived;
};

// Reads the next queued datagram into `buf` without waiting. nullopt when none is queued (errno
// EAGAIN or EWOULDBLOCK) or on an error of the socket. `raw_from`, when given, gets the sender's
// address as the socket gives it (a packet socket's link-level one, say).
inline std::optional<stamped_datagram> read_stamped(int fd, void* buf, size_t size, sockaddr_storage* raw_from = nullptr) {
  iovec iov{buf, size};
  sockaddr_storage from{};
  alignas(cmsghdr) char control[kArrivalStampSpace];
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &mh, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  if (raw_from) *raw_from = from;
  return stamped_datagram{static_cast<size_t>(n), sender_address::of(from, mh.msg_namelen),
                          arrival_of(mh, std::chrono::steady_clock::now())};
}

}  // namespace hl
