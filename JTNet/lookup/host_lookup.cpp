#include "host_lookup.h"

#include "wake_signal.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

namespace wz {

namespace {

using tcp = boost::asio::ip::tcp;

// The sockets a lookup wants watched, as poll takes them.
void watch_socket(void* owner, int fd, bool read, bool write)
{
    auto& fds = *static_cast<std::vector<pollfd>*>(owner);
    auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (events == 0) {
        if (it != fds.end())
            fds.erase(it);
        return;
    }
    if (it != fds.end())
        it->events = events;
    else
        fds.push_back(pollfd{fd, events, 0});
}

}  // namespace

bool port_in_range(int32_t port, boost::system::error_code& ec)
{
    if (port >= 0 && port <= 0xFFFF)
        return true;
    ec = boost::asio::error::service_not_found;
    return false;
}

std::vector<tcp::endpoint> lookup_host(const std::string& host, int32_t port, const wake_signal& wake,
                                       boost::system::error_code& ec)
{
    ec = {};
    if (!port_in_range(port, ec))
        return {};
    if (auto literal = address_literal(host, static_cast<uint16_t>(port)))
        return {*literal};

    std::vector<pollfd> sockets;  // outlives the lookup, which reports its closes on destruction
    try {
        dns_lookup lookup(&watch_socket, &sockets);
        if (!lookup.start(host, static_cast<uint16_t>(port), ec))
            return {};
        std::vector<pollfd> fds;
        while (!lookup.done()) {
            fds.assign(sockets.begin(), sockets.end());
            fds.push_back(pollfd{wake.fd(), POLLIN, 0});
            const auto left = lookup.timeout();
            const int timeout_ms = left == std::chrono::milliseconds::max() ? -1
                                                                            : static_cast<int>(std::min<int64_t>(left.count(), 3600000));
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ec = boost::system::error_code(errno, boost::system::system_category());
                return {};
            }
            if (fds.back().revents) {
                ec = boost::asio::error::operation_aborted;
                return {};
            }
            if (n == 0) {
                lookup.process(-1, -1);
                continue;
            }
            fds.pop_back();
            for (const pollfd& p : fds) {
                if (lookup.done())
                    break;
                // Errors and hang-ups are read off the socket by c-ares.
                const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (p.revents & POLLOUT) != 0;
                if (readable || writable)
                    lookup.process(readable ? p.fd : -1, writable ? p.fd : -1);
            }
        }
        return lookup.take(ec);
    } catch (...) {
        ec = boost::asio::error::no_memory;
        return {};
    }
}

}  // namespace wz
