// The device-id directory lookup and the DDNS lookup: their answer parsers on hand-built texts,
// then logins through them in the namespace test bed, with small scripted directory and DDNS
// servers on the device side and devsim's web API devices behind them; hostile answers fail the
// probe with the failure status and never reach a device.
#include "JTNet.h"

#include "NetBed.h"
#include "login_record.h"
#include "session_checks.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// Its own namespace: the helpers below share names with other test files of the program.
namespace lookup_bed_test {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

// An empty address means the text was refused; port 0 means that no usable port was found, which
// can happen with a valid address.
struct LocationCase {
    const char* text;
    const char* address;
    uint32_t port;
};

class DdnsLocation : public ::testing::TestWithParam<LocationCase> {};

// text_form chooses the parser's format: false for XML-like tags, true for "NAME: value" lines. A
// field that is missing or refused is expected as an empty string or 0.
struct DirectoryCase {
    const char* name;
    const char* text;
    bool text_form;
    const char* local;
    const char* remote;
    uint16_t http, media;
};

class DirectoryAnswer : public ::testing::TestWithParam<DirectoryCase> {};

// Answers every request on one address of a namespace with what the script returns for it.
class ScriptedServer {
public:
    // Returns only after the thread has bound the port or failed to, so ok() is final from then on
    // and a client cannot come before the server listens.
    ScriptedServer(const std::string& ns, const std::string& ip, uint16_t port,
                   std::function<std::string(const std::string&)> script)
        : script_(std::move(script))
    {
        std::promise<bool> ready;
        auto bound = ready.get_future();
        // The strings are copied into the thread because it outlives the constructor's arguments.
        // ready is taken by reference, which works because the constructor waits for its value
        // before it returns.
        thread_ = std::thread([this, ns, ip, port, &ready] {
            // A socket belongs to the namespace its thread is in when it is created, so the thread
            // enters first and binds afterwards. The caller's thread stays where it was.
            netbed::NsGuard in(ns);
            try {
                acceptor_.emplace(io_, tcp::endpoint(boost::asio::ip::make_address(ip), port));
            } catch (const std::exception&) {
                // The thread ends here, but it still has to be joined; the destructor does that
                // whether or not the bind worked.
                ready.set_value(false);
                return;
            }
            // A bind that succeeded without entering the namespace would listen in the wrong
            // place, so the guard's result is reported rather than a plain true.
            ready.set_value(in.ok());
            accept();
            io_.run();
        });
        ok_ = bound.get();
    }
    ~ScriptedServer()
    {
        // stop() may be called from another thread and makes run() return. The join must follow
        // before the members go, since the handlers use them.
        io_.stop();
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests()
    {
        // Returns a copy made under the lock, because the server's thread may be adding a request
        // at the same time.
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // The asynchronous read and write only refer to these buffers, so each handler holds a shared
    // pointer that keeps them and the socket alive until the last one has run.
    struct Conn {
        tcp::socket socket;
        std::string in, out;
    };
    // Keeps one accept pending and starts the next from its own handler, so repeated or parallel
    // connections are served by the single thread. An accept error ends the chain.
    void accept()
    {
        acceptor_->async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
            if (ec)
                return;
            auto c = std::make_shared<Conn>(Conn{std::move(s), {}, {}});
            // Both the HTTP requests and the text directory's request end with an empty line, so
            // one read rule serves them all; a request body is not waited for.
            boost::asio::async_read_until(c->socket, boost::asio::dynamic_buffer(c->in), "\r\n\r\n",
                                          [this, c](const boost::system::error_code& e, size_t) {
                if (e)
                    return;
                {
                    // The lock covers only the list shared with requests(); the script then runs
                    // without it.
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(c->in);
                }
                c->out = script_(c->in);
                boost::asio::async_write(c->socket, boost::asio::buffer(c->out),
                                         [c](const boost::system::error_code&, size_t) {
                    // The shutdown tells the client that the answer is complete. An error here
                    // only means that the client closed first, so it is dropped.
                    boost::system::error_code ignored;
                    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
                });
            });
            accept();
        });
    }

    std::function<std::string(const std::string&)> script_;
    boost::asio::io_context io_;
    std::optional<tcp::acceptor> acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    bool ok_ = false;
};

// headers must be empty or end each line with CRLF, because Content-Length follows it directly.
// The length comes from the body, so an empty body gives "Content-Length: 0".
std::string http_answer(const std::string& status_line, const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Collects the codes of both callbacks in one list. It is passed as user_data, so it has to
// outlive the connection that reports to it.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    static void status(uint32_t code, void*, void* user)
    {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->codes.push_back(code);
        s->cv.notify_all();
    }
    // Drops the two texts and records the code like a status, so a finished login (151) and a
    // failed probe (2) are waited for in the same way.
    static void http(uint32_t code, const char*, const char*, void* user) { status(code, nullptr, user); }
    bool wait(uint32_t code)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The list is searched under the lock before sleeping, so a code that came before the call
        // is found at once; after 20 s without it the result is false.
        return cv.wait_for(lock, 20s, [&] { return std::count(codes.begin(), codes.end(), code) > 0; });
    }
    int count(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
};

// server_port is where the scripted server listens, answer is what it returns to any request, and
// logs_in tells whether the login must succeed or the probe must fail.
struct LookupCase {
    const char* name;
    int login_type;  // 1 id directory over HTTP, 10 text directory on 7026, 23 DDNS
    uint16_t server_port;
    std::string answer;
    bool logs_in;
};

class LookupBed : public ::testing::TestWithParam<LookupCase> {};

// Two different devices, so that the address a login ends at shows which answer led there: the
// DDNS case names the second, the directory cases the first.
const std::string kDevice1 = "10.77.1.1";
const std::string kDevice2 = "10.77.1.2";

}  // namespace

TEST_P(DdnsLocation, NamesTheAddressAndPort)
{
    const auto& c = GetParam();
    const auto where = wznet::parse_ddns_location(c.text);
    EXPECT_EQ(where.address, c.address);
    EXPECT_EQ(where.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DdnsLocation,
    ::testing::Values(LocationCase{"location: http://10.0.0.7:8000/index.html\r\n\r\n", "10.0.0.7", 8000},
                      LocationCase{"Location: http://10.0.0.7/\r\n", "10.0.0.7", 0},
                      LocationCase{"location: http://10.0.0.7:8000\r\n\r\n", "10.0.0.7", 0},
                      LocationCase{"location: http://[::1]:81/\r\n", "", 0},
                      LocationCase{"location: http://evil.example:8000/\r\n", "", 0},
                      LocationCase{"location: https://10.0.0.7:8000/\r\n", "", 0},
                      LocationCase{"location: http://10.0.0.7:99999/\r\n", "10.0.0.7", 0},
                      LocationCase{"no header at all", "", 0}));

TEST_P(DirectoryAnswer, ReadsTheFieldsAndRefusesNonAddresses)
{
    const auto& c = GetParam();
    const auto a = wznet::parse_directory_answer(c.text, c.text_form);
    EXPECT_EQ(a.local_ip, c.local);
    EXPECT_EQ(a.remote_ip, c.remote);
    EXPECT_EQ(a.http_port, c.http);
    EXPECT_EQ(a.media_port, c.media);
}

// The fields are judged one by one: an unclosed LocalIP or a host name empties the address, yet
// HttpPort 80 is still read. A carriage return inside a value spoils that value and not the next
// line.
INSTANTIATE_TEST_SUITE_P(
    Texts, DirectoryAnswer,
    ::testing::Values(
        DirectoryCase{"xml", "<LocalIP>10.0.0.5</LocalIP><HttpPort>80</HttpPort><MediaPort>9000</MediaPort>"
                             "<RemoteIP>203.0.113.9</RemoteIP>", false, "10.0.0.5", "203.0.113.9", 80, 9000},
        DirectoryCase{"xml_no_http_port", "<LocalIP>10.0.0.5</LocalIP><MediaPort>9000</MediaPort>", false,
                      "10.0.0.5", "", 0, 9000},
        DirectoryCase{"xml_unclosed", "<LocalIP>10.0.0.5<HttpPort>80</HttpPort>", false, "", "", 80, 0},
        DirectoryCase{"xml_host_name", "<LocalIP>evil.example</LocalIP><HttpPort>80</HttpPort>", false, "", "", 80,
                      0},
        DirectoryCase{"text", "IP: 10.0.0.5\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000\r\n\r\n", true, "10.0.0.5", "", 80,
                      9000},
        DirectoryCase{"text_cr_inside", "IP: 10.0.0.5\rX\r\nWEB_PORT: 80\r\n\r\n", true, "", "", 80, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets up the devices and the scripted server on the device side, logs in from the tool side, and
// checks both where the login ended and what the lookup request looked like.
TEST_P(LookupBed, LookupGivesTheProberTheAddressItAnswers)
{
    const LookupCase& c = GetParam();
    std::string why;
    // The namespace bed is not available on every machine; the test is then skipped with the
    // reason and does not fail.
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    auto devsim = bed.startDevsim({"--protocols", "webapi", "--devices", "2", "--activated", "--password", "bed123"});
    ASSERT_GT(devsim.pid(), 0);
    // The same answer goes to every request, so a lookup that is repeated cannot change the
    // outcome.
    ScriptedServer server(bed.deviceNs(), netbed::NetBed::deviceAddr(), c.server_port,
                          [&](const std::string&) { return c.answer; });
    ASSERT_TRUE(server.ok());
    // Entered before the library is initialised, so that sockets opened from here, and threads
    // started from here, belong to the tool's namespace. The guard lives until the end of the
    // test.
    auto in = bed.enterTool();
    wznet::set_conn_tick_ms(100);
    wz_net_init(nullptr);

    Seen seen;
    JTNetConnectionParamV1 p;
    std::memset(&p, 0, sizeof p);
    // The parameters hold bare pointers, so the address needs a named string that lives through
    // the whole connection; a temporary would be gone after its line.
    const std::string server_addr = netbed::NetBed::deviceAddr();
    // For DDNS this field is the address of the server to ask; for the directories it is the
    // device id, and the server is named in the next field.
    p.ip_or_id = c.login_type == 23 ? server_addr.c_str() : "DEV0001";
    p.id_server_addr = server_addr.c_str();
    p.port = 80;
    p.user = "admin";
    p.password = "bed123";
    p.user_data = &seen;
    p.login_type = c.login_type;
    p.protocol = 2;
    p.has_real_protocol = 1;
    p.status_callback_ex = &Seen::status;
    p.http_callback = &Seen::http;
    void* h = JTNetConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    if (c.logs_in) {
        ASSERT_TRUE(seen.wait(151));
        JTNetHttpDevInfo info{};
        ASSERT_EQ(JTNetGetHttpDevInfo(h, &info, sizeof info), 1);
        // The server's own address was given at the start, so finding the device's address here
        // proves that the answer was used.
        EXPECT_EQ(std::string(info.actual_address), c.login_type == 23 ? kDevice2 : kDevice1);
    } else {
        ASSERT_TRUE(seen.wait(2));
    }
    JTNetConnectionStop(&h);
    if (!c.logs_in) {
        // Counted after the stop, so a login that still completed behind the failed probe would be
        // seen as well.
        EXPECT_EQ(seen.count(151), 0);
    }
    ASSERT_FALSE(server.requests().empty());
    // Only the first request is compared, by its beginning: the HTTP cases may add headers of
    // their own, while the text directory's check runs through its empty line.
    const std::string request = server.requests()[0];
    if (c.login_type == 1)
        EXPECT_EQ(request.rfind("GET /queryinfo.php?DevID=DEV0001 HTTP/1.1\r\n", 0), 0u);
    else if (c.login_type == 10)
        EXPECT_EQ(request.rfind("DIRGETSVRINFO BMSP/0.3\r\nID:DEV0001\r\n\r\n", 0), 0u);
    else
        EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u);
    // Runs after the connection has been stopped. The tick is a setting of the whole process, so
    // it goes back to 1000 for the tests that follow.
    wz_net_uninit(nullptr);
    wznet::set_conn_tick_ms(1000);
}

// The refused answers each hold something tempting: a host name in place of an address, a valid
// address followed by a stray carriage return, or a usable address in a body announced as 5000000
// bytes. None of them may lead to a login.
INSTANTIATE_TEST_SUITE_P(
    Answers, LookupBed,
    ::testing::Values(
        LookupCase{"id_local", 1, 80,
                   http_answer("200 OK", "", "<LocalIP>" + kDevice1 + "</LocalIP><HttpPort>80</HttpPort>"), true},
        // The local address refuses at once; the public one answers a moment later and wins.
        LookupCase{"id_race", 1, 80,
                   http_answer("200 OK", "", "<LocalIP>10.77.0.1</LocalIP><HttpPort>80</HttpPort><RemoteIP>" +
                                                 kDevice1 + "</RemoteIP>"),
                   true},
        LookupCase{"text_directory", 10, 7026, "IP: " + kDevice1 + "\r\nWEB_PORT: 80\r\nSTREAM_PORT: 9000\r\n\r\n",
                   true},
        LookupCase{"ddns_redirect", 23, 80, http_answer("302 Found", "Location: http://" + kDevice2 + ":80/\r\n", ""),
                   true},
        LookupCase{"id_host_name", 1, 80,
                   http_answer("200 OK", "", "<LocalIP>device.example</LocalIP><HttpPort>80</HttpPort>"), false},
        LookupCase{"text_cr_in_value", 10, 7026, "IP: " + kDevice1 + "\rX\r\nWEB_PORT: 80\r\n\r\n", false},
        LookupCase{"ddns_host_name", 23, 80, http_answer("302 Found", "Location: http://device.example:80/\r\n", ""),
                   false},
        LookupCase{"id_oversized", 1, 80,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n<LocalIP>" + kDevice1 + "</LocalIP>", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace lookup_bed_test
