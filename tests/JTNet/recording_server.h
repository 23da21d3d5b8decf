// An HTTP/1.1 server on 127.0.0.1 (its port picked by the kernel) that records the target of every
// request head it reads, in the order they come, and the connection it came on, so a test can tell
// which requests reached the wire and how. It answers 200 "ok" with keep-alive, except targets
// under "/hold/": those it never answers, and the connection stays open until the client closes
// it. A test may script the answers instead. One thread per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Heads read so far whose target is `target`.
    int count(const std::string& target) const;
    // Waits until n heads for target have come; false when the time ran out first.
    bool wait_for(const std::string& target, int n, std::chrono::milliseconds timeout) const;
    // The connections (numbered from 1 in the order accepted) the heads for target came on.
    std::vector<int> connections_of(const std::string& target) const;
    // Waits until n connections have been accepted, whatever they send; false when the time ran
    // out first.
    bool wait_accepted(int n, std::chrono::milliseconds timeout) const;
    int accepted() const;

private:
    void accept_loop();
    void serve(int fd, int connection);
    void serve_connection(int fd, int connection);
    void record(const std::string& target, int connection);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Script script_;
    std::vector<std::string> targets_;
    std::vector<int> connections_;  // of each of targets_
    std::vector<int> fds_;
    int accepted_ = 0;
    std::vector<std::thread> sessions_;
    bool closing_ = false;
};

}  // namespace httptest
