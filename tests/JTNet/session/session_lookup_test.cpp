// The name lookups of the device sessions against a name server that never answers (the silent
// resolver bed: each test runs itself again in a namespace whose name server reads every query and
// answers none). Every kind of session is in one table: the HTTP API login (clear and TLS), the
// media login, the one-shot probes over HTTP, TLS and TCP, the media stream client, and the HTTP
// client beside them.
// - While one session's lookup hangs on an I/O context, sessions of every kind on that context to
//   a name of the hosts file and to an address literal connect at once.
// - Stopping the session whose lookup hangs returns at once, and the session is released at once:
//   nothing of it is left to run.
// - A worker's blocking socket looks its device up on the worker's thread: while its lookup hangs,
//   another worker's socket to a name of the hosts file or a literal is made at once, and the kill
//   of the first ends its lookup at once.
// - Hanging lookups, stopped or left running, cost stop, the release of the I/O contexts and the
//   process's exit nothing beside the same calls in a process where no lookup is pending.
// - With 64 lookups held in a slow name source (the tests' module, see nss_bed.h, listed before
//   dns), a name that source answers at once is found and connected to on every road (each
//   session kind, the HTTP client's three roads, a worker's socket and the RTSP client, plain and
//   over HTTP): the median within a second, each far below the minute the held ones wait.
#include "conn_http_or_https.h"
#include "conn_media.h"
#include "io_context_pool.h"
#include "jt_common/tls_pin_store.h"
#include "jt_http_client.h"
#include "login_record.h"
#include "net_log.h"
#include "nss_bed.h"
#include "recording_server.h"
#include "road_request.h"
#include "rtsp/connection.h"
#include "session_simple.h"
#include "http_peers.h"
#include "silent_resolver.h"
#include "stream_client.h"
#include "worker_link.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using silentdns::SilentNameServer;
using HttpClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

// Stop and release while a lookup hangs: the median within 50 ms, each one within a bound that
// leaves room for a loaded machine.
constexpr auto kPrompt = 50ms;
constexpr auto kAtMost = 1s;
// Sessions beside a hanging lookup: far below the 30 s the lookup hangs, with room for a loaded
// machine.
constexpr auto kBeside = 5s;
constexpr const char* kResolvOptions = "timeout:30 attempts:1";

double in_ms(std::chrono::milliseconds d) { return static_cast<double>(d.count()); }

enum class Kind { http_login, https_login, media_login, probe_http, probe_https, probe_tcp, stream, http_client };

const Kind kKinds[] = {Kind::http_login,  Kind::https_login, Kind::media_login, Kind::probe_http,
                       Kind::probe_https, Kind::probe_tcp,   Kind::stream,      Kind::http_client};

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::http_login: return "HTTP API login";
    case Kind::https_login: return "HTTPS API login";
    case Kind::media_login: return "media login";
    case Kind::probe_http: return "HTTP probe";
    case Kind::probe_https: return "HTTPS probe";
    case Kind::probe_tcp: return "TCP probe";
    case Kind::stream: return "media stream client";
    case Kind::http_client: return "HTTP client";
    }
    return "";
}

// A media stream client that only connects: it sends nothing and reads past what comes.
class ConnectOnlyStream : public wz::tcp_client {
public:
    explicit ConnectOnlyStream(wz::io_context& io) : tcp_client(io, WZ_LOG_LIVE) {}

protected:
    int packer(wz::buffer&) override { return 0; }
    int unpacker(wz::buffer& in) override
    {
        in.clear();
        return 0;
    }
    int packer_heartbeat(wz::buffer&) override { return 0; }
    void handle_connect_status(int) override {}
    void reset_stream() override {}
    int send_from_out(wz::buffer&) override { return 0; }
};

// One session as its owner holds it.
class Session {
public:
    Session(std::shared_ptr<void> held, std::function<void()> stop) : held_(std::move(held)), stop_(std::move(stop)), alive_(held_) {}

    // From the test's thread, as the session's owner stops it; returns once it has.
    void stop()
    {
        if (stop_)
            stop_();
        stop_ = nullptr;
        held_.reset();
    }
    // Whether anything still holds the session (a handler of it still to run).
    bool released() const { return alive_.expired(); }

private:
    std::shared_ptr<void> held_;
    std::function<void()> stop_;
    std::weak_ptr<void> alive_;
};

wznet::login_record login_to(const std::string& host, uint16_t port, const char* protocol)
{
    wznet::login_record rec;
    rec.requested_address = rec.actual_address = host;
    rec.requested_port = rec.actual_port = port;
    rec.protocol = rec.protocol2 = protocol;
    rec.user = "admin";
    rec.password = "lookup-test";
    rec.log_tag = "[lookup]";
    rec.auto_reconnect = false;
    return rec;
}

// What an owner keeps of a session that it starts and stops on the session's context.
template <class S>
Session owned_on(wz::io_context& io, std::shared_ptr<S> s)
{
    auto stop = [&io, w = std::weak_ptr<S>(s)] {
        EXPECT_TRUE(io.sync_call([&w] {
            if (auto s = w.lock())
                s->stop();
        }));
    };
    return Session(std::move(s), std::move(stop));
}

// An HTTP client aimed at host:port, on io or a context of the pool's choosing.
std::shared_ptr<HttpClient> http_client_to(const std::string& host, uint16_t port, wz::io_context* io)
{
    auto s = io ? std::make_shared<HttpClient>("lookup", *io) : std::make_shared<HttpClient>("lookup");
    wz::login_param p;
    p.host = host;
    p.port = port;
    s->set_login_param(std::move(p));
    return s;
}

wz::client_info lookup_request(const char* target)
{
    wz::client_info info;
    info.target = target;
    info.connect_timeout = 5;
    info.exchange_timeout = 30;
    return info;
}

// Makes a session of kind k to host:port on io and starts it (unless told not to), as its owner
// would.
Session start_session(Kind k, wz::io_context& io, const std::string& host, uint16_t port, bool run = true)
{
    const std::weak_ptr<wznet::simple_session_owner> no_owner;
    std::shared_ptr<wznet::conn_http_or_https> login;
    std::shared_ptr<wznet::conn_media> media;
    std::shared_ptr<wznet::session_simple_base> probe;
    switch (k) {
    case Kind::http_login:
    case Kind::https_login:
        login = std::make_shared<wznet::conn_http_or_https>(nullptr, io, k == Kind::https_login);
        if (run) {
            const char* protocol = k == Kind::https_login ? "https" : "http";
            EXPECT_TRUE(io.sync_call([&] { login->start(login_to(host, port, protocol)); }));
        }
        return owned_on(io, login);
    case Kind::media_login:
        media = std::make_shared<wznet::conn_media>(nullptr, io);
        if (run) {
            EXPECT_TRUE(io.sync_call([&] { media->start(login_to(host, port, "media")); }));
        }
        return owned_on(io, media);
    case Kind::probe_http:
    case Kind::probe_https:
    case Kind::probe_tcp:
        EXPECT_TRUE(io.sync_call([&] {
            if (k == Kind::probe_http) {
                auto s = std::make_shared<wznet::session_simple_http>(no_owner, io, wznet::ctx_check_cgi,
                                                                      wznet::target_cgi, false);
                if (run)
                    s->start(host, port, "/cgi-bin/lookup", nullptr, false);
                probe = s;
            } else if (k == Kind::probe_https) {
                auto s = std::make_shared<wznet::session_simple_https>(no_owner, io, wznet::ctx_check_cgi,
                                                                       wznet::target_cgi, false);
                if (run)
                    s->start(host, port, "/cgi-bin/lookup");
                probe = s;
            } else {
                auto s = std::make_shared<wznet::session_simple_tcp>(no_owner, io, wznet::ctx_check_cgi,
                                                                     wznet::target_media, false);
                if (run)
                    s->start(host, port, std::vector<uint8_t>{'l', 'o', 'o', 'k', 'u', 'p'});
                probe = s;
            }
        }));
        return owned_on(io, probe);
    case Kind::stream: {
        // Started and stopped from any thread; the stop returns once the client has stopped.
        auto s = std::make_shared<ConnectOnlyStream>(io);
        s->set_connection(host, port, 0, false, "[lookup]");
        if (run)
            s->start();
        return Session(s, [w = std::weak_ptr<ConnectOnlyStream>(s)] {
            if (auto s = w.lock())
                s->stop_sync("test");
        });
    }
    case Kind::http_client: {
        auto s = http_client_to(host, port, &io);
        if (run)
            s->async_post(lookup_request("/lookup"), nullptr);
        return Session(s, [w = std::weak_ptr<HttpClient>(s)] {
            if (auto s = w.lock())
                s->stop("test", false);
        });
    }
    }
    return Session(nullptr, nullptr);
}

// Waits until the session is released; false when the time ran out first.
bool wait_released(const Session& s, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!s.released()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The pin file of the TLS sessions, apart from any other run's.
void use_own_pin_file()
{
    static char dir[] = "/tmp/jtlookuppinsXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    wznet::tls_pin_store::instance().set_path(std::string(dir) + "/pins");
}

// A peer that takes every connection and answers nothing: every session waits there until stopped.
httptest::RecordingServer::Script silent_peer()
{
    httptest::RecordingServer::Script script;
    script.answer = [](const std::string&, const std::string&) { return std::string(); };
    return script;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run_no_wait_child()
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    httptest::RecordingServer peer(silent_peer());
    ASSERT_TRUE(peer.ok());
    use_own_pin_file();
    wz::net_context_pool::instance().start();
    auto& io = wz::net_context_pool::instance().context(0);
    int accepted = 0;
    int n = 0;
    std::vector<double> stops, releases;
    const double at_most = in_ms(kAtMost);
    for (Kind hanging_kind : kKinds) {
        SCOPED_TRACE(std::string("hanging: ") + kind_name(hanging_kind));
        const std::string host = "hang-" + std::to_string(++n) + ".jt-lookup.test";
        Session hanging = start_session(hanging_kind, io, host, 80);
        ASSERT_TRUE(dns.wait_query(host, 20s)) << "no query for " << host << " came to the silent name server";

        // Every kind, to a name of the hosts file and to a literal, on the context of the hang.
        const auto t0 = Clock::now();
        std::vector<Session> quick;
        for (Kind k : kKinds)
            for (const char* to : {"localhost", "127.0.0.1"})
                quick.push_back(start_session(k, io, to, peer.port()));
        accepted += static_cast<int>(quick.size());
        const bool all = peer.wait_accepted(accepted, kBeside);
        const double took = silentdns::ms_since(t0);
        std::printf("beside the hanging %s: %zu sessions connected after %.1f ms\n", kind_name(hanging_kind),
                    quick.size(), took);
        EXPECT_TRUE(all) << "a session waited for the other session's lookup: "
                         << peer.accepted() - (accepted - static_cast<int>(quick.size())) << " of " << quick.size()
                         << " connected";
        const auto t1 = Clock::now();
        hanging.stop();
        stops.push_back(silentdns::ms_since(t1));
        const bool released = wait_released(hanging, kAtMost);
        releases.push_back(silentdns::ms_since(t1));
        std::printf("hanging %s: stop returned after %.1f ms, released after %.1f ms\n", kind_name(hanging_kind),
                    stops.back(), releases.back());
        EXPECT_LT(stops.back(), at_most);
        EXPECT_TRUE(released) << "the stopped session is still held: its lookup still runs";

        // The sessions beside it stop at once too, a lookup of theirs stuck behind it or not.
        double slowest = 0;
        for (auto& s : quick) {
            const auto t2 = Clock::now();
            s.stop();
            slowest = std::max(slowest, silentdns::ms_since(t2));
        }
        std::printf("the sessions beside it: the slowest stop returned after %.1f ms\n", slowest);
        EXPECT_LT(slowest, at_most);
        accepted = peer.accepted();
    }
    const double prompt = in_ms(kPrompt);
    std::printf("median: stop %.1f ms, released %.1f ms\n", median(stops), median(releases));
    EXPECT_LT(median(stops), prompt);
    EXPECT_LT(median(releases), prompt);
}

TEST(SessionLookup, NoSessionWaitsForAnotherSessionsHangingLookupAndItsStopIsPrompt)
{
    // Longer than the whole run: every hanging lookup still hangs when the next session starts.
    silentdns::child_or_run_in_namespace(&run_no_wait_child, kResolvOptions);
}

// ---------------------------------------------------------------------------------------------
// The workers' blocking sockets.

wznet::worker_view worker_to(const std::string& host, uint16_t port)
{
    wznet::worker_view v;
    v.address = host;
    v.media_port = port;
    v.log_tag = "[lookup]";
    return v;
}

void run_worker_child()
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    httptest::RecordingServer peer(silent_peer());
    ASSERT_TRUE(peer.ok());
    const std::string host = "worker.jt-lookup.test";
    wznet::worker_socket hanging("lookup");
    auto created = std::async(std::launch::async, [&] { return hanging.create(worker_to(host, 80)); });
    ASSERT_TRUE(dns.wait_query(host, 20s)) << "no query for " << host << " came to the silent name server";

    int accepted = 0;
    for (const char* to : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(to);
        wznet::worker_socket beside("lookup");
        const auto t0 = Clock::now();
        const bool made = beside.open(worker_to(to, peer.port()), wznet::socket_times{5, 5, 0, 5000});
        const double took = silentdns::ms_since(t0);
        std::printf("beside the hanging worker socket, one to %s connected after %.1f ms\n", to, took);
        EXPECT_TRUE(made);
        EXPECT_TRUE(peer.wait_accepted(++accepted, kBeside));
        EXPECT_LT(took, in_ms(kBeside));
        beside.kill();
    }

    const auto t1 = Clock::now();
    hanging.kill();
    const double kill_ms = silentdns::ms_since(t1);
    const bool ended = created.wait_for(kAtMost) == std::future_status::ready;
    std::printf("hanging worker socket: kill returned after %.1f ms, create ended after %.1f ms\n", kill_ms,
                silentdns::ms_since(t1));
    EXPECT_LT(kill_ms, in_ms(kAtMost));
    ASSERT_TRUE(ended) << "the killed socket still waits for its lookup";
    EXPECT_FALSE(created.get());
}

TEST(SessionLookup, AWorkersSocketBesideAHangingLookupConnectsAndTheKillEndsTheLookup)
{
    silentdns::child_or_run_in_namespace(&run_worker_child, kResolvOptions);
}

// ---------------------------------------------------------------------------------------------
// Lookups held in a slow source.

constexpr int kHeld = 64;
constexpr const char* kQuickName = "quick-cam.local";

// A request of the HTTP client on a caller's road (waited, post) to host:port; stopped on destruction.
class CallerRequest {
public:
    CallerRequest(httptest::Road road, const std::string& host, uint16_t port) : client_(http_client_to(host, port, nullptr))
    {
        caller_ = httptest::request_on(road, *client_, lookup_request("/held"), heard_);
    }
    ~CallerRequest()
    {
        client_->stop("test", false);
        if (caller_.joinable())
            caller_.join();
    }
    CallerRequest(const CallerRequest&) = delete;
    CallerRequest& operator=(const CallerRequest&) = delete;

private:
    std::shared_ptr<HttpClient> client_;
    httptest::Heard heard_;
    std::thread caller_;
};

// An RTSP connection (kind 0 plain, 1 over HTTP) to host:port; stopped on destruction.
class RtspConnect {
public:
    RtspConnect(uint32_t kind, const std::string& host, uint16_t port)
        : c_(boost::make_shared<rtsp::client::connection>(std::make_pair(0, 0), kind,
                                                           boost::make_shared<boost::function<void()>>([] {}), 100))
    {
        c_->connect(host, std::to_string(port), "/held", [](const boost::system::error_code&, bool) {});
    }
    ~RtspConnect() { c_->stop(); }
    RtspConnect(const RtspConnect&) = delete;
    RtspConnect& operator=(const RtspConnect&) = delete;

private:
    boost::shared_ptr<rtsp::client::connection> c_;
};

void run_held_child()
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    httptest::RecordingServer peer(silent_peer());
    ASSERT_TRUE(peer.ok());
    use_own_pin_file();
    wz::net_context_pool::instance().start();

    // 64 lookups held in the module: sessions of every kind in turn, and requests of the caller's
    // roads, over every context.
    std::vector<Session> held;
    std::vector<std::unique_ptr<CallerRequest>> held_callers;
    std::vector<std::future<bool>> held_workers;
    std::vector<std::unique_ptr<wznet::worker_socket>> held_sockets;
    for (int i = 0; i < kHeld; ++i) {
        const std::string host = "held-" + std::to_string(i) + ".local";
        auto& io = wz::net_context_pool::instance().context(static_cast<size_t>(i));
        switch (i % 10) {
        case 8:
            held_callers.push_back(std::make_unique<CallerRequest>(i % 20 == 8 ? httptest::Road::waited : httptest::Road::post, host, 80));
            break;
        case 9:
            held_sockets.push_back(std::make_unique<wznet::worker_socket>("lookup"));
            held_workers.push_back(std::async(std::launch::async, [s = held_sockets.back().get(), host] {
                return s->create(worker_to(host, 80));
            }));
            break;
        default:
            held.push_back(start_session(kKinds[i % 10], io, host, 80));
        }
    }
    EXPECT_TRUE([&] {
        const auto until = Clock::now() + 30s;
        while (nssbed::held_names().size() < static_cast<size_t>(kHeld) && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return nssbed::held_names().size() == static_cast<size_t>(kHeld);
    }()) << nssbed::held_names().size() << " of " << kHeld << " lookups held";

    // Each road in turn to a name the module answers at once.
    auto& io = wz::net_context_pool::instance().context(0);
    int accepted = 0;
    std::vector<double> times;
    auto timed = [&](const std::string& road, const std::function<std::function<void()>()>& start) {
        SCOPED_TRACE(road);
        const auto t0 = Clock::now();
        auto stop = start();
        const bool connected = peer.wait_accepted(++accepted, kBeside);
        const double took = silentdns::ms_since(t0);
        times.push_back(took);
        std::printf("beside %d held lookups, %s to %s: %s after %.1f ms\n", kHeld, road.c_str(), kQuickName,
                    connected ? "connected" : "not connected", took);
        EXPECT_TRUE(connected) << "the lookup waited behind the held ones";
        stop();
        accepted = peer.accepted();
    };
    for (Kind k : kKinds)
        timed(kind_name(k), [&] {
            auto s = std::make_shared<Session>(start_session(k, io, kQuickName, peer.port()));
            return [s] { s->stop(); };
        });
    for (httptest::Road road : {httptest::Road::waited, httptest::Road::post})
        timed(road == httptest::Road::waited ? "HTTP client, waited" : "HTTP client, post", [&] {
            auto r = std::make_shared<std::unique_ptr<CallerRequest>>(std::make_unique<CallerRequest>(road, kQuickName, peer.port()));
            return [r] { r->reset(); };
        });
    timed("worker's socket", [&] {
        auto s = std::make_shared<wznet::worker_socket>("lookup");
        EXPECT_TRUE(s->open(worker_to(kQuickName, peer.port()), wznet::socket_times{5, 5, 0, 5000}));
        return [s] { s->kill(); };
    });
    for (uint32_t kind : {0u, 1u})
        timed(kind == 0 ? "RTSP client" : "RTSP client over HTTP", [&] {
            auto c = std::make_shared<RtspConnect>(kind, kQuickName, peer.port());
            return [c] {};
        });
    std::sort(times.begin(), times.end());
    std::printf("%zu roads: median %.1f ms, slowest %.1f ms\n", times.size(), median(times), times.back());
    EXPECT_LT(median(times), in_ms(kAtMost));

    // The held ones stop at once and go when the module lets go.
    for (auto& s : held)
        s.stop();
    held_callers.clear();
    for (auto& s : held_sockets)
        s->kill();
    for (auto& w : held_workers)
        EXPECT_EQ(w.wait_for(kBeside), std::future_status::ready) << "a killed socket still waits for its lookup";
    nssbed::release_held();
}

TEST(SessionLookup, BesideLookupsHeldInASlowSourceANameItAnswersAtOnceIsFoundWithinASecondOnEveryRoad)
{
    if (silentdns::in_child())
        return run_held_child();
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    httptest::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < kHeld; ++i)
        names.push_back("held-" + std::to_string(i) + ".local");
    ASSERT_TRUE(dir.write("hosts", nssbed::hold_lines(dir.path(), names) + "127.0.0.1 " + kQuickName + "\n"));
    silentdns::ChildSetup setup;
    setup.resolv_conf = std::string("nameserver ") + silentdns::kNameServer + "\noptions " + kResolvOptions + "\n";
    setup.etc = {{"nsswitch.conf", "hosts: files jttest dns\n"}};
    setup.env = nssbed::module_env(dir.path(), false);
    std::string out;
    const int rc = silentdns::run_child(setup, out);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0) << "the run in the namespace failed";
}

// ---------------------------------------------------------------------------------------------
// What hanging lookups cost stop, the release of the I/O contexts and the process's exit.

[[noreturn]] void exit_with(const char* why)
{
    std::printf("%s\n", why);
    std::fflush(stdout);
    std::exit(2);
}

// The child: with lookups hanging ("hang": a session of each kind stopped, another of each kind
// left running into the release) or with none ("idle": the same sessions, not started), stop of
// the first ones, wz_net_uninit and exit.
[[noreturn]] void run_cost_child(bool hang)
{
    SilentNameServer dns;
    if (!dns.ok())
        exit_with("the silent name server did not start");
    use_own_pin_file();
    wz_net_init(nullptr);
    std::vector<Session> stopped, left;
    std::vector<std::string> hosts;
    for (int i = 0; i < 2; ++i) {
        for (Kind k : kKinds) {
            hosts.push_back("cost-" + std::to_string(hosts.size() + 1) + ".jt-lookup.test");
            auto& io = wz::net_context_pool::instance().context(hosts.size());
            // Idle: the same session, never started.
            (i == 0 ? stopped : left).push_back(start_session(k, io, hosts.back(), 80, hang));
        }
    }
    // A lookup that waits behind another never asks: the figures are still taken, and the child
    // fails after them.
    int missing = 0;
    const auto until = Clock::now() + 20s;
    for (const auto& host : hosts) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (hang && !dns.wait_query(host, std::max(left_ms, 1ms))) {
            std::printf("no query for %s came to the silent name server\n", host.c_str());
            ++missing;
        }
    }
    auto t0 = Clock::now();
    for (auto& s : stopped)
        s.stop();
    const double stop_ms = silentdns::ms_since(t0) / static_cast<double>(stopped.size());
    t0 = Clock::now();
    wz_net_uninit(nullptr);
    silentdns::print_costs(stop_ms, silentdns::ms_since(t0));
    std::exit(missing ? 3 : 0);
}

TEST(SessionLookup, HangingSessionLookupsCostStopReleaseAndExitNothing)
{
    if (silentdns::in_child())
        run_cost_child(silentdns::child_mode() == "hang");
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    silentdns::expect_hanging_lookups_cost_nothing(kResolvOptions);
}

}  // namespace
