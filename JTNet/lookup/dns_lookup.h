// One name lookup through c-ares, driven by whichever loop its owner runs: the owner watches the
// sockets it names, calls process when one is ready or the timeout has passed, and takes the
// result once the lookup is done. Nothing of c-ares runs on a thread of its own, so a lookup that
// is given up is simply destroyed: its sockets close and nothing of it is left anywhere, however
// long the name server would have kept quiet.
//
// The system's configuration is read as the system's own resolver reads it: /etc/resolv.conf
// (servers, search list), the hosts file and the order of nsswitch.conf through c-ares; the
// time-outs and tries of resolv.conf and RES_OPTIONS here, as glibc reads them (c-ares 1.18 reads
// neither), so each name ends when getaddrinfo's would (lookup_deadline). When nsswitch.conf
// names sources besides files and dns, a name c-ares cannot find goes on to them through
// getaddrinfo, and a ".local" name goes there at once (system_lookup): its descriptor is watched
// like a socket, and a lookup given up leaves it behind. A name only such a source knows is so
// found once the name servers have answered or had their time, also where the hosts line puts
// that source before dns.
#pragma once

#include "lookup_deadline.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

struct ares_channeldata;
struct ares_addrinfo;

namespace wz {

// host as an IP address literal, with port; nothing when it is a name. A literal needs no lookup.
std::optional<boost::asio::ip::tcp::endpoint> address_literal(const std::string& host, uint16_t port);
// An IPv4 or IPv6 socket address with port; nothing for any other.
std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(const sockaddr* sa, std::size_t len, uint16_t port);

class system_lookup;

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
    struct io;  // c-ares's socket functions, seeing what goes to and comes from name servers

    static void on_socket(void* self, int fd, int read, int write);
    static void on_result(void* self, int status, int timeouts, ares_addrinfo* res);
    // After every call into c-ares: a failure that getaddrinfo may still answer goes on there.
    void after_step();
    bool start_system();
    void drop_system();

    watch_fn watch_;
    void* owner_;
    std::string host_;
    ares_channeldata* channel_ = nullptr;
    uint16_t port_ = 0;
    bool done_ = false;
    bool ending_ = false;
    bool expired_ = false;  // the name's time was over: c-ares was told to give up
    bool ask_ = true;       // the name servers are asked at all
    bool others_ = false;   // nsswitch.conf names sources besides files and dns
    bool to_system_ = false;
    std::optional<lookup_deadline> deadline_;
    std::vector<int> datagram_sockets_;
    std::shared_ptr<system_lookup> system_;
    boost::system::error_code ec_;
    std::vector<endpoint> endpoints_;
};

}  // namespace wz
