#include "host_lookup.h"

#include "deadline_socket.h"
#include "io_context_pool.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <poll.h>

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
    wake_signal ended_signal;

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
        ended_signal.raise();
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
    if (lookup->ended_signal.fd() < 0) {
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
    bool timed_out = false;
    if (!wait_or_wake(lookup->ended_signal.fd(), POLLIN, wake, std::chrono::steady_clock::time_point::max(), timed_out,
                      ec)) {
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
