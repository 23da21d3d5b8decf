// Requests per second over one kept connection against lighttpd: the SDK's HTTP client and a
// libcurl program (one easy handle reused, so its connection stays open), the same GETs of the
// same file, side by side. The SDK client is measured three ways: requests chained on its I/O
// thread (each result starts the next, as the SDK's own pollers use it), a caller thread that
// waits for each result of async_post (a hop to the I/O thread and back per request), and a
// caller thread that waits on post, whose exchange runs on that thread. Prints figures only.
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

// Every C++ allocation of the process is counted, so the chained and blocking runs can print the
// client's allocations per request (the benchmark loop itself allocates nothing per request in
// those two).
namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRequests = 5000;

using Client = wz::http_client<wz::http::empty_body, wz::http::string_body>;

double g_chained_allocations = 0;
double g_blocking_allocations = 0;

std::shared_ptr<Client> make_client(uint16_t port)
{
    auto client = std::make_shared<Client>("bench");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    client->set_login_param(std::move(p));
    return client;
}

wz::client_info request()
{
    wz::client_info info;
    info.target = "/open/index.txt";
    return info;
}

// A caller thread that waits for each result of async_post before it sends the next request.
double sdk_waiting_rate(uint16_t port)
{
    auto client = make_client(port);
    const auto once = [&] {
        std::promise<bool> done;
        auto f = done.get_future();
        client->async_post(request(), [&done](boost::system::error_code ec, boost::system::error_code,
                                              const wz::http::response<wz::http::string_body>& res) {
            done.set_value(!ec && res.result_int() == 200);
        });
        return f.get();
    };
    once();  // connect outside the timing, as the libcurl loop's first request also pays it once
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client->stop("bench", false);
    if (ok != kRequests)
        std::printf("sdk (waiting caller): only %d of %d requests succeeded\n", ok, kRequests);
    return kRequests / s;
}

// A caller thread that waits on post: the exchange runs on this thread.
double sdk_blocking_rate(uint16_t port)
{
    auto client = make_client(port);
    bool good = false;
    Client::callback_type on_result = [&good](boost::system::error_code ec, boost::system::error_code,
                                              const wz::http::response<wz::http::string_body>& res) {
        good = !ec && res.result_int() == 200 && res.body() == "hello\n";
    };
    wz::client_info info = request();
    const auto once = [&] {
        good = false;
        wz::client_info copy;
        copy.target = info.target;  // short enough for the string's own buffer: no allocation
        auto cb = on_result;
        client->post(std::move(copy), std::move(cb));
        return good;
    };
    once();
    const uint64_t a0 = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_blocking_allocations = double(g_allocations.load() - a0) / kRequests;
    client->stop("bench", false);
    if (ok != kRequests)
        std::printf("sdk (post on the caller's thread): only %d of %d requests succeeded\n", ok, kRequests);
    return kRequests / s;
}

// Each result starts the next request on the client's own I/O thread.
struct Chain {
    std::shared_ptr<Client> client;
    int left = 0;
    int ok = 0;
    std::promise<void> done;

    void next()
    {
        if (left-- == 0)
            return done.set_value();
        client->async_post(request(), [this](boost::system::error_code ec, boost::system::error_code,
                                             const wz::http::response<wz::http::string_body>& res) {
            ok += !ec && res.result_int() == 200 ? 1 : 0;
            next();
        });
    }
};

double sdk_chained_rate(uint16_t port)
{
    Chain chain;
    chain.client = make_client(port);
    chain.left = 1;
    chain.next();
    chain.done.get_future().wait();  // connected
    Chain timed;
    timed.client = chain.client;
    timed.left = kRequests;
    auto f = timed.done.get_future();
    const uint64_t a0 = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    timed.next();
    f.wait();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_chained_allocations = double(g_allocations.load() - a0) / kRequests;
    timed.client->stop("bench", false);
    if (timed.ok != kRequests)
        std::printf("sdk (chained): only %d of %d requests succeeded\n", timed.ok, kRequests);
    return kRequests / s;
}

size_t keep_body(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The libcurl program: one easy handle, so libcurl keeps its connection between requests.
double libcurl_rate(uint16_t port)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/open/index.txt";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    const auto once = [&] {
        body.clear();
        long code = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    };
    once();
    long connects = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_cleanup(curl);
    if (ok != kRequests || connects != 0)
        std::printf("libcurl: %d of %d requests succeeded, %ld new connections\n", ok, kRequests, connects);
    return kRequests / s;
}

}  // namespace

// An argument "chained", "waiting", "blocking" or "libcurl" runs only that measure, once (for a
// profiler).
int main(int argc, char** argv)
{
    httptest::TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    if (!server.ok()) {
        std::printf("lighttpd did not start: %s\n", server.error.c_str());
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    wz::net_context_pool::instance().start();
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty()) {
        const double r = only == "chained"    ? sdk_chained_rate(server.port)
                         : only == "waiting"  ? sdk_waiting_rate(server.port)
                         : only == "blocking" ? sdk_blocking_rate(server.port)
                                              : libcurl_rate(server.port);
        std::printf("%s: %.0f req/s\n", only.c_str(), r);
        if (only == "chained")
            std::printf("sdk chained: %.1f allocations per request\n", g_chained_allocations);
        if (only == "blocking")
            std::printf("sdk post on the caller's thread: %.1f allocations per request\n", g_blocking_allocations);
    } else {
        double best_chained = 0, best_waiting = 0, best_blocking = 0, best_curl = 0;
        for (int round = 0; round < 3; ++round) {
            const double a = sdk_chained_rate(server.port);
            const double b = sdk_waiting_rate(server.port);
            const double c = sdk_blocking_rate(server.port);
            const double d = libcurl_rate(server.port);
            best_chained = std::max(best_chained, a);
            best_waiting = std::max(best_waiting, b);
            best_blocking = std::max(best_blocking, c);
            best_curl = std::max(best_curl, d);
            std::printf("round %d: sdk chained %.0f req/s, sdk async_post waited %.0f req/s, "
                        "sdk post on the caller's thread %.0f req/s, libcurl %.0f req/s\n",
                        round + 1, a, b, c, d);
        }
        std::printf("allocations per request: sdk chained %.1f, sdk post on the caller's thread %.1f\n",
                    g_chained_allocations, g_blocking_allocations);
        const auto ratio = [&](double x) { return best_curl > 0 ? x / best_curl : 0.0; };
        std::printf("best of 3, %d GETs over one kept connection, libcurl %.0f req/s:\n", kRequests, best_curl);
        std::printf("  sdk chained on its I/O thread      %6.0f req/s  ratio %.2f\n", best_chained, ratio(best_chained));
        std::printf("  sdk async_post, caller waits        %6.0f req/s  ratio %.2f\n", best_waiting, ratio(best_waiting));
        std::printf("  sdk post on the caller's thread     %6.0f req/s  ratio %.2f\n", best_blocking, ratio(best_blocking));
    }
    wz::net_context_pool::instance().stop();
    curl_global_cleanup();
    return 0;
}
