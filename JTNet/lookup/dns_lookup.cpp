#include "dns_lookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <ares.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace wz {

namespace {

using tcp = boost::asio::ip::tcp;

bool library_ready()
{
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

// Whether the system names how often a server is asked (resolv.conf's or RES_OPTIONS's
// "attempts:"). Without it glibc asks twice and c-ares four times, its waits doubling each round:
// a silent server would hold a lookup for 75 s instead of 10.
bool attempts_configured()
{
    if (const char* env = std::getenv("RES_OPTIONS"); env && std::strstr(env, "attempts:"))
        return true;
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 7, "options") == 0 && line.find("attempts:") != std::string::npos)
            return true;
    return false;
}
constexpr int kDefaultAttempts = 2;

boost::system::error_code lookup_error(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
        return boost::asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
        return boost::asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
        return boost::asio::error::no_memory;
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
        return boost::asio::error::operation_aborted;
    default:
        return boost::asio::error::no_recovery;
    }
}

}  // namespace

std::optional<tcp::endpoint> address_literal(const std::string& host, uint16_t port)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return tcp::endpoint(address, port);
}

dns_lookup::dns_lookup(watch_fn watch, void* owner) : watch_(watch), owner_(owner) {}

dns_lookup::~dns_lookup()
{
    // Closes the lookup's sockets (each told to the watcher first) and ends the lookup.
    if (channel_)
        ares_destroy(channel_);
}

bool dns_lookup::start(const std::string& host, uint16_t port, boost::system::error_code& ec)
{
    ec = {};
    // c-ares would ask the name server about an empty name.
    if (host.empty()) {
        ec = boost::asio::error::host_not_found;
        return false;
    }
    if (channel_ || !library_ready()) {
        ec = boost::asio::error::no_recovery;
        return false;
    }
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &dns_lookup::on_socket;
    options.sock_state_cb_data = this;
    if (!attempts_configured()) {
        options.tries = kDefaultAttempts;
        mask |= ARES_OPT_TRIES;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
        channel_ = nullptr;
        ec = lookup_error(status);
        return false;
    }
    port_ = port;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &dns_lookup::on_result, this);
    return true;
}

void dns_lookup::process(int read_fd, int write_fd)
{
    if (channel_ && !done_)
        ares_process_fd(channel_, read_fd < 0 ? ARES_SOCKET_BAD : read_fd, write_fd < 0 ? ARES_SOCKET_BAD : write_fd);
}

std::chrono::milliseconds dns_lookup::timeout() const
{
    if (!channel_ || done_)
        return std::chrono::milliseconds::max();
    timeval tv{};
    const timeval* left = ares_timeout(channel_, nullptr, &tv);
    if (!left)
        return std::chrono::milliseconds::max();
    // Rounded up, so a wait never ends just before c-ares's own time and spins.
    return std::chrono::milliseconds(static_cast<int64_t>(left->tv_sec) * 1000 + (left->tv_usec + 999) / 1000);
}

std::vector<dns_lookup::endpoint> dns_lookup::take(boost::system::error_code& ec)
{
    ec = done_ ? ec_ : boost::asio::error::operation_aborted;
    return std::move(endpoints_);
}

void dns_lookup::on_socket(void* self, int fd, int read, int write)
{
    auto* lookup = static_cast<dns_lookup*>(self);
    lookup->watch_(lookup->owner_, fd, read != 0, write != 0);
}

void dns_lookup::on_result(void* self, int status, int, ares_addrinfo* res)
{
    auto* lookup = static_cast<dns_lookup*>(self);
    lookup->done_ = true;
    lookup->ec_ = status == ARES_SUCCESS ? boost::system::error_code() : lookup_error(status);
    if (res) {
        try {
            for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
                if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                    sockaddr_in a;
                    std::memcpy(&a, n->ai_addr, sizeof a);
                    lookup->endpoints_.emplace_back(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), lookup->port_);
                } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                    sockaddr_in6 a;
                    std::memcpy(&a, n->ai_addr, sizeof a);
                    boost::asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
                    lookup->endpoints_.emplace_back(boost::asio::ip::address_v6(bytes, a.sin6_scope_id), lookup->port_);
                }
            }
        } catch (...) {
            lookup->ec_ = boost::asio::error::no_memory;
        }
        ares_freeaddrinfo(res);
    }
    if (!lookup->ec_ && lookup->endpoints_.empty())
        lookup->ec_ = boost::asio::error::host_not_found;
}

}  // namespace wz
