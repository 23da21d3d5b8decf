// The accepting half of a test server: a listener on 127.0.0.1 (port picked by the kernel) that
// serves each connection it accepts on a thread of its own and closes it when its serve returns.
// stop() (the destructor too) ends the accept, shuts every open connection down and joins every
// thread; a server calls it before it frees what its serve uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httptest {

class ConnectionThreads {
public:
    // serve(fd, connection): connections numbered from 1 in the order accepted.
    using Serve = std::function<void(int fd, int connection)>;

    ConnectionThreads(int backlog, Serve serve);
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    void stop();

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // Set once stop has begun: a serve that loops on its own looks at it.
    bool closing() const { return closing_.load(); }
    // Connections accepted so far, and a wait until n have been; false when the time ran out first.
    int accepted() const;
    bool wait_accepted(int n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    Serve serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> closing_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int accepted_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
};

}  // namespace httptest
