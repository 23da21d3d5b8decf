/*
 * An acceptor thread takes connections and starts a session thread for each, recording its
 * descriptor and number under one mutex. Session threads remove and close their own descriptors.
 * Stopping goes in order: the acceptor ends first, so the lists stop growing, then open sockets
 * are shut down and sessions joined.
 */
#include "connection_threads.h"

#include "loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace httptest {

ConnectionThreads::ConnectionThreads(int backlog, Serve serve) : serve_(std::move(serve))
{
    listener_ = open_loopback_listener(backlog, port_);
    if (listener_ < 0)
        return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectionThreads::~ConnectionThreads() { stop(); }

void ConnectionThreads::stop()
{
    closing_ = true;
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    if (acceptor_.joinable())
        acceptor_.join();
    {
        // The lock ends before the joins, since each session needs it to finish.
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // No thread is added once the acceptor has ended.
    for (auto& t : sessions_)
        if (t.joinable())
            t.join();
    if (listener_ >= 0) {
        ::close(listener_);
        // Makes a second stop, such as the destructor's, skip the listener.
        listener_ = -1;
    }
}

int ConnectionThreads::accepted() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

bool ConnectionThreads::wait_accepted(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if the count already reached n.
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

void ConnectionThreads::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A connection accepted while stopping is closed uncounted and unserved.
            if (closing_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            sessions_.emplace_back([this, fd, n = ++accepted_] { serve(fd, n); });
        }
        cv_.notify_all();
    }
}

void ConnectionThreads::serve(int fd, int connection)
{
    serve_(fd, connection);
    // Closed here, so many rounds of short connections do not pile up descriptors.
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing and closing under one lock keeps stop from shutting down a reused descriptor number.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
}

}  // namespace httptest
