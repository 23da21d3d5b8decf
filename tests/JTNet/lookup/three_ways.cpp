/*
 * Runs getaddrinfo and the two wz lookups in parallel and reduces each to an Outcome that can be
 * compared field by field. look_up starts all three, waits for getaddrinfo first, and lets its end
 * set the deadline for the others; a lookup cancelled after that deadline comes back with ended
 * false. expect_as_getaddrinfo then checks one Outcome against the system's, and describe prints
 * one for a person to read.
 */
#include "three_ways.h"

#include "async_host_lookup.h"
#include "host_lookup.h"
#include "io_context_pool.h"
#include "silent_resolver.h"
#include "wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <netdb.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace lookupways {

namespace {

using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// getaddrinfo's failures as Asio's resolver names them; saved_errno for a system error.
std::string gai_result(int rc, int saved_errno)
{
    // Results are compared as text, so codes that mean the same to Asio must give one message:
    // EAI_NODATA and EAI_ADDRFAMILY read the same as EAI_NONAME.
    switch (rc) {
    case 0: return "found";
    case EAI_SYSTEM: return boost::system::error_code(saved_errno, boost::system::system_category()).message();
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return boost::system::error_code(boost::asio::error::host_not_found).message();
    case EAI_AGAIN: return boost::system::error_code(boost::asio::error::host_not_found_try_again).message();
    default: return gai_strerror(rc);
    }
}

Outcome ours_of(boost::system::error_code ec, const Endpoints& eps, Clock::time_point t0)
{
    Outcome o;
    o.seconds = since(t0);
    // operation_aborted is the one error that counts as not ended; other failures are results to
    // be compared.
    o.ended = ec != boost::asio::error::operation_aborted;
    o.result = ec ? ec.message() : "found";
    for (const auto& ep : eps)
        o.addresses.insert(ep.address().to_string());
    return o;
}

std::string joined(const std::set<std::string>& s)
{
    std::string out;
    for (const auto& a : s)
        out += (out.empty() ? "" : " ") + a;
    return out.empty() ? "-" : out;
}

}  // namespace

Ways look_up(const std::string& system_name, const std::string& caller_name, const std::string& io_name, size_t context,
             std::chrono::milliseconds give_up)
{
    Ways ways;
    auto system = std::async(std::launch::async, [&system_name] {
        Outcome o;
        const auto t0 = Clock::now();
        const int rc = silentdns::system_addresses(system_name, o.addresses);
        o.result = gai_result(rc, errno);
        o.seconds = since(t0);
        o.ended = true;
        return o;
    });

    wz::wake_signal wake;
    auto caller = std::async(std::launch::async, [&caller_name, &wake] {
        const auto t0 = Clock::now();
        boost::system::error_code ec;
        const auto eps = wz::lookup_host(caller_name, 80, wake, ec);
        return ours_of(ec, eps, t0);
    });

    auto& ioc = wz::net_context_pool::instance().context(context);
    std::promise<Outcome> io_done;
    auto io_result = io_done.get_future();
    std::shared_ptr<wz::async_host_lookup> io_lookup;  // touched on the context's thread only
    // Taken before the post, so time spent queued on the context counts as lookup time.
    const auto io_t0 = Clock::now();
    boost::asio::post(ioc, [&] {
        io_lookup = wz::async_host_lookup::start(ioc, io_name, 80, [&io_done, io_t0](boost::system::error_code ec, Endpoints eps) {
            io_done.set_value(ours_of(ec, eps, io_t0));
        });
    });

    EXPECT_EQ(system.wait_for(std::chrono::seconds(60)), std::future_status::ready) << system_name << ": getaddrinfo did not end";
    ways.system = system.get();
    // One deadline serves both waits below: if the caller's lookup uses it up, the I/O lookup gets
    // no further time.
    const auto until = Clock::now() + give_up;
    if (caller.wait_until(until) != std::future_status::ready)
        wake.raise();
    if (io_result.wait_until(until) != std::future_status::ready)
        boost::asio::post(ioc, [&] {
            if (io_lookup)
                io_lookup->cancel();
        });
    // Both gets block until the lookups have reported, which keeps alive the locals that the
    // thread and the handlers hold by reference.
    ways.caller = caller.get();
    ways.io = io_result.get();
    // The handler ran; the lookup object goes on the thread it lives on.
    ioc.sync_call([&] { io_lookup.reset(); });
    return ways;
}

std::string describe(const Outcome& o)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.2f s", o.seconds);
    return o.result + " [" + joined(o.addresses) + "] " + t;
}

void expect_as_getaddrinfo(const Outcome& system, const Outcome& ours, double within)
{
    // A failure here leaves this function only; the calling test goes on.
    ASSERT_TRUE(ours.ended) << "still looking up after getaddrinfo ended after " << system.seconds << " s";
    EXPECT_EQ(ours.result, system.result);
    EXPECT_EQ(ours.addresses, system.addresses);
    // Ending too early fails as well: with within at 0.5, ours at 4.4 s against 5.0 s is 0.6 off.
    EXPECT_LE(std::fabs(ours.seconds - system.seconds), within)
        << "ours ended after " << ours.seconds << " s, getaddrinfo after " << system.seconds << " s";
}

}  // namespace lookupways
