// devsim's devices follow what another road changes in the device table: a network change moves a
// device's web API and media session to its new address and ports (the old address answers no
// more), a name or type written over the web API goes into the table the searches answer from,
// and a slow device answers late. The protocols run in the test's process on loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "InProcessDevsim.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// Sends `request` to ip:port and reads the answer until the peer closes or `limit` passes; empty
// when the connection is refused.
std::string exchange(const std::string& ip, uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = 3000ms)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        answer = "connected";
        if (!request.empty() && send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            answer.clear();
            const auto end = std::chrono::steady_clock::now() + limit;
            char buf[4096];
            while (std::chrono::steady_clock::now() < end) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                answer.append(buf, size_t(n));
                if (answer.find("\r\n\r\n") != std::string::npos && answer.find('}') != std::string::npos)
                    break;
            }
        }
    }
    close(s);
    return answer;
}

std::string rangeRequest(const std::string& ip)
{
    return "POST /API/Login/Range HTTP/1.1\r\nHost: " + ip +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

TEST(DevsimFollow, ANetworkChangeMovesTheWebApiAndTheMediaSession)
{
    devsim::InProcessDevsim sim({"--devices", "2", "--base-ip", "127.77.3.1", "--no-addresses", "--protocols",
                                 "webapi,media", "--set", "device.web_port=18080"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_NE(exchange("127.77.3.2", 18080, rangeRequest("127.77.3.2")).find("200 OK"), std::string::npos);
    // The change as a modify over any road writes it.
    sim.devices().update(1, [](devsim::Device& d) {
        d.net.ip = "127.77.4.9";
        d.webPort = 18081;
        d.mediaPort = 9001;
    });
    EXPECT_TRUE(eventually([] { return exchange("127.77.4.9", 18081, rangeRequest("127.77.4.9")).find("200 OK") !=
                                       std::string::npos; },
                           5000ms))
        << "the web API answers at the new address and port";
    EXPECT_TRUE(eventually([] { return exchange("127.77.4.9", 9001, "") == "connected"; }, 5000ms))
        << "the media session listens at the new address and port";
    EXPECT_TRUE(exchange("127.77.3.2", 18080, "").empty()) << "the old address answers no more";
    EXPECT_TRUE(exchange("127.77.3.2", 9000, "").empty());
    uint32_t moved = 0;
    ASSERT_TRUE(devsim::parseIpv4("127.77.4.9", &moved));
    EXPECT_EQ(sim.devices().get(1)->ipv4, moved) << "the device's answers come from its new address";
    // The other device stays where it was.
    EXPECT_NE(exchange("127.77.3.1", 18080, rangeRequest("127.77.3.1")).find("200 OK"), std::string::npos);
    EXPECT_EQ(exchange("127.77.3.1", 9000, ""), "connected");
}

TEST(DevsimFollow, ASlowDeviceAnswersLateAndTheOthersAtOnce)
{
    devsim::InProcessDevsim sim({"--devices", "2", "--base-ip", "127.77.6.1", "--no-addresses", "--protocols",
                                 "webapi", "--set", "device.web_port=18082", "--set", "webapi.slow=1", "--set",
                                 "webapi.delay_ms=1500"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const auto timed = [](const std::string& ip) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = exchange(ip, 18082, rangeRequest(ip)).find("200 OK") != std::string::npos;
        return std::make_pair(ok, std::chrono::steady_clock::now() - start);
    };
    const auto slow = timed("127.77.6.2");
    ASSERT_TRUE(slow.first);
    EXPECT_GE(slow.second, 1500ms);
    const auto quick = timed("127.77.6.1");
    ASSERT_TRUE(quick.first);
    EXPECT_LT(quick.second, 1500ms) << "only the slow device waits";
}

TEST(DevsimFollow, BadSettingsStopTheProtocol)
{
    devsim::InProcessDevsim sim({"--devices", "1", "--base-ip", "127.77.7.1", "--no-addresses", "--protocols",
                                 "webapi", "--set", "device.web_port=18083", "--set", "webapi.slow=x"});
    EXPECT_FALSE(sim.ok());
}

}  // namespace
