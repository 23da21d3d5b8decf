// One name lookup through c-ares, driven by whichever loop its owner runs: the owner watches the
// sockets c-ares names, calls process when one is ready or the timeout has passed, and takes the
// result once the lookup is done. Nothing of it runs on a thread of its own, so a lookup that is
// given up is simply destroyed: its sockets close and nothing of it is left anywhere, however
// long the name server would have kept quiet.
//
// The system's configuration is read as the system's own resolver reads it: /etc/resolv.conf
// (servers, search list, timeout, attempts), the hosts file and the order of nsswitch.conf.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ares_channeldata;
struct ares_addrinfo;

namespace wz {

// host as an IP address literal, with port; nothing when it is a name. A literal needs no lookup.
std::optional<boost::asio::ip::tcp::endpoint> address_literal(const std::string& host, uint16_t port);

class dns_lookup {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;
    // Called whenever c-ares wants fd watched for reading and/or writing; both false: no longer,
    // and fd is about to be closed. Runs inside start, process and the destructor.
    using watch_fn = void (*)(void* owner, int fd, bool read, bool write);

    dns_lookup(watch_fn watch, void* owner);
    ~dns_lookup();
    dns_lookup(const dns_lookup&) = delete;
    dns_lookup& operator=(const dns_lookup&) = delete;

    // Starts looking up the addresses of host (both families, sorted by the system's rules) for
    // port. False, ec set, when it cannot start. A name of the hosts file is done on return.
    bool start(const std::string& host, uint16_t port, boost::system::error_code& ec);
    // A watched socket is ready (-1 for none of that kind), or the timeout has passed.
    void process(int read_fd, int write_fd);
    // Time left until process must be called though no socket is ready; max() for none.
    std::chrono::milliseconds timeout() const;

    bool done() const { return done_; }
    // Once done: the endpoints in the resolver's order, or the failure (host_not_found and the
    // other errors of Asio's resolver).
    std::vector<endpoint> take(boost::system::error_code& ec);

private:
    static void on_socket(void* self, int fd, int read, int write);
    static void on_result(void* self, int status, int timeouts, ares_addrinfo* res);

    watch_fn watch_;
    void* owner_;
    ares_channeldata* channel_ = nullptr;
    uint16_t port_ = 0;
    bool done_ = false;
    boost::system::error_code ec_;
    std::vector<endpoint> endpoints_;
};

}  // namespace wz
