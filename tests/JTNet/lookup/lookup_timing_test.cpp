// A lookup keeps the time-outs and tries the system's resolver keeps, whatever the name server
// does. Each row runs, in a namespace whose resolv.conf names a scripted name server (silent, one
// that drops AAAA queries, slow ones, one that answers or says NXDOMAIN), the same lookup three
// ways at once: getaddrinfo on a fresh thread, and ours on a caller's thread and on an I/O
// context. Ours end within a second of getaddrinfo, with its outcome and its addresses. Option
// sets in resolv.conf and in RES_OPTIONS, and none (glibc's defaults: 5 s, two attempts).
#include "async_host_lookup.h"
#include "host_lookup.h"
#include "io_context_pool.h"
#include "scripted_name_server.h"
#include "silent_resolver.h"
#include "wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lookup_timing_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How far from getaddrinfo's end ours may end.
constexpr double kWithinSeconds = 1.0;
// Ours are given up this long after getaddrinfo has ended (the old lookup took 75 s).
constexpr auto kGiveUpAfter = 4s;

struct OptionSet {
    const char* label;
    const char* resolv_options;  // the "options" line of resolv.conf; none when empty
    const char* res_options;     // RES_OPTIONS; unset when null
    std::vector<const char*> servers;
};

const OptionSet kSets[] = {
    {"timeout:1 attempts:2", "timeout:1 attempts:2", nullptr, {"silent", "aonly", "slow400", "slow1500", "ok", "nx"}},
    {"timeout:1 attempts:1 single-request", "timeout:1 attempts:1 single-request", nullptr,
     {"silent", "aonly", "slow1500", "ok"}},
    {"timeout:1 attempts:3 single-request-reopen", "timeout:1 attempts:3 single-request-reopen", nullptr,
     {"silent", "aonly", "slow1500"}},
    {"RES_OPTIONS timeout:1 attempts:2 over timeout:4 attempts:4", "timeout:4 attempts:4", "timeout:1 attempts:2",
     {"silent", "aonly", "ok"}},
    {"none (5 s, 2 attempts)", "", nullptr, {"silent", "aonly", "slow1500", "ok"}},
};

struct Outcome {
    bool ended = false;
    double seconds = 0;
    bool found = false;
    std::set<std::string> addresses;
    std::string error;
};

std::set<std::string> texts(const std::vector<boost::asio::ip::tcp::endpoint>& eps)
{
    std::set<std::string> out;
    for (const auto& ep : eps)
        out.insert(ep.address().to_string());
    return out;
}

std::string joined(const std::set<std::string>& s)
{
    std::string out;
    for (const auto& a : s)
        out += (out.empty() ? "" : " ") + a;
    return out.empty() ? "-" : out;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Outcome system_lookup_of(const std::string& name)
{
    Outcome o;
    const auto t0 = Clock::now();
    const int rc = silentdns::system_addresses(name, o.addresses);
    o.seconds = since(t0);
    o.ended = true;
    o.found = rc == 0;
    if (rc != 0)
        o.error = gai_strerror(rc);
    return o;
}

// One row: the three lookups of names of one kind, at once.
struct Row {
    std::string server;
    Outcome system, caller, io;
};

Row run_row(const std::string& server, size_t set)
{
    Row row;
    row.server = server;
    const std::string base = server + "-" + std::to_string(set);
    auto system = std::async(std::launch::async, [&] { return system_lookup_of(base + "-gai.jt-dns.test"); });

    wz::wake_signal wake;
    std::promise<Outcome> caller_done;
    auto caller_result = caller_done.get_future();
    std::thread caller([&] {
        Outcome o;
        const auto t0 = Clock::now();
        boost::system::error_code ec;
        const auto found = wz::lookup_host(base + "-caller.jt-dns.test", 80, wake, ec);
        o.seconds = since(t0);
        o.ended = ec != boost::asio::error::operation_aborted;
        o.found = !ec;
        o.error = ec.message();
        o.addresses = texts(found);
        caller_done.set_value(o);
    });

    auto& ioc = wz::net_context_pool::instance().context(set);
    std::promise<Outcome> io_done;
    auto io_result = io_done.get_future();
    std::shared_ptr<wz::async_host_lookup> io_lookup;  // touched on the context's thread only
    const auto io_t0 = Clock::now();
    boost::asio::post(ioc, [&] {
        io_lookup = wz::async_host_lookup::start(
            ioc, base + "-io.jt-dns.test", 80,
            [&io_done, io_t0](boost::system::error_code ec, std::vector<boost::asio::ip::tcp::endpoint> found) {
                Outcome o;
                o.seconds = since(io_t0);
                o.ended = ec != boost::asio::error::operation_aborted;
                o.found = !ec;
                o.error = ec.message();
                o.addresses = texts(found);
                io_done.set_value(o);
            });
    });

    EXPECT_EQ(system.wait_for(60s), std::future_status::ready) << server << ": getaddrinfo did not end";
    row.system = system.get();
    const auto give_up = Clock::now() + kGiveUpAfter;
    if (caller_result.wait_until(give_up) != std::future_status::ready)
        wake.raise();
    if (io_result.wait_until(give_up) != std::future_status::ready)
        boost::asio::post(ioc, [&] {
            if (io_lookup)
                io_lookup->cancel();
        });
    row.caller = caller_result.get();
    row.io = io_result.get();
    caller.join();
    // The handler ran; the lookup object goes on the thread it lives on.
    std::promise<void> released;
    boost::asio::post(ioc, [&] {
        io_lookup.reset();
        released.set_value();
    });
    released.get_future().wait();
    return row;
}

void check(const Row& row, const Outcome& ours, const char* road)
{
    SCOPED_TRACE(row.server + std::string(", ") + road);
    ASSERT_TRUE(ours.ended) << "still looking up " << kGiveUpAfter.count() << " s after getaddrinfo ended after "
                            << row.system.seconds << " s";
    EXPECT_LE(std::fabs(ours.seconds - row.system.seconds), kWithinSeconds)
        << "ended after " << ours.seconds << " s, getaddrinfo after " << row.system.seconds << " s";
    EXPECT_EQ(ours.found, row.system.found) << "ours: " << ours.error << ", getaddrinfo: " << row.system.error;
    EXPECT_EQ(ours.addresses, row.system.addresses);
}

void run_child()
{
    const size_t set = static_cast<size_t>(std::atoi(silentdns::child_mode().c_str()));
    ASSERT_LT(set, std::size(kSets));
    dnsbed::ScriptedNameServer server;
    ASSERT_TRUE(server.ok());
    wz::net_context_pool::instance().start();
    std::vector<std::future<Row>> rows;
    for (const char* kind : kSets[set].servers)
        rows.push_back(std::async(std::launch::async, [kind, set] { return run_row(kind, set); }));
    for (auto& f : rows) {
        const Row row = f.get();
        std::printf("%s, %s: getaddrinfo %.2f s [%s]; caller's thread %.2f s [%s]; I/O thread %.2f s [%s]\n",
                    kSets[set].label, row.server.c_str(), row.system.seconds, joined(row.system.addresses).c_str(),
                    row.caller.seconds, joined(row.caller.addresses).c_str(), row.io.seconds,
                    joined(row.io.addresses).c_str());
        check(row, row.caller, "caller's thread");
        check(row, row.io, "I/O thread");
    }
    std::fflush(stdout);
}

TEST(LookupTiming, EachLookupEndsWithinASecondOfGetaddrinfoOnTheSameNameServer)
{
    if (silentdns::in_child())
        return run_child();
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (size_t i = 0; i < std::size(kSets); ++i) {
        silentdns::ChildSetup setup;
        setup.resolv_conf = std::string("nameserver ") + silentdns::kNameServer + "\n";
        if (*kSets[i].resolv_options)
            setup.resolv_conf += std::string("options ") + kSets[i].resolv_options + "\n";
        setup.env.push_back(std::string(silentdns::kModeVariable) + "=" + std::to_string(i));
        if (kSets[i].res_options)
            setup.env.push_back(std::string("RES_OPTIONS=") + kSets[i].res_options);
        runs.push_back(silentdns::run_child_async(setup));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [rc, out] = runs[i].get();
        std::printf("%s", out.c_str());
        EXPECT_EQ(rc, 0) << kSets[i].label << ": the run in the namespace failed";
    }
}

}  // namespace lookup_timing_test
