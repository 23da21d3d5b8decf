// A kept connection carries only its own answers. A server on loopback answers the first request
// of each case in a faulty but common way (a second answer in the same write, an answer sent
// while the connection is idle, bytes past the Content-Length, interim 100 or 103 answers before
// the final one, bytes behind a chunked body, the end of the connection while idle) and records
// every request it reads with the number of the connection it came on. On each road (the
// waiting caller's thread, the I/O thread, the releasing thread's write on the idle connection)
// every request gets its own answer, and a connection that held anything before the next request
// was written carried no further request. The same holds for the answer to a 401 and, over TLS,
// for an answer that came in the same record as the one before.
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "recording_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <linux/sockios.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Named: the test sources of one program are compiled together.
namespace kept_connection_test {

using namespace std::chrono_literals;
using KeptClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

std::string ok_answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Case {
    const char* name;
    // Whether the connection holds something once the first answer has been read, so that the
    // next request must go out on a new one.
    bool dirty;
};

const Case kCases[] = {
    {"extra-answer-in-the-same-write", true}, {"answer-while-idle", true},     {"bytes-past-content-length", true},
    {"continue-then-ok", false},              {"early-hints-then-ok", false}, {"chunked-with-trailing-bytes", true},
    {"closed-while-idle", true},
};

// What the server sends for the first request of a case (target: /first/<case>/...); every other
// request gets a plain answer whose body is its own target.
std::string first_answer(const std::string& kase, const std::string& target)
{
    if (kase == "extra-answer-in-the-same-write")
        return ok_answer(target) + ok_answer("stale");
    if (kase == "bytes-past-content-length")
        return ok_answer(target) + "12345678";
    if (kase == "continue-then-ok")
        return "HTTP/1.1 100 Continue\r\n\r\n" + ok_answer(target);
    if (kase == "early-hints-then-ok")
        return "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + ok_answer(target);
    if (kase == "chunked-with-trailing-bytes") {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", target.size());
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + target +
               "\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    }
    return ok_answer(target);
}

// Until the client's kernel has acknowledged every byte sent on fd (and the FIN, with fin): from
// then on the client finds them on its socket.
bool wait_acknowledged(int fd, bool fin)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int unacked = 0;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
            return false;
        if (unacked == 0 && (!fin || info.tcpi_state != TCP_FIN_WAIT1))
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The server's script: each first answer of a case as the case says, a plain answer whose body is
// its own target to every other request; for the idle cases, once the first answer has reached
// the client, an unsolicited answer or the end of the connection, noted when it has arrived there.
class CaseScript {
public:
    httptest::RecordingServer::Script script()
    {
        return {[](const std::string& target, const std::string&) { return first_answer(case_of(target), target); },
                [this](int fd, const std::string& target) { after(fd, target); }};
    }

    bool wait_delivered(const std::string& target, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::find(delivered_.begin(), delivered_.end(), target) != delivered_.end();
        });
    }

private:
    static std::string case_of(const std::string& target)
    {
        return target.rfind("/first/", 0) == 0 ? target.substr(7, target.find('/', 7) - 7) : std::string();
    }

    void after(int fd, const std::string& target)
    {
        const std::string kase = case_of(target);
        if (kase != "answer-while-idle" && kase != "closed-while-idle")
            return;
        bool ok = wait_acknowledged(fd, false);
        if (kase == "answer-while-idle") {
            const std::string extra = ok_answer("unsolicited");
            ok = ok && ::send(fd, extra.data(), extra.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(extra.size()) &&
                 wait_acknowledged(fd, false);
        } else {
            ok = ok && ::shutdown(fd, SHUT_WR) == 0 && wait_acknowledged(fd, true);
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (ok)
            delivered_.push_back(target);
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> delivered_;
};

enum class Road { waited, io_thread, lease };

const char* road_name(Road r)
{
    return r == Road::waited ? "waited" : r == Road::io_thread ? "io-thread" : "lease";
}

struct Answer {
    boost::system::error_code first;
    unsigned status = 0;
    std::string body;
};

// One request on a road: the caller waits on async_post's handle and so runs it itself (waited);
// it is issued on the client's I/O thread, as a callback chaining its next request does
// (io_thread); or the handle is released from this thread, which writes the request itself on an
// idle kept connection (lease).
Answer exchange(KeptClient& client, Road road, const std::string& target, bool https = false)
{
    std::promise<Answer> promise;
    auto result = promise.get_future();
    auto on_result = [&promise](boost::system::error_code first, boost::system::error_code,
                                const KeptClient::response_type& res) {
        promise.set_value(Answer{first, res.result_int(), res.body()});
    };
    auto info = [&target, https] {
        wz::client_info i;
        i.target = target;
        i.body = target;
        i.https = https;
        i.exchange_timeout = 10;
        return i;
    };
    switch (road) {
    case Road::waited: {
        auto handle = client.async_post(info(), on_result);
        EXPECT_TRUE(handle.wait());
        break;
    }
    case Road::io_thread:
        boost::asio::post(client.io_context(), [&] { client.async_post(info(), on_result); });
        break;
    case Road::lease:
        client.async_post(info(), on_result);
        break;
    }
    if (result.wait_for(30s) != std::future_status::ready)
        return Answer{wz::make_error(wz::http_err::unknown_err), 0, "no answer"};
    return result.get();
}

class KeptConnection : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() { wz::net_context_pool::instance().start(); }
};

TEST_P(KeptConnection, EachRequestGetsItsOwnAnswer)
{
    const Road road = GetParam();
    CaseScript script;
    httptest::RecordingServer server(script.script());
    ASSERT_TRUE(server.ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<KeptClient>("kept");
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = server.port();
        client->set_login_param(std::move(p));
        const std::string suffix = std::string(c.name) + "/" + road_name(road);
        const std::string first = "/first/" + suffix;
        const std::string next = "/next/" + suffix;
        const std::string last = "/last/" + suffix;

        const Answer a = exchange(*client, road, first);
        EXPECT_FALSE(a.first) << a.first.message();
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, first);
        if (std::string(c.name).find("idle") != std::string::npos) {
            ASSERT_TRUE(script.wait_delivered(first, 20s));
        }
        const Answer b = exchange(*client, road, next);
        EXPECT_FALSE(b.first) << b.first.message();
        EXPECT_EQ(b.status, 200u);
        EXPECT_EQ(b.body, next);
        // The connection of a clean answer is kept; a third request shows the one now kept is sound.
        const Answer d = exchange(*client, road, last);
        EXPECT_EQ(d.body, last);
        client->stop("test", false);

        const auto on_first = server.connections_of(first);
        const auto on_next = server.connections_of(next);
        ASSERT_EQ(on_first.size(), 1u) << "the first request reached the server once";
        ASSERT_EQ(on_next.size(), 1u) << "the next request reached the server once";
        if (c.dirty)
            EXPECT_NE(on_next[0], on_first[0]) << "sent on the connection that held something";
        else
            EXPECT_EQ(on_next[0], on_first[0]) << "a connection with nothing left on it is kept";
        EXPECT_EQ(server.connections_of(last), on_next);
    }
}

// A 401 whose connection is kept is answered on it only when nothing follows the challenge there:
// with an answer behind it, the request with its Authorization goes on a new connection and gets
// its own answer.
TEST_P(KeptConnection, AChallengeFollowedByBytesIsAnsweredOnANewConnection)
{
    const Road road = GetParam();
    httptest::RecordingServer server({[](const std::string& target, const std::string& head) {
                                          if (head.find("\r\nAuthorization:") != std::string::npos)
                                              return ok_answer(target);
                                          return std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "
                                                             "realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                                                             "Content-Length: 0\r\n\r\n") +
                                                 ok_answer("stale");
                                      },
                                      {}});
    ASSERT_TRUE(server.ok());
    auto client = std::make_shared<KeptClient>("kept");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = server.port();
    p.user = "alice";
    p.password = "s3cret";
    client->set_login_param(std::move(p));
    const std::string target = std::string("/challenged/") + road_name(road);
    const Answer a = exchange(*client, road, target);
    client->stop("test", false);
    EXPECT_FALSE(a.first) << a.first.message();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, target);
    const auto on = server.connections_of(target);
    ASSERT_EQ(on.size(), 2u) << "the challenged request and its answer";
    EXPECT_NE(on[0], on[1]) << "the answer went on the connection that held the stale answer";
}

// Over TLS a second answer sent in the same write arrives in the same record: the TLS layer or
// the read buffer holds it, not the socket, and it still keeps the connection from the next
// request. (The releasing thread writes only on plain connections.)
TEST(KeptTlsConnection, ASecondAnswerInTheSameRecordIsNotTakenForTheNext)
{
    const auto& certs = httptest::certs();
    ASSERT_TRUE(certs.ok);
    httptest::TempDir dir;
    int n = 0;
    for (Road road : {Road::waited, Road::io_thread}) {
        SCOPED_TRACE(road_name(road));
        const std::string log = dir.file(std::string(road_name(road)) + ".log");
        auto server = httptest::start_fault_server("extra", log, certs.device_cert, certs.device_key);
        ASSERT_TRUE(server.ok()) << server.error;
        auto client = std::make_shared<KeptClient>("kept tls");
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = server.port;
        client->set_login_param(std::move(p));
        for (int connection = 1; connection <= 2; ++connection) {
            const std::string target = "/tls" + std::to_string(++n);
            const Answer a = exchange(*client, road, target, true);
            EXPECT_FALSE(a.first) << a.first.message();
            EXPECT_EQ(a.body, "ok:" + target);
            EXPECT_EQ(httptest::wait_lines(log, "conn=" + std::to_string(connection) + " POST " + target, 1, 20s), 1)
                << target << " did not come on connection " << connection;
        }
        client->stop("test", false);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptConnection, ::testing::Values(Road::waited, Road::io_thread, Road::lease),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             std::string n = road_name(info.param);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

}  // namespace kept_connection_test
