/*
 * Plays the server's side of each connection: connections_ hands a descriptor to serve, which
 * wraps it in a Link, and the Link hides whether bytes pass through OpenSSL or straight to the
 * socket. In the burst and drip modes serve alternates between reading a request head and writing
 * its answers, until a read or write fails or the server is closing; flood never returns to
 * reading. The connection threads share the settings, the TLS context and an atomic count of
 * interim answers, which wait_sent polls.
 */
#include "interim_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>

#include <thread>

namespace httptest {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
const std::string kEarlyHints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
// Content-Length must match the body: the connection stays open afterwards, so the length alone
// tells the client where this answer ends.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One connection's bytes, in clear text or TLS.
class Link {
public:
    // The TLS handshake runs here, and a failure is kept in broken_, which serve checks before it
    // reads or writes.
    Link(int fd, SSL_CTX* ctx) : fd_(fd)
    {
        if (!ctx)
            return;
        ssl_ = SSL_new(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1)
            broken_ = true;
    }
    ~Link()
    {
        // SSL_set_fd does not pass ownership of the descriptor, so it is still open after this.
        if (ssl_)
            SSL_free(ssl_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool broken() const { return broken_; }

    // Reads up to the end of a request head (a body, if any, is never read).
    bool read_head()
    {
        // Bytes that arrive behind the blank line in the same read are dropped with head, so a
        // client must wait for its answer before sending the next request.
        std::string head;
        char c[512];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = ssl_ ? SSL_read(ssl_, c, sizeof c) : static_cast<int>(::recv(fd_, c, sizeof c, 0));
            if (n <= 0 || head.size() > 65536)
                return false;
            head.append(c, static_cast<size_t>(n));
        }
        return true;
    }

    bool write(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            // Either call may take only part of the bytes, so the loop resumes at the first unsent
            // one.
            const int n = ssl_ ? SSL_write(ssl_, bytes.data() + at, static_cast<int>(bytes.size() - at))
                               : static_cast<int>(::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool broken_ = false;
};

// A TLS server context with cert and key (PEM files); null when they cannot be loaded.
SSL_CTX* server_context(const std::string& cert, const std::string& key)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1)
        return ctx;
    SSL_CTX_free(ctx);
    return nullptr;
}

std::string repeated(const std::string& one, size_t times)
{
    std::string out;
    out.reserve(one.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += one;
    return out;
}

}  // namespace

// Members are initialised in the header's order, so tls_ and ready_ are set before connections_
// can run serve on another thread.
InterimServer::InterimServer(Mode mode, int count, std::chrono::milliseconds interval, const std::string& cert,
                             const std::string& key, size_t pad)
    : mode_(mode),
      count_(count),
      interval_(interval),
      pad_(pad),
      tls_(cert.empty() ? nullptr : server_context(cert, key)),
      ready_(cert.empty() || tls_),
      connections_(16, [this](int fd, int) { serve(fd); })
{
}

InterimServer::~InterimServer()
{
    // Must come before the free: a running serve may still pass tls_ to SSL_new.
    connections_.stop();
    if (tls_)
        SSL_CTX_free(tls_);
}

bool InterimServer::wait_sent(uint64_t n, std::chrono::milliseconds timeout) const
{
    const auto until = Clock::now() + timeout;
    // The count is tested before the clock, so a count already reached succeeds even with a zero
    // timeout.
    while (sent_.load() < n) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void InterimServer::serve(int fd)
{
    // OpenSSL writes with write(2): a client that has gone must end the write, not the process.
    sigset_t pipe;
    // The mask belongs to the calling thread, so each serve call sets it for itself.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (!ready_)
        return;
    Link link(fd, tls_);
    if (link.broken())
        return;
    while (!connections_.closing() && link.read_head()) {
        switch (mode_) {
        case Mode::flood: {
            // As fast as the connection takes them: each write a socket's worth.
            const std::string chunk = repeated(kProcessing, 16384 / kProcessing.size());
            // One answer is 27 bytes, so a chunk holds 606 whole ones, 16362 bytes.
            const uint64_t per_chunk = 16384 / kProcessing.size();
            while (!connections_.closing() && link.write(chunk))
                sent_ += per_chunk;
            return;
        }
        case Mode::burst: {
            const std::string hints =
                pad_ ? "HTTP/1.1 103 Early Hints\r\nX-Pad: " + std::string(pad_, 'p') + "\r\n\r\n" : kEarlyHints;
            if (!link.write(repeated(hints, static_cast<size_t>(count_)) + kOk))
                return;
            // Added only once the whole write has succeeded, so a burst cut short counts as none.
            sent_ += static_cast<uint64_t>(count_);
            break;
        }
        case Mode::drip:
            for (int i = 0; i < count_; ++i) {
                if (connections_.closing() || !link.write(kProcessing))
                    return;
                ++sent_;
                // Also sleeps after the last one: with 3 answers and 100 ms, they leave at about
                // 0, 100 and 200 ms and the 200 at 300 ms.
                std::this_thread::sleep_for(interval_);
            }
            if (!link.write(kOk))
                return;
            break;
        }
    }
}

}  // namespace httptest
