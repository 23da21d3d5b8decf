// Names that only the system's other name sources know are found, and a flood of lookups leaves
// nothing behind. Each test runs itself again in a namespace whose nsswitch.conf reads
// "hosts: files jttest dns": jttest is a name service module of the tests (see nss_bed.h); the
// name server is the scripted one (see scripted_name_server.h).
// - ".local" names, names the name server says do not exist and names it never answers, all
//   known to the module only, are found by getaddrinfo and by ours on the caller's thread, on an
//   I/O context and through the HTTP client on every road; names nobody knows fail as
//   getaddrinfo fails.
// - A stop while getaddrinfo still runs for the client (the module holds the name) returns at once
//   on every road with the callback called once; when the module lets go, nothing more of the
//   request is heard, and no thread is left.
// - 1,000 lookups held at once: the threads stay within their bound, the rest wait; all given up
//   at once, each handler is called once, the waiting ones leave with their descriptors and never
//   reach getaddrinfo, and once the module lets go no thread or descriptor is left.
// - More lookups at once than the threads' bound each wait their turn and are found.
// - 1,000 lookups of unknown names at once, three times over: threads, descriptors and memory
//   come back to where they were.
// - A held lookup costs stop, the release of the I/O contexts and the process's exit nothing.
#include "async_host_lookup.h"
#include "host_lookup.h"
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "nss_bed.h"
#include "recording_server.h"
#include "road_request.h"
#include "scripted_name_server.h"
#include "silent_resolver.h"
#include "system_lookup.h"
#include "wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace system_lookup_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using HttpClient = wz::http_client<wz::http::string_body, wz::http::string_body>;
using httptest::Heard;
using httptest::Road;

constexpr int kFlood = 1000;
// More than the threads' bound, well below the flood.
constexpr int kWave = wz::system_lookup::kMostThreads + 44;

// Stop while getaddrinfo runs: the median within 50 ms, each within a bound that leaves room for
// a loaded machine.
constexpr auto kPrompt = 50ms;
constexpr auto kAtMost = 1s;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The module's names, written by the parent for the child.
std::string module_hosts(const std::string& dir)
{
    std::vector<std::string> held;
    std::string text;
    for (const char* road : {"waited", "post", "released"}) {
        held.push_back(std::string("hold-") + road + ".local");
        text += std::string("127.0.0.1 hold-") + road + ".local\n";
    }
    held.push_back("hold-cost.local");
    for (int i = 0; i < kFlood; ++i)
        held.push_back("flood-" + std::to_string(i) + ".local");
    for (int i = 0; i < kWave; ++i) {
        held.push_back("wave-" + std::to_string(i) + ".local");
        text += "127.0.0.1 wave-" + std::to_string(i) + ".local\n";
    }
    text += "127.0.0.1 cam-7.local\n::1 cam-7.local\n";
    text += "127.0.0.1 only-nss.jt-nss.test\n";
    text += "127.0.0.1 silent-nss.jt-nss.test\n";
    return nssbed::hold_lines(dir, held) + text;
}

// A child in a namespace whose hosts line names the module before dns.
silentdns::ChildSetup module_setup(const httptest::TempDir& dir)
{
    EXPECT_TRUE(dir.write("hosts", module_hosts(dir.path())));
    silentdns::ChildSetup setup;
    setup.resolv_conf = std::string("nameserver ") + silentdns::kNameServer + "\noptions timeout:1 attempts:1\n";
    setup.etc = {{"nsswitch.conf", "hosts: files jttest dns\n"}};
    setup.env = nssbed::module_env(dir.path(), false);
    return setup;
}

void run_with_module(void (*child)())
{
    if (silentdns::in_child()) {
        ASSERT_NE(read_text("/etc/nsswitch.conf").find("jttest"), std::string::npos) << "the namespace's nsswitch.conf";
        return child();
    }
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    httptest::TempDir dir;
    std::string out;
    const int rc = silentdns::run_child(module_setup(dir), out);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0) << "the run in the namespace failed";
}

using nssbed::held_names;
using nssbed::logged;
using nssbed::release_held;

template <class Pred>
bool await(Pred pred, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::set<std::string> open_descriptors()
{
    std::set<std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            char target[512] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("/proc/", 0) != 0)
                out.insert(std::string(e->d_name) + " " + target);
        }
        ::closedir(d);
    }
    return out;
}

// Each I/O context makes its reactor's descriptors on first use: made here, before a count.
void touch_every_context()
{
    for (size_t i = 0; i < wz::net_context_pool::kSize; ++i) {
        auto& ioc = wz::net_context_pool::instance().context(i);
        boost::asio::steady_timer timer(ioc);
        std::promise<void> fired;
        timer.expires_after(0ms);
        timer.async_wait([&fired](boost::system::error_code) { fired.set_value(); });
        fired.get_future().wait();
    }
}

// Descriptors open now that were not in before.
int open_eventfds()
{
    int n = 0;
    for (const auto& d : open_descriptors())
        n += d.find("[eventfd]") != std::string::npos ? 1 : 0;
    return n;
}

std::string left_open(const std::set<std::string>& before)
{
    std::string out;
    for (const auto& d : open_descriptors())
        if (!before.count(d))
            out += d + "; ";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Every name the system resolves is found.

struct Found {
    bool found = false;
    std::set<std::string> addresses;
    double seconds = 0;
};

Found by_getaddrinfo(const std::string& name)
{
    Found f;
    const auto t0 = Clock::now();
    f.found = silentdns::system_addresses(name, f.addresses) == 0;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

Found of(boost::system::error_code ec, const std::vector<boost::asio::ip::tcp::endpoint>& eps, Clock::time_point t0)
{
    Found f;
    f.found = !ec;
    for (const auto& ep : eps)
        f.addresses.insert(ep.address().to_string());
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

Found on_caller_thread(const std::string& name)
{
    wz::wake_signal wake;
    const auto t0 = Clock::now();
    boost::system::error_code ec;
    const auto eps = wz::lookup_host(name, 80, wake, ec);
    return of(ec, eps, t0);
}

Found on_io_context(const std::string& name)
{
    auto& ioc = wz::net_context_pool::instance().context(1);
    std::promise<Found> done;
    auto result = done.get_future();
    std::shared_ptr<wz::async_host_lookup> lookup;
    const auto t0 = Clock::now();
    boost::asio::post(ioc, [&] {
        lookup = wz::async_host_lookup::start(ioc, name, 80, [&done, t0](boost::system::error_code ec, std::vector<boost::asio::ip::tcp::endpoint> eps) {
            done.set_value(of(ec, eps, t0));
        });
    });
    if (result.wait_for(30s) != std::future_status::ready)
        return Found{};
    Found f = result.get();
    std::promise<void> gone;
    boost::asio::post(ioc, [&] {
        lookup.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    return f;
}

const char* road_name(Road r) { return r == Road::waited ? "waited" : r == Road::post ? "post" : "released"; }

// A request of client on one road; returns once the road's caller is done with it (released: at
// once).
std::thread request_on(Road road, HttpClient& client, const std::string& target, Heard& heard)
{
    wz::client_info info;
    info.target = target;
    info.connect_timeout = 10;
    info.exchange_timeout = 10;
    return httptest::request_on(road, client, std::move(info), heard);
}

std::shared_ptr<HttpClient> client_for(const std::string& host, uint16_t port)
{
    auto client = std::make_shared<HttpClient>("nss");
    wz::login_param p;
    p.host = host;
    p.port = port;
    client->set_login_param(std::move(p));
    return client;
}

void found_child()
{
    dnsbed::ScriptedNameServer dns;
    ASSERT_TRUE(dns.ok());
    httptest::RecordingServer server;
    ASSERT_TRUE(server.ok());
    wz::net_context_pool::instance().start();

    struct Row {
        const char* name;
        bool found;
    };
    const Row rows[] = {
        {"cam-7.local", true},             // mDNS's domain: the module only
        {"only-nss.jt-nss.test", true},    // the name server says NXDOMAIN
        {"silent-nss.jt-nss.test", true},  // the name server never answers
        {"ok-dns.jt-nss.test", true},      // the name server's, not the module's
        {"localhost", true},               // the hosts file's
        {"nobody.jt-nss.test", false},     // nobody's
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Found system = by_getaddrinfo(row.name);
        const Found caller = on_caller_thread(row.name);
        const Found io = on_io_context(row.name);
        auto list = [](const Found& f) {
            std::string s;
            for (const auto& a : f.addresses)
                s += (s.empty() ? "" : " ") + a;
            return s.empty() ? std::string("-") : s;
        };
        std::printf("%s: getaddrinfo %.2f s [%s]; caller's thread %.2f s [%s]; I/O thread %.2f s [%s]\n", row.name,
                    system.seconds, list(system).c_str(), caller.seconds, list(caller).c_str(), io.seconds,
                    list(io).c_str());
        EXPECT_EQ(system.found, row.found);
        for (const Found* ours : {&caller, &io}) {
            EXPECT_EQ(ours->found, system.found);
            EXPECT_EQ(ours->addresses, system.addresses);
            EXPECT_LE(std::fabs(ours->seconds - system.seconds), 1.0);
        }
    }
    // The module, listed before dns, answers them: the name server is never asked.
    EXPECT_EQ(dns.asked("cam-7.local"), 0);
    EXPECT_EQ(dns.asked("only-nss.jt-nss.test"), 0);

    // End to end: the HTTP client reaches a server by a name only the module knows, on every road.
    for (const char* host : {"cam-7.local", "only-nss.jt-nss.test"}) {
        for (Road road : {Road::waited, Road::post, Road::released}) {
            SCOPED_TRACE(std::string(host) + ", " + road_name(road));
            auto client = client_for(host, server.port());
            Heard heard;
            const std::string target = std::string("/by-name/") + host + "/" + road_name(road);
            std::thread caller = request_on(road, *client, target, heard);
            if (caller.joinable())
                caller.join();
            EXPECT_TRUE(await([&] { return heard.calls > 0; }, 30s));
            EXPECT_EQ(heard.first, 0) << wz::make_error(static_cast<wz::http_err>(heard.first.load())).message();
            EXPECT_EQ(heard.body, "ok");
            EXPECT_EQ(server.count(target), 1);
            client->stop("test", false);
        }
    }
}

TEST(SystemLookup, NamesOnlyTheSystemsOtherSourcesKnowAreFoundOnEveryRoad) { run_with_module(&found_child); }

// ---------------------------------------------------------------------------------------------
// A stop leaves getaddrinfo behind.

void stop_child()
{
    dnsbed::ScriptedNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    touch_every_context();
    const auto descriptors = open_descriptors();
    std::vector<double> ms;
    struct Stopped {
        std::shared_ptr<HttpClient> client;
        std::unique_ptr<Heard> heard = std::make_unique<Heard>();
        std::string host;
    };
    std::vector<Stopped> stopped;
    for (Road road : {Road::waited, Road::post, Road::released}) {
        SCOPED_TRACE(road_name(road));
        Stopped s;
        s.host = std::string("hold-") + road_name(road) + ".local";
        s.client = client_for(s.host, 80);
        std::thread caller = request_on(road, *s.client, "/held", *s.heard);
        ASSERT_TRUE(await([&] { return logged("held " + s.host) > 0; }, 20s)) << "getaddrinfo never asked the module";
        const auto t0 = Clock::now();
        s.client->stop("test", false);
        const auto took = Clock::now() - t0;
        s.heard->stop_returned = true;
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        std::printf("%s: stop returned after %.1f ms while getaddrinfo ran\n", road_name(road), ms.back());
        EXPECT_LT(took, kAtMost);
        if (caller.joinable())
            caller.join();
        EXPECT_EQ(s.heard->calls, 1);
        EXPECT_EQ(s.heard->first, static_cast<int>(wz::http_err::app_stopped));
        EXPECT_EQ(s.heard->late, 0);
        stopped.push_back(std::move(s));
    }
    std::sort(ms.begin(), ms.end());
    const double prompt_ms = std::chrono::duration<double, std::milli>(kPrompt).count();
    EXPECT_LT(ms[ms.size() / 2], prompt_ms) << "median stop";
    EXPECT_GT(wz::system_lookup::threads(), 0) << "getaddrinfo should still run for the stopped clients";

    // The module lets go: getaddrinfo ends on its threads, which end; nothing of it is heard.
    release_held();
    for (const auto& s : stopped)
        EXPECT_TRUE(await([&] { return logged("asked " + s.host) > 0; }, 20s)) << s.host << ": getaddrinfo never ended";
    EXPECT_TRUE(await([] { return wz::system_lookup::threads() == 0; }, 20s)) << "a lookup thread is left";
    for (const auto& s : stopped) {
        EXPECT_EQ(s.heard->calls, 1) << s.host;
        EXPECT_EQ(s.heard->late, 0) << s.host;
    }
    stopped.clear();
    EXPECT_TRUE(await([&] { return left_open(descriptors).empty(); }, 5s)) << "left open: " << left_open(descriptors);
}

TEST(SystemLookup, AStopLeavesGetaddrinfoBehindAndNothingOfItIsHeardAfterwards) { run_with_module(&stop_child); }

// ---------------------------------------------------------------------------------------------
// Floods of lookups.

// Lookups on the I/O contexts, each handler's calls counted.
class Lookups {
public:
    explicit Lookups(size_t n) : calls_(n), ok_(n), lookups_(n) {}

    void start(size_t i, const std::string& name)
    {
        auto& ioc = context_of(i);
        boost::asio::post(ioc, [this, i, name, &ioc] {
            lookups_[i] = wz::async_host_lookup::start(ioc, name, 80, [this, i](boost::system::error_code ec, auto eps) {
                ok_[i] = !ec && eps.size() == 1 && eps.front().address().to_string() == "127.0.0.1";
                aborted_ += ec == boost::asio::error::operation_aborted ? 1 : 0;
                ++calls_[i];
                ++ended_;
            });
        });
    }
    // Cancels every lookup on its context's thread; returns once each has been told.
    void cancel_all()
    {
        for (size_t i = 0; i < lookups_.size(); ++i)
            context_of(i).sync_call([this, i] {
                if (lookups_[i])
                    lookups_[i]->cancel();
            });
    }
    // Drops the lookups on their contexts' threads.
    void release()
    {
        for (size_t i = 0; i < wz::net_context_pool::kSize; ++i)
            wz::net_context_pool::instance().context(i).sync_call([this, i] {
                for (size_t j = i; j < lookups_.size(); j += wz::net_context_pool::kSize)
                    lookups_[j].reset();
            });
    }
    int ended() const { return ended_; }
    int aborted() const { return aborted_; }
    int found() const { return static_cast<int>(std::count(ok_.begin(), ok_.end(), true)); }
    // Handlers called other than once.
    int not_once() const
    {
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [](const std::atomic<int>& c) { return c != 1; }));
    }

private:
    static wz::io_context& context_of(size_t i)
    {
        return wz::net_context_pool::instance().context(i % wz::net_context_pool::kSize);
    }

    std::vector<std::atomic<int>> calls_;
    std::vector<std::atomic<bool>> ok_;
    std::vector<std::shared_ptr<wz::async_host_lookup>> lookups_;  // each touched on its context only
    std::atomic<int> ended_{0}, aborted_{0};
};

int threads_now()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

long resident_kib()
{
    std::istringstream in(read_text("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// 1,000 lookups held at once, all given up.
void flood_stopped_child()
{
    dnsbed::ScriptedNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    touch_every_context();
    const auto descriptors = open_descriptors();
    const int eventfds = open_eventfds();
    const int threads = threads_now();
    Lookups flood(kFlood);
    for (int i = 0; i < kFlood; ++i)
        flood.start(static_cast<size_t>(i), "flood-" + std::to_string(i) + ".local");
    // Every thread the bound allows waits in the module; the rest of the lookups wait for them.
    const size_t most = wz::system_lookup::kMostThreads;
    EXPECT_TRUE(await([&] { return held_names().size() >= most && wz::system_lookup::waiting() == kFlood - static_cast<int>(most); }, 30s));
    const size_t busy = held_names().size();
    std::printf("%zu of %d lookups run at once; %d threads, %d waiting, %d threads in the process (%d before)\n", busy,
                kFlood, wz::system_lookup::threads(), wz::system_lookup::waiting(), threads_now(), threads);
    EXPECT_EQ(busy, most);
    EXPECT_EQ(wz::system_lookup::threads(), wz::system_lookup::kMostThreads);
    const auto t0 = Clock::now();
    flood.cancel_all();
    EXPECT_TRUE(await([&] { return flood.ended() == kFlood; }, 10s));
    std::printf("%d lookups given up in %.1f ms\n", kFlood, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(flood.aborted(), kFlood);
    EXPECT_EQ(flood.not_once(), 0) << "handlers not called exactly once";
    flood.release();
    EXPECT_EQ(wz::system_lookup::waiting(), 0) << "lookups given up before their turn are still queued";
    // Only the lookups under way still hold their descriptor; the waiting ones have let theirs go.
    EXPECT_EQ(open_eventfds() - eventfds, static_cast<int>(busy));
    release_held();
    EXPECT_TRUE(await([] { return wz::system_lookup::threads() == 0; }, 30s)) << "a lookup thread is left";
    EXPECT_TRUE(await([&] { return threads_now() <= threads; }, 10s)) << threads_now() << " threads, " << threads << " before";
    EXPECT_EQ(held_names().size(), busy) << "a lookup given up before its turn still reached getaddrinfo";
    EXPECT_TRUE(await([&] { return left_open(descriptors).empty(); }, 5s)) << "left open: " << left_open(descriptors);
    EXPECT_EQ(flood.not_once(), 0) << "a handler was called after the stop";
}

TEST(SystemLookup, AThousandHeldLookupsGivenUpEndOnceEachAndLeaveNothingBehind) { run_with_module(&flood_stopped_child); }

// More lookups at once than the bound on threads: each waits its turn and is found.
void wave_child()
{
    dnsbed::ScriptedNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    Lookups wave(kWave);
    for (int i = 0; i < kWave; ++i)
        wave.start(static_cast<size_t>(i), "wave-" + std::to_string(i) + ".local");
    const size_t most = wz::system_lookup::kMostThreads;
    EXPECT_TRUE(await([&] { return held_names().size() >= most && wz::system_lookup::waiting() == kWave - static_cast<int>(most); }, 30s));
    EXPECT_EQ(held_names().size(), most);
    release_held();
    EXPECT_TRUE(await([&] { return wave.ended() == kWave; }, 60s));
    EXPECT_EQ(wave.found(), kWave);
    EXPECT_EQ(wave.not_once(), 0);
    wave.release();
    EXPECT_TRUE(await([] { return wz::system_lookup::threads() == 0; }, 20s)) << "a lookup thread is left";
}

TEST(SystemLookup, MoreLookupsThanThreadsEachWaitTheirTurnAndAreFound) { run_with_module(&wave_child); }

// 1,000 lookups of names nobody knows at once, three times over.
void flood_unknown_child()
{
    dnsbed::ScriptedNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    touch_every_context();
    const auto descriptors = open_descriptors();
    const int threads = threads_now();
    long first_rss = 0;
    for (int round = 0; round < 3; ++round) {
        Lookups flood(kFlood);
        const auto t0 = Clock::now();
        for (int i = 0; i < kFlood; ++i)
            flood.start(static_cast<size_t>(i), "nobody-" + std::to_string(i) + ".jt-nss.test");
        EXPECT_TRUE(await([&] { return flood.ended() == kFlood; }, 60s));
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        EXPECT_EQ(flood.found(), 0);
        EXPECT_EQ(flood.aborted(), 0);
        EXPECT_EQ(flood.not_once(), 0);
        flood.release();
        EXPECT_TRUE(await([] { return wz::system_lookup::threads() == 0; }, 20s)) << "a lookup thread is left";
        EXPECT_TRUE(await([&] { return threads_now() <= threads; }, 10s)) << threads_now() << " threads, " << threads << " before";
        EXPECT_TRUE(await([&] { return left_open(descriptors).empty(); }, 5s)) << "left open: " << left_open(descriptors);
        const long rss = resident_kib();
        if (round == 0)
            first_rss = rss;
        std::printf("round %d: %d lookups of unknown names ended in %.0f ms; then %d threads (%d before), %zu "
                    "descriptors (%zu before), %ld KiB resident\n",
                    round + 1, kFlood, took, threads_now(), threads, open_descriptors().size(), descriptors.size(), rss);
    }
    // The first round sets up what stays (the allocator's arenas, the resolver's state); later
    // rounds add nothing to it.
    EXPECT_LT(resident_kib(), first_rss + 1024) << "memory grows from round to round";
}

TEST(SystemLookup, AThousandLookupsOfUnknownNamesLeaveThreadsDescriptorsAndMemoryFlat) { run_with_module(&flood_unknown_child); }

// ---------------------------------------------------------------------------------------------
// What a held getaddrinfo costs stop, the release of the I/O contexts and the process's exit.

[[noreturn]] void cost_child(bool hang)
{
    dnsbed::ScriptedNameServer dns;
    wz_net_init(nullptr);
    auto first = client_for("hold-cost.local", 80);
    auto second = client_for("localhost", 80);
    if (hang) {
        first->async_post(wz::client_info{}, nullptr);
        if (!await([] { return logged("held hold-cost.local") > 0; }, 20s)) {
            std::printf("getaddrinfo never asked the module\n");
            std::exit(2);
        }
    }
    auto t0 = Clock::now();
    first->stop("test", false);
    second->stop("test", false);
    const double stop_ms = silentdns::ms_since(t0) / 2;
    t0 = Clock::now();
    wz_net_uninit(nullptr);
    silentdns::print_costs(stop_ms, silentdns::ms_since(t0));
    std::exit(0);
}

TEST(SystemLookup, AHeldGetaddrinfoCostsStopReleaseAndExitNothing)
{
    if (silentdns::in_child())
        cost_child(silentdns::child_mode() == "hang");
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    httptest::TempDir dir;
    silentdns::expect_hanging_lookups_cost_nothing(module_setup(dir));
}

}  // namespace system_lookup_test
