// One name lookup through the system's own resolver: getaddrinfo, as the machine is set up
// (nsswitch.conf's sources in their order, resolv.conf's servers, search list, ndots, rotate,
// time-outs and tries), so every name is found as any other program on the machine finds it.
// getaddrinfo cannot be cancelled, so each lookup runs on a thread of its own and no lookup ever
// waits for another's: a source that holds one name (an mDNS source waiting for an offline camera,
// a silent name server) holds that lookup only.
//
// The owner watches fd() like a socket and takes the result once it is readable. An owner that
// gives up (a stop) abandons the lookup and drops it: getaddrinfo ends on its thread and reaches
// nobody, the thread and the descriptor going with it; the thread holds only this object, so
// neither a stop, nor the I/O pool's release, nor the process's exit waits for it.
//
// Threads at once are bounded (kMostThreads, the abandoned ones still in getaddrinfo counted):
// far above what the tool and its SDKs look up at once, so only a flood of lookups held in a slow
// source reaches it. Past it a lookup waits for the first thread to come free, in the order they
// came; one given up while it waits leaves the queue at once and never reaches getaddrinfo.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wz {

class system_lookup {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;
    static constexpr int kMostThreads = 256;

    // Starts looking up host's addresses (both families) for port; null, ec set, when it cannot
    // (no descriptor, no thread to be had).
    static std::shared_ptr<system_lookup> start(const std::string& host, uint16_t port, boost::system::error_code& ec);
    ~system_lookup();
    system_lookup(const system_lookup&) = delete;
    system_lookup& operator=(const system_lookup&) = delete;

    // Readable once the lookup is done.
    int fd() const { return fd_; }
    bool done() const;
    // Once done: the endpoints in getaddrinfo's order, or its failure as Asio's resolver reports it.
    std::vector<endpoint> take(boost::system::error_code& ec);
    void abandon();

    // Threads running lookups now, and lookups waiting for one (for tests: none is left once every
    // lookup has ended).
    static int threads();
    static int waiting();

private:
    friend class system_lookup_runner;

    system_lookup(std::string host, uint16_t port, int fd);
    void run();

    const std::string host_;
    const uint16_t port_;
    const int fd_;
    std::atomic<bool> abandoned_{false};
    mutable std::mutex mu_;
    bool done_ = false;
    boost::system::error_code ec_;
    std::vector<endpoint> endpoints_;
};

}  // namespace wz
