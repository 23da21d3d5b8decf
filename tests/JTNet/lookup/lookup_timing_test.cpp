// A lookup keeps the time-outs and tries the system's resolver keeps, whatever the name server
// does. Each row runs, in a namespace whose resolv.conf names a scripted name server (silent, one
// that drops AAAA queries, slow ones, one that answers or says NXDOMAIN), the same lookup three
// ways at once: getaddrinfo on a fresh thread, and ours on a caller's thread and on an I/O
// context. Ours end within a second of getaddrinfo, with its outcome and its addresses. Option
// sets in resolv.conf and in RES_OPTIONS, and none (glibc's defaults: 5 s, two attempts).
#include "io_context_pool.h"
#include "scripted_name_server.h"
#include "silent_resolver.h"
#include "three_ways.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace lookup_timing_test {

using namespace std::chrono_literals;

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

// One row: the three lookups of names of one kind, at once.
lookupways::Ways run_row(const std::string& server, size_t set)
{
    const std::string base = server + "-" + std::to_string(set);
    return lookupways::look_up(base + "-gai.jt-dns.test", base + "-caller.jt-dns.test", base + "-io.jt-dns.test", set,
                               kGiveUpAfter);
}

void run_child()
{
    const size_t set = static_cast<size_t>(std::atoi(silentdns::child_mode().c_str()));
    ASSERT_LT(set, std::size(kSets));
    dnsbed::ScriptedNameServer server;
    ASSERT_TRUE(server.ok());
    wz::net_context_pool::instance().start();
    std::vector<std::future<lookupways::Ways>> rows;
    for (const char* kind : kSets[set].servers)
        rows.push_back(std::async(std::launch::async, [kind, set] { return run_row(kind, set); }));
    for (size_t i = 0; i < rows.size(); ++i) {
        const lookupways::Ways row = rows[i].get();
        SCOPED_TRACE(std::string(kSets[set].label) + ", " + kSets[set].servers[i]);
        std::printf("%s, %s: getaddrinfo %s; caller's thread %s; I/O thread %s\n", kSets[set].label,
                    kSets[set].servers[i], lookupways::describe(row.system).c_str(),
                    lookupways::describe(row.caller).c_str(), lookupways::describe(row.io).c_str());
        lookupways::expect_as_getaddrinfo(row.system, row.caller, kWithinSeconds);
        lookupways::expect_as_getaddrinfo(row.system, row.io, kWithinSeconds);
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
