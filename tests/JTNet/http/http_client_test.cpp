// The SDK's HTTP(S) client and its flat API against real servers (lighttpd, apache2), a TLS
// server and a scripted Python server for the faults real servers do not make on demand.
#include "CHttpClient.h"
#include "JTNet.h"
#include "http_peers.h"
#include "io_context_pool.h"
#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"
#include "jt_http_client.h"
#include "ini_config.h"
#include "net_log.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using httptest::TempDir;
using StringClient = wz::http_client<wz::http::string_body, wz::http::string_body>;
using GetClient = wz::http_client<wz::http::empty_body, wz::http::string_body>;

// GoogleTest runs SetUp once before the first test. What it puts in place is process-wide (an
// environment variable, the pin store's path, the context pool), so a test that changes one of
// these has to put it back for the tests after it.
class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Every connection's stream is made from the client's one TLS context, and that context
        // reads the CA store when it is made: the test CA must be in place before the first request.
        const auto& c = httptest::certs();
        // A fatal failure here returns from SetUp with the later steps undone, and GoogleTest then
        // runs no test. That is better than a long list of TLS failures that all come from one
        // missing openssl.
        ASSERT_TRUE(c.ok) << "openssl could not make the test certificates";
        // SSL_CERT_FILE is the variable OpenSSL reads for its default CA file, and the last
        // argument 1 replaces a value the shell may have set. setenv must not race with a getenv
        // on another thread, so it comes before the pool is started.
        setenv("SSL_CERT_FILE", c.ca_cert.c_str(), 1);
        pins_ = std::make_unique<TempDir>();
        // The tests' pins go to a temporary file, so a run neither reads nor changes the pin file
        // the store would use otherwise.
        wznet::tls_pin_store::instance().set_path(pins_->file("JTNet.pins"));
        wz::net_context_pool::instance().start();
    }
    // Owns the folder of the pin file. It is a member and not a local of SetUp because the store
    // keeps using that path for the whole run.
    std::unique_ptr<TempDir> pins_;
};
// The initializer is what counts here: it registers the environment before main starts the tests.
// GoogleTest takes ownership of the object and deletes it, so nothing may be deleted through this
// pointer.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// One flat-API request and its outcome.
struct FlatResult {
    // Guards the fields below while the callback's thread writes them and run_flat waits. The
    // object lives on run_flat's stack, so the request must be stopped before that function
    // returns.
    std::mutex m;
    std::condition_variable cv;
    // A count and not a flag, so that a second callback for one request shows up as 2.
    int calls = 0;
    std::string json;
    void* user = nullptr;
};

// The C API takes a plain function pointer, so the place for the result travels in user_data. The
// text is copied into a std::string, and nothing here depends on the result object once the
// callback has returned.
void on_flat_result(JTNetHttpClientResult* r)
{
    auto* out = static_cast<FlatResult*>(r->user_data);
    std::lock_guard<std::mutex> lock(out->m);
    ++out->calls;
    out->json = r->json;
    out->user = r->user_data;
    // Notified with the lock still held: the waiter in run_flat cannot leave its wait, and so
    // cannot end the life of the condition variable, while notify_all is still using it.
    out->cv.notify_all();
}

// The defaults describe a plain GET without credentials or session values; kind 1 makes it a POST.
// Null pointers are passed on as "not given". The time-outs are in seconds, as the silent-server
// test shows: a value of 1 ends the request after about one second.
struct FlatRequest {
    std::string url;
    const char* body = nullptr;
    uint8_t kind = 0;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* cookie = nullptr;
    const char* csrf = nullptr;
    const char* burn = nullptr;
    int32_t order = 0;
    int32_t connect_timeout = 5;
    int32_t exchange_timeout = 10;
};

// Makes the asynchronous flat API blocking: fill the C struct, start, wait for the callback, stop,
// then parse the JSON it brought. If no callback comes, the text stays empty and the returned
// value is null, so a caller's check on "status" compares against an empty string and fails
// instead of hanging.
Json::Value run_flat(const FlatRequest& req, int* calls = nullptr, std::string* raw = nullptr)
{
    FlatResult out;
    _JTNetHttpClientInfo_ info{};
    // The struct gets bare pointers into req and out. Both outlive the request, because it is
    // stopped below before either goes out of scope.
    info.url = req.url.c_str();
    info.body = req.body;
    info.request_type = req.kind;
    info.callback = on_flat_result;
    info.user_data = &out;
    info.user_name = req.user;
    info.password = req.password;
    info.cookie = req.cookie;
    info.csrf_token = req.csrf;
    info.burn_token = req.burn;
    info.order_device_id = req.order;
    info.connect_timeout = req.connect_timeout;
    info.exchange_timeout = req.exchange_timeout;
    void* h = JTNetStartHttpClient(&info);
    EXPECT_NE(h, nullptr);
    {
        std::unique_lock<std::mutex> lock(out.m);
        // The predicate covers a callback that arrived before the wait began, whose notification
        // would otherwise be missed, as well as spurious wake-ups. The 60 s bound the test
        // whatever time-outs the request itself carries.
        out.cv.wait_for(lock, 60s, [&] { return out.calls > 0; });
    }
    // Stop takes the handle's address and sets the handle to null. It must come before the results
    // are read: out is then read without its lock, which relies on no callback running once stop
    // has returned. NoCallbackAfterStopReturnsInAnyPhase checks that rule.
    JTNetStopHttpClient(&h);
    EXPECT_EQ(h, nullptr);
    if (calls)
        *calls = out.calls;
    if (raw)
        *raw = out.json;
    // Fails in two cases: when the callback was given another pointer, and when it did not run at
    // all, since user then is still null.
    EXPECT_EQ(out.user, &out);
    Json::Value v;
    Json::Reader().parse(out.json, v);
    return v;
}

std::string url(uint16_t port, const std::string& path, const char* scheme = "http", const char* host = "127.0.0.1")
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// Blocking use of the client template for the keep-alive cases.
struct Outcome {
    boost::system::error_code ec;
    int status = 0;
    std::string body;
};

// The handle async_post returns is dropped at the end of the statement, which releases the
// request: the callback then comes on the client's I/O thread, and this thread waits on the
// future. The HTTP method is not part of client_info. It follows from the client's type:
// StringClient sends POST and GetClient sends GET.
template <typename Client>
Outcome post_and_wait(Client& client, wz::client_info info)
{
    std::promise<Outcome> p;
    auto f = p.get_future();
    client.async_post(std::move(info), [&p](boost::system::error_code ec, boost::system::error_code,
                                            const wz::http::response<wz::http::string_body>& res) {
        p.set_value(Outcome{ec, static_cast<int>(res.result_int()), res.body()});
    });
    // A callback that does not come is turned into unknown_err with the body "no result", so that
    // it reads differently in a failed check from an error the client reported.
    if (f.wait_for(60s) != std::future_status::ready)
        return Outcome{wz::make_error(wz::http_err::unknown_err), 0, "no result"};
    return f.get();
}

// An empty user means the client has no credentials to answer a challenge with. set_login_param is
// not limited to this first call: AimedAtAnotherDeviceTheNextPostGoesThere uses it again on a
// client that already holds a connection.
template <typename Client>
std::shared_ptr<Client> make_client(uint16_t port, const std::string& user = {}, const std::string& password = {},
                                    const char* host = "127.0.0.1")
{
    auto c = std::make_shared<Client>("test");
    wz::login_param p;
    p.host = host;
    p.port = port;
    p.user = user;
    p.password = password;
    c->set_login_param(std::move(p));
    return c;
}

// Both time-outs are in seconds. The body stays empty unless the caller sets it, and StringClient
// then sends a POST with length 0.
wz::client_info request(const std::string& target, bool https = false, int exchange = 10)
{
    wz::client_info i;
    i.target = target;
    i.https = https;
    i.connect_timeout = 5;
    i.exchange_timeout = exchange;
    return i;
}

// ---------------------------------------------------------------------------------------------

const httptest::Certs& tls_setup()
{
    return httptest::certs();
}

// name labels the failure messages; folder is the part of the server's tree that demands this
// scheme.
struct AuthCase {
    const char* name;
    const char* folder;
};

class RealServers : public ::testing::Test {};

TEST_F(RealServers, LighttpdAnswersGetAndPostForEveryScheme)
{
    TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    ASSERT_TRUE(server.ok()) << server.error;
    // The credentials are set for the open folder too, where no challenge comes and the server
    // logs no user. That is why the log check after the loop expects 4 lines with "alice": a GET
    // and a POST for md5, and the same two for sha256.
    for (const AuthCase& c : {AuthCase{"none", "open"}, AuthCase{"md5", "md5"}, AuthCase{"sha256", "sha256"}}) {
        SCOPED_TRACE(c.name);
        const std::string base = std::string("/") + c.folder + "/";
        FlatRequest get{url(server.port, base + "index.txt")};
        get.user = "alice";
        get.password = "s3cret";
        Json::Value r = run_flat(get);
        EXPECT_EQ(r["status"].asString(), "success");
        EXPECT_EQ(r["http_code"].asUInt(), 200u);
        EXPECT_EQ(r["http_body"].asString(), "hello\n");

        FlatRequest post{url(server.port, base + "echo.cgi")};
        post.kind = 1;
        post.body = "{\"a\":1}";
        post.user = "alice";
        post.password = "s3cret";
        r = run_flat(post);
        EXPECT_EQ(r["status"].asString(), "success");
        EXPECT_EQ(r["http_body"].asString(), "{\"a\":1}");
    }
    // lighttpd logs the user it accepted.
    EXPECT_EQ(httptest::wait_lines(dir.file("access.log"), "alice", 4, httptest::kAccessLogWait), 4);
}

// A wrong password ends after exactly one answer; a Basic challenge over http:// (it would carry
// the password in clear) is not answered at all, even with the right password.
TEST_F(RealServers, WrongPasswordEndsAfterExactlyOneRetry)
{
    TempDir ldir, adir;
    auto lighttpd = httptest::start_lighttpd(ldir);
    ASSERT_TRUE(lighttpd.ok()) << lighttpd.error;
    auto apache = httptest::start_apache(adir);
    ASSERT_TRUE(apache.ok()) << apache.error;
    struct Case {
        uint16_t port;
        const char* path;
        std::string log;
        const char* password;
        // The requests the server should have logged. An unanswered challenge leaves 1 line. A
        // wrong digest password leaves 2: the bare request and the one answer to its challenge,
        // after whose refusal the client gives up.
        int requests;
    };
    // The three lighttpd cases share one log, so lines are counted by path, which differs from
    // case to case.
    for (const Case& c : {Case{lighttpd.port, "/basic/index.txt", ldir.file("access.log"), "s3cret", 1},
                          Case{lighttpd.port, "/md5/index.txt", ldir.file("access.log"), "wrong", 2},
                          Case{lighttpd.port, "/sha256/index.txt", ldir.file("access.log"), "wrong", 2},
                          Case{apache.port, "/dig/index.txt", adir.file("access.log"), "wrong", 2}}) {
        SCOPED_TRACE(c.path);
        FlatRequest req{url(c.port, c.path)};
        req.user = "alice";
        req.password = c.password;
        int calls = 0;
        const Json::Value r = run_flat(req, &calls);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r["status"].asString(), "generate_auth_err");
        // The server did answer 401, yet the code is 0: a failed login is told by the status text,
        // and no HTTP code goes with it.
        EXPECT_EQ(r["http_code"].asUInt(), 0u);
        // Waiting for the expected count allows for a log written a little after the answer. The
        // second count, after the pause, catches lines beyond that number; either check alone
        // would miss one of the two cases.
        EXPECT_EQ(httptest::wait_lines(c.log, c.path, c.requests), c.requests);
        std::this_thread::sleep_for(200ms);  // a looping client would add lines now
        EXPECT_EQ(httptest::count_lines(c.log, c.path), c.requests);
    }
}

TEST_F(RealServers, ApacheAcceptsDigestWithQopAuthForGetAndPost)
{
    TempDir dir;
    auto server = httptest::start_apache(dir);
    ASSERT_TRUE(server.ok()) << server.error;
    FlatRequest get{url(server.port, "/dig/index.txt")};
    get.user = "alice";
    get.password = "s3cret";
    Json::Value r = run_flat(get);
    EXPECT_EQ(r["status"].asString(), "success");
    EXPECT_EQ(r["http_body"].asString(), "hello\n");

    FlatRequest post{url(server.port, "/dig/echo.cgi")};
    post.kind = 1;
    post.body = "posted";
    post.user = "alice";
    post.password = "s3cret";
    r = run_flat(post);
    EXPECT_EQ(r["status"].asString(), "success");
    EXPECT_EQ(r["http_body"].asString(), "posted");

    // On one kept connection the later requests answer up front with nc counted up; apache
    // refuses a replayed nonce count, so three 200s prove the count moves.
    auto client = make_client<GetClient>(server.port, "alice", "s3cret");
    // post_and_wait reads each answer before the next request starts, so the three run one after
    // another and each finds the connection idle.
    for (int i = 0; i < 3; ++i) {
        const Outcome o = post_and_wait(*client, request("/dig/index.txt"));
        EXPECT_FALSE(o.ec) << o.ec.message();
        EXPECT_EQ(o.status, 200);
    }
    client->stop("test", false);
    // The four 200 lines are the flat GET and the three on the kept client. The two 401 lines
    // below are one challenge for the flat request and one for the client's first. A client that
    // waited for a new challenge each time would leave four of those. The POST goes to another
    // path and does not count.
    EXPECT_EQ(httptest::wait_lines(dir.file("access.log"), "\"GET /dig/index.txt HTTP/1.1\" 200", 4, httptest::kAccessLogWait), 4);
    EXPECT_EQ(httptest::count_lines(dir.file("access.log"), "\"GET /dig/index.txt HTTP/1.1\" 401"), 2);
}

// ---------------------------------------------------------------------------------------------

class Faults : public ::testing::Test {
protected:
    // ASSERT macros cannot be used in a function that returns a value, so a failure is only
    // recorded here and each test asserts ok() itself before it goes on.
    httptest::Peer start(const std::string& mode)
    {
        auto p = httptest::start_fault_server(mode, dir_.file("requests.log"));
        EXPECT_TRUE(p.ok()) << p.error;
        return p;
    }
    std::string log() const { return dir_.file("requests.log"); }
    // GoogleTest builds a new fixture for each test, so the log starts empty and the line counts
    // belong to that test alone.
    TempDir dir_;
};

TEST_F(Faults, ThousandRequestsReuseOneConnection)
{
    auto server = start("ok");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    // The number sent as the body comes back behind "ok:", so an answer paired with the wrong
    // request is noticed: request 7 must get "ok:7". The ASSERTs stop at the first failure instead
    // of reporting up to a thousand.
    for (int i = 0; i < 1000; ++i) {
        wz::client_info info = request("/n");
        info.body = std::to_string(i);
        const Outcome o = post_and_wait(*client, std::move(info));
        ASSERT_FALSE(o.ec) << i << ": " << o.ec.message();
        ASSERT_EQ(o.body, "ok:" + std::to_string(i));
    }
    // For /count the server tells how many connections it has seen. Together with the "conn=1"
    // lines counted below, this proves the reuse from two sides.
    const Outcome count = post_and_wait(*client, request("/count"));
    EXPECT_EQ(count.body, "1");
    client->stop("test", false);
    EXPECT_EQ(httptest::count_lines(log(), "conn=1 POST /n"), 1000);
}

TEST_F(Faults, ServerClosingTheConnectionGetsAFreshOneWithoutLosingTheRequest)
{
    auto server = start("close");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    // Connections are numbered from 1 in the log, so round i waits for the line of connection i,
    // the one the round before it used. The blank after the number keeps "conn=1" from matching
    // "conn=10". The three lines at the end show that meeting a dead connection neither lost a
    // request nor doubled one.
    for (int i = 0; i < 3; ++i) {
        // Let the server's close reach us first, so the next request meets a dead connection.
        if (i > 0)
            httptest::wait_lines(log(), "conn=" + std::to_string(i) + " ", 1);
        std::this_thread::sleep_for(50ms);
        const Outcome o = post_and_wait(*client, request("/c"));
        EXPECT_FALSE(o.ec) << i << ": " << o.ec.message();
        EXPECT_EQ(o.body, "ok");
    }
    client->stop("test", false);
    EXPECT_EQ(httptest::count_lines(log(), "POST /c"), 3);
}

struct FaultCase {
    const char* mode;
    const char* status;
    // Stays 0 where the request ended without a usable answer. The redirect row has 302 because
    // there an answer did arrive and is reported as it is.
    unsigned http_code;
    int requests;  // as the server logged them
};

TEST_F(Faults, EachFaultEndsInItsOutcome)
{
    // A connection that breaks in the middle of an answer leaves one request in the log, so it is
    // not sent again. That differs from a kept connection closed while idle, which gets a second
    // try. The four "big" rows have the same outcome, so the cap does not depend on how the length
    // is announced.
    const std::vector<FaultCase> cases = {
        {"midclose", "read_err", 0, 1},
        // 9 MiB is over the 8 MiB cap: refused, not cut, however its length is told
        {"big", "read_err", 0, 1},
        {"bigeof", "read_err", 0, 1},
        {"bigchunk", "read_err", 0, 1},
        {"hugechunk", "read_err", 0, 1},
        {"twice401", "generate_auth_err", 0, 2},   // answered once, then given up
        {"redirect", "fail", 302, 1},              // not followed: the request carries credentials
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        auto server = httptest::start_fault_server(c.mode, dir.file("r.log"));
        ASSERT_TRUE(server.ok()) << server.error;
        FlatRequest req{url(server.port, "/f")};
        req.user = "alice";
        req.password = "s3cret";
        // No case is about a time-out, and sending 9 MiB can take long on a loaded machine.
        req.exchange_timeout = 120;
        std::string raw;
        const Json::Value r = run_flat(req, nullptr, &raw);
        // The raw text is cut to 300 characters in the message, because an answer that slipped
        // past the cap would print megabytes.
        EXPECT_EQ(r["status"].asString(), c.status) << raw.substr(0, 300);
        EXPECT_EQ(r["http_code"].asUInt(), c.http_code);
        EXPECT_EQ(httptest::wait_lines(dir.file("r.log"), "GET /f", c.requests), c.requests);
        EXPECT_EQ(httptest::count_lines(dir.file("r.log"), "/elsewhere"), 0);
    }
}

TEST_F(Faults, SilentServerEndsAfterTheExchangeTimeout)
{
    auto server = start("silent");
    ASSERT_TRUE(server.ok());
    FlatRequest req{url(server.port, "/s")};
    // One second is well under the 10 s that FlatRequest uses by default. The elapsed time must
    // therefore be at least 900 ms, which leaves some room for the clock, and below 10 s, which
    // would fail if the request's own value were ignored.
    req.exchange_timeout = 1;
    const auto t0 = std::chrono::steady_clock::now();
    const Json::Value r = run_flat(req);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r["status"].asString(), "read_timeout");
    EXPECT_EQ(r["http_code"].asUInt(), 0u);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
}

// The request line a "headers" answer echoes.
std::string first_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Several threads each wait for many async_posts: on one shared client, waiting on the handle
// (each waiting thread runs its request itself, the callback on that thread before the wait
// returns); then each on a client of its own, every other request handed to the I/O thread and
// waited for on a promise (the callback there). Every result is that of its own request.
TEST_F(Faults, WaitingCallersOfAsyncPostEachGetTheirOwnResult)
{
    auto server = start("headers");
    ASSERT_TRUE(server.ok());
    // Each half of the test sends 4 times 25, so 100 requests.
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // These fields have no lock. The callback fills them, and the test reads them after wait() or
    // the promise has ordered the two threads.
    struct Got {
        int status = 0;
        std::string line;
        std::thread::id thread;
        int calls = 0;
    };
    // Joins its threads before it returns, so the bodies may capture the test's locals by
    // reference.
    const auto run_threads = [&](const std::function<void(int)>& body) {
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back(body, k);
        for (auto& t : threads)
            t.join();
    };
    // Thread and index make each target unique within a half: thread 2, request 7 asks for
    // "/t2/7". The server echoes the request line, so an answer that reached the wrong caller
    // shows.
    const auto target = [](int k, int i) { return "/t" + std::to_string(k) + "/" + std::to_string(i); };
    // The returned callback refers to got, which must outlive the request. An error is stored as
    // status -1, so it cannot be taken for an HTTP code.
    const auto keep = [](Got& got) {
        return [&got](boost::system::error_code ec, boost::system::error_code, const wz::http::response<wz::http::string_body>& res) {
            got.status = ec ? -1 : static_cast<int>(res.result_int());
            got.line = first_line(res.body());
            got.thread = std::this_thread::get_id();
            ++got.calls;
        };
    };

    auto shared = make_client<GetClient>(server.port);
    run_threads([&](int k) {
        for (int i = 0; i < kEach; ++i) {
            Got got;
            // The handle is kept and not released, so the request is still the caller's, and
            // wait() runs it on this thread. That is what the thread id check below relies on.
            auto handle = shared->async_post(request(target(k, i)), keep(got));
            EXPECT_TRUE(handle.wait());
            EXPECT_TRUE(handle.done());
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.line, "GET " + target(k, i) + " HTTP/1.1");
            EXPECT_EQ(got.thread, std::this_thread::get_id()) << "the waiting thread ran its request";
        }
    });
    shared->stop("test", false);

    run_threads([&](int k) {
        auto own = make_client<GetClient>(server.port);
        for (int i = 0; i < kEach; ++i) {
            Got got;
            std::promise<void> called;
            auto done = called.get_future();
            auto on_result = keep(got);
            // Odd indices are handed over: of 25 requests 12 go to the I/O thread and 13 run here,
            // alternating on the same client, so each road follows the other on one connection.
            const bool handed = i % 2 == 1;
            // on_result is copied into the callback, the rest is captured by reference. The
            // promise is set last: once the future is ready, got is complete and may be read
            // without a lock.
            auto handle = own->async_post(request(target(k, i)), [&, on_result](boost::system::error_code a, boost::system::error_code b,
                                                                                const wz::http::response<wz::http::string_body>& res) {
                on_result(a, b, res);
                called.set_value();
            });
            if (handed) {
                handle.release();
                ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
            }
            // For a handed request the callback has already run by now. wait() must still return
            // true and must not run the request again, which the count of 1 below confirms.
            EXPECT_TRUE(handle.wait());
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.line, "GET " + target(k, i) + " HTTP/1.1");
            if (handed)
                EXPECT_NE(got.thread, std::this_thread::get_id()) << "the I/O thread ran the handed request";
            else
                EXPECT_EQ(got.thread, std::this_thread::get_id());
        }
        own->stop("test", false);
    });
}

// A request handed to the I/O thread and waited for there ends the wait when a stop drops its
// callback: the callback never comes, and the wait does not hang.
TEST_F(Faults, StopThatDropsTheCallbackEndsAWaitOnAHandedRequest)
{
    auto server = start("silent");
    ASSERT_TRUE(server.ok());
    auto client = make_client<GetClient>(server.port);
    // Atomic because a callback, if one came, would run on the I/O thread while this thread reads
    // the count.
    std::atomic<int> calls{0};
    auto handle = client->async_post(request("/quiet", false, 30),
                                     [&calls](boost::system::error_code, boost::system::error_code,
                                              const wz::http::response<wz::http::string_body>&) { ++calls; });
    handle.release();
    // The I/O thread has sent the request once the server logged it.
    EXPECT_EQ(httptest::wait_lines(log(), "/quiet", 1, 30s), 1);
    std::promise<bool> waited;
    auto result = waited.get_future();
    // The wait runs on a thread of its own, so the stop can fall before it begins or while it is
    // blocked, and has to end it in both cases. The promise lets the test bound the time, which a
    // plain join could not.
    std::thread waiter([&] { waited.set_value(handle.wait()); });
    client->stop("test", true);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the wait outlived the stop";
    waiter.join();
    // wait() returns true although the callback was dropped. A true result therefore means the
    // request is over, not that its callback has run; the zero count below is the other half of
    // this.
    EXPECT_TRUE(result.get());
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(Faults, HeadersCarryTheSessionValuesAndNeverALengthOnGet)
{
    auto server = start("headers");
    ASSERT_TRUE(server.ok());
    // The query belongs to the request line, the fragment does not: the server must see "/h?x=1"
    // and no "frag". The body set below must have no effect on a GET, not even a Content-Length
    // line.
    FlatRequest get{url(server.port, "/h?x=1#frag")};
    get.cookie = "sid=1";
    get.csrf = "tok";
    get.burn = "burn";
    get.order = 42;
    get.body = "ignored";
    std::string head = run_flat(get)["http_body"].asString();
    EXPECT_NE(head.find("GET /h?x=1 HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cookie: sid=1\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-csrftoken: tok\r\n"), std::string::npos);
    EXPECT_NE(head.find("x-burn-token: burn\r\n"), std::string::npos);
    EXPECT_NE(head.find("x_order_device_id: 42\r\n"), std::string::npos);
    EXPECT_NE(head.find("Host: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(head.find("frag"), std::string::npos);

    // A cookie without its token sends neither; a POST without a body says length 0.
    FlatRequest post{url(server.port, "/p")};
    post.kind = 1;
    post.cookie = "sid=1";
    head = run_flat(post)["http_body"].asString();
    EXPECT_NE(head.find("POST /p HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Cookie"), std::string::npos);

    // Header values that would split the request are refused before anything is sent.
    _JTNetHttpClientInfo_ bad{};
    // Kept in a variable because bad.url points into it; a temporary string would be gone before
    // the call.
    const std::string u = url(server.port, "/x");
    bad.url = u.c_str();
    bad.callback = on_flat_result;
    bad.cookie = "a\r\nX-Evil: 1";
    // The token is set as well, since a cookie without one is left out of the request and its line
    // break would then prove nothing.
    bad.csrf_token = "t";
    // A null handle must also mean that nothing was started: no user_data is set here, and
    // on_flat_result would write through a null pointer if it were called.
    EXPECT_EQ(JTNetStartHttpClient(&bad), nullptr);
}

// ---------------------------------------------------------------------------------------------
// A released request on a kept connection: the releasing thread writes it, the I/O thread reads
// the answer and calls back.

// Holds a client's I/O thread in a handler of its own until opened (or 60 s have passed).
class IoThreadHold {
public:
    // Posts a handler that first reports it is running and then blocks on the gate. The
    // constructor waits for that report, so when it returns the I/O thread is already inside the
    // handler. It must not be built on the I/O thread itself, where it would wait for a handler
    // that cannot start.
    explicit IoThreadHold(wz::io_context& ioc) : gate_(open_.get_future().share())
    {
        std::promise<void> held;
        auto in = held.get_future();
        // The handler gets its own copy of the shared future and owns the held promise, so it does
        // not touch this object, which may be destroyed while the handler is still on its way out.
        // The lambda is mutable because set_value changes the promise.
        boost::asio::post(ioc, [gate = gate_, held = std::move(held)]() mutable {
            held.set_value();
            gate.wait_for(60s);
        });
        in.wait();
    }
    // Opening here frees the I/O thread however the scope is left. Without it the client would
    // stay blocked for up to 60 s.
    ~IoThreadHold() { open(); }
    void open()
    {
        // A promise may be set once and throws the second time, so the flag lets the destructor
        // follow an explicit open(). It is a plain bool: open() and the destructor are meant for
        // one thread.
        if (!opened_)
            open_.set_value();
        opened_ = true;
    }

private:
    // Must stay declared before gate_, which is initialized from it; members are built in the
    // order of declaration.
    std::promise<void> open_;
    std::shared_future<void> gate_;
    bool opened_ = false;
};

// Released while the client's I/O thread is busy: on an idle plain connection the request reaches
// the server at once, from the releasing thread; without a connection, or over TLS, whose stream
// only the I/O thread touches, it waits for the I/O thread. Either way one answer comes, on the
// I/O thread.
TEST_F(Faults, ReleasedRequestLeavesBeforeTheIoThreadOnlyOnAnIdlePlainConnection)
{
    const auto& certs = tls_setup();
    ASSERT_TRUE(certs.ok);
    struct Case {
        const char* name;
        bool tls;
        bool kept;
    };
    // Gives each case its own log file and its own target, /r0 to /r2, so a count is not disturbed
    // by the case before.
    int n = 0;
    for (const Case& c : {Case{"plain kept", false, true}, Case{"plain first", false, false},
                          Case{"tls kept", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file("r" + std::to_string(n) + ".log");
        auto server = c.tls ? httptest::start_fault_server("ok", file, certs.device_cert, certs.device_key)
                            : httptest::start_fault_server("ok", file);
        ASSERT_TRUE(server.ok()) << server.error;
        auto client = make_client<StringClient>(server.port);
        // The warm-up request leaves an idle connection behind. Its path "/warm" does not match
        // the "POST /r" lines counted later.
        if (c.kept) {
            const Outcome warm = post_and_wait(*client, request("/warm", c.tls));
            ASSERT_FALSE(warm.ec) << warm.ec.message();
        }
        std::promise<std::thread::id> called;
        auto on = called.get_future();
        {
            // The block sets how long the I/O thread is held: the checks that nothing ran there
            // must stay inside it, and the wait for the answer must come after it, or the answer
            // could not arrive.
            IoThreadHold hold(client->io_context());
            wz::client_info info = request("/r" + std::to_string(n), c.tls);
            info.body = "x";
            client->async_post(std::move(info), [&called](boost::system::error_code ec, boost::system::error_code,
                                                          const StringClient::response_type& res) {
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(res.body(), "ok:x");
                called.set_value(std::this_thread::get_id());
            });
            const std::string line = "POST /r" + std::to_string(n);
            // The two waits differ on purpose. A line that should come may take up to 20 s on a
            // loaded machine and ends the wait when it appears. A line that must not come costs
            // the full second each time, so that wait is short.
            if (c.kept && !c.tls)
                EXPECT_EQ(httptest::wait_lines(file, line, 1, 20s), 1) << "the releasing thread did not send it";
            else
                EXPECT_EQ(httptest::wait_lines(file, line, 1, 1s), 0) << "sent while the I/O thread was held";
            EXPECT_EQ(on.wait_for(0s), std::future_status::timeout) << "called back while the I/O thread was held";
        }
        ASSERT_EQ(on.wait_for(60s), std::future_status::ready);
        EXPECT_NE(on.get(), std::this_thread::get_id());
        client->stop("test", false);
        // Exactly one line proves that a request the releasing thread has already written is not
        // written again when the I/O thread takes over.
        EXPECT_EQ(httptest::count_lines(file, "POST /r" + std::to_string(n)), 1);
        EXPECT_EQ(httptest::count_lines(file, "conn=2"), 0) << "one connection for both requests";
        ++n;
    }
}

// The kept connection the server closed while it was idle, met by the releasing thread's write:
// the request goes once more on a new connection, or, when it says so, ends with the error and
// is not sent again.
TEST_F(Faults, ReleasedRequestOnAConnectionClosedWhileIdleIsSentOnceMoreUnlessItSaysNo)
{
    auto server = start("close");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    // Rounds 0 to 2 may be sent again and use /c; round 3 says no and uses /once, a path of its
    // own so the two can be counted apart. Round 3 meets the connection that round 2 left behind
    // and the server has closed.
    for (int i = 0; i < 4; ++i) {
        const bool resend = i < 3;
        // Let the server's close reach us first, so the next request meets a dead connection.
        if (i > 0)
            httptest::wait_lines(log(), "conn=" + std::to_string(i) + " ", 1);
        std::this_thread::sleep_for(50ms);
        wz::client_info info = request(resend ? "/c" : "/once");
        info.resend_on_close = resend;
        const Outcome o = post_and_wait(*client, std::move(info));
        if (resend) {
            EXPECT_FALSE(o.ec) << i << ": " << o.ec.message();
            EXPECT_EQ(o.body, "ok");
        } else {
            // Both errors are right here. TCP may still accept a write after the peer has closed,
            // and the loss then shows when reading; or the close is already known and the write
            // itself fails.
            EXPECT_TRUE(o.ec == wz::make_error(wz::http_err::read_err) || o.ec == wz::make_error(wz::http_err::write_err))
                << o.ec.message();
        }
    }
    client->stop("test", false);
    EXPECT_EQ(httptest::count_lines(log(), "POST /c"), 3);
    EXPECT_EQ(httptest::count_lines(log(), "/once"), 0);
}

// A body larger than the socket takes at once: the releasing thread writes what fits, the I/O
// thread the rest, on the same connection, and the next request still finds it.
TEST_F(Faults, ReleasedBodyLargerThanTheSocketTakesIsFinishedByTheIoThread)
{
    auto server = start("ok");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    ASSERT_FALSE(post_and_wait(*client, request("/warm")).ec);
    // 6 MiB, then 3 MiB, then 10 bytes. The server returns the body behind "ok:", so the largest
    // answer is 6,291,459 bytes, which stays under the client's cap of 8 MiB (8,388,608). The
    // small request at the end shows that the connection is still in step after the large ones.
    for (size_t size : {size_t(6) << 20, size_t(3) << 20, size_t(10)}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // The letters repeat every 26 bytes, and i / 4093 shifts the pattern by one letter at each
        // 4093-byte step. Byte 4093 is therefore 'a', where the plain pattern would give 'z'.
        // Without the shift, a lost or doubled run of a multiple of 26 bytes would look right
        // apart from the length.
        for (size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        wz::client_info info = request("/big", false, 60);
        info.body = body;
        const Outcome o = post_and_wait(*client, std::move(info));
        EXPECT_FALSE(o.ec) << o.ec.message();
        EXPECT_EQ(o.body.size(), size + 3);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, megabytes each,
        // on a difference.
        EXPECT_TRUE(o.body == "ok:" + body) << "the echoed body differs";
    }
    const Outcome count = post_and_wait(*client, request("/count"));
    client->stop("test", false);
    EXPECT_EQ(count.body, "1");
}

// ---------------------------------------------------------------------------------------------

TEST(FlatApi, OutcomeJsonForEachKindOfEnd)
{
    TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    ASSERT_TRUE(server.ok()) << server.error;

    std::string raw;
    Json::Value r = run_flat(FlatRequest{url(server.port, "/open/index.txt")}, nullptr, &raw);
    EXPECT_EQ(r["status"].asString(), "success");
    // The JSON library's default writer: tab-indented, members in key order.
    EXPECT_EQ(raw, "{\n\t\"http_body\" : \"hello\\n\",\n\t\"http_code\" : 200,\n\t\"status\" : \"success\"\n}");

    // "fail" means the server did answer, but not with success, so the code is given. The two ends
    // below have no such answer, and there the code is 0 and the status names the step that
    // failed.
    r = run_flat(FlatRequest{url(server.port, "/open/missing.txt")});
    EXPECT_EQ(r["status"].asString(), "fail");
    EXPECT_EQ(r["http_code"].asUInt(), 404u);
    EXPECT_EQ(r["http_body"].asString(), "");

    r = run_flat(FlatRequest{url(server.port, "/md5/index.txt")});  // 401 without credentials
    EXPECT_EQ(r["status"].asString(), "generate_auth_err");
    EXPECT_EQ(r["http_code"].asUInt(), 0u);

    // The port is one that was free a moment ago, so the connection is refused at once and the
    // case needs no time-out.
    r = run_flat(FlatRequest{url(httptest::free_port(), "/")});  // nobody listens
    EXPECT_EQ(r["status"].asString(), "connect_err");
    EXPECT_EQ(r["http_code"].asUInt(), 0u);
    EXPECT_FALSE(r.isMember("token"));
}

TEST(FlatApi, RefusesBadInputAndStaleHandles)
{
    EXPECT_EQ(JTNetStartHttpClient(nullptr), nullptr);
    _JTNetHttpClientInfo_ info{};
    // The address is well-formed, so the missing callback is the one reason left to refuse the
    // request.
    info.url = "http://127.0.0.1:1/";
    EXPECT_EQ(JTNetStartHttpClient(&info), nullptr);  // no callback
    info.callback = on_flat_result;
    // In order: no URL at all, no scheme, no host, a blank in the path, and a port above 65535.
    // Each must be refused by the start call itself, with a null handle and no callback.
    for (const char* bad : {"not a url", "/relative", "http://", "http://h/a b", "http://h:99999/"}) {
        info.url = bad;
        EXPECT_EQ(JTNetStartHttpClient(&info), nullptr) << bad;
    }
    // Both forms of "no handle" must be harmless: a null address, and the address of a null
    // handle.
    JTNetStopHttpClient(nullptr);
    void* null_handle = nullptr;
    JTNetStopHttpClient(&null_handle);

    // A copy of a stopped handle is refused, not freed twice.
    FlatResult out;
    info.url = "http://127.0.0.1:1/";
    // The connection may fail before the stop below, in which case the callback runs and needs a
    // real FlatResult to write to. The handle must stay valid until it is stopped, even when its
    // request has already ended.
    info.user_data = &out;
    void* h = JTNetStartHttpClient(&info);
    ASSERT_NE(h, nullptr);
    void* copy = h;
    JTNetStopHttpClient(&h);
    EXPECT_EQ(h, nullptr);
    JTNetStopHttpClient(&copy);
    EXPECT_EQ(copy, nullptr);
    // The address of a live object that is no handle. There is nothing to check afterwards: the
    // test passes when the call returns and the object is left alone.
    void* foreign = &out;
    JTNetStopHttpClient(&foreign);
}

TEST(FlatApi, NoCallbackAfterStopReturnsInAnyPhase)
{
    TempDir dir;
    auto silent = httptest::start_fault_server("silent", dir.file("s.log"));
    ASSERT_TRUE(silent.ok()) << silent.error;
    auto ok = httptest::start_fault_server("ok", dir.file("o.log"));
    ASSERT_TRUE(ok.ok()) << ok.error;

    // Atomics, because the callback's thread and the test's thread use them at the same time. The
    // object lives for one round, so a callback after stop would also write to a dead stack
    // object, not just raise the count.
    struct Guarded {
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
    };
    // The lambda captures nothing, so it converts to the C function pointer the API takes. It
    // tests stopped after its pause: had stop returned while this callback was still running, the
    // flag would be set by then and the call counted as late.
    const auto cb = [](JTNetHttpClientResult* r) {
        auto* g = static_cast<Guarded*>(r->user_data);
        g->calls++;
        std::this_thread::sleep_for(2ms);  // widen the window a racing stop would hit
        if (g->stopped)
            g->late++;
    };
    // Waits: none (resolve/connect), the server having the request (read), a TLS handshake
    // the server never answers, and a finished answer racing the stop.
    struct Phase {
        const char* name;
        std::string url;
        std::string log;
        const char* line;
    };
    const std::vector<Phase> phases = {
        {"immediate", url(silent.port, "/i"), "", nullptr},
        {"reading", url(silent.port, "/r"), dir.file("s.log"), "GET /r"},
        {"handshake", url(silent.port, "/t", "https"), "", nullptr},
        {"racing an answer", url(ok.port, "/a"), "", nullptr},
    };
    for (const auto& ph : phases) {
        SCOPED_TRACE(ph.name);
        // Even rounds stop at once, odd ones after as many milliseconds as the round's number,
        // from 1 to 19. The stop thus falls at different points of each phase, and a race has
        // twenty chances to show.
        for (int round = 0; round < 20; ++round) {
            Guarded g;
            _JTNetHttpClientInfo_ info{};
            info.url = ph.url.c_str();
            info.callback = cb;
            info.user_data = &g;
            info.exchange_timeout = 30;
            void* h = JTNetStartHttpClient(&info);
            ASSERT_NE(h, nullptr);
            // The log is shared by the rounds of a phase, so round 0 waits for one line and round
            // 5 for six. Waiting for one line each time would be met by an earlier round's
            // request.
            if (ph.line)
                httptest::wait_lines(ph.log, ph.line, round + 1);
            if (round % 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(round));
            JTNetStopHttpClient(&h);
            g.stopped = true;
            // Longer than the callback's own 2 ms, so a late callback has the time to count itself
            // before g goes out of scope.
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(g.late, 0);
            // Zero or one: a request stopped early has no callback, while a finished one has had
            // its single call.
            EXPECT_LE(g.calls, 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------

// SHA-256 of the certificate's public key, by the openssl command.
std::string openssl_spki(const std::string& cert)
{
    // Works out the expected pin without the SDK's code, so a mistake there cannot confirm itself.
    // The public key is taken from the certificate, written as DER and hashed. sha256sum prints
    // the digest and then a file name, so the first 64 characters are kept: 32 bytes as hex.
    TempDir d;
    const std::string out = d.file("spki");
    httptest::sh("openssl x509 -in " + cert + " -pubkey -noout | openssl pkey -pubin -outform der | sha256sum | cut -c1-64 > " +
                 out);
    std::string s = httptest::read_file(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

TEST(Tls, DeviceKeyIsPinnedOnFirstUseAndAChangedKeyIsRefused)
{
    const auto& c = tls_setup();
    auto& pins = wznet::tls_pin_store::instance();
    ASSERT_TRUE(pins.forget("127.0.0.1"));
    TempDir dir;
    auto server = httptest::start_fault_server("ok", dir.file("a.log"), c.device_cert, c.device_key);
    ASSERT_TRUE(server.ok()) << server.error;
    const std::string key = wznet::tls_pin_key("127.0.0.1", server.port);
    // Servers listen on whatever port is free, so an earlier test may have pinned another key
    // under this same port. Without forgetting it, the first request could be refused.
    pins.forget(key);
    for (int i = 0; i < 2; ++i) {  // pins, then matches
        const Json::Value r = run_flat(FlatRequest{url(server.port, "/pin", "https")});
        EXPECT_EQ(r["status"].asString(), "success") << i;
    }
    EXPECT_EQ(pins.pinned(key).value_or(""), openssl_spki(c.device_cert));
    // The pin must be in the file as well as in memory, as one line of address key, blank and
    // digest.
    EXPECT_NE(httptest::read_file(pins.path()).find(key + " " + openssl_spki(c.device_cert)), std::string::npos);

    auto other = httptest::start_fault_server("ok", dir.file("b.log"), c.other_cert, c.other_key);
    ASSERT_TRUE(other.ok()) << other.error;
    const std::string other_key = wznet::tls_pin_key("127.0.0.1", other.port);
    pins.forget(other_key);
    // Another port of the same address is a device of its own, pinned apart.
    Json::Value r = run_flat(FlatRequest{url(other.port, "/pin", "https")});
    EXPECT_EQ(r["status"].asString(), "success");
    EXPECT_EQ(pins.pinned(other_key).value_or(""), openssl_spki(c.other_cert));
    EXPECT_EQ(pins.pinned(key).value_or(""), openssl_spki(c.device_cert));

    // A key that changed behind a pinned address and port is refused before a byte is sent.
    ASSERT_TRUE(pins.forget(other_key));
    // A changed key is staged from the other side: the second server stays as it is, and the first
    // device's key is entered as its pin. To the client this looks like a device whose key is no
    // longer the one it learnt.
    ASSERT_TRUE(pins.pin(other_key, openssl_spki(c.device_cert)));
    r = run_flat(FlatRequest{url(other.port, "/pin", "https")});
    EXPECT_EQ(r["status"].asString(), "peer_key_changed");
    EXPECT_EQ(r["http_code"].asUInt(), 0u);
    // Gives a request that was wrongly sent the time to reach the log before the lines are
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(httptest::count_lines(dir.file("b.log"), "/pin"), 1);  // only the first request
    // The pin stays; the new key is not learnt.
    EXPECT_EQ(pins.pinned(other_key).value_or(""), openssl_spki(c.device_cert));
    pins.forget(key);
    pins.forget(other_key);
}

TEST(Tls, PinFileComesFromTheSettings)
{
    auto& pins = wznet::tls_pin_store::instance();
    // The store is one object for the whole process, so its path is saved here and restored at the
    // end; the folder used in between is deleted with this test.
    const std::string before = pins.path();
    TempDir dir;
    // Asserted before the settings are applied, so an early return leaves the store's path as it
    // was.
    ASSERT_TRUE(dir.write("JTNet.ini", "[JTNetTls]\npin_file=" + dir.file("my.pins") + "\n"));
    wznet::apply_ini_config(dir.file("JTNet.ini"));
    EXPECT_EQ(pins.path(), dir.file("my.pins"));
    // 64 characters, the length of a SHA-256 digest in hex, so the value has the form of a real
    // pin.
    const std::string key(64, 'a');
    EXPECT_TRUE(pins.pin("10.0.0.9", key));
    EXPECT_FALSE(pins.pin("10.0.0.9", std::string(64, 'b')));  // never replaced silently
    EXPECT_EQ(pins.check("10.0.0.9", key), wznet::tls_pin_store::verdict::match);
    // Exactly one line: the first pin was written, and the refused second one left no trace in the
    // file.
    EXPECT_EQ(httptest::read_file(dir.file("my.pins")), "10.0.0.9 " + key + "\n");
    pins.set_path(before);
}

TEST(Tls, NamedServerIsCheckedAgainstTheCaStoreAndItsName)
{
    const auto& c = tls_setup();
    struct Case {
        const char* name;
        std::string cert, key;
        const char* status;
    };
    // The third certificate is one the tests elsewhere accept under the literal address by pinning
    // its key. Under a name that road is not open, so the same server is refused because the CA
    // did not sign it.
    const std::vector<Case> cases = {
        {"signed for localhost", c.named_cert, c.named_key, "success"},
        {"signed for another name", c.wrong_name_cert, c.wrong_name_key, "handshake_err"},
        {"self-signed", c.device_cert, c.device_key, "handshake_err"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        auto server = httptest::start_fault_server("ok", dir.file("r.log"), k.cert, k.key);
        ASSERT_TRUE(server.ok()) << server.error;
        const Json::Value r = run_flat(FlatRequest{url(server.port, "/n", "https", "localhost")});
        EXPECT_EQ(r["status"].asString(), k.status);
        // The handshake comes before the request, so after a refusal the server's log must not
        // hold the path.
        if (std::string(k.status) != "success") {
            EXPECT_EQ(httptest::count_lines(dir.file("r.log"), "/n"), 0);
        }
    }
}

TEST(Tls, InitContextWithPemTrustsOnlyThatCa)
{
    const auto& c = tls_setup();
    const std::string pem = httptest::read_file(c.ca_cert);
    struct Case {
        const char* name;
        // An empty host asks for no name check. This lets the second row accept a certificate the
        // third row refuses, and the difference between the two is the name alone.
        std::string cert, key, host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"signed, right name", c.named_cert, c.named_key, "localhost", true},
        {"signed, no name check", c.wrong_name_cert, c.wrong_name_key, "", true},
        {"signed, wrong name", c.wrong_name_cert, c.wrong_name_key, "localhost", false},
        {"not signed by the CA", c.device_cert, c.device_key, "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        auto server = httptest::start_fault_server("ok", dir.file("r.log"), k.cert, k.key);
        ASSERT_TRUE(server.ok()) << server.error;
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        wznet::ssl_context_manager::init_ssl_context(ctx, k.host, pem.data(), static_cast<int>(pem.size()));
        boost::asio::io_context io;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(io, ctx);
        s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port});
        boost::system::error_code ec;
        s.handshake(boost::asio::ssl::stream_base::client, ec);
        EXPECT_EQ(!ec, k.ok) << ec.message();
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Relay, NewConnectionStartsWithTheRelayPrefix)
{
    // Only synchronous calls are made on this context, so nobody has to run it. Port 0 lets the
    // system choose a free port, which is read back below.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::string received;
    std::thread peer([&] {
        boost::asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        char buf[512];
        boost::system::error_code ec;
        // The request has no body, so the blank line after its header is the end of all the client
        // sends. The relay prefix in front holds no such sequence and cannot end the loop early.
        while (received.find("\r\n\r\n") == std::string::npos) {
            const size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec)
                break;
            received.append(buf, n);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        boost::asio::write(s, boost::asio::buffer(answer), ec);
    });
    auto client = std::make_shared<StringClient>("relay");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    // This option is what makes the client open a new connection with the prefix; the other tests
    // leave it unset and their servers see plain HTTP.
    p.options[0] = 1;
    client->set_login_param(std::move(p));
    const Outcome o = post_and_wait(*client, request("/API/Event/Check"));
    // received is filled by the peer's thread without a lock, and the join is what makes it safe
    // to read below.
    peer.join();
    client->stop("test", false);
    EXPECT_FALSE(o.ec);
    const std::string text = "/API/Event/Check, dgb_msg:empty";
    ASSERT_EQ(text.size(), 31u);
    // Eight marker bytes, a 4-byte little-endian length, then the text with its closing zero. The
    // length counts that zero: 31 characters plus 1 is 32, or 0x20. The string is built with an
    // explicit size of 4, since the zero bytes in the literal would otherwise end it after the
    // first byte.
    const std::string prefix = std::string("WZP2PMSG") + std::string("\x20\x00\x00\x00", 4) + text + std::string(1, '\0');
    EXPECT_EQ(received.substr(0, prefix.size()), prefix);
    // "POST /API/Event/Check H" has 23 characters, and it must follow the prefix directly, with
    // nothing in between.
    EXPECT_EQ(received.compare(prefix.size(), 23, "POST /API/Event/Check H"), 0);
}

// ---------------------------------------------------------------------------------------------

TEST(Secrets, NeverReachTheLog)
{
    TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    ASSERT_TRUE(server.ok()) << server.error;
    ASSERT_TRUE(wznet::open_net_log(dir.file("sdk.log").c_str()));
    gEnableHttpStatus = true;
    // The query carries a token of its own, so the log has to leave out more than the password and
    // the headers. The requests after it cover a refused Basic challenge, a wrong password, and a
    // session's cookie and token.
    FlatRequest req{url(server.port, "/md5/index.txt?token=qtok")};
    req.user = "alice";
    req.password = "s3cret";
    EXPECT_EQ(run_flat(req)["status"].asString(), "success");
    req.url = url(server.port, "/basic/index.txt");
    run_flat(req);
    req.url = url(server.port, "/md5/index.txt");
    req.password = "Pw-wrong";
    run_flat(req);
    FlatRequest session{url(server.port, "/open/index.txt")};
    session.cookie = "sid=ck-secret";
    session.csrf = "csrf-secret";
    run_flat(session);
    // Logging is switched off and the file closed before it is read, so the text is complete and
    // later tests do not log into a deleted folder.
    gEnableHttpStatus = false;
    wznet::close_net_log();
    const std::string log = httptest::read_file(dir.file("sdk.log"));
    // Without this check an empty log would pass each of the searches below.
    EXPECT_NE(log.find("http_client"), std::string::npos) << "nothing was logged";
    for (const char* secret : {"s3cret", "Pw-wrong", "YWpsD1J7wwRnmtZ1", "Authorization", "ck-secret", "csrf-secret",
                               "qtok", "response="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// ---------------------------------------------------------------------------------------------
// post: the exchange on the caller's own thread, under the same rules as async_post.

struct CallerResult {
    int calls = 0;
    // Preset to an error with the text "no callback", so a request that ended without calling back
    // cannot look like an answer.
    Outcome outcome{wz::make_error(wz::http_err::unknown_err), 0, "no callback"};
    // The finer cause behind the first code: for a connect_err it can be connection_refused, for a
    // read_timeout the stream's own timeout error.
    boost::system::error_code second;
    std::thread::id thread;
};

// post runs the whole exchange before it returns, so the callback may write to a local by
// reference and no waiting is needed. When a stop drops the callback, calls stays 0 and the preset
// outcome is returned.
template <typename Client>
CallerResult post_here(Client& client, wz::client_info info, bool new_resolve = false)
{
    CallerResult r;
    client.post(
        std::move(info),
        [&r](boost::system::error_code ec, boost::system::error_code second,
             const wz::http::response<wz::http::string_body>& res) {
            ++r.calls;
            r.outcome = Outcome{ec, static_cast<int>(res.result_int()), res.body()};
            r.second = second;
            r.thread = std::this_thread::get_id();
        },
        new_resolve);
    return r;
}

class CallerThread : public Faults {};

TEST_F(CallerThread, KeepsOneConnectionAndAnswersOnTheCallersThread)
{
    auto server = start("ok");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    for (int i = 0; i < 300; ++i) {
        wz::client_info info = request("/n");
        info.body = std::to_string(i);
        const CallerResult r = post_here(*client, std::move(info));
        ASSERT_EQ(r.calls, 1);
        ASSERT_FALSE(r.outcome.ec) << i << ": " << r.outcome.ec.message();
        ASSERT_EQ(r.outcome.body, "ok:" + std::to_string(i));
        ASSERT_EQ(r.thread, std::this_thread::get_id());
    }
    // Still one connection after 300 requests. The call below passes true for new_resolve, and the
    // count goes to 2.
    EXPECT_EQ(post_here(*client, request("/count")).outcome.body, "1");
    // A new resolution asks for a new connection.
    EXPECT_EQ(post_here(*client, request("/count"), true).outcome.body, "2");
    client->stop("test", false);
    EXPECT_EQ(httptest::count_lines(log(), "conn=1 POST /n"), 300);

    // The GET instance against a real server, on one kept connection as well.
    TempDir dir;
    auto lighttpd = httptest::start_lighttpd(dir);
    ASSERT_TRUE(lighttpd.ok()) << lighttpd.error;
    auto get = make_client<GetClient>(lighttpd.port);
    for (int i = 0; i < 3; ++i) {
        const CallerResult r = post_here(*get, request("/open/index.txt"));
        EXPECT_FALSE(r.outcome.ec) << r.outcome.ec.message();
        EXPECT_EQ(r.outcome.status, 200);
        EXPECT_EQ(r.outcome.body, "hello\n");
    }
    // A 404 is not an error for this interface: the code stays clear and the caller reads the
    // status. The flat API reports the same answer as "fail".
    const CallerResult missing = post_here(*get, request("/open/missing.txt"));
    EXPECT_FALSE(missing.outcome.ec);
    EXPECT_EQ(missing.outcome.status, 404);
    get->stop("test", false);
    // Three answers for index.txt and one for missing.txt make the four lines.
    EXPECT_EQ(httptest::wait_lines(dir.file("access.log"), "GET /open/", 4, httptest::kAccessLogWait), 4);
}

TEST_F(CallerThread, AimedAtAnotherDeviceTheNextPostGoesThere)
{
    TempDir dir;
    auto a = httptest::start_fault_server("ok", dir.file("a.log"));
    ASSERT_TRUE(a.ok()) << a.error;
    auto b = httptest::start_fault_server("ok", dir.file("b.log"));
    ASSERT_TRUE(b.ok()) << b.error;
    // Both roads: the caller's thread, then the I/O thread.
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "post" : "async_post");
        auto client = make_client<StringClient>(a.port);
        const auto send = [&](const char* target) {
            return here ? post_here(*client, request(target)).outcome : post_and_wait(*client, request(target));
        };
        // The paths differ by road because both roads share the two logs: /one and /two go through
        // post, /three and /four through async_post.
        EXPECT_FALSE(send(here ? "/one" : "/three").ec);
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = b.port;
        // Changing the target while a connection to the first server is still kept is the point of
        // the test: the next request must not go out on that connection, however usable it is.
        client->set_login_param(std::move(p));
        const Outcome r = send(here ? "/two" : "/four");
        client->stop("test", false);
        EXPECT_FALSE(r.ec) << r.ec.message();
    }
    EXPECT_EQ(httptest::wait_lines(dir.file("b.log"), "POST /two", 1), 1);
    EXPECT_EQ(httptest::wait_lines(dir.file("b.log"), "POST /four", 1), 1);
    EXPECT_EQ(httptest::count_lines(dir.file("a.log"), "/two"), 0);
    EXPECT_EQ(httptest::count_lines(dir.file("a.log"), "/four"), 0);
}

TEST_F(CallerThread, ServerClosingTheConnectionGetsAFreshOneUnlessTheRequestSaysNo)
{
    auto server = start("close");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    // The close is given time to arrive before each request, so rounds 1 and 2 start on a dead
    // connection and have to replace it. Three lines for /c mean that each request reached the
    // server once.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            httptest::wait_lines(log(), "conn=" + std::to_string(i) + " ", 1);
        std::this_thread::sleep_for(50ms);
        const CallerResult r = post_here(*client, request("/c"));
        EXPECT_FALSE(r.outcome.ec) << i << ": " << r.outcome.ec.message();
        EXPECT_EQ(r.outcome.body, "ok");
    }
    EXPECT_EQ(httptest::count_lines(log(), "POST /c"), 3);

    // A poll whose owner reports the closed channel itself: no second try.
    std::this_thread::sleep_for(50ms);
    wz::client_info once = request("/once");
    once.resend_on_close = false;
    const CallerResult r = post_here(*client, std::move(once));
    client->stop("test", false);
    // The server said keep-alive, so the connection was kept; the device had closed it.
    EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::read_err)) << r.outcome.ec.message();
    // The request went into a connection the server had already left, so its path is not in the
    // log. A line here would mean it had been sent a second time on a new connection.
    EXPECT_EQ(httptest::count_lines(log(), "/once"), 0);
}

TEST_F(CallerThread, EachFaultEndsInItsOutcome)
{
    struct Case {
        const char* mode;
        wz::http_err first;
        int status;
        int requests;
    };
    // Here 302 and 404 are successes, because an answer arrived whole. A status of 0 in a row
    // marks a request without a usable answer.
    const std::vector<Case> cases = {
        {"midclose", wz::http_err::read_err, 0, 1},
        {"big", wz::http_err::read_err, 0, 1},
        {"bigeof", wz::http_err::read_err, 0, 1},
        {"bigchunk", wz::http_err::read_err, 0, 1},
        {"hugechunk", wz::http_err::read_err, 0, 1},
        {"twice401", wz::http_err::generate_auth_err, 0, 2},
        {"redirect", wz::http_err::operation_success, 302, 1},
        {"notfound", wz::http_err::operation_success, 404, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        auto server = httptest::start_fault_server(c.mode, dir.file("r.log"));
        ASSERT_TRUE(server.ok()) << server.error;
        auto client = make_client<GetClient>(server.port, "alice", "s3cret");
        const CallerResult r = post_here(*client, request("/f"));
        client->stop("test", false);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.outcome.ec, wz::make_error(c.first)) << r.outcome.ec.message() << " / " << r.second.message();
        // After a failure the callback still gets a response object, an empty one, and such a
        // response reads as 200. A caller therefore has to look at the error before the status.
        // The empty body checked below shows that a half-read answer is not passed on.
        EXPECT_EQ(r.outcome.status, c.status ? c.status : 200);  // a failure carries the empty 200 answer
        if (c.status == 0) {
            EXPECT_EQ(r.outcome.body, "");
        }
        EXPECT_EQ(httptest::wait_lines(dir.file("r.log"), "GET /f", c.requests), c.requests);
        EXPECT_EQ(httptest::count_lines(dir.file("r.log"), "/elsewhere"), 0);
    }
    // Nobody listens.
    auto client = make_client<GetClient>(httptest::free_port());
    const CallerResult r = post_here(*client, request("/"));
    client->stop("test", false);
    // The first code names the step that failed; the second, checked next, gives the system's
    // reason.
    EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::connect_err));
    EXPECT_EQ(r.second, boost::asio::error::connection_refused);
}

TEST_F(CallerThread, SilentServerEndsAfterTheExchangeTimeout)
{
    auto server = start("silent");
    ASSERT_TRUE(server.ok());
    auto client = make_client<StringClient>(server.port);
    const auto t0 = std::chrono::steady_clock::now();
    const CallerResult r = post_here(*client, request("/s", false, 1));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    client->stop("test", false);
    EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::read_timeout));
    // The second code tells that the stream's timer ended the read, rather than the server closing
    // the connection.
    EXPECT_EQ(r.second, boost::beast::error::timeout);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(CallerThread, StopFromAnotherThreadEndsAWaitingPostAtOnce)
{
    auto server = start("silent");
    ASSERT_TRUE(server.ok());
    struct Phase {
        const char* name;
        bool https;
        bool drop;
    };
    // Waiting for the answer, and for a TLS handshake the server never answers.
    for (const Phase& ph : {Phase{"reading", false, false}, Phase{"reading, dropped", false, true},
                            Phase{"handshake", true, false}}) {
        SCOPED_TRACE(ph.name);
        auto client = make_client<StringClient>(server.port);
        wz::client_info info = request(ph.https ? "/t" : "/r", ph.https, 60);
        // Both time-outs are set to 60 s, so a post that ends within the 5 s allowed below was
        // ended by the stop and not by its own timer.
        info.connect_timeout = 60;
        std::promise<CallerResult> done;
        auto f = done.get_future();
        // post blocks its thread, so it needs one of its own. That thread moves info away, and the
        // test must not use it afterwards.
        std::thread caller([&] { done.set_value(post_here(*client, std::move(info))); });
        // In the handshake phase no request reaches the log, so a fixed pause has to do. Otherwise
        // the log tells when the server has the request. The dropped phase waits for two lines,
        // because the phase before it left one in the same log.
        if (ph.https)
            std::this_thread::sleep_for(300ms);
        else
            httptest::wait_lines(log(), "POST /r", ph.drop ? 2 : 1);
        // Proves the post is still waiting. If it had ended already, the stop would have nothing
        // to interrupt.
        EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
        const auto t0 = std::chrono::steady_clock::now();
        client->stop("test", ph.drop);
        const bool ended = f.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(ended);
        caller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        const CallerResult r = f.get();
        // The second argument of stop decides whether the owner still hears of the request: with
        // true the callback is dropped, with false it comes once with app_stopped.
        if (ph.drop) {
            EXPECT_EQ(r.calls, 0);
        } else {
            EXPECT_EQ(r.calls, 1);
            EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::app_stopped));
        }
        // A stopped client sends nothing.
        const CallerResult after = post_here(*client, request("/after"));
        // post_here presets unknown_err, so app_stopped shows that the callback did run. A post on
        // a stopped client is answered with the error even if the stop before it dropped
        // callbacks.
        EXPECT_EQ(after.outcome.ec, wz::make_error(wz::http_err::app_stopped));
    }
    EXPECT_EQ(httptest::count_lines(log(), "/after"), 0);
}

// On the caller's thread, and released to the I/O thread, where the releasing thread writes the
// request on the kept connection itself.
TEST_F(CallerThread, HeadOnAKeptConnectionFollowsTheSessionValues)
{
    auto server = start("headers");
    ASSERT_TRUE(server.ok());
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "post" : "released");
        const auto send = [here](StringClient& c, wz::client_info info) {
            return here ? post_here(c, std::move(info)).outcome : post_and_wait(c, std::move(info));
        };
        auto client = make_client<StringClient>(server.port);
        // The session values belong to the client and not to the request, so the header is made
        // from what they hold when a request is sent.
        client->cookie_ = "sid=1";
        client->csrf_token_ = "tok";
        client->burn_token_ = "burn";
        client->order_device_id_ = 42;
        wz::client_info info = request("/h?x=1");
        // Seven characters, which is where the "Content-Length: 7" below comes from.
        info.body = "{\"a\":1}";
        std::string head = send(*client, std::move(info)).body;
        EXPECT_NE(head.find("POST /h?x=1 HTTP/1.1\r\n"), std::string::npos) << head;
        for (const char* line : {"Cookie: sid=1\r\n", "X-csrftoken: tok\r\n", "x-burn-token: burn\r\n",
                                 "x_order_device_id: 42\r\n", "Host: 127.0.0.1\r\n", "Content-Length: 7\r\n",
                                 "Content-Type: application/json\r\n"})
            EXPECT_NE(head.find(line), std::string::npos) << line;
        // The next request on the same connection drops what the owner cleared.
        client->cookie_.clear();
        // The token field is left set, yet "X-csrftoken" must be gone from the next header: cookie
        // and token are sent as a pair or not at all. The order id is changed instead of cleared,
        // so a header left over from the first request would show 42.
        client->burn_token_.clear();
        client->order_device_id_ = 7;
        head = send(*client, request("/p")).body;
        client->stop("test", false);
        EXPECT_NE(head.find("POST /p HTTP/1.1\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
        EXPECT_NE(head.find("x_order_device_id: 7\r\n"), std::string::npos);
        for (const char* gone : {"Cookie", "X-csrftoken", "x-burn-token", "x_order_device_id: 42"})
            EXPECT_EQ(head.find(gone), std::string::npos) << gone;
        // Each road has its own client and so its own connection on the same server, number 1 and
        // then number 2. Two requests on it show that the second header really went out on the
        // kept connection.
        EXPECT_EQ(httptest::count_lines(log(), here ? "conn=1 POST" : "conn=2 POST"), 2);
    }
}

TEST(CallerThreadServers, DigestIsAnsweredOnceAndThenUpFront)
{
    TempDir adir, ldir;
    auto apache = httptest::start_apache(adir);
    ASSERT_TRUE(apache.ok()) << apache.error;
    auto lighttpd = httptest::start_lighttpd(ldir);
    ASSERT_TRUE(lighttpd.ok()) << lighttpd.error;
    struct Case {
        uint16_t port;
        const char* path;
        std::string log;
    };
    for (const Case& c : {Case{apache.port, "/dig/index.txt", adir.file("access.log")},
                          Case{lighttpd.port, "/sha256/index.txt", ldir.file("access.log")}}) {
        SCOPED_TRACE(c.path);
        // On the caller's thread, then released, where the releasing thread writes the answers
        // that go up front on the kept connection.
        int ok = 0, challenged = 0;
        // The counts run on over both roads, as they share a log: after the first road 3 answers
        // and 1 challenge, after the second 6 and 2. A client that did not answer up front would
        // leave three challenges per road.
        for (const bool here : {true, false}) {
            SCOPED_TRACE(here ? "post" : "released");
            auto client = make_client<GetClient>(c.port, "alice", "s3cret");
            for (int i = 0; i < 3; ++i) {
                const Outcome o = here ? post_here(*client, request(c.path)).outcome : post_and_wait(*client, request(c.path));
                EXPECT_FALSE(o.ec) << o.ec.message();
                EXPECT_EQ(o.status, 200);
                EXPECT_EQ(o.body, "hello\n");
            }
            client->stop("test", false);
            // One challenge, then the nonce count moves on (the servers refuse a replayed count).
            ok += 3;
            challenged += 1;
            EXPECT_EQ(httptest::wait_lines(c.log, std::string("GET ") + c.path + " HTTP/1.1\" 200", ok), ok);
            EXPECT_EQ(httptest::count_lines(c.log, std::string("GET ") + c.path + " HTTP/1.1\" 401"), challenged);
        }

        auto wrong = make_client<GetClient>(c.port, "alice", "wrong");
        const CallerResult r = post_here(*wrong, request(c.path));
        wrong->stop("test", false);
        // The wrong password adds two 401 lines, the challenge and the refusal of its one answer,
        // which makes 4 with the two counted before.
        EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::generate_auth_err));
        EXPECT_EQ(httptest::wait_lines(c.log, std::string("GET ") + c.path + " HTTP/1.1\" 401", challenged + 2),
                  challenged + 2);
    }
}

TEST(CallerThreadTls, DeviceKeyIsPinnedAndAChangedKeyIsRefused)
{
    const auto& c = tls_setup();
    auto& pins = wznet::tls_pin_store::instance();
    TempDir dir;
    auto server = httptest::start_fault_server("ok", dir.file("a.log"), c.device_cert, c.device_key);
    ASSERT_TRUE(server.ok()) << server.error;
    const std::string key = wznet::tls_pin_key("127.0.0.1", server.port);
    pins.forget(key);
    auto client = make_client<StringClient>(server.port);
    // Twenty requests on one connection mean one handshake and one look at the pin; the log check
    // below confirms the connection number. "ok:" is the echo of an empty body.
    for (int i = 0; i < 20; ++i) {
        const CallerResult r = post_here(*client, request("/pin", true));
        ASSERT_FALSE(r.outcome.ec) << i << ": " << r.outcome.ec.message() << " / " << r.second.message();
        ASSERT_EQ(r.outcome.body, "ok:");
    }
    client->stop("test", false);
    EXPECT_EQ(httptest::count_lines(dir.file("a.log"), "conn=1 POST /pin"), 20);
    EXPECT_EQ(pins.pinned(key).value_or(""), openssl_spki(c.device_cert));

    // The same port now answers with another key: refused before a byte of the request is sent.
    auto other = httptest::start_fault_server("ok", dir.file("b.log"), c.other_cert, c.other_key);
    ASSERT_TRUE(other.ok()) << other.error;
    const std::string other_key = wznet::tls_pin_key("127.0.0.1", other.port);
    pins.forget(other_key);
    // The first server's key is pinned for the second server's port, which is how a device with a
    // replaced key looks to the client.
    ASSERT_TRUE(pins.pin(other_key, openssl_spki(c.device_cert)));
    auto refused = make_client<StringClient>(other.port);
    const CallerResult r = post_here(*refused, request("/pin", true));
    refused->stop("test", false);
    EXPECT_EQ(r.outcome.ec, wz::make_error(wz::http_err::peer_key_changed));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(httptest::count_lines(dir.file("b.log"), "/pin"), 0);
    EXPECT_EQ(pins.pinned(other_key).value_or(""), openssl_spki(c.device_cert));
    pins.forget(key);
    pins.forget(other_key);
}

// A device seen for the first time whose key the pin file cannot keep (its folder is gone) is
// refused on both roads before a byte is sent, and the failure says the pin was not kept, never
// that the device's key changed.
TEST(Tls, AFirstKeyThePinFileCannotKeepIsRefusedAsNotStored)
{
    const auto& c = tls_setup();
    auto& pins = wznet::tls_pin_store::instance();
    const std::string before = pins.path();
    TempDir dir;
    // The folder "gone" is not created, so the file cannot be written. The store is shared by the
    // whole process, so the old path is put back at the end.
    pins.set_path(dir.file("gone/JTNet.pins"));
    auto server = httptest::start_fault_server("ok", dir.file("a.log"), c.device_cert, c.device_key);
    ASSERT_TRUE(server.ok()) << server.error;

    const Json::Value r = run_flat(FlatRequest{url(server.port, "/pin", "https")});
    EXPECT_EQ(r["status"].asString(), "pin_not_stored");
    auto client = make_client<StringClient>(server.port);
    // The second request, on the other road, must fail in the same way. Had the flat request left
    // the key in memory without a file, this one would have found it and gone through.
    const CallerResult here = post_here(*client, request("/pin", true));
    client->stop("test", false);
    EXPECT_EQ(here.outcome.ec, wz::make_error(wz::http_err::pin_not_stored)) << here.outcome.ec.message();

    EXPECT_FALSE(pins.pinned(wznet::tls_pin_key("127.0.0.1", server.port)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(httptest::count_lines(dir.file("a.log"), "/pin"), 0);
    pins.set_path(before);
}

TEST(CallerThreadLog, StepsAndResultsAreLoggedWithoutSecrets)
{
    TempDir dir;
    auto server = httptest::start_lighttpd(dir);
    ASSERT_TRUE(server.ok()) << server.error;
    ASSERT_TRUE(wznet::open_net_log(dir.file("sdk.log").c_str()));
    gEnableHttpStatus = true;
    auto client = make_client<GetClient>(server.port, "alice", "s3cret");
    client->cookie_ = "sid=ck-secret";
    client->csrf_token_ = "csrf-secret";
    // The first request resolves and connects, the second starts at send_request on the kept
    // connection. So each of these two steps is logged once, and the closing line twice. The <6>
    // in that line is the length of "hello\n", and the query appears as "?...", which keeps its
    // token out.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(post_here(*client, request("/md5/index.txt?token=qtok")).outcome.status, 200);
    client->stop("test", false);
    gEnableHttpStatus = false;
    wznet::close_net_log();
    const std::string log = dir.file("sdk.log");
    // Resolved and connected once, then the kept connection.
    EXPECT_EQ(httptest::count_lines(log, "start post(0):/md5/index.txt?..., dbg_msg:empty, async_resolve"), 1);
    EXPECT_EQ(httptest::count_lines(log, "start post(0):/md5/index.txt?..., dbg_msg:empty, send_request"), 1);
    EXPECT_EQ(httptest::count_lines(log, "stop post:/md5/index.txt?..., callback data:200===<6>, send_to_app:1"), 2);
    const std::string text = httptest::read_file(log);
    for (const char* secret : {"s3cret", "Authorization", "ck-secret", "csrf-secret", "qtok", "response="})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(CallerThreadRelay, NewConnectionStartsWithTheRelayPrefix)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::string received;
    std::thread peer([&] {
        boost::asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        char buf[512];
        boost::system::error_code ec;
        while (received.find("\r\n\r\n") == std::string::npos) {
            const size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec)
                break;
            received.append(buf, n);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        boost::asio::write(s, boost::asio::buffer(answer), ec);
    });
    auto client = std::make_shared<StringClient>("relay");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = port;
    p.options[0] = 1;
    client->set_login_param(std::move(p));
    wz::client_info info = request("/API/Login");
    // The request's debug text ends up in the prefix. Left empty, as in the other relay test, it
    // appears there as "empty".
    std::snprintf(info.dbg_msg, sizeof info.dbg_msg, "%s", "ch1");
    const CallerResult r = post_here(*client, std::move(info));
    peer.join();
    client->stop("test", false);
    EXPECT_FALSE(r.outcome.ec) << r.outcome.ec.message();
    EXPECT_EQ(r.outcome.body, "ok");
    const std::string text = "/API/Login, dgb_msg:ch1";
    // The text has 23 characters, so the length with its closing zero is 24. That fits the first
    // of the four little-endian bytes, and the other three are zero.
    const std::string prefix = std::string("WZP2PMSG") + static_cast<char>(text.size() + 1) + std::string(3, '\0') +
                               text + std::string(1, '\0');
    EXPECT_EQ(received.substr(0, prefix.size()), prefix);
    // "POST /API/Login HTTP/" has 21 characters and must start right behind the prefix's closing
    // zero.
    EXPECT_EQ(received.compare(prefix.size(), 21, "POST /API/Login HTTP/"), 0);
}

// Basic carries the password in clear: over plain HTTP a lone Basic challenge ends the request
// unanswered, on both roads (queued and on the caller's thread); over TLS it is answered, once.
TEST(Auth, ALoneBasicChallengeIsAnsweredOnlyOverTls)
{
    const auto& c = tls_setup();
    auto& pins = wznet::tls_pin_store::instance();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        TempDir dir;
        const std::string log = dir.file("r.log");
        // With empty certificate and key strings the server speaks plain HTTP, so one loop covers
        // both cases.
        auto server = httptest::start_fault_server("basic401", log, tls ? c.device_cert : std::string(),
                                                   tls ? c.device_key : std::string());
        ASSERT_TRUE(server.ok()) << server.error;
        const std::string pin = wznet::tls_pin_key("127.0.0.1", server.port);
        pins.forget(pin);
        auto client = make_client<StringClient>(server.port, "alice", "s3cret");
        const Outcome queued = post_and_wait(*client, request("/queued", tls));
        const CallerResult here = post_here(*client, request("/here", tls));
        client->stop("test", false);
        // The outcome is the same with and without TLS, because this server refuses the right
        // password too. What differs is the number of requests and whether the password was sent,
        // and that is read from the log.
        EXPECT_EQ(queued.ec, wz::make_error(wz::http_err::generate_auth_err));
        EXPECT_EQ(here.outcome.ec, wz::make_error(wz::http_err::generate_auth_err));
        const int lines = tls ? 2 : 1;  // the request, and with TLS its one answer
        EXPECT_EQ(httptest::wait_lines(log, "/queued", lines), lines);
        EXPECT_EQ(httptest::wait_lines(log, "/here", lines), lines);
        std::this_thread::sleep_for(200ms);
        // With TLS each of the two requests was answered once, which gives 2. The second request
        // also began without credentials, since it left two lines but added one with Basic. Over
        // plain HTTP the count must be 0: the password did not leave the client.
        EXPECT_EQ(httptest::count_lines(log, "auth=Basic"), tls ? 2 : 0);
        pins.forget(pin);
    }
}

}  // namespace
