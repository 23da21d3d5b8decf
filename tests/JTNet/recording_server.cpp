/*
 * Serves HTTP requests over loopback connections and logs their targets for tests to query. Each
 * connection runs serve, which cuts complete requests out of the received bytes, passes the target
 * to record and only then answers, so a client holding its answer can already count its request.
 * record extends two parallel vectors under one mutex and wakes wait_for; the query methods read
 * them under the same mutex.
 */
#include "recording_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace httptest {

namespace {

// Applies only while the blank line that ends a head is missing; a body is not limited by it.
constexpr size_t kHeadLimit = 65536;

// The Content-Length of a head, 0 when it has none.
size_t content_length(const std::string& head)
{
    // Starting with the line break ties the match to the beginning of a header line, so the name
    // inside a target or a value does not count.
    static const char kName[] = "\r\ncontent-length:";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0)
            return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    return 0;
}

}  // namespace

RecordingServer::RecordingServer(Script script)
    : script_(std::move(script)), connections_(64, [this](int fd, int connection) { serve(fd, connection); })
{
}

// Stops the connections while the script, mutex and vectors that serve uses still exist.
RecordingServer::~RecordingServer() { connections_.stop(); }

int RecordingServer::count(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(targets_.begin(), targets_.end(), target));
}

bool RecordingServer::wait_for(const std::string& target, int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before the first wait, so requests that came earlier count too.
    return cv_.wait_for(lock, timeout, [&] { return std::count(targets_.begin(), targets_.end(), target) >= n; });
}

std::vector<int> RecordingServer::connections_of(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> found;
    for (size_t i = 0; i < targets_.size(); ++i)
        if (targets_[i] == target)
            found.push_back(target_connections_[i]);
    return found;
}

void RecordingServer::record(const std::string& target, int connection)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
        target_connections_.push_back(connection);
    }
    cv_.notify_all();
}

void RecordingServer::serve(int fd, int connection)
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
                // Bytes past this request stay in the buffer, so a pipelined request is handled on
                // the next pass without another recv.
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
