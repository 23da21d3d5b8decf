#include "recording_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace httptest {

namespace {

constexpr size_t kHeadLimit = 65536;

// The Content-Length of a head, 0 when it has none.
size_t content_length(const std::string& head)
{
    static const char kName[] = "\r\ncontent-length:";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0)
            return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    return 0;
}

}  // namespace

RecordingServer::RecordingServer(Script script) : script_(std::move(script))
{
    listener_ = open_loopback_listener(64, port_);
    if (listener_ < 0)
        return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingServer::~RecordingServer()
{
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_)
        t.join();
    for (int fd : fds_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

int RecordingServer::count(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(targets_.begin(), targets_.end(), target));
}

bool RecordingServer::wait_for(const std::string& target, int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(targets_.begin(), targets_.end(), target) >= n; });
}

std::vector<int> RecordingServer::connections_of(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> found;
    for (size_t i = 0; i < targets_.size(); ++i)
        if (targets_[i] == target)
            found.push_back(connections_[i]);
    return found;
}

bool RecordingServer::wait_accepted(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

int RecordingServer::accepted() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

void RecordingServer::record(const std::string& target, int connection)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
        connections_.push_back(connection);
    }
    cv_.notify_all();
}

void RecordingServer::accept_loop()
{
    for (int connection = 1;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closing_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            ++accepted_;
            sessions_.emplace_back([this, fd, n = connection++] { serve(fd, n); });
        }
        cv_.notify_all();
    }
}

void RecordingServer::serve(int fd, int connection)
{
    serve_connection(fd, connection);
    // Closed here, so many rounds of short connections do not pile up descriptors.
    std::lock_guard<std::mutex> lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
}

void RecordingServer::serve_connection(int fd, int connection)
{
    static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    std::string in;
    char buf[16384];
    for (;;) {
        const size_t head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::string head = in.substr(0, head_end + 2);
            const size_t length = content_length(head);
            if (in.size() >= head_end + 4 + length) {
                in.erase(0, head_end + 4 + length);
                // "METHOD TARGET HTTP/1.1"
                const size_t sp1 = head.find(' ');
                const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
                const std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
                record(target, connection);
                if (!script_.answer && target.rfind("/hold/", 0) == 0)
                    continue;
                const std::string answer = script_.answer ? script_.answer(target, head) : kAnswer;
                if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
                    return;
                if (script_.after)
                    script_.after(fd, target);
                continue;
            }
        } else if (in.size() > kHeadLimit) {
            return;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        in.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace httptest
