// Requests per second over one kept connection against lighttpd: the SDK's HTTP client and
// curl (one process, the same 1,000 GETs from a URL list), side by side. Prints figures only.
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_http_client.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

namespace {

constexpr int kRequests = 1000;

double sdk_rate(uint16_t port)
{
    using Client = wz::http_client<wz::http::empty_body, wz::http::string_body>;
    auto client = std::make_shared<Client>("bench");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    client->set_login_param(std::move(p));
    const auto once = [&] {
        std::promise<bool> done;
        auto f = done.get_future();
        wz::client_info info;
        info.target = "/open/index.txt";
        client->async_post(std::move(info), [&done](boost::system::error_code ec, boost::system::error_code,
                                                    const wz::http::response<wz::http::string_body>& res) {
            done.set_value(!ec && res.result_int() == 200);
        });
        return f.get();
    };
    once();  // connect outside the timing, as curl's first request also pays it once
    const auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i)
        ok += once() ? 1 : 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client->stop("bench", false);
    if (ok != kRequests)
        std::printf("sdk: only %d of %d requests succeeded\n", ok, kRequests);
    return kRequests / s;
}

double curl_rate(const httptest::TempDir& dir, uint16_t port)
{
    std::string list;
    for (int i = 0; i < kRequests; ++i)
        list += "url = \"http://127.0.0.1:" + std::to_string(port) + "/open/index.txt\"\noutput = \"/dev/null\"\n";
    dir.write("curl.conf", list);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = httptest::sh("curl -s -S --keepalive -K " + dir.file("curl.conf"));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok)
        std::printf("curl failed\n");
    return kRequests / s;
}

}  // namespace

int main()
{
    httptest::TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    if (!server.ok()) {
        std::printf("lighttpd did not start: %s\n", server.error.c_str());
        return 1;
    }
    wz::net_context_pool::instance().start();
    double best_sdk = 0, best_curl = 0;
    for (int round = 0; round < 3; ++round) {
        const double a = sdk_rate(server.port);
        const double b = curl_rate(dir, server.port);
        best_sdk = std::max(best_sdk, a);
        best_curl = std::max(best_curl, b);
        std::printf("round %d: sdk %.0f req/s, curl %.0f req/s\n", round + 1, a, b);
    }
    std::printf("best of 3, %d GETs over one kept connection: sdk %.0f req/s, curl %.0f req/s, ratio %.2f\n",
                kRequests, best_sdk, best_curl, best_curl > 0 ? best_sdk / best_curl : 0.0);
    wz::net_context_pool::instance().stop();
    return 0;
}
