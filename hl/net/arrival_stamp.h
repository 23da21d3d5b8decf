// When the kernel queued a datagram (SO_TIMESTAMPNS), on the steady clock: a reader that runs late
// or reads behind a flood still judges each datagram by when it came.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace hl {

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

}  // namespace hl
