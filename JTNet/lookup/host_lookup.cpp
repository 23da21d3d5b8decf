/*
 * Turns a host and port into TCP endpoints while the calling thread waits. lookup_host checks the
 * port, tries the host as an address literal, and only then starts a system_lookup and polls its
 * descriptor beside the wake signal's. Either the lookup's result is taken, or a wake-up abandons
 * it.
 */
#include "host_lookup.h"

#include "system_lookup.h"
#include "wake_signal.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <poll.h>

namespace wz {

using tcp = boost::asio::ip::tcp;

std::optional<tcp::endpoint> address_literal(const std::string& host, uint16_t port)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return tcp::endpoint(address, port);
}

int64_t port_number(const std::string& text)
{
    // Five digits at most keep n at 99999 or below, so it cannot overflow. "70000" passes here as
    // 70000; refusing it falls to port_in_range.
    if (text.size() > 5)
        return -1;
    int64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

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
    try {
        if (auto literal = address_literal(host, static_cast<uint16_t>(port)))
            return {*literal};
        const auto lookup = system_lookup::start(host, static_cast<uint16_t>(port), ec);
        if (!lookup)
            return {};
        for (;;) {
            pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {lookup->fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                // An interrupting signal is no wake-up: the poll set is built afresh and the wait
                // goes on.
                if (errno == EINTR)
                    continue;
                ec = boost::system::error_code(errno, boost::system::system_category());
                lookup->abandon();
                return {};
            }
            // Looked at before the lookup, so a wake-up wins when both are ready.
            if (fds[0].revents) {
                ec = boost::asio::error::operation_aborted;
                lookup->abandon();
                return {};
            }
            if (lookup->done())
                return lookup->take(ec);
        }
    } catch (...) {
        ec = boost::asio::error::no_memory;
        return {};
    }
}

}  // namespace wz
