// getaddrinfo for a name c-ares cannot find, so that every name the system resolves is found:
// the sources of nsswitch.conf besides files and dns (mDNS for ".local" names among them) are
// reached only through it. The name servers had their turn through c-ares, so its thread's
// resolver asks them nothing again: a silent name server costs the lookup its time once. It
// cannot be cancelled, so it runs on a thread of its own: a few threads at most, started when a
// lookup is queued and ended once none waits, never joined.
//
// The owner watches fd() like a socket of its lookup and takes the result once it is readable.
// An owner that gives up (a stop) abandons the object and drops it: a lookup not yet begun leaves
// the queue, its descriptor closing with the owner's reference, and never begins; one under way
// ends on its thread and reaches nobody; the thread holds only this object,
// so neither a stop, nor the I/O pool's release, nor the process's exit waits for it.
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
    // Enough for the names an installer types at once; a flood of them waits its turn instead of
    // costing a thread each.
    static constexpr int kMostThreads = 32;

    // Queues the lookup of host's addresses (both families) for port; null when it cannot be
    // queued (no descriptor or no thread to be had).
    static std::shared_ptr<system_lookup> start(const std::string& host, uint16_t port);
    ~system_lookup();
    system_lookup(const system_lookup&) = delete;
    system_lookup& operator=(const system_lookup&) = delete;

    // Readable once the lookup is done.
    int fd() const { return fd_; }
    bool done() const;
    // Once done: the endpoints in getaddrinfo's order, or its failure as Asio's resolver reports it.
    std::vector<endpoint> take(boost::system::error_code& ec);
    void abandon();

    // Threads running lookups now (for tests: none is left once every lookup has ended).
    static int threads();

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
