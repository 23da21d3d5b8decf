// The HTTP client's name lookups against a name server that never answers. Each test runs itself
// again on the tool side of a namespace pair through `ip netns exec`, with a resolv.conf of that
// namespace whose name server is a UDP socket there that reads every query and answers none.
// - On each road (async_post waited on, post, async_post released and waited on) and with the
//   callbacks dropped or not, stop returns at once while the lookup still hangs, and the waiting
//   caller ends with app_stopped.
// - While a lookup hangs on one I/O context, stopped or not, a request of another client on that
//   context finds its host at once on every road: a name of the hosts file, an address literal,
//   or no lookup at all on its kept connection.
// - A hanging lookup costs stop, the SDK's release of its I/O contexts and the process's exit
//   nothing beside the same calls in a process where no lookup is pending.
#include "bounded_wait.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "recording_server.h"
#include "silent_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using silentdns::SilentNameServer;
using LookupClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

// What the issue asks of stop while a lookup hangs; the single-case bound leaves room for a loaded
// machine (glibc gives up on the silent server only after seconds).
constexpr auto kPrompt = 50ms;
constexpr auto kAtMost = 1s;
// A request beside a hanging lookup: far below the 30 s the lookup hangs, with room for a loaded
// machine.
constexpr auto kBeside = 5s;

enum class Road { waited, post, released };

const char* road_name(Road r)
{
    return r == Road::waited ? "waited" : r == Road::post ? "post" : "released";
}

struct Ended {
    int calls = 0;
    int first = 1;  // the first code's value; 1 is none
    bool late = false;
    bool result_known = false;
    boost::system::error_code result;
};

// One road against a host whose lookup hangs: how long stop took, and how the caller ended.
std::chrono::microseconds stop_while_lookup_hangs(Road road, bool drop, size_t context, SilentNameServer& dns,
                                                  Ended& ended)
{
    const std::string host = std::string(road_name(road)) + (drop ? "-dropped" : "-called") + ".jt-lookup.test";
    auto client = std::make_shared<LookupClient>("lookup", wz::net_context_pool::instance().context(context));
    wz::login_param p;
    p.host = host;
    p.port = 80;
    client->set_login_param(std::move(p));
    std::atomic<bool> stop_returned{false};
    auto on_result = [&](boost::system::error_code first, boost::system::error_code, const LookupClient::response_type&) {
        ++ended.calls;
        ended.first = first.value();
        ended.late = ended.late || stop_returned;
    };
    wz::client_info info;
    info.target = "/never";
    std::promise<void> caller_done;
    auto caller_ended = caller_done.get_future();
    testwait::bounded_thread caller([&] {
        if (road == Road::post) {
            client->post(std::move(info), on_result);
        } else {
            auto h = client->async_post(std::move(info), on_result);
            if (road == Road::released)
                h.release();
            EXPECT_TRUE(h.wait());
            ended.result_known = h.result(ended.result);
        }
        caller_done.set_value();
    });
    EXPECT_TRUE(dns.wait_query(host, 20s)) << "no query for " << host << " came to the silent name server";
    const auto t0 = std::chrono::steady_clock::now();
    client->stop("test", drop);
    const auto took = std::chrono::steady_clock::now() - t0;
    stop_returned = true;
    EXPECT_EQ(caller_ended.wait_for(kAtMost), std::future_status::ready) << road_name(road) << ": the caller still waits";
    caller.join();
    return std::chrono::duration_cast<std::chrono::microseconds>(took);
}

// The child: on the tool side, with the namespace's resolv.conf in place.
void run_child()
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    std::vector<double> ms;
    for (Road road : {Road::released, Road::waited, Road::post}) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(road_name(road)) + (drop ? ", dropped" : ", called"));
            Ended ended;
            // All on one context: a stopped lookup leaves nothing there that a later one waits for.
            const auto took = stop_while_lookup_hangs(road, drop, 0, dns, ended);
            ms.push_back(took.count() / 1000.0);
            std::printf("%s, %s: stop returned after %.1f ms\n", road_name(road), drop ? "dropped" : "called", ms.back());
            EXPECT_LT(took, kAtMost);
            EXPECT_FALSE(ended.late) << "the callback ran after stop had returned";
            EXPECT_EQ(ended.calls, drop ? 0 : 1);
            if (!drop) {
                EXPECT_EQ(ended.first, static_cast<int>(wz::http_err::app_stopped));
            }
            if (road != Road::post) {
                EXPECT_TRUE(ended.result_known);
                EXPECT_EQ(ended.result, wz::make_error(wz::http_err::app_stopped));
            }
        }
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("median %.1f ms\n", median);
    const double prompt_ms = std::chrono::duration<double, std::milli>(kPrompt).count();
    EXPECT_LT(median, prompt_ms);
}

TEST(HttpLookupStop, StopReturnsAtOnceWhileANameLookupHangsOnEveryRoad)
{
    silentdns::child_or_run_in_namespace(&run_child, "timeout:4 attempts:1");
}

// ---------------------------------------------------------------------------------------------
// A lookup never waits for another.

using Clock = std::chrono::steady_clock;

std::shared_ptr<LookupClient> aimed_client(const std::string& host, uint16_t port)
{
    auto client = std::make_shared<LookupClient>("lookup", wz::net_context_pool::instance().context(0));
    wz::login_param p;
    p.host = host;
    p.port = port;
    client->set_login_param(std::move(p));
    return client;
}

wz::client_info request_to(const std::string& target)
{
    wz::client_info info;
    info.target = target;
    info.connect_timeout = 5;
    info.exchange_timeout = 10;
    return info;
}

// A request whose lookup hangs, on the waited road (a thread waits on its handle) or the
// released one (the handle dropped, the I/O thread looks up).
class HangingRequest {
public:
    HangingRequest(Road road, const std::string& host) : client_(aimed_client(host, 80))
    {
        if (road == Road::released) {
            client_->async_post(request_to("/hang"), nullptr);
            return;
        }
        caller_ = std::thread([this] {
            auto h = client_->async_post(request_to("/hang"), nullptr);
            h.wait();
        });
    }
    ~HangingRequest() { stop(); }
    HangingRequest(const HangingRequest&) = delete;
    HangingRequest& operator=(const HangingRequest&) = delete;

    void stop()
    {
        client_->stop("test", false);
        if (caller_.joinable())
            caller_.join();
    }

private:
    std::shared_ptr<LookupClient> client_;
    std::thread caller_;
};

enum class Quick { waited_name, released_name, released_literal, lease };

const char* quick_name(Quick q)
{
    switch (q) {
    case Quick::waited_name: return "waited, localhost";
    case Quick::released_name: return "released, localhost";
    case Quick::released_literal: return "released, 127.0.0.1";
    case Quick::lease: return "released on a kept connection";
    }
    return "";
}

struct QuickAnswer {
    boost::system::error_code first;
    std::string body;
};

QuickAnswer released_and_waited_on(LookupClient& client, const std::string& target)
{
    std::promise<QuickAnswer> p;
    auto f = p.get_future();
    client.async_post(request_to(target), [&p](boost::system::error_code first, boost::system::error_code,
                                               const LookupClient::response_type& res) {
        p.set_value(QuickAnswer{first, res.body()});
    });
    if (f.wait_for(60s) != std::future_status::ready)
        return QuickAnswer{wz::make_error(wz::http_err::unknown_err), "no answer"};
    return f.get();
}

QuickAnswer waited_on(LookupClient& client, const std::string& target)
{
    QuickAnswer out;
    auto h = client.async_post(request_to(target), [&out](boost::system::error_code first, boost::system::error_code,
                                                          const LookupClient::response_type& res) {
        out.first = first;
        out.body = res.body();
    });
    EXPECT_TRUE(h.wait());
    return out;
}

void run_no_wait_child()
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    httptest::RecordingServer server;
    ASSERT_TRUE(server.ok());
    wz::net_context_pool::instance().start();
    int n = 0;
    for (Road hang_road : {Road::waited, Road::released}) {
        for (bool stopped : {false, true}) {
            for (Quick quick : {Quick::waited_name, Quick::released_name, Quick::released_literal, Quick::lease}) {
                const std::string label = std::string(road_name(hang_road)) + (stopped ? " lookup stopped" : " lookup hanging") +
                                          ", then " + quick_name(quick);
                SCOPED_TRACE(label);
                ++n;
                auto quick_client = aimed_client(quick == Quick::released_literal ? "127.0.0.1" : "localhost", server.port());
                if (quick == Quick::lease) {
                    // Its connection is made before the other lookup hangs.
                    const QuickAnswer warm = released_and_waited_on(*quick_client, "/warm");
                    ASSERT_FALSE(warm.first) << warm.first.message();
                }
                const std::string host = "hang-" + std::to_string(n) + ".jt-lookup.test";
                HangingRequest hanging(hang_road, host);
                ASSERT_TRUE(dns.wait_query(host, 20s)) << "no query for " << host << " came to the silent name server";
                if (stopped)
                    hanging.stop();
                const auto t0 = Clock::now();
                const std::string target = "/quick" + std::to_string(n);
                const QuickAnswer a = quick == Quick::waited_name ? waited_on(*quick_client, target)
                                                                   : released_and_waited_on(*quick_client, target);
                const auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                std::printf("%s: answered after %.1f ms\n", label.c_str(), took);
                EXPECT_FALSE(a.first) << a.first.message();
                EXPECT_EQ(a.body, "ok");
                const double at_most = std::chrono::duration<double, std::milli>(kBeside).count();
                EXPECT_LT(took, at_most) << "the request waited for the other client's lookup";
                quick_client->stop("test", false);
            }
        }
    }
}

TEST(HttpLookupStop, NoRequestWaitsForAnotherRequestsHangingLookup)
{
    // Longer than the whole run: every hanging lookup still hangs when the next request is made.
    silentdns::child_or_run_in_namespace(&run_no_wait_child, "timeout:30 attempts:1");
}

// ---------------------------------------------------------------------------------------------
// What a hanging lookup costs stop, the release of the I/O contexts and the process's exit.

// The child: with lookups hanging ("hang": one on each road stopped, one on the I/O thread left
// running) or with none ("idle": the same clients, no request), stop, wz_net_uninit and exit.
[[noreturn]] void run_cost_child(bool hang)
{
    SilentNameServer dns;
    if (!dns.ok()) {
        std::printf("the silent name server did not start\n");
        std::exit(2);
    }
    wz_net_init(nullptr);
    auto left = aimed_client("left-hanging.jt-lookup.test", 80);
    std::unique_ptr<HangingRequest> waited, released;
    auto idle_first = aimed_client("localhost", 80);
    auto idle_second = aimed_client("localhost", 80);
    if (hang) {
        left->async_post(request_to("/left"), nullptr);
        waited = std::make_unique<HangingRequest>(Road::waited, "waited.jt-lookup.test");
        released = std::make_unique<HangingRequest>(Road::released, "released.jt-lookup.test");
        for (const char* host : {"left-hanging.jt-lookup.test", "waited.jt-lookup.test", "released.jt-lookup.test"})
            if (!dns.wait_query(host, 20s)) {
                std::printf("no query for %s came to the silent name server\n", host);
                std::exit(2);
            }
    }
    auto t0 = Clock::now();
    if (hang) {
        waited->stop();
        released->stop();
    } else {
        idle_first->stop("test", false);
        idle_second->stop("test", false);
    }
    const double stop_ms = silentdns::ms_since(t0) / 2;
    t0 = Clock::now();
    wz_net_uninit(nullptr);
    silentdns::print_costs(stop_ms, silentdns::ms_since(t0));
    std::exit(0);
}

TEST(HttpLookupStop, AHangingLookupCostsStopReleaseAndExitNothing)
{
    if (silentdns::in_child())
        run_cost_child(silentdns::child_mode() == "hang");
    if (!silentdns::namespaces_available())
        GTEST_SKIP();
    silentdns::expect_hanging_lookups_cost_nothing("timeout:30 attempts:1");
}

}  // namespace
