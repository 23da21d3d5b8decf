// stop of the HTTP client while its name lookup hangs. The test runs itself again on the tool side of
// a namespace pair through `ip netns exec`, with a resolv.conf of that namespace whose name server
// is a UDP socket there that reads every query and answers none. On each road (async_post waited
// on, post, async_post released and waited on) and with the callbacks dropped or not, stop returns
// at once while the lookup still hangs, and the waiting caller ends with app_stopped.
#include "NetBed.h"
#include "io_context_pool.h"
#include "jt_http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LookupClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

constexpr const char* kChildVariable = "JT_SILENT_DNS_CHILD";
constexpr const char* kNameServer = "127.0.0.1";
// What the issue asks of stop while a lookup hangs; the single-case bound leaves room for a loaded
// machine (glibc gives up on the silent server only after seconds).
constexpr auto kPrompt = 50ms;
constexpr auto kAtMost = 1s;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The resolv.conf that `ip netns exec` puts in place for processes started in one namespace; gone
// with the object. /etc/netns itself, iproute2's folder that other runs may share, stays.
class NamespaceResolvConf {
public:
    NamespaceResolvConf(const std::string& ns, const std::string& text) : dir_("/etc/netns/" + ns)
    {
        ::mkdir("/etc/netns", 0755);
        ::mkdir(dir_.c_str(), 0755);
        std::ofstream out(dir_ + "/resolv.conf", std::ios::trunc);
        out << text;
        ok_ = static_cast<bool>(out);
    }
    ~NamespaceResolvConf()
    {
        ::unlink((dir_ + "/resolv.conf").c_str());
        ::rmdir(dir_.c_str());
    }
    NamespaceResolvConf(const NamespaceResolvConf&) = delete;
    NamespaceResolvConf& operator=(const NamespaceResolvConf&) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
};

// A name server that reads each query and never answers.
class SilentNameServer {
public:
    SilentNameServer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kNameServer, &a.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentNameServer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool ok() const { return ok_; }

    // Waits for a query that asks for `name`; false when the time ran out first.
    bool wait_query(const std::string& name, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            unsigned char q[512];
            const ssize_t n = ::recv(fd_, q, sizeof q, 0);
            if (n > 12 && question(q, static_cast<size_t>(n)) == name)
                return true;
        }
    }

private:
    // The first question's name of a query, as dotted text.
    static std::string question(const unsigned char* q, size_t n)
    {
        std::string out;
        for (size_t at = 12; at < n && q[at] != 0;) {
            const size_t len = q[at];
            if (len > 63 || at + 1 + len > n)
                return {};
            if (!out.empty())
                out += '.';
            out.append(reinterpret_cast<const char*>(q + at + 1), len);
            at += 1 + len;
        }
        return out;
    }

    int fd_ = -1;
    bool ok_ = false;
};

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
    std::thread caller([&] {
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
    ASSERT_NE(read_text("/etc/resolv.conf").find(std::string("nameserver ") + kNameServer), std::string::npos)
        << "the namespace's resolv.conf is not in place:\n"
        << read_text("/etc/resolv.conf");
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok());
    wz::net_context_pool::instance().start();
    std::vector<double> ms;
    size_t context = 0;
    for (Road road : {Road::released, Road::waited, Road::post}) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(road_name(road)) + (drop ? ", dropped" : ", called"));
            Ended ended;
            // Each released lookup on a context of its own: Asio resolves one name at a time per context.
            const auto took = stop_while_lookup_hangs(road, drop, context++, dns, ended);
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
    if (std::getenv(kChildVariable)) {
        run_child();
        return;
    }
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    NamespaceResolvConf conf(bed.toolNs(), std::string("nameserver ") + kNameServer + "\noptions timeout:4 attempts:1\n");
    ASSERT_TRUE(conf.ok());

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char out_name[] = "/tmp/jtlookupXXXXXX";
    const int out_fd = ::mkstemp(out_name);
    ASSERT_GE(out_fd, 0);
    ::close(out_fd);
    netbed::Process child = bed.startInTool(
        {"ip", "netns", "exec", bed.toolNs(), "env", std::string(kChildVariable) + "=1", self, filter}, out_name);
    ASSERT_GT(child.pid(), 0);
    const int rc = child.wait(120s);
    const std::string output = read_text(out_name);
    ::unlink(out_name);
    std::printf("%s", output.c_str());
    EXPECT_EQ(rc, 0) << "the run on the tool side failed";
}

}  // namespace
