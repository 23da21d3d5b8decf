// An HTTP/1.1 server on 127.0.0.1 (port picked by the kernel), in clear text or TLS, that answers
// each request with interim (1xx) answers, as a device under test:
//   flood      "102 Processing" as fast as the connection takes them, for ever
//   burst N    N "103 Early Hints" in one write (each with a header of `pad` bytes), then 200 "ok"
//   drip N MS  N "102 Processing", one every MS milliseconds, then 200 "ok"
// One thread per connection; the server's end closes every connection.
#pragma once

#include "connection_threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace httptest {

class InterimServer {
public:
    enum class Mode { flood, burst, drip };

    // cert and key (PEM files) for TLS; clear text when empty.
    InterimServer(Mode mode, int count = 0, std::chrono::milliseconds interval = {}, const std::string& cert = {},
                  const std::string& key = {}, size_t pad = 0);
    ~InterimServer();
    InterimServer(const InterimServer&) = delete;
    InterimServer& operator=(const InterimServer&) = delete;

    bool ok() const { return ready_ && connections_.ok(); }
    uint16_t port() const { return connections_.port(); }
    // Interim answers written so far, on all connections.
    uint64_t interim_sent() const { return sent_.load(); }
    // Waits until at least n interim answers have been written; false when the time ran out.
    bool wait_sent(uint64_t n, std::chrono::milliseconds timeout) const;

private:
    void serve(int fd);

    Mode mode_;
    int count_;
    std::chrono::milliseconds interval_;
    size_t pad_;
    SSL_CTX* tls_ = nullptr;
    bool ready_ = false;  // the TLS context, when asked for, is loaded
    std::atomic<uint64_t> sent_{0};
    ConnectionThreads connections_;  // last: its threads end before the rest goes
};

}  // namespace httptest
