// An HTTP/1.1 server on 127.0.0.1 (its port picked by the kernel) that records the target of every
// request head it reads, in the order they come, and the connection it came on, so a test can tell
// which requests reached the wire and how. It answers 200 "ok" with keep-alive, except targets
// under "/hold/": those it never answers, and the connection stays open until the client closes
// it. A test may script the answers instead. One thread per connection.
#pragma once

#include "connection_threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace httptest {

class RecordingServer {
public:
    // A test's own answers: the bytes sent for a request (its target and its head), and what is
    // done on its connection (fd) once they are sent. Both run on the connection's thread.
    struct Script {
        std::function<std::string(const std::string& target, const std::string& head)> answer;
        std::function<void(int fd, const std::string& target)> after;
    };

    explicit RecordingServer(Script script = {});
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    bool ok() const { return connections_.ok(); }
    uint16_t port() const { return connections_.port(); }

    // Heads read so far whose target is `target`.
    int count(const std::string& target) const;
    // Waits until n heads for target have come; false when the time ran out first.
    bool wait_for(const std::string& target, int n, std::chrono::milliseconds timeout) const;
    // The connections (numbered from 1 in the order accepted) the heads for target came on.
    std::vector<int> connections_of(const std::string& target) const;
    // Waits until n connections have been accepted, whatever they send; false when the time ran
    // out first.
    bool wait_accepted(int n, std::chrono::milliseconds timeout) const { return connections_.wait_accepted(n, timeout); }
    int accepted() const { return connections_.accepted(); }

private:
    void serve(int fd, int connection);
    void record(const std::string& target, int connection);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Script script_;
    std::vector<std::string> targets_;
    std::vector<int> target_connections_;  // of each of targets_
    ConnectionThreads connections_;        // last: its threads end before the rest goes
};

}  // namespace httptest
