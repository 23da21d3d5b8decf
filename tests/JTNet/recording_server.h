// An HTTP/1.1 server on 127.0.0.1 (its port picked by the kernel) that records the target of every
// request head it reads, in the order they come, so a test can tell which requests reached the
// wire. It answers 200 "ok" with keep-alive, except targets under "/hold/": those it never
// answers, and the connection stays open until the client closes it. One thread per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

class RecordingServer {
public:
    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Heads read so far whose target is `target`.
    int count(const std::string& target) const;
    // Waits until n heads for target have come; false when the time ran out first.
    bool wait_for(const std::string& target, int n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);
    void serve_connection(int fd);
    void record(const std::string& target);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> targets_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
    bool closing_ = false;
};

}  // namespace httptest
