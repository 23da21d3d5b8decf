// A kept connection carries only its own answers. A server on loopback answers the first request
// of each case in a faulty but common way (a second answer in the same write, an answer sent
// while the connection is idle, bytes past the Content-Length, interim 100 or 103 answers before
// the final one, bytes behind a chunked body, the end of the connection while idle) and records
// every request it reads with the number of the connection it came on. On each road (the
// waiting caller's thread, the I/O thread, the releasing thread's write on the idle connection)
// every request gets its own answer, and a connection that held anything before the next request
// was written carried no further request.
#include "io_context_pool.h"
#include "jt_http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// HTTP/1.1 on 127.0.0.1, one thread per connection, numbered from 1 in the order accepted.
class RecordingPeer {
public:
    struct Heard {
        int connection;
        std::string target;
    };

    RecordingPeer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RecordingPeer()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto& t : sessions_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
        if (listener_ >= 0)
            ::close(listener_);
    }
    RecordingPeer(const RecordingPeer&) = delete;
    RecordingPeer& operator=(const RecordingPeer&) = delete;

    uint16_t port() const { return port_; }

    std::vector<Heard> heard() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return heard_;
    }
    // The connection a target came on; 0 when it never came, -1 when it came more than once.
    int connection_of(const std::string& target) const
    {
        int found = 0;
        for (const Heard& h : heard())
            if (h.target == target)
                found = found == 0 ? h.connection : -1;
        return found;
    }
    // Waits until what the server sent after the first answer of target (an answer, or the end
    // of the connection) has reached the client's socket.
    bool wait_delivered(const std::string& target, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::find(delivered_.begin(), delivered_.end(), target) != delivered_.end();
        });
    }

private:
    void accept_loop()
    {
        for (int number = 1;; ++number) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            if (closing_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            sessions_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    static bool send_all(int fd, const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // Until the peer's kernel has acknowledged every byte sent (and the FIN, with fin): from then
    // on the client finds them on its socket.
    static bool wait_acknowledged(int fd, bool fin)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            int unacked = 0;
            if (::ioctl(fd, SIOCOUTQ, &unacked) != 0)
                return false;
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
                return false;
            if (unacked == 0 && (!fin || info.tcpi_state != TCP_FIN_WAIT1))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    void serve(int fd, int number)
    {
        std::string in;
        char chunk[4096];
        for (;;) {
            const size_t head_end = in.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                in.append(chunk, static_cast<size_t>(n));
                continue;
            }
            size_t length = 0;
            const size_t cl = in.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end)
                length = std::stoul(in.substr(cl + 16));
            while (in.size() < head_end + 4 + length) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                in.append(chunk, static_cast<size_t>(n));
            }
            const size_t sp = in.find(' ');
            const std::string target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
            in.erase(0, head_end + 4 + length);
            {
                std::lock_guard<std::mutex> lock(mu_);
                heard_.push_back({number, target});
            }
            std::string kase;
            if (target.rfind("/first/", 0) == 0)
                kase = target.substr(7, target.find('/', 7) - 7);
            if (!send_all(fd, first_answer(kase, target)))
                return;
            if (kase == "answer-while-idle" || kase == "closed-while-idle") {
                // Sent once the first answer has reached the client, so it finds the connection idle.
                bool ok = wait_acknowledged(fd, false);
                if (kase == "answer-while-idle")
                    ok = ok && send_all(fd, ok_answer("unsolicited")) && wait_acknowledged(fd, false);
                else
                    ok = ok && ::shutdown(fd, SHUT_WR) == 0 && wait_acknowledged(fd, true);
                std::lock_guard<std::mutex> lock(mu_);
                if (ok)
                    delivered_.push_back(target);
                cv_.notify_all();
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Heard> heard_;
    std::vector<std::string> delivered_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
    bool closing_ = false;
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
Answer exchange(KeptClient& client, Road road, const std::string& target)
{
    std::promise<Answer> promise;
    auto result = promise.get_future();
    auto on_result = [&promise](boost::system::error_code first, boost::system::error_code,
                                const KeptClient::response_type& res) {
        promise.set_value(Answer{first, res.result_int(), res.body()});
    };
    auto info = [&target] {
        wz::client_info i;
        i.target = target;
        i.body = "{}";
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
    RecordingPeer server;
    ASSERT_NE(server.port(), 0);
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
            ASSERT_TRUE(server.wait_delivered(first, 20s));
        }
        const Answer b = exchange(*client, road, next);
        EXPECT_FALSE(b.first) << b.first.message();
        EXPECT_EQ(b.status, 200u);
        EXPECT_EQ(b.body, next);
        // The connection of a clean answer is kept; a third request shows the one now kept is sound.
        const Answer d = exchange(*client, road, last);
        EXPECT_EQ(d.body, last);
        client->stop("test", false);

        const int on_first = server.connection_of(first);
        const int on_next = server.connection_of(next);
        EXPECT_GT(on_first, 0) << "the first request reached the server once";
        EXPECT_GT(on_next, 0) << "the next request reached the server once";
        if (c.dirty)
            EXPECT_NE(on_next, on_first) << "sent on the connection that held something";
        else
            EXPECT_EQ(on_next, on_first) << "a connection with nothing left on it is kept";
        EXPECT_EQ(server.connection_of(last), on_next);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptConnection, ::testing::Values(Road::waited, Road::io_thread, Road::lease),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             std::string n = road_name(info.param);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

}  // namespace kept_connection_test
