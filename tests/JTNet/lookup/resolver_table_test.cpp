// Every name is found as getaddrinfo finds it on the same machine, in the same time. One table:
// hosts lines of nsswitch.conf by resolv.conf cases by names. Each hosts line and resolv.conf case
// is a child of its own, in a namespace whose nsswitch.conf, resolv.conf and hosts file are the
// row's, with scripted name servers on loopback addresses there (see scripted_name_server.h) and
// the tests' name service modules (see nss_bed.h). In the child each name is looked up three ways
// at once: getaddrinfo on a thread, and ours on a caller's thread and on an I/O context; ours give
// getaddrinfo's outcome and addresses and end within a second of it.
//
// The search list holds a domain whose server fails (SERVFAIL) before the one that knows the
// names; the names' addresses are made from the whole name asked, so they tell which name of the
// search list was found.
#include "http_peers.h"
#include "io_context_pool.h"
#include "nss_bed.h"
#include "scripted_name_server.h"
#include "silent_resolver.h"
#include "three_ways.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace resolver_table_test {

constexpr double kWithinSeconds = 1.0;

struct HostsLine {
    const char* label;
    const char* line;
    bool mdns;  // the mdns4_minimal module present
};

// myhostname is systemd's module (libnss-myhostname); where it is not installed glibc passes over
// it, as over an absent mdns4_minimal.
const HostsLine kHostsLines[] = {
    {"files dns", "files dns", false},
    {"mdns4_minimal present", "files mdns4_minimal [NOTFOUND=return] dns", true},
    {"mdns4_minimal absent", "files mdns4_minimal [NOTFOUND=return] dns", false},
    {"files dns myhostname", "files dns myhostname", false},
    {"files myhostname dns", "files myhostname dns", false},
    {"module before dns", "files jttest dns", false},
    {"module after dns", "files dns jttest", false},
};

struct Server {
    const char* address;
    bool silent;
};

struct ResolvCase {
    const char* label;
    std::vector<Server> servers;
    const char* options;  // lines after the servers and the search list
};

const ResolvCase kResolvCases[] = {
    {"search with a SERVFAIL domain", {{"127.0.0.1", false}}, "options timeout:1 attempts:1\n"},
    {"ndots:2", {{"127.0.0.1", false}}, "options timeout:1 attempts:1 ndots:2\n"},
    // glibc takes the last.
    {"ndots twice, 2 then 1", {{"127.0.0.1", false}}, "options timeout:1 attempts:1 ndots:2\noptions ndots:1\n"},
    {"rotate over two servers", {{"127.0.0.1", false}, {"127.0.0.2", false}}, "options timeout:1 attempts:1 rotate\n"},
    {"three servers, the first two silent", {{"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.1", false}},
     "options timeout:1 attempts:1\n"},
    {"one silent server, timeout:1 attempts:2", {{"127.0.0.2", true}}, "options timeout:1 attempts:2\n"},
    {"two servers, the first silent, timeout:2 attempts:2", {{"127.0.0.2", true}, {"127.0.0.1", false}},
     "options timeout:2 attempts:2\n"},
};

constexpr const char* kSearch = "search servfail.jt-table.test jt-table.test\n";

// The names: plain (the module knows it too, by another address), dotted, a ".local" name that
// the name server serves (a Windows domain "corp.local"), a ".local" name only the modules know,
// and one nobody knows.
const char* const kNames[] = {"named-cam", "named-cam.x", "named-cam1.corp.local", "cam-7.local", "nobody-cam"};

std::string module_hosts()
{
    return "127.0.0.9 named-cam\n127.0.0.7 cam-7.local\n";
}

// Ours still looking up this long after getaddrinfo has ended are given up.
constexpr auto kGiveUpAfter = std::chrono::seconds(4);

void run_child()
{
    const std::string mode = silentdns::child_mode();
    const size_t hosts = static_cast<size_t>(std::atoi(mode.c_str()));
    const size_t resolv = static_cast<size_t>(std::atoi(mode.c_str() + mode.find(',') + 1));
    ASSERT_LT(hosts, std::size(kHostsLines));
    ASSERT_LT(resolv, std::size(kResolvCases));
    std::vector<std::unique_ptr<dnsbed::ScriptedNameServer>> servers;
    for (const Server& s : kResolvCases[resolv].servers) {
        servers.push_back(std::make_unique<dnsbed::ScriptedNameServer>(s.address, s.silent));
        ASSERT_TRUE(servers.back()->ok()) << s.address;
    }
    wz::net_context_pool::instance().start();
    std::vector<std::future<lookupways::Ways>> rows;
    for (size_t i = 0; i < std::size(kNames); ++i)
        rows.push_back(std::async(std::launch::async, [i] {
            return lookupways::look_up(kNames[i], kNames[i], kNames[i], i, kGiveUpAfter);
        }));
    const std::string where = std::string(kHostsLines[hosts].label) + " | " + kResolvCases[resolv].label;
    for (size_t i = 0; i < rows.size(); ++i) {
        const lookupways::Ways row = rows[i].get();
        SCOPED_TRACE(where + " | " + kNames[i]);
        std::printf("ROW %s | %s | getaddrinfo %s | caller's thread %s | I/O thread %s\n", where.c_str(), kNames[i],
                    lookupways::describe(row.system).c_str(), lookupways::describe(row.caller).c_str(),
                    lookupways::describe(row.io).c_str());
        std::printf("TIMES %.3f %.3f %.3f\n", row.system.seconds, row.caller.seconds, row.io.seconds);
        lookupways::expect_as_getaddrinfo(row.system, row.caller, kWithinSeconds);
        lookupways::expect_as_getaddrinfo(row.system, row.io, kWithinSeconds);
    }
    if (kResolvCases[resolv].servers.size() == 2 && std::string(kResolvCases[resolv].options).find("rotate") != std::string::npos) {
        // glibc's rotation, process-wide, spreads the queries over both.
        std::printf("rotate: %d and %d queries\n", servers[0]->asked(), servers[1]->asked());
        EXPECT_GT(servers[0]->asked(), 0);
        EXPECT_GT(servers[1]->asked(), 0);
    }
    std::fflush(stdout);
}

struct Figures {
    int rows = 0;
    double most_apart = 0;
    double slowest = 0;
};

void add_figures(const std::string& out, Figures& f)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        double gai = 0, caller = 0, io = 0;
        if (std::sscanf(line.c_str(), "TIMES %lf %lf %lf", &gai, &caller, &io) != 3)
            continue;
        ++f.rows;
        f.most_apart = std::max({f.most_apart, std::fabs(caller - gai), std::fabs(io - gai)});
        f.slowest = std::max(f.slowest, gai);
    }
}

TEST(ResolverTable, EveryNameIsFoundAsGetaddrinfoFindsItInItsTimeUnderEveryHostsLineAndResolvConf)
{
    if (silentdns::in_child())
        return run_child();
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    httptest::TempDir dir;
    ASSERT_TRUE(dir.write("hosts", module_hosts()));
    struct Run {
        std::string label;
        std::future<std::pair<int, std::string>> result;
    };
    std::vector<Run> runs;
    Figures figures;
    // A few namespaces at a time: each child waits on silent servers for seconds at most.
    constexpr size_t kAtOnce = 8;
    auto finish = [&](Run& r) {
        const auto [rc, out] = r.result.get();
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("TIMES ", 0) != 0)
                std::printf("%s\n", line.c_str());
        add_figures(out, figures);
        EXPECT_EQ(rc, 0) << r.label << ": the run in the namespace failed";
    };
    for (size_t h = 0; h < std::size(kHostsLines); ++h) {
        for (size_t r = 0; r < std::size(kResolvCases); ++r) {
            silentdns::ChildSetup setup;
            for (const Server& s : kResolvCases[r].servers)
                setup.resolv_conf += std::string("nameserver ") + s.address + "\n";
            setup.resolv_conf += std::string(kSearch) + kResolvCases[r].options;
            setup.etc = {{"nsswitch.conf", std::string("hosts: ") + kHostsLines[h].line + "\n"},
                         {"hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"}};
            setup.env = nssbed::module_env(dir.path(), kHostsLines[h].mdns);
            setup.env.push_back(std::string(silentdns::kModeVariable) + "=" + std::to_string(h) + "," + std::to_string(r));
            runs.push_back(Run{std::string(kHostsLines[h].label) + " | " + kResolvCases[r].label,
                               silentdns::run_child_async(setup)});
            if (runs.size() >= kAtOnce) {
                finish(runs.front());
                runs.erase(runs.begin());
            }
        }
    }
    for (auto& r : runs)
        finish(r);
    std::printf("%d rows; ours at most %.3f s from getaddrinfo; getaddrinfo's slowest %.2f s\n", figures.rows,
                figures.most_apart, figures.slowest);
    EXPECT_EQ(figures.rows, static_cast<int>(std::size(kHostsLines) * std::size(kResolvCases) * std::size(kNames)));
}

}  // namespace resolver_table_test
