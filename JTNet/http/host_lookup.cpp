#include "host_lookup.h"

#include "deadline_socket.h"
#include "io_context_pool.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wz {

namespace {

using tcp = boost::asio::ip::tcp;

// One lookup, shared by the waiting thread and the handlers on the I/O context, which alone touch
// the resolver. Whoever lets go last frees it.
struct pending_lookup {
    std::mutex mu;
    bool ended = false;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    std::unique_ptr<tcp::resolver> resolver;  // I/O thread only
    int ended_fd = -1;

    ~pending_lookup()
    {
        if (ended_fd >= 0)
            ::close(ended_fd);
    }

    void end(boost::system::error_code e, std::vector<tcp::endpoint> found = {})
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (ended)
                return;
            ended = true;
            ec = e;
            endpoints = std::move(found);
        }
        const uint64_t one = 1;
        (void)!::write(ended_fd, &one, sizeof one);
    }
};

// Held by every handler of a lookup: when the last one goes without an answer (a context that
// stopped and dropped its work), the lookup ends all the same.
struct lookup_guard {
    explicit lookup_guard(std::shared_ptr<pending_lookup> l) : lookup(std::move(l)) {}
    ~lookup_guard() { lookup->end(boost::asio::error::operation_aborted); }
    lookup_guard(const lookup_guard&) = delete;
    lookup_guard& operator=(const lookup_guard&) = delete;
    std::shared_ptr<pending_lookup> lookup;
};

// Waits until fd is readable (true) or the wake-up comes (false, ec set).
bool wait_readable(int fd, const wake_signal& wake, boost::system::error_code& ec)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
        if (fds[0].revents)
            return true;
        if (fds[1].revents) {
            ec = boost::asio::error::operation_aborted;
            return false;
        }
    }
}

}  // namespace

std::vector<tcp::endpoint> lookup_host(io_context& ioc, const std::string& host, int32_t port, const wake_signal& wake,
                                       boost::system::error_code& ec)
{
    ec = {};
    if (port >= 0 && port <= 0xFFFF) {
        boost::system::error_code literal;
        const auto address = boost::asio::ip::make_address(host, literal);
        if (!literal)
            return {tcp::endpoint(address, static_cast<uint16_t>(port))};
    }

    if (ioc.get_executor().running_in_this_thread()) {
        // A caller on the I/O thread itself (which posts must not be) cannot wait for that thread:
        // it looks up in place.
        std::vector<tcp::endpoint> found;
        for (const auto& entry : tcp::resolver(ioc).resolve(host, std::to_string(port), ec))
            found.push_back(entry.endpoint());
        return found;
    }

    auto lookup = std::make_shared<pending_lookup>();
    lookup->ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->ended_fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return {};
    }
    try {
        boost::asio::post(ioc, [&ioc, host, service = std::to_string(port), guard = std::make_shared<lookup_guard>(lookup)] {
            auto& l = *guard->lookup;
            l.resolver = std::make_unique<tcp::resolver>(ioc);
            l.resolver->async_resolve(host, service, [guard](boost::system::error_code e, tcp::resolver::results_type r) {
                std::vector<tcp::endpoint> found;
                for (const auto& entry : r)
                    found.push_back(entry.endpoint());
                guard->lookup->end(e, std::move(found));
            });
        });
    } catch (...) {
        ec = boost::asio::error::no_memory;
        return {};
    }
    if (!wait_readable(lookup->ended_fd, wake, ec)) {
        // Given up: the resolver's handler still comes, and finds nobody.
        try {
            boost::asio::post(ioc, [lookup] {
                if (lookup->resolver)
                    lookup->resolver->cancel();
            });
        } catch (...) {
        }
        return {};
    }
    std::lock_guard<std::mutex> lock(lookup->mu);
    ec = lookup->ec;
    if (!ec && lookup->endpoints.empty())
        ec = boost::asio::error::host_not_found;
    return std::move(lookup->endpoints);
}

}  // namespace wz
