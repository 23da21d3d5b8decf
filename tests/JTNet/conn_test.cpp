// Device connections through the flat API against the device side of the media session
// (devsim's MediaSessionDevice on loopback): login in every protection mode, the status codes in
// their order, reconnects, stops, alarms and the timed requests end to end.
#include "JTNet.h"

#include "DevConnection.h"
#include "io_context_pool.h"
#include "le_bytes.h"
#include "login_record.h"
#include "protocols/MediaSessionDevice.h"
#include "shared_handle_table.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using devsim::MediaAnswer;
using devsim::MediaSessionConfig;
using devsim::MediaSessionDevice;

namespace {

// Length of one connection tick during these tests. The waits below are multiples of it, so they
// scale together when it changes.
constexpr int kTickMs = 40;

// Runs devices on a thread of their own, like a device on the network.
class DeviceHost {
public:
    // The guard is declared before the thread, so run() already has work when it starts and does
    // not return before the first device is added.
    DeviceHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~DeviceHost()
    {
        // Devices are stopped while their loop still runs; only then is the loop ended and the
        // thread joined. devices_ is declared last, so it is also destroyed before the io_context
        // its devices use.
        for (auto& d : devices_)
            d->stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::shared_ptr<MediaSessionDevice> add(MediaSessionConfig cfg)
    {
        auto d = std::make_shared<MediaSessionDevice>(io_, cfg);
        // Port 0 lets the system choose a free port, which the cases read back with port(). A
        // failed start gives null, and the device is then not kept.
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        devices_.push_back(d);
        return d;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<MediaSessionDevice>> devices_;
};

// What the user's callbacks saw.
struct Observer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> alarms;
    bool stopped = false;
    int after_stop = 0;

    static void status(uint32_t code, void* user)
    {
        auto* o = static_cast<Observer*>(user);
        std::lock_guard<std::mutex> lock(o->mu);
        // A status that comes after mark_stopped() is counted as late and still recorded, so
        // seen() shows it as well.
        if (o->stopped)
            ++o->after_stop;
        o->codes.push_back(code);
        o->cv.notify_all();
    }
    static void message(uint16_t type, void* data, uint32_t length, void* user)
    {
        auto* o = static_cast<Observer*>(user);
        std::lock_guard<std::mutex> lock(o->mu);
        auto* p = static_cast<uint8_t*>(data);
        // The bytes are copied here, so a case can compare them long after the callback has
        // returned.
        o->alarms.emplace_back(type, std::vector<uint8_t>(p, p + length));
        o->cv.notify_all();
    }
    // Waits until `code` has been seen `times` times.
    bool wait_for(uint32_t code, int times = 1, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] {
            // Counts over everything recorded so far, not just what arrives during the wait. A
            // code seen earlier satisfies the call at once, and waiting for a second 101 means two
            // since the observer was made. A false result after the limit is also used to show
            // that something did not happen.
            return std::count(codes.begin(), codes.end(), code) >= times;
        });
    }
    std::vector<uint32_t> seen()
    {
        std::lock_guard<std::mutex> lock(mu);
        return codes;
    }
    void mark_stopped()
    {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
    }
};

class Conn : public ::testing::Test {
protected:
    // The derived parameterized suites inherit this pair, so it runs once for each suite: every
    // setup shortens the tick again after the previous teardown put it back to 1000 ms.
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wznet::set_conn_tick_ms(kTickMs);
    }
    static void TearDownTestSuite() { wznet::set_conn_tick_ms(1000); }

    void* login(uint16_t port, const char* user = "admin", const char* password = "123456", bool reconnect = false)
    {
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = user;
        p.password = password;
        // The library is given a raw pointer to the fixture's observer, so a case must stop its
        // connection before the fixture goes away.
        p.user_data = &obs;
        p.auto_reconnect = reconnect ? 1 : 0;
        p.status_callback = &Observer::status;
        p.message_callback = &Observer::message;
        return JTNetConnectionStartEx(&p);
    }
    void stop(void*& h)
    {
        // The mark is set only once the stop has returned. Callbacks that run while the stop is in
        // progress are therefore allowed, and those after it count as late.
        JTNetConnectionStop(&h);
        obs.mark_stopped();
    }
    // No callback may follow a stop: give late ones a few ticks to show up.
    void expect_silent_after_stop()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * kTickMs));
        std::lock_guard<std::mutex> lock(obs.mu);
        EXPECT_EQ(obs.after_stop, 0);
    }

    DeviceHost host;
    Observer obs;
};

// One protection mode: how the device is set up, the complete list of status codes expected in
// order, and the message mode the connection must have settled on.
struct ModeCase {
    const char* name;
    int srp;
    bool plain;
    std::vector<uint32_t> codes;
    uint8_t worker_mode;
};

class ConnModes : public Conn, public ::testing::WithParamInterface<ModeCase> {};

// Builds a device's parameter answer: a four-byte length, the block and, if there are elements, a
// second length followed by each element behind its own length. The leading length does not count
// itself, so a 16-byte block without a list gives 20 bytes that begin with 16.
std::vector<uint8_t> param_answer(const std::vector<uint8_t>& block, const std::vector<std::vector<uint8_t>>& list)
{
    std::vector<uint8_t> body(4, 0);
    body.insert(body.end(), block.begin(), block.end());
    if (!list.empty()) {
        size_t h = 0;
        // Each element adds four bytes for its length word. Elements of 16 and 8 bytes make h 20 +
        // 12 = 32.
        for (const auto& e : list)
            h += 4 + e.size();
        uint8_t b[4];
        wznet::store_le32(b, static_cast<uint32_t>(h));
        body.insert(body.end(), b, b + 4);
        for (const auto& e : list) {
            wznet::store_le32(b, static_cast<uint32_t>(e.size()));
            body.insert(body.end(), b, b + 4);
            body.insert(body.end(), e.begin(), e.end());
        }
    }
    wznet::store_le32(body.data(), static_cast<uint32_t>(body.size() - 4));
    return body;
}

// The first word of a block is its own total size, so len must be at least 4. block_of(16, 0x5A)
// is 16, 0, 0, 0 followed by twelve bytes of 0x5A.
std::vector<uint8_t> block_of(uint32_t len, uint8_t fill)
{
    std::vector<uint8_t> b(len, fill);
    wznet::store_le32(b.data(), len);
    return b;
}

// Gathers what the parameter callbacks deliver. They get no size argument, so the length is taken
// from the first word of each block, which block_of() writes on the device side.
struct Collected {
    std::vector<std::vector<uint8_t>> blocks, elements;
    static void param(const void* b, void* u)
    {
        auto* c = static_cast<Collected*>(u);
        auto* p = static_cast<const uint8_t*>(b);
        c->blocks.emplace_back(p, p + wznet::load_le32(p));
    }
    static void element(const void* b, void* u)
    {
        auto* c = static_cast<Collected*>(u);
        auto* p = static_cast<const uint8_t*>(b);
        c->elements.emplace_back(p, p + wznet::load_le32(p));
    }
};

}  // namespace

TEST_P(ConnModes, LoginReachesLoggedInAndCarriesAQuery)
{
    const ModeCase& c = GetParam();
    MediaSessionConfig cfg;
    cfg.srp_mode = c.srp;
    cfg.plain_answers = c.plain;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    void* h = login(dev->port());
    ASSERT_NE(h, nullptr);
    // 101 is the last code in every expected list, so once it has come the whole sequence can be
    // compared without a race.
    ASSERT_TRUE(obs.wait_for(101));
    EXPECT_EQ(obs.seen(), c.codes);
    // The flat API does not expose the message mode, so the case looks up the connection object
    // behind the handle.
    auto conn = wznet::shared_handle_table<wznet::DevConnection>::instance().find(h);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->worker_msg_mode(), c.worker_mode);

    // The filler makes an overrun visible: the byte just after the device's answer must still be
    // 0xEE.
    std::vector<uint8_t> info(4096, 0xEE);
    ASSERT_EQ(JTNetGetDevInfo(h, info.data(), static_cast<uint32_t>(info.size())), 1);
    const auto expected = dev->login_answer();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), info.begin()));
    EXPECT_EQ(info[expected.size()], 0xEE);  // nothing beyond the answer

    // A query travels in the session's protection mode, both ways.
    dev->set_answers(211, 7, {{0, param_answer(block_of(16, 0x5A), {}), 0}});
    Collected got;
    JTNetQueryParamParam q{};
    // Type and length match the answer set on the device just above. The result is read right
    // after the call, so the case counts on the callback having run before JTNetQueryParam
    // returns.
    q.param_type = 7;
    q.param_length = 16;
    q.param_callback = &Collected::param;
    q.user = &got;
    q.timeout_ms = 5000;
    EXPECT_EQ(JTNetQueryParam(h, &q), 1);
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], block_of(16, 0x5A));
    stop(h);
    EXPECT_EQ(h, nullptr);
    expect_silent_after_stop();
}

// With srp_mode 4 or 2 the codes 0, 1 come once; with 0 they come twice before 100. The last two
// cases differ only in plain_answers, which changes the worker mode from 2 to 0. The names become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryProtectionMode, ConnModes,
    ::testing::Values(ModeCase{"gcm", 4, false, {156, 0, 1, 100, 157, 101}, 0},
                      ModeCase{"ofb", 2, false, {156, 0, 1, 100, 157, 101}, 0},
                      ModeCase{"scrambled", 0, false, {156, 0, 1, 0, 1, 100, 157, 101}, 2},
                      ModeCase{"plain", 0, true, {156, 0, 1, 0, 1, 100, 157, 101}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    int srp;
    const char* user;
    const char* password;
    std::vector<uint32_t> codes;
};

class ConnRefusals : public Conn, public ::testing::WithParamInterface<RefusalCase> {};

// The refusal's own code comes first and the close, 3, last, so waiting for 3 means the list is
// complete. The device must have counted no login, and a query on the refused connection returns
// 0.
TEST_P(ConnRefusals, ReportTheRefusalThenTheClose)
{
    const RefusalCase& c = GetParam();
    MediaSessionConfig cfg;
    cfg.srp_mode = c.srp;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), c.user, c.password);
    ASSERT_TRUE(obs.wait_for(3));
    EXPECT_EQ(obs.seen(), c.codes);
    EXPECT_EQ(dev->logins(), 0);
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetQueryParam(h, &q), 0);
    stop(h);
    expect_silent_after_stop();
}

// 104 stands for the wrong password and 103 for the unknown user in both login forms. With SRP the
// refusal comes in place of 100; without it, 100 has already been reported.
INSTANTIATE_TEST_SUITE_P(
    WrongCredentials, ConnRefusals,
    ::testing::Values(RefusalCase{"srp_wrong_password", 4, "admin", "nope", {156, 0, 1, 104, 3}},
                      RefusalCase{"srp_unknown_user", 4, "ghost", "123456", {156, 0, 1, 103, 3}},
                      RefusalCase{"plain_wrong_password", 0, "admin", "nope", {156, 0, 1, 0, 1, 100, 104, 3}},
                      RefusalCase{"plain_unknown_user", 0, "ghost", "123456", {156, 0, 1, 0, 1, 100, 103, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conn, UnreachableAddressFailsAndRetriesOnlyWithAutoReconnect)
{
    // A port nobody listens on.
    boost::asio::io_context io;
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so
    // connecting to it is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = a.local_endpoint().port();
    a.close();

    void* h = login(port, "admin", "123456", true);
    // A second 2 can only come from another attempt, which proves the retry. The loop then checks
    // that no attempt got as far as any other code.
    ASSERT_TRUE(obs.wait_for(2, 2));
    for (uint32_t code : obs.seen())
        EXPECT_EQ(code, 2u);
    stop(h);
    expect_silent_after_stop();

    // A separate observer starts its counts at zero. The record is zero-filled, so auto_reconnect
    // is off here, and the wait for a second failure has to run out after 12 ticks, 480 ms.
    Observer once;
    JTNetConnectionParam p{};
    p.ip_or_id = "127.0.0.1";
    p.port = port;
    p.user = "admin";
    p.password = "x";
    p.user_data = &once;
    p.status_callback = &Observer::status;
    void* h2 = JTNetConnectionStartEx(&p);
    ASSERT_TRUE(once.wait_for(2));
    EXPECT_FALSE(once.wait_for(2, 2, std::chrono::milliseconds(12 * kTickMs)));
    JTNetConnectionStop(&h2);
}

TEST_F(Conn, DroppedLinkReconnectsOnlyWithAutoReconnect)
{
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), "admin", "123456", true);
    ASSERT_TRUE(obs.wait_for(101));
    dev->drop_connections();
    ASSERT_TRUE(obs.wait_for(101, 2));
    // The second round starts at 0: the leading 156 is not repeated after the drop, while
    // everything from 0 to 101 is.
    const std::vector<uint32_t> expected = {156, 0, 1, 100, 157, 101, 3, 0, 1, 100, 157, 101};
    EXPECT_EQ(obs.seen(), expected);
    EXPECT_EQ(dev->logins(), 2);
    stop(h);
    expect_silent_after_stop();

    Observer off;
    JTNetConnectionParam p{};
    p.ip_or_id = "127.0.0.1";
    p.port = dev->port();
    p.user = "admin";
    p.password = "123456";
    p.user_data = &off;
    p.status_callback = &Observer::status;
    void* h2 = JTNetConnectionStartEx(&p);
    ASSERT_TRUE(off.wait_for(101));
    dev->drop_connections();
    ASSERT_TRUE(off.wait_for(3));
    // 0 opens each new round and was already seen once, so a second 0 would reveal a reconnect. 3
    // must then still be the last code.
    EXPECT_FALSE(off.wait_for(0, 2, std::chrono::milliseconds(12 * kTickMs)));
    EXPECT_EQ(off.seen().back(), 3u);
    JTNetConnectionStop(&h2);
}

TEST_F(Conn, StopInEveryPhaseEndsTheCallbacks)
{
    // During the probe: a device that accepts and never answers.
    boost::asio::io_context io;
    // Nothing ever calls accept, but the system completes the TCP connection for a listening
    // socket. The client therefore connects and waits for an answer, and the stop two ticks later
    // finds it there, before any status code.
    boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    void* h = login(mute.local_endpoint().port());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTickMs));
    stop(h);
    expect_silent_after_stop();
    EXPECT_TRUE(obs.seen().empty());

    // During the login and while logged in.
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    // Code 1 comes before 100, so that stop falls inside the login; 101 is the logged-in state.
    for (uint32_t when : {1u, 101u}) {
        // The fixture's observer was already marked stopped above and would count every new status
        // as late, so each round uses its own.
        Observer o;
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = dev->port();
        p.user = "admin";
        p.password = "123456";
        p.user_data = &o;
        // Reconnect is on so that an attempt made after the stop would show up as a late status
        // too.
        p.auto_reconnect = 1;
        p.status_callback = &Observer::status;
        void* c = JTNetConnectionStartEx(&p);
        ASSERT_TRUE(o.wait_for(when));
        JTNetConnectionStop(&c);
        o.mark_stopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(8 * kTickMs));
        std::lock_guard<std::mutex> lock(o.mu);
        EXPECT_EQ(o.after_stop, 0) << "stop after " << when;
    }
}

TEST_F(Conn, PushedAlarmsReachTheMessageCallback)
{
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    void* h = login(dev->port());
    ASSERT_TRUE(obs.wait_for(101));
    dev->push_alarm(113, {9, 8, 7});
    {
        // Observer::wait_for looks only at status codes, so the alarm is awaited on the condition
        // variable directly. The inner scope releases the mutex before the stop; a status callback
        // running meanwhile needs it and would block otherwise.
        std::unique_lock<std::mutex> lock(obs.mu);
        ASSERT_TRUE(obs.cv.wait_for(lock, 5s, [&] { return !obs.alarms.empty(); }));
        EXPECT_EQ(obs.alarms[0].first, 113);
        EXPECT_EQ(obs.alarms[0].second, (std::vector<uint8_t>{9, 8, 7}));
    }
    stop(h);
}

TEST_F(Conn, HeartbeatsKeepAnIdleSessionAndSilenceEndsIt)
{
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    void* h = login(dev->port());
    ASSERT_TRUE(obs.wait_for(101));
    // 40 ticks of idling: heartbeats every 6 ticks, all answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * kTickMs));
    // A connection that had been dropped would have 3 as its last code.
    EXPECT_EQ(obs.seen().back(), 101u);
    size_t beats = 0;
    for (const auto& r : dev->received())
        beats += r.main == 32;
    // 40 ticks with a beat every 6 leave room for six; asking for four allows for a slow machine.
    EXPECT_GE(beats, 4u);
    stop(h);

    MediaSessionConfig mute;
    mute.answer_heartbeats = false;
    auto quiet = host.add(mute);
    Observer o;
    JTNetConnectionParam p{};
    p.ip_or_id = "127.0.0.1";
    p.port = quiet->port();
    p.user = "admin";
    p.password = "123456";
    p.user_data = &o;
    p.status_callback = &Observer::status;
    void* c = JTNetConnectionStartEx(&p);
    ASSERT_TRUE(o.wait_for(101));
    // The limit is 80 ticks, 3.2 s, but the wait ends as soon as the close is reported.
    EXPECT_TRUE(o.wait_for(3, 1, std::chrono::milliseconds(80 * kTickMs)));
    JTNetConnectionStop(&c);
}

TEST_F(Conn, StartRefusesMissingRecordsAndServerAddress)
{
    EXPECT_EQ(JTNetConnectionStartEx(nullptr), nullptr);
    JTNetConnectionParamV1 v{};
    v.ip_or_id = "A1B2C3";
    v.login_type = 10;
    EXPECT_EQ(JTNetConnectionStartV1(&v), nullptr);
    void* none = nullptr;
    // Stopping is allowed both for a handle that is already null and for a null pointer to one;
    // neither may crash.
    JTNetConnectionStop(&none);
    JTNetConnectionStop(nullptr);
    // A value no start ever returned. The calls must turn it down with 0 and not follow it as a
    // pointer.
    void* bogus = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(JTNetGetDevInfo(bogus, &v, sizeof v), 0);
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetQueryParam(bogus, &q), 0);
    // This handle is real but belongs to the password-saving calls, so a connection query on it
    // must also return 0. Its own stop call sets it to null, as the connection's does.
    void* saved = JTNetStartSavePasword(&v);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(JTNetQueryParam(saved, &q), 0);
    JTNetStopSavePasword(&saved);
    EXPECT_EQ(saved, nullptr);
}

// Checks the text helpers directly, without a connection or a device, so it needs neither the
// fixture nor its shortened tick.
TEST(ConnLoginJson, KeysFollowTheRecord)
{
    JTNetConnectionParamV1 v{};
    v.ip_or_id = "dev-1";
    v.port = 9000;
    v.login_type = 24;
    EXPECT_NE(wznet::DevConnection::login_json(v, "", "[dev-1:0]", 0).find("\"p2p type\" : \"jt\""), std::string::npos);
    // With both arguments 0 the word is "media". Setting the second to 1, or the first to 3, gives
    // "auto", and 4 as the first gives "https".
    EXPECT_EQ(wznet::DevConnection::protocol_word(0, 0), "media");
    EXPECT_EQ(wznet::DevConnection::protocol_word(0, 1), "auto");
    EXPECT_EQ(wznet::DevConnection::protocol_word(3, 0), "auto");
    EXPECT_EQ(wznet::DevConnection::protocol_word(4, 0), "https");
}
