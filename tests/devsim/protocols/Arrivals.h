// When bytes reached a socket: a read that takes the kernel's receive time with it, and a log of
// the bytes of a transfer by that time, so a test can ask what arrived after a moment (a Stop)
// rather than what a device got round to reading after it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace devsim {

// Makes every read of the socket carry the kernel's receive time (read_stamped).
inline void stamp_arrivals(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// One read of at most `n` bytes without waiting, as recv gives it (-1 with errno). `at` is when
// the kernel received what was read (of a stream, its last segment); the time of the read when
// the socket notes no arrivals.
inline ssize_t read_stamped(int fd, void* buf, size_t n, std::chrono::system_clock::time_point& at)
{
    iovec piece{buf, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
    const int err = errno;
    at = std::chrono::system_clock::now();
    errno = err;
    if (got <= 0)
        return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
    }
    return got;
}

// Bytes of a transfer by the time they reached the device. Safe from any thread.
class ArrivalLog {
public:
    void note(std::chrono::system_clock::time_point at, size_t n)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Pieces that came in the same read share their time: one entry for them.
        if (!log_.empty() && log_.back().first == at)
            log_.back().second += n;
        else
            log_.emplace_back(at, n);
    }
    uint64_t bytes() const { return after(std::chrono::system_clock::time_point::min()); }
    uint64_t after(std::chrono::system_clock::time_point t) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        uint64_t n = 0;
        for (const auto& a : log_)
            if (a.first > t)
                n += a.second;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::chrono::system_clock::time_point, size_t>> log_;
};

}  // namespace devsim
