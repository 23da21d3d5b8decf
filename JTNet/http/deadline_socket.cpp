/*
 * Gives blocking reads, writes and connects on a non-blocking descriptor, with poll as the only
 * place that waits. Each call tries its system call and goes through wait() when the socket is not
 * ready, so one deadline and one wake-up bound them all. drained_ carries over from one read to
 * the next whether a poll is needed first. Results come back as error codes: timeout for the
 * deadline, operation_aborted for the wake-up, the errno value for a failed system call.
 */
#include "deadline_socket.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wz {

namespace {

boost::system::error_code errno_code(int e) { return boost::system::error_code(e, boost::system::system_category()); }

}  // namespace

void deadline_socket::close()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    // Marks the socket closed, so that a second close() does nothing and cannot hit a descriptor
    // number reused elsewhere.
    fd_ = -1;
}

void deadline_socket::connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, boost::system::error_code& ec)
{
    close();
    timed_out_ = false;
    // Stays as the result when the list is empty.
    ec = boost::asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        fd_ = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            ec = errno_code(errno);
            continue;
        }
        // One request is one send; replies come back before the next, so Nagle only adds delay
        // where a write is split.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Clears the error of the previous address; the test after the connect relies on it.
        ec = {};
        if (::connect(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
            if (errno != EINPROGRESS)
                ec = errno_code(errno);
            else if (wait(POLLOUT, ec)) {
                // poll reports a failed connect as ready too, so the real outcome is taken from
                // SO_ERROR.
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                if (err != 0)
                    ec = errno_code(err);
            }
        }
        if (!ec) {
            drained_ = true;
            return;
        }
        close();
        // Neither the deadline nor a wake-up leaves time for the next address.
        if (timed_out_ || ec == boost::asio::error::operation_aborted)
            return;
    }
}

bool wait_or_wake(int fd, short events, const wake_signal& wake, std::chrono::steady_clock::time_point deadline,
                  bool& timed_out, boost::system::error_code& ec)
{
    using clock = std::chrono::steady_clock;
    for (;;) {
        int timeout_ms = -1;
        if (deadline != clock::time_point::max()) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) {
                timed_out = true;
                ec = boost::beast::error::timeout;
                return false;
            }
            // Rounded up, so the wait never ends just before the deadline and spins.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            // A wait is cut into pieces of at most an hour, which keeps the value within an int. A
            // deadline 90 minutes away polls for 60, comes back with n == 0 and polls for the
            // remaining 30.
            timeout_ms = ms > 3600000 ? 3600000 : static_cast<int>(ms);
        }
        pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
        // Without a wake descriptor only the first entry is polled, and the second keeps the zero
        // revents it was initialized with.
        const int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            // The time left is worked out again at the top, so signals do not lengthen the wait.
            if (errno == EINTR)
                continue;
            ec = errno_code(errno);
            return false;
        }
        if (n == 0)
            continue;  // the deadline is checked at the top
        // Tested before the socket's own events: when both are ready, the wake-up wins.
        if (fds[1].revents) {
            ec = boost::asio::error::operation_aborted;
            return false;
        }
        // Errors and hang-ups are read off the following call.
        return true;
    }
}

bool deadline_socket::expired(boost::system::error_code& ec)
{
    // The wake-up comes first, so a stop given after the deadline has passed still reads as
    // operation_aborted and leaves timed_out_ alone.
    if (wake_.raised()) {
        ec = boost::asio::error::operation_aborted;
        return true;
    }
    if (deadline_ != clock::time_point::max() && clock::now() >= deadline_) {
        timed_out_ = true;
        ec = boost::beast::error::timeout;
        return true;
    }
    return false;
}

bool deadline_socket::wait(short events, boost::system::error_code& ec)
{
    return wait_or_wake(fd_, events, wake_, deadline_, timed_out_, ec);
}

std::size_t deadline_socket::receive(const spans& in, boost::system::error_code& ec)
{
    ec = {};
    if (fd_ < 0) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    // An empty read must not reach recvmsg, whose 0 would be taken for the end of the stream.
    if (in.n == 0)
        return 0;
    iovec iov[kMaxSpans];
    std::size_t total = 0;
    for (std::size_t i = 0; i < in.n; ++i) {
        iov[i].iov_base = const_cast<void*>(in.s[i].data);
        iov[i].iov_len = in.s[i].size;
        total += in.s[i].size;
    }
    for (;;) {
        if (expired(ec) || (drained_ && !wait(POLLIN, ec)))
            return 0;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = in.n;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n > 0) {
            // With room for 4096 bytes, a read of 300 emptied the socket and the next one polls
            // first. A read of all 4096 may have left more, so the next tries recvmsg at once and
            // falls back to polling on EAGAIN.
            drained_ = static_cast<std::size_t>(n) < total;
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            continue;
        }
        ec = errno_code(errno);
        return 0;
    }
}

std::size_t deadline_socket::send(const spans& out, boost::system::error_code& ec)
{
    ec = {};
    if (fd_ < 0) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    if (out.n == 0)
        return 0;
    iovec iov[kMaxSpans];
    for (std::size_t i = 0; i < out.n; ++i) {
        iov[i].iov_base = const_cast<void*>(out.s[i].data);
        iov[i].iov_len = out.s[i].size;
    }
    for (;;) {
        // Tried before any wait: the deadline and a wake-up end only a write that has to wait.
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = out.n;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process. The count may be less than what was offered; the
        // caller sends the rest.
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait(POLLOUT, ec))
                return 0;
            continue;
        }
        ec = errno_code(errno);
        return 0;
    }
}

}  // namespace wz
