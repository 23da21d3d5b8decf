// Connect time-out against an address that drops SYNs, inside a namespace pair of the test bed:
// the SDK's I/O threads are started on the tool side, and the device side listens with a full
// accept queue, so the kernel drops every further SYN.
#include "JTNet.h"
#include "NetBed.h"
#include "io_context_pool.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

struct Result {
    std::mutex m;
    std::condition_variable cv;
    std::string json;
    bool done = false;
};

void on_result(JTNetHttpClientResult* r)
{
    auto* out = static_cast<Result*>(r->user_data);
    std::lock_guard<std::mutex> lock(out->m);
    out->json = r->json;
    out->done = true;
    out->cv.notify_all();
}

TEST(HttpConnectTimeout, SynDroppingAddressEndsAfterTheConnectTimeout)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();

    // Device side: a listener that never accepts, its one-slot queue filled by a first client.
    int listener = -1, filler = -1;
    {
        auto in = bed.enterDevice();
        ASSERT_TRUE(in.ok());
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8088);
        inet_pton(AF_INET, netbed::NetBed::deviceAddr(), &a.sin_addr);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 0), 0);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // The I/O threads inherit the namespace of the thread that starts them.
    {
        auto in = bed.enterTool();
        ASSERT_TRUE(in.ok());
        wz::net_context_pool::instance().start();
    }

    Result out;
    _JTNetHttpClientInfo_ info{};
    const std::string url = std::string("http://") + netbed::NetBed::deviceAddr() + ":8088/x";
    info.url = url.c_str();
    info.callback = on_result;
    info.user_data = &out;
    info.connect_timeout = 2;
    const auto t0 = std::chrono::steady_clock::now();
    void* h = JTNetStartHttpClient(&info);
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock<std::mutex> lock(out.m);
        out.cv.wait_for(lock, 30s, [&] { return out.done; });
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    JTNetStopHttpClient(&h);
    wz::net_context_pool::instance().stop();
    close(filler);
    close(listener);

    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(out.json, v)) << out.json;
    EXPECT_EQ(v["status"].asString(), "connect_timeout");
    EXPECT_EQ(v["http_code"].asUInt(), 0u);
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 10s);
}

}  // namespace
