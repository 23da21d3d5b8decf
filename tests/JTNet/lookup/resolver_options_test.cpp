// The resolver's settings as glibc reads them, the time it then gives a name, when a lookup's
// current name has had that time, and which nsswitch.conf hosts lines name sources c-ares never
// asks.
// - Options: each resolv.conf text and RES_OPTIONS value of the table is read by glibc itself
//   (res_ninit, in a child whose namespace has that resolv.conf) and by ours; both agree.
// - Budgets: the times glibc was measured to take with one to four servers and the option sets.
// - Deadlines: hand-made queries and answers, as c-ares sends and reads them.
#include "host_sources.h"
#include "lookup_deadline.h"
#include "resolver_options.h"
#include "silent_resolver.h"

#include <gtest/gtest.h>

#include <resolv.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace resolver_options_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Options, against glibc's own reading.

struct OptionsCase {
    const char* conf;  // after "nameserver 127.0.0.1\n"
    const char* env;   // RES_OPTIONS, or null
};

const OptionsCase kOptionCases[] = {
    {"", nullptr},
    {"options timeout:3 attempts:4\n", nullptr},
    {"options timeout:3 attempts:4\n", "attempts:1"},
    {"# options timeout:9\n; options attempts:1\noptions\ttimeout:2\noptionstimeout:7\n options attempts:5\n"
     "options rotate attempts:3 single-request\noptions timeout:4\n",
     nullptr},
    {"options timeout:99 attempts:9\n", nullptr},
    {"options timeout:0 attempts:0\n", nullptr},
    {"options single-request-reopen\n", "single-request"},
    {"", "timeout:3"},
    {"", "timeout:-2"},
    {"", "timeout: 4"},
    {"", "timeout:+2 attempts: 3"},
    {"", "attempts:3x"},
    {"", "attempts:-1"},
    {"", "single-requestfoo"},
    {"", "  timeout:2\tattempts:4 "},
    {"", "xtimeout:3 attemptsx:1"},
    {"", "timeout:2 timeout:3"},
    {"", "timeout:4294967297"},
};

void options_child()
{
    struct __res_state glibc {};
    ASSERT_EQ(res_ninit(&glibc), 0);
    const wz::resolver_options ours = wz::system_resolver_options();
    std::printf("glibc: timeout %d, attempts %d, single-request %d, single-request-reopen %d; ours: %d, %d, %d, %d\n",
                glibc.retrans, glibc.retry, (glibc.options & RES_SNGLKUP) ? 1 : 0,
                (glibc.options & RES_SNGLKUPREOP) ? 1 : 0, ours.timeout, ours.attempts, ours.single_request ? 1 : 0,
                ours.single_request_reopen ? 1 : 0);
    EXPECT_EQ(ours.timeout, glibc.retrans);
    EXPECT_EQ(ours.attempts, glibc.retry);
    EXPECT_EQ(ours.single_request, (glibc.options & RES_SNGLKUP) != 0);
    EXPECT_EQ(ours.single_request_reopen, (glibc.options & RES_SNGLKUPREOP) != 0);
    res_nclose(&glibc);
}

TEST(ResolverOptions, AreReadAsGlibcReadsThemFromResolvConfAndResOptions)
{
    if (silentdns::in_child())
        return options_child();
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const OptionsCase& c : kOptionCases) {
        silentdns::ChildSetup setup;
        setup.resolv_conf = std::string("nameserver 127.0.0.1\n") + c.conf;
        if (c.env)
            setup.env.push_back(std::string("RES_OPTIONS=") + c.env);
        runs.push_back(silentdns::run_child_async(setup));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [rc, out] = runs[i].get();
        SCOPED_TRACE(std::string("resolv.conf options: ") + kOptionCases[i].conf +
                     ", RES_OPTIONS: " + (kOptionCases[i].env ? kOptionCases[i].env : "unset"));
        const size_t line = out.find("glibc:");
        std::printf("[%s | %s] %s", kOptionCases[i].conf, kOptionCases[i].env ? kOptionCases[i].env : "-",
                    line == std::string::npos ? "no figures\n" : out.substr(line, out.find('\n', line) - line + 1).c_str());
        EXPECT_EQ(rc, 0) << out;
    }
}

// ---------------------------------------------------------------------------------------------
// Budgets: glibc 2.36, measured against silent name servers and one that drops AAAA queries.

struct BudgetCase {
    const char* options;
    int servers;
    milliseconds silent;        // getaddrinfo's time with every server silent
    milliseconds one_family;    // with the first server answering A only
};

const BudgetCase kBudgets[] = {
    {"", 1, 10s, 15s},
    {"timeout:1 attempts:2", 1, 2s, 3s},
    {"timeout:1 attempts:1", 1, 1s, 3s},
    {"timeout:1 attempts:2 single-request", 1, 2s, 2s},
    {"timeout:1 attempts:2 single-request-reopen", 1, 2s, 1s},
    {"timeout:2 attempts:1", 2, 4s, 6s},
    {"timeout:2 attempts:1", 3, 5s, 6s},
    {"timeout:5 attempts:1", 3, 14s, 15s},
    {"timeout:5 attempts:1", 4, 14s, 15s},  // glibc asks three
    {"timeout:0 attempts:1", 1, 1s, 3s},
    {"timeout:-3 attempts:1", 1, 1s, 3s},
};

TEST(LookupBudget, IsTheTimeGlibcTakes)
{
    for (const BudgetCase& c : kBudgets) {
        SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(c.servers) + " servers");
        const wz::lookup_budget b = wz::budget_for(wz::parse_resolver_options("options " + std::string(c.options), nullptr), c.servers);
        EXPECT_TRUE(b.ask);
        EXPECT_EQ(b.silent, c.silent);
        EXPECT_EQ(b.one_family(0ms), c.one_family);
        // c-ares, whose waits double, still asks when the budget ends the name: its first try,
        // then twice, four times... as long.
        const auto longest = std::max(b.silent, b.one_family(b.first_try));
        milliseconds c_ares{0};
        for (int t = 0; t < b.tries; ++t)
            c_ares += b.first_try * (1 << t) * std::min(c.servers, 3);
        EXPECT_GT(c_ares, longest);
    }
}

TEST(LookupBudget, NoAttemptsAsksNothing)
{
    for (const char* options : {"options attempts:0", "options attempts:-1"}) {
        const wz::lookup_budget b = wz::budget_for(wz::parse_resolver_options(options, nullptr), 1);
        EXPECT_FALSE(b.ask) << options;
        EXPECT_EQ(b.silent, 0ms) << options;
    }
}

// ---------------------------------------------------------------------------------------------
// Deadlines over hand-made datagrams.

std::string question(const std::string& name, uint16_t type)
{
    std::string q;
    size_t from = 0;
    while (from <= name.size()) {
        const size_t dot = std::min(name.find('.', from), name.size());
        q += static_cast<char>(dot - from);
        q += name.substr(from, dot - from);
        from = dot + 1;
    }
    q += '\0';
    q += static_cast<char>(type >> 8);
    q += static_cast<char>(type & 0xff);
    q += '\0';
    q += '\1';
    return q;
}

std::string datagram(uint16_t id, uint16_t flags, const std::string& name, uint16_t type)
{
    std::string d;
    d += static_cast<char>(id >> 8);
    d += static_cast<char>(id & 0xff);
    d += static_cast<char>(flags >> 8);
    d += static_cast<char>(flags & 0xff);
    d += std::string("\0\1\0\0\0\0\0\0", 8);
    return d + question(name, type);
}

constexpr uint16_t kQuery = 0x0100;
constexpr uint16_t kAnswer = 0x8180;
constexpr uint16_t kA = 1, kAAAA = 28;

struct Sender {
    wz::lookup_deadline& d;
    void sent(const std::string& bytes, wz::lookup_deadline::clock::time_point at)
    {
        d.on_sent(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), at);
    }
    void read(const std::string& bytes, wz::lookup_deadline::clock::time_point at)
    {
        d.on_read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), at);
    }
};

TEST(LookupDeadline, GivesEachNameGlibcsTimeAndASilentFamilyOnlyGlibcsRetries)
{
    const wz::lookup_budget b = wz::budget_for(wz::parse_resolver_options("options timeout:1 attempts:2", nullptr), 1);
    wz::lookup_deadline d(b);
    Sender s{d};
    const auto t0 = wz::lookup_deadline::clock::now();
    EXPECT_EQ(d.deadline(), wz::lookup_deadline::clock::time_point::max());

    s.sent(datagram(0x1111, kQuery, "cam.jt.test", kA), t0);
    s.sent(datagram(0x2222, kQuery, "cam.jt.test", kAAAA), t0);
    EXPECT_EQ(d.deadline(), t0 + 2s) << "no answer: every try";

    // Nothing that is not the answer to one of them moves it.
    s.read(datagram(0x1112, kAnswer, "cam.jt.test", kA), t0 + 5ms);                  // another id
    s.read(datagram(0x1111, kAnswer, "other.jt.test", kA), t0 + 5ms);                // another name
    s.read(datagram(0x1111, kAnswer | 2, "cam.jt.test", kA), t0 + 5ms);              // SERVFAIL
    s.read(datagram(0x1111, kAnswer | 0x0200, "cam.jt.test", kA), t0 + 5ms);         // truncated
    s.read(datagram(0x1111, kQuery, "cam.jt.test", kA), t0 + 5ms);                   // not an answer
    s.read(datagram(0x1111, kAnswer, "cam.jt.test", kA).substr(0, 20), t0 + 5ms);    // cut short
    std::string compressed = datagram(0x1111, kAnswer, "cam.jt.test", kA);
    compressed[12] = static_cast<char>(0xC0);
    s.read(compressed, t0 + 5ms);
    EXPECT_EQ(d.deadline(), t0 + 2s);

    // A answered (NXDOMAIN counts, as it does for glibc), AAAA silent: the try, then two rounds
    // of the answer's delay and a try.
    s.read(datagram(0x1111, kAnswer | 3, "CAM.jt.test", kA), t0 + 100ms);
    EXPECT_EQ(d.deadline(), t0 + 1s + 2 * (100ms + 1s));

    // Both answered: c-ares is done with the name, or goes on to the next.
    s.read(datagram(0x2222, kAnswer, "cam.jt.test", kAAAA), t0 + 150ms);
    EXPECT_EQ(d.deadline(), t0 + 2s);

    // The next name of the search list starts afresh.
    const auto t1 = t0 + 300ms;
    s.sent(datagram(0x3333, kQuery, "cam.lan", kAAAA), t1);
    s.sent(datagram(0x4444, kQuery, "cam.lan", kA), t1);
    EXPECT_EQ(d.deadline(), t1 + 2s);
    // A retry is the same query again: an answer to it counts from the retry.
    s.sent(datagram(0x3333, kQuery, "cam.lan", kAAAA), t1 + 1s);
    s.read(datagram(0x3333, kAnswer, "cam.lan", kAAAA), t1 + 1s + 10ms);
    EXPECT_EQ(d.deadline(), t1 + 1s + 1s + 2 * (10ms + 1s));
}

// ---------------------------------------------------------------------------------------------
// nsswitch.conf's hosts line.

struct SourcesCase {
    const char* text;
    bool others;
};

const SourcesCase kSources[] = {
    {"hosts: files dns\n", false},
    {"hosts:files dns", false},
    {"passwd: files systemd\nhosts:          files dns\nnetworks: files\n", false},
    {"hosts: dns [!UNAVAIL=return] files\n", false},
    {"", false},
    {"# hosts: files mdns4\n", false},
    {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", true},
    {"  HOSTS : files dns wins\n", true},
    {"hosts: files [ NOTFOUND = return ] dns\n", false},
    {"hosts: files resolve [!UNAVAIL=return] dns\n", true},
    {"hosts: files dns # mdns4\n", false},
    {"hosts: files dns\nhosts: files mdns4 dns\n", false},  // glibc takes the first
};

TEST(HostSources, NamesBesidesFilesAndDnsAreFoundInTheHostsLine)
{
    for (const SourcesCase& c : kSources)
        EXPECT_EQ(wz::parse_host_sources(c.text).others, c.others) << c.text;
}

TEST(HostSources, LocalNamesAreTheMdnsDomains)
{
    for (const char* name : {"cam.local", "CAM-17.Local", "cam.local.", "a.b.local"})
        EXPECT_TRUE(wz::is_local_domain(name)) << name;
    for (const char* name : {"local", ".local", "cam.locals", "cam.local.test", "localhost", "cam-local", ""})
        EXPECT_FALSE(wz::is_local_domain(name)) << name;
}

}  // namespace resolver_options_test
