// Interim (1xx) answers cannot stretch a request past its limit or past stop.
// - The caller-thread road's socket looks at its deadline and at stop's wake-up before every
//   read, also when the socket holds more than is read.
// - A device that streams "102 Processing" as fast as it can: on every road (waited on, post,
//   released; clear text and TLS) the request ends within its limit and a second, and stop from
//   another thread returns within 100 ms, the callback called once before it returns.
// - A few interim answers are read past as before (64 at once, 60 KiB of them, some spread over
//   seconds); a stream of them, or more bytes of them than any server sends, ends the request with
//   read_err.
#include "deadline_socket.h"
#include "http_peers.h"
#include "interim_server.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "loopback_listener.h"
#include "road_request.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

// Named: the test sources of one program are compiled together.
namespace interim_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using InterimClient = wz::http_client<wz::http::string_body, wz::http::string_body>;
using httptest::Heard;
using httptest::InterimServer;
using httptest::Road;

// ---------------------------------------------------------------------------------------------
// The socket of the caller-thread road.

// Until fd holds at least n bytes to read.
bool wait_readable(int fd, int n)
{
    const auto until = Clock::now() + 10s;
    int have = 0;
    while (::ioctl(fd, FIONREAD, &have) == 0 && have < n) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return have >= n;
}

TEST(DeadlineSocket, EveryReadLooksAtTheDeadlineAndTheWakeUpWhateverTheSocketHolds)
{
    uint16_t port = 0;
    const int listener = httptest::open_loopback_listener(1, port);
    ASSERT_GE(listener, 0);

    boost::asio::io_context ioc;
    wz::wake_signal wake;
    wz::deadline_socket socket(ioc.get_executor(), wake);
    boost::system::error_code ec;
    socket.expires_after(10s);
    socket.connect({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    const std::string bytes(32768, 'x');
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(wait_readable(socket.native_handle(), static_cast<int>(bytes.size())));

    char chunk[100];
    EXPECT_EQ(socket.read_some(boost::asio::buffer(chunk), ec), sizeof chunk);
    EXPECT_FALSE(ec) << ec.message();

    // The socket holds more than a read takes: the read is never one that has to wait.
    socket.expires_at(Clock::now());
    EXPECT_EQ(socket.read_some(boost::asio::buffer(chunk), ec), 0u);
    EXPECT_EQ(ec, boost::beast::error::timeout);
    EXPECT_TRUE(socket.timed_out());

    socket.expires_after(10s);
    wake.raise();
    EXPECT_EQ(socket.read_some(boost::asio::buffer(chunk), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::operation_aborted);
    wake.clear();
    EXPECT_EQ(socket.read_some(boost::asio::buffer(chunk), ec), sizeof chunk);
    EXPECT_FALSE(ec) << ec.message();

    int left = 0;
    ASSERT_EQ(::ioctl(socket.native_handle(), FIONREAD, &left), 0);
    EXPECT_EQ(left, static_cast<int>(bytes.size() - 2 * sizeof chunk)) << "a refused read took bytes";
    ::close(peer);
    ::close(listener);
}

// ---------------------------------------------------------------------------------------------
// A device that streams interim answers, on every road.

const char* road_name(Road r) { return r == Road::waited ? "Waited" : r == Road::post ? "Post" : "Released"; }

struct FloodCase {
    Road road;
    bool tls;
};

std::string case_name(const ::testing::TestParamInfo<FloodCase>& info)
{
    return std::string(road_name(info.param.road)) + (info.param.tls ? "Tls" : "Plain");
}

class Bed {
public:
    Bed(uint16_t port, bool tls) : client_(std::make_shared<InterimClient>("interim")), tls_(tls)
    {
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = port;
        client_->set_login_param(std::move(p));
    }
    ~Bed()
    {
        stop();
        if (caller_.joinable())
            caller_.join();
    }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    // Issues a request on the road; the caller's thread (waited, post) runs it.
    void issue(Road road, const std::string& target, int limit_seconds)
    {
        wz::client_info info;
        info.target = target;
        info.https = tls_;
        info.connect_timeout = 10;
        info.exchange_timeout = limit_seconds;
        caller_ = httptest::request_on(road, *client_, std::move(info), heard_);
    }

    bool wait_heard(std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (heard_.calls == 0) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::chrono::milliseconds stop()
    {
        const auto t0 = Clock::now();
        client_->stop("test", false);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        heard_.stop_returned = true;
        return took;
    }

    Heard& heard() { return heard_; }

private:
    std::shared_ptr<InterimClient> client_;
    bool tls_;
    Heard heard_;
    std::thread caller_;
};

class InterimFlood : public ::testing::TestWithParam<FloodCase> {
protected:
    static void SetUpTestSuite() { wz::net_context_pool::instance().start(); }

    std::unique_ptr<InterimServer> flood_server()
    {
        const auto& certs = httptest::certs();
        if (!GetParam().tls)
            return std::make_unique<InterimServer>(InterimServer::Mode::flood);
        return std::make_unique<InterimServer>(InterimServer::Mode::flood, 0, 0ms, certs.device_cert, certs.device_key);
    }
};

TEST_P(InterimFlood, TheRequestEndsWithinItsLimitAndASecond)
{
    constexpr int kLimit = 2;
    auto server = flood_server();
    ASSERT_TRUE(server->ok());
    Bed bed(server->port(), GetParam().tls);
    const auto t0 = Clock::now();
    bed.issue(GetParam().road, "/flood", kLimit);
    // Waited for well past the bound, so that the old road's 9-12 s show as figures.
    const bool ended = bed.wait_heard(20s);
    const double took = std::chrono::duration<double>(ended ? bed.heard().at - t0 : Clock::now() - t0).count();
    std::printf("%s: ended after %.2f s with %s; %llu interim answers sent\n", case_name({GetParam(), 0}).c_str(), took,
                wz::make_error(static_cast<wz::http_err>(bed.heard().first.load())).message().c_str(),
                static_cast<unsigned long long>(server->interim_sent()));
    ASSERT_TRUE(ended) << "still reading interim answers after 20 s";
    EXPECT_LE(took, kLimit + 1.0);
    const int first = bed.heard().first;
    EXPECT_TRUE(first == static_cast<int>(wz::http_err::read_err) || first == static_cast<int>(wz::http_err::read_timeout))
        << wz::make_error(static_cast<wz::http_err>(first)).message();
    EXPECT_EQ(bed.heard().calls, 1);
}

TEST_P(InterimFlood, StopFromAnotherThreadReturnsWithinATenthOfASecond)
{
    auto server = flood_server();
    ASSERT_TRUE(server->ok());
    Bed bed(server->port(), GetParam().tls);
    bed.issue(GetParam().road, "/flood", 30);
    ASSERT_TRUE(server->wait_sent(1, 20s)) << "the device never began";
    const auto took = bed.stop();
    std::printf("%s: stop returned after %lld ms\n", case_name({GetParam(), 0}).c_str(), static_cast<long long>(took.count()));
    EXPECT_LE(took, 100ms);
    EXPECT_EQ(bed.heard().calls, 1) << "the callback had not run when stop returned";
    EXPECT_EQ(bed.heard().late, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, InterimFlood,
                         ::testing::Values(FloodCase{Road::waited, false}, FloodCase{Road::post, false},
                                           FloodCase{Road::released, false}, FloodCase{Road::waited, true},
                                           FloodCase{Road::post, true}, FloodCase{Road::released, true}),
                         case_name);

// ---------------------------------------------------------------------------------------------
// How many interim answers are read past.

struct BudgetCase {
    const char* name;
    InterimServer::Mode mode;
    int count;
    std::chrono::milliseconds interval;
    size_t pad;
    bool answered;  // the final answer is read; otherwise read_err
};

const BudgetCase kBudgetCases[] = {
    {"sixty-four at once", InterimServer::Mode::burst, 64, 0ms, 0, true},
    {"sixty KiB of them", InterimServer::Mode::burst, 15, 0ms, 4000, true},
    {"eight over two seconds", InterimServer::Mode::drip, 8, 250ms, 0, true},
    {"two hundred at once", InterimServer::Mode::burst, 200, 0ms, 0, false},
    {"eighty KiB of them", InterimServer::Mode::burst, 20, 0ms, 4000, false},
};

class InterimBudget : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() { wz::net_context_pool::instance().start(); }
};

TEST_P(InterimBudget, AFewAreReadPastAndMoreThanAnyServerSendsEndTheRequest)
{
    for (const BudgetCase& c : kBudgetCases) {
        SCOPED_TRACE(c.name);
        InterimServer server(c.mode, c.count, c.interval, {}, {}, c.pad);
        ASSERT_TRUE(server.ok());
        Bed bed(server.port(), false);
        bed.issue(GetParam(), "/interim", 15);
        ASSERT_TRUE(bed.wait_heard(30s));
        if (c.answered) {
            EXPECT_EQ(bed.heard().first, 0) << wz::make_error(static_cast<wz::http_err>(bed.heard().first.load())).message();
            EXPECT_EQ(bed.heard().body, "ok");
        } else {
            EXPECT_EQ(bed.heard().first, static_cast<int>(wz::http_err::read_err));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, InterimBudget, ::testing::Values(Road::waited, Road::post, Road::released),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(road_name(info.param)); });

}  // namespace interim_test
