// Device connections through the flat API against the device side of the media session
// (devsim's MediaSessionDevice on loopback): login in every protection mode, the status codes in
// their order, reconnects, stops, alarms and the timed requests end to end.
#include "JTNet.h"

#include "DevConnection.h"
#include "io_context_pool.h"
#include "le_bytes.h"
#include "login_record.h"
#include "protocols/MediaSessionHost.h"
#include "hl/handle_table.h"

#include <gtest/gtest.h>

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

// The fixture shortens the connection tick from 1000 ms to this. Sleeps and limits below are
// written as multiples of it, so they scale along: 6 ticks are 240 ms.
constexpr int kTickMs = 40;

using DeviceHost = devsim::MediaSessionHost;

// What the user's callbacks saw.
struct Observer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> alarms;
    // Set by mark_stopped once JTNetConnectionStop has returned. Status callbacks that arrive
    // after that are counted in after_stop, which must stay 0.
    bool stopped = false;
    int after_stop = 0;

    static void status(uint32_t code, void* user)
    {
        auto* o = static_cast<Observer*>(user);
        std::lock_guard<std::mutex> lock(o->mu);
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
        // The bytes are copied inside the callback because the test looks at them later, from its
        // own thread.
        o->alarms.emplace_back(type, std::vector<uint8_t>(p, p + length));
        o->cv.notify_all();
    }
    // Waits until `code` has been seen `times` times.
    bool wait_for(uint32_t code, int times = 1, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate counts the full history, so a code reported before the wait began is not
        // missed. A false result means the limit passed, which some tests expect in order to prove
        // that nothing more happened.
        return cv.wait_for(lock, limit, [&] {
            return std::count(codes.begin(), codes.end(), code) >= times;
        });
    }
    // Returns a copy taken under the lock, so a test can compare it while callbacks go on adding
    // codes.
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
    // Starts the SDK once for the suite. The tear-down only puts the tick back to 1000 and leaves
    // the SDK running.
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wznet::set_conn_tick_ms(kTickMs);
    }
    static void TearDownTestSuite() { wznet::set_conn_tick_ms(1000); }

    // Returns the handle without waiting for the login; its outcome arrives in obs as status
    // codes. The handle is null when the start itself is refused.
    void* login(uint16_t port, const char* user = "admin", const char* password = "123456", bool reconnect = false)
    {
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = user;
        p.password = password;
        p.user_data = &obs;
        p.auto_reconnect = reconnect ? 1 : 0;
        p.status_callback = &Observer::status;
        p.message_callback = &Observer::message;
        return JTNetConnectionStartEx(&p);
    }
    // The mark is set only after the stop has returned, so a callback that is still finishing
    // during the stop does not count as late. The handle is taken by reference because the stop
    // clears it.
    void stop(void*& h)
    {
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
    // Serves as user_data for connections made through login(), so they must be stopped before the
    // fixture is destroyed.
    Observer obs;
};

struct ModeCase {
    const char* name;
    int srp;
    bool plain;
    // The exact sequence of status codes up to and including 101, compared in order.
    std::vector<uint32_t> codes;
    uint8_t worker_mode;
};

class ConnModes : public Conn, public ::testing::WithParamInterface<ModeCase> {};

// Builds a parameter answer as the device sends it: a total length, the block, then, only if there
// are elements, a list length followed by the elements, each behind its own 4-byte length. An
// empty list leaves out the list length as well.
std::vector<uint8_t> param_answer(const std::vector<uint8_t>& block, const std::vector<std::vector<uint8_t>>& list)
{
    std::vector<uint8_t> body(4, 0);
    body.insert(body.end(), block.begin(), block.end());
    if (!list.empty()) {
        size_t h = 0;
        // The list length counts the 4-byte prefixes but not itself: two elements of 12 bytes give
        // 2 * (4 + 12) = 32.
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
    // Filled in last, when the size is known, and it does not count its own four bytes. A block of
    // 8 with two elements of 12 makes 4 + 8 + 4 + 32 = 48 bytes and a total of 44.
    wznet::store_le32(body.data(), static_cast<uint32_t>(body.size() - 4));
    return body;
}

// A block whose first four bytes hold its own length, those four included, and whose rest is the
// fill byte. The length must therefore be at least 4.
std::vector<uint8_t> block_of(uint32_t len, uint8_t fill)
{
    std::vector<uint8_t> b(len, fill);
    wznet::store_le32(b.data(), len);
    return b;
}

// The callbacks get no length, so they take it from the first word of the data. There is no lock:
// it is used with queries that run their callbacks before they return, and read after that.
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
    ASSERT_TRUE(obs.wait_for(101));
    // The list can be compared right away because 101 is the last code of a login; nothing follows
    // while the session stays idle.
    EXPECT_EQ(obs.seen(), c.codes);
    // The handle is a key into a table, and the lookup gives the connection behind it. That is how
    // the test reaches the worker's protection mode, which the flat API does not report here.
    auto conn = hl::handle_table<wznet::DevConnection>::instance().find(h);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->worker_msg_mode(), c.worker_mode);

    // Filled with 0xEE so that bytes the call wrote can be told from those it left alone.
    std::vector<uint8_t> info(4096, 0xEE);
    ASSERT_EQ(JTNetGetDevInfo(h, info.data(), static_cast<uint32_t>(info.size())), 1);
    const auto expected = dev->login_answer();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), info.begin()));
    EXPECT_EQ(info[expected.size()], 0xEE);  // nothing beyond the answer

    // A query travels in the session's protection mode, both ways.
    dev->set_answers(211, 7, {{0, param_answer(block_of(16, 0x5A), {}), 0}});
    Collected got;
    JTNetQueryParamParam q{};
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

// With srp mode 0 the pair 0, 1 appears twice before 100, with modes 4 and 2 once. The scrambled
// and plain cases report the same codes and differ only in the worker mode, 2 against 0.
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

TEST_P(ConnRefusals, ReportTheRefusalThenTheClose)
{
    const RefusalCase& c = GetParam();
    MediaSessionConfig cfg;
    cfg.srp_mode = c.srp;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), c.user, c.password);
    // Code 3 closes each expected list, so once it has arrived the sequence is complete and can be
    // compared as a whole.
    ASSERT_TRUE(obs.wait_for(3));
    EXPECT_EQ(obs.seen(), c.codes);
    EXPECT_EQ(dev->logins(), 0);
    // A refused connection keeps its handle until it is stopped, but a request on it must fail at
    // once with 0.
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetQueryParam(h, &q), 0);
    stop(h);
    expect_silent_after_stop();
}

// Code 104 stands for the wrong password and 103 for the unknown user. With srp mode 4 the refusal
// comes straight after 0, 1; with mode 0 it comes after the second 0, 1 and a 100.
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
    // Binding to port 0 lets the system choose a free port. Closing the acceptor afterwards leaves
    // a port number on which a connect is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = a.local_endpoint().port();
    a.close();

    void* h = login(port, "admin", "123456", true);
    // One failure alone would not show a retry, so the test waits for the second 2. No other code
    // may appear in between, as no attempt gets as far as a login.
    ASSERT_TRUE(obs.wait_for(2, 2));
    for (uint32_t code : obs.seen())
        EXPECT_EQ(code, 2u);
    stop(h);
    expect_silent_after_stop();

    // A fresh observer, because obs already holds failures and is marked as stopped.
    // auto_reconnect stays 0 from the value initialisation.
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
    // The false result is the point: within 12 ticks, 480 ms, no second attempt may be reported.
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
    // The second login starts at 0: the 156 that opened the first one does not come again after a
    // drop.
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
    // The first login already reported one 0, so a second would be the start of a reconnect. None
    // may come in 480 ms, and the last code stays 3.
    EXPECT_FALSE(off.wait_for(0, 2, std::chrono::milliseconds(12 * kTickMs)));
    EXPECT_EQ(off.seen().back(), 3u);
    JTNetConnectionStop(&h2);
}

TEST_F(Conn, StopInEveryPhaseEndsTheCallbacks)
{
    // During the probe: a device that accepts and never answers.
    boost::asio::io_context io;
    // accept is not called, yet the connect succeeds, because the system completes it through the
    // listen backlog. The login then waits for an answer that does not come.
    boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    void* h = login(mute.local_endpoint().port());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTickMs));
    stop(h);
    expect_silent_after_stop();
    // A stop this early leaves no trace at all: not one status code was reported before it or
    // after it.
    EXPECT_TRUE(obs.seen().empty());

    // During the login and while logged in.
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    // Code 1 catches the connection in the middle of its login, 101 when it is logged in.
    for (uint32_t when : {1u, 101u}) {
        Observer o;
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = dev->port();
        p.user = "admin";
        p.password = "123456";
        p.user_data = &o;
        // Switched on so that a reconnect surviving the stop would show itself as a late callback
        // during the 8 ticks, 320 ms, of waiting.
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
        // Waits on the condition variable directly because wait_for looks only at status codes.
        // The lock is held through the checks on the alarm.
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
    EXPECT_EQ(obs.seen().back(), 101u);
    size_t beats = 0;
    for (const auto& r : dev->received())
        beats += r.main == 32;
    // With a heartbeat every 6 ticks, 40 ticks allow about six. Asking for four leaves room for a
    // slow machine.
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
    // The device logs the user in but leaves heartbeats unanswered, so the connection must give it
    // up and report 3 within 80 ticks, 3200 ms.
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
    // Stopping an empty handle, or passing no handle pointer, must do nothing. Clean-up code in
    // these tests relies on it.
    JTNetConnectionStop(&none);
    JTNetConnectionStop(nullptr);
    // An arbitrary value must fail the lookup and not be followed as a pointer.
    void* bogus = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(JTNetGetDevInfo(bogus, &v, sizeof v), 0);
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetQueryParam(bogus, &q), 0);
    // This call returns a real handle, but not one of a logged-in connection, so a query through
    // it gives 0. It has its own stop function, which clears it in the same way.
    void* saved = JTNetStartSavePasword(&v);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(JTNetQueryParam(saved, &q), 0);
    JTNetStopSavePasword(&saved);
    EXPECT_EQ(saved, nullptr);
}

TEST_F(Conn, StartBeforeTheSdkRunsFailsInsteadOfNeverReporting)
{
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    wz_net_uninit(nullptr);
    void* early = login(dev->port());
    // The SDK is brought up again before the first check, so the rest of this test and those after
    // it find it running whatever the result. The early start must give null, since with no
    // threads running its status would not be reported.
    wz_net_init(nullptr);
    EXPECT_EQ(early, nullptr);
    void* h = login(dev->port());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(obs.wait_for(101));
    stop(h);
}

// The connections of a test, stopped when it ends however it ends (the observer goes then too).
struct Connections {
    std::vector<void*> all;
    // Handles already stopped by the test are null by now, and stopping a null handle does
    // nothing, so the loop may run over the whole list.
    ~Connections()
    {
        for (void*& c : all)
            JTNetConnectionStop(&c);
    }
};

TEST_F(Conn, AStoppedHandleIsNeverGivenToALaterConnection)
{
    // Twenty logins at once queue at the one device: with the fixture's short tick a loaded
    // machine drops the late ones as silent. Nothing here is about time-outs.
    wznet::set_conn_tick_ms(1000);
    // Puts the short tick back through its destructor, because a failed ASSERT leaves the test
    // function early and would skip a plain call at its end.
    struct ShortTicksAgain {
        ~ShortTicksAgain() { wznet::set_conn_tick_ms(kTickMs); }
    } restore;
    auto dev = host.add({});
    ASSERT_TRUE(dev);
    void* h = login(dev->port());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(obs.wait_for(101));
    // The stop clears h, so the old value is copied first for use as a stale handle.
    void* old = h;
    JTNetConnectionStop(&h);
    Connections fresh_ones;
    std::vector<void*>& fresh = fresh_ones.all;
    for (int i = 0; i < 20; ++i) {
        fresh.push_back(login(dev->port()));
        ASSERT_NE(fresh.back(), nullptr);
        EXPECT_NE(fresh.back(), old) << "connection " << i;
    }
    // With every new connection logged in, a call through the old copy would succeed if it
    // reached one of them.
    ASSERT_TRUE(obs.wait_for(101, 21, 60s));
    uint8_t info[1024] = {};
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetGetDevInfo(old, info, sizeof info), 0);
    EXPECT_EQ(JTNetQueryParam(old, &q), 0);
    EXPECT_EQ(JTNetSetAutoReconect(old, 1), 0);
    // This call reports failure as -1, where the ones above return 0.
    EXPECT_EQ(JTNetSetEvenCheck(old, "x"), -1);
    // Stopping a stale handle still clears the caller's variable but must not touch another
    // connection. The loop below proves it by querying the new ones afterwards.
    JTNetConnectionStop(&old);
    EXPECT_EQ(old, nullptr);
    for (void*& f : fresh) {
        EXPECT_EQ(JTNetGetDevInfo(f, info, sizeof info), 1) << "the old copy's stop reached a new connection";
        JTNetConnectionStop(&f);
    }
}

TEST(ConnLoginJson, KeysFollowTheRecord)
{
    JTNetConnectionParamV1 v{};
    v.ip_or_id = "dev-1";
    v.port = 9000;
    v.login_type = 24;
    // The match is on the exact text, with a space on both sides of the colon, so it depends on
    // how the JSON is written as well as on login type 24 giving "jt".
    EXPECT_NE(wznet::DevConnection::login_json(v, "", "[dev-1:0]", 0).find("\"p2p type\" : \"jt\""), std::string::npos);
    // The first argument picks the word: 0 media, 3 auto, 4 https. With 0, a second argument of 1
    // turns media into auto.
    EXPECT_EQ(wznet::DevConnection::protocol_word(0, 0), "media");
    EXPECT_EQ(wznet::DevConnection::protocol_word(0, 1), "auto");
    EXPECT_EQ(wznet::DevConnection::protocol_word(3, 0), "auto");
    EXPECT_EQ(wznet::DevConnection::protocol_word(4, 0), "https");
}

// ---------------------------------------------------------------------------------------------
// Timed requests

namespace {

class Requests : public Conn {
protected:
    // Each test starts with a logged-in session. A failed ASSERT here makes googletest skip the
    // test body but still run TearDown, where a null h is accepted.
    void SetUp() override
    {
        dev = host.add({});
        ASSERT_TRUE(dev);
        h = login(dev->port());
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(obs.wait_for(101));
    }
    void TearDown() override { JTNetConnectionStop(&h); }

    // The last request of this type the device received.
    std::optional<devsim::MediaReceived> last(uint16_t main)
    {
        for (const auto& r : dev->received())
            if (r.main == main)
                return r;
        return std::nullopt;
    }

    std::shared_ptr<MediaSessionDevice> dev;
    void* h = nullptr;
};

// Joins records that differ by position, so a swap or a wrong offset shows: with seed 0x10, byte 4
// of the second record is 16 + 31 + 4 = 51. The first four bytes are then overwritten with the
// length, so len must be at least 4.
std::vector<uint8_t> records(size_t count, size_t len, uint8_t seed)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> r(len);
        for (size_t j = 0; j < len; ++j)
            r[j] = static_cast<uint8_t>(seed + i * 31 + j);
        wznet::store_le32(r.data(), static_cast<uint32_t>(len));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Filled on the session's thread; an asynchronous search is waited for through wait_end.
struct RecordSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> got;
    int nulls = 0;
    // The callback gets no length, so the test must set this before the search to the size of the
    // delivered record: 12 for a month, 56 or 76 for a day.
    size_t len = 0;
    static void cb(const void* rec, void* user)
    {
        auto* s = static_cast<RecordSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        // A null record closes the search. The calls are counted, not just noted, so that a second
        // closing call would be caught.
        if (!rec) {
            ++s->nulls;
            s->cv.notify_all();
            return;
        }
        auto* p = static_cast<const uint8_t*>(rec);
        s->got.emplace_back(p, p + s->len);
    }
    // True once the closing null call came within `limit`.
    bool wait_end(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [this] { return nulls > 0; });
    }
};

struct TestSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> answers;
    static void cb(uint32_t main, const void* data, uint32_t len, void* user)
    {
        auto* s = static_cast<TestSink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        auto* p = static_cast<const uint8_t*>(data);
        // An answer without data is kept as an empty vector, so a null pointer is not used to
        // build a range.
        s->answers.emplace_back(main, p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>());
        s->cv.notify_all();
    }
};

}  // namespace

TEST_F(Requests, ParameterQueryFitsBlockAndListToTheCallersLengths)
{
    const auto block = block_of(8, 0x11);
    const auto e1 = block_of(12, 0x22), e2 = block_of(12, 0x33);
    dev->set_answers(211, 40, {{0, param_answer(block, {e1, e2}), 0}});
    Collected got;
    JTNetQueryParamParam q{};
    q.param_type = 40;
    q.param_length = 20;
    q.param_callback = &Collected::param;
    q.list_element_length = 16;
    q.list_callback = &Collected::element;
    q.user = &got;
    q.timeout_ms = 5000;
    ASSERT_EQ(JTNetQueryParam(h, &q), 1);
    ASSERT_EQ(got.blocks.size(), 1u);
    // What the caller must see of the 8-byte block when it asked for 20: the length word rewritten
    // to 20, four bytes of 0x11, then twelve zeros. The 12-byte elements grow to 16 in the same
    // way.
    std::vector<uint8_t> want(20, 0);
    std::copy(block.begin(), block.end(), want.begin());
    wznet::store_le32(want.data(), 20);
    EXPECT_EQ(got.blocks[0], want);
    ASSERT_EQ(got.elements.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        std::vector<uint8_t> w(16, 0);
        const auto& e = i ? e2 : e1;
        std::copy(e.begin(), e.end(), w.begin());
        wznet::store_le32(w.data(), 16);
        EXPECT_EQ(got.elements[i], w);
    }
    // The request went with sub type 40 and no body.
    auto req = last(211);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->sub, 40);
    EXPECT_TRUE(req->body.empty());

    // The same answer into the caller's buffers.
    std::vector<uint8_t> dest(20, 0xEE), list(3 * 16, 0xEE);
    JTNetQueryParamParamEx x{};
    x.param_type = 40;
    x.dest = dest.data();
    x.param_length = 20;
    x.list_dest = list.data();
    x.list_element_length = 16;
    x.list_capacity = 1;
    x.timeout_ms = 5000;
    ASSERT_EQ(JTNetQueryParamEx(h, &x), 1);
    EXPECT_EQ(dest, want);
    EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + 16), got.elements[0]);
    EXPECT_EQ(list[16], 0xEE);  // the capacity is respected
}

TEST_F(Requests, AnswersThatDisagreeWithTheirBodyAreRefused)
{
    JTNetQueryParamParam q{};
    q.param_type = 41;
    q.param_length = 16;
    q.param_callback = &Collected::param;
    q.list_element_length = 8;
    q.list_callback = &Collected::element;
    Collected got;
    q.user = &got;
    q.timeout_ms = 3000;
    auto good = param_answer(block_of(16, 1), {});
    auto wrong_total = good;
    // The sound body is 20 bytes with a total of 16. The three variants each break one length:
    // this one the total, the next the block's own length at offset 4, the last the list length at
    // 4 + 16 = 20, which should be 12.
    wznet::store_le32(wrong_total.data(), 999);
    auto long_block = good;
    wznet::store_le32(long_block.data() + 4, 4000);
    auto long_list = param_answer(block_of(16, 1), {block_of(8, 2)});
    wznet::store_le32(long_list.data() + 4 + 16, 5000);
    for (const auto& bad : {wrong_total, long_block, long_list}) {
        dev->set_answers(211, 41, {{0, bad, 0}});
        // A return of 0 does not mean that no callback ran: the block is handed over before the
        // list behind it is checked.
        EXPECT_EQ(JTNetQueryParam(h, &q), 0);
    }
    EXPECT_LE(got.blocks.size(), 1u);  // only the list case had a sound block before its fault
    EXPECT_TRUE(got.elements.empty());
}

TEST_F(Requests, UnansweredAndUnmatchedAnswersTimeOutOnce)
{
    JTNetQueryParamParam q{};
    q.param_type = 42;
    q.timeout_ms = 4 * kTickMs;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(JTNetQueryParam(h, &q), 0);  // no answer at all
    // Only the lower bound is checked: the call must not give up before its timeout of 4 * 40 =
    // 160 ms, but a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4 * kTickMs));

    dev->set_answers(211, 42, {{0, param_answer(block_of(8, 1), {}), 1000}});
    EXPECT_EQ(JTNetQueryParam(h, &q), 0);  // answered under another number: dropped
    // The session lives on and serves the next request.
    dev->set_answers(211, 42, {{0, param_answer(block_of(8, 1), {}), 0}});
    // A late or mismatched answer must not harm what follows. The query has no callbacks set and
    // still returns 1 when its answer fits.
    EXPECT_EQ(JTNetQueryParam(h, &q), 1);
    EXPECT_EQ(obs.seen().back(), 101u);
}

TEST_F(Requests, SetSendsTheRequestDataAndReportsNoRight)
{
    const auto param = block_of(20, 0x44);
    const auto list = records(3, 8, 0x50);
    JTNetSetParamParam s{};
    s.param_type = 77;
    s.param = param.data();
    s.list = list.data();
    s.list_count = 3;
    s.timeout_ms = 5000;
    dev->set_answers(216, 77, {{0, {}, 0}});
    ASSERT_EQ(JTNetSetParam(h, &s), 1);
    auto req = last(216);
    ASSERT_TRUE(req);
    // The body is 4 + 20 for the total and the block, then 4 for the list length and 3 * (4 + 8) =
    // 36 for the elements, 64 in all. The total says 60 as it leaves out its own word.
    ASSERT_EQ(req->body.size(), 64u);
    EXPECT_EQ(wznet::load_le32(req->body.data()), 60u);
    EXPECT_TRUE(std::equal(param.begin(), param.end(), req->body.begin() + 4));
    EXPECT_EQ(wznet::load_le32(req->body.data() + 24), 36u);
    for (size_t i = 0; i < 3; ++i) {
        // Elements start at 28 and are 12 bytes apart: a length word, then the 8 bytes of the
        // caller's record, which reach the device unchanged.
        EXPECT_EQ(wznet::load_le32(req->body.data() + 28 + 12 * i), 8u);
        EXPECT_TRUE(std::equal(list.begin() + 8 * i, list.begin() + 8 * i + 8, req->body.begin() + 32 + 12 * i));
    }
    // An answer with code 50 must come back as 2, so that a missing right can be told from a plain
    // failure (0) and from success (1).
    dev->set_answers(216, 77, {{50, {}, 0}});
    EXPECT_EQ(JTNetSetParam(h, &s), 2);
}

TEST_F(Requests, RemoteTestDeliversTheDevicesAnswerAsync)
{
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7};
    dev->set_answers(303, 0, {{0, payload, 0}});
    TestSink sink;
    JTNetRemoteTestParam t{};
    t.test_type = 303;
    t.user = &sink;
    // The field is an untyped pointer, so the compiler does not check the signature; the callback
    // has to match by hand the form the SDK calls.
    t.callback = reinterpret_cast<void*>(&TestSink::cb);
    const int seq = JTNetRemoteTestEx(h, &t);
    ASSERT_GT(seq, 0);
    // The call returns a positive number at once and the answer comes on another thread, so the
    // sink is read only under its lock and must outlive the wait.
    std::unique_lock<std::mutex> lock(sink.mu);
    ASSERT_TRUE(sink.cv.wait_for(lock, 5s, [&] { return !sink.answers.empty(); }));
    EXPECT_EQ(sink.answers[0].first, 303u);
    EXPECT_EQ(sink.answers[0].second, payload);
}

TEST_F(Requests, RecordSearchesByMonthAndDayConvertTheDevicesRecords)
{
    // Month: 12-byte day records.
    const auto days = records(3, 12, 0x10);
    dev->set_answers(111, 102, {{0, days, 0}});
    RecordSink month;
    month.len = 12;
    JTNetQueryRecordFileByMonthParam m{};
    // Bits 0 and 2 are set. The mask opens the request body, so its first word must read 5, with
    // the year right behind it at offset 4.
    m.channel_mask[0] = 0x5;
    m.start.year = 2026;
    m.start.month = 12;
    m.day_callback = &RecordSink::cb;
    m.user = &month;
    ASSERT_EQ(JTNetSyncQueryRecordFileByMonth(h, &m), 1);
    ASSERT_EQ(month.got.size(), 3u);
    // The synchronous search also sends the closing null, once, before it returns.
    EXPECT_EQ(month.nulls, 1);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(month.got[i].begin(), month.got[i].end(), days.begin() + 12 * i));
    auto req = last(111);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->body.size(), 152u);
    EXPECT_EQ(req->sub, 102);
    EXPECT_EQ(wznet::load_le32(req->body.data()), 5u);
    EXPECT_EQ(wznet::load_le16(req->body.data() + 4), 2026);
    EXPECT_TRUE(std::all_of(req->body.begin() + 24, req->body.begin() + 52, [](uint8_t b) { return b == 0; }));

    // Day, form 1: device records of 60 bytes become 56-byte records; form 2 (112) 40-byte
    // records become zero-extended 76-byte ones.
    const auto files = records(3, 60, 0x40);
    dev->set_answers(111, 101, {{0, files, 0}});
    RecordSink day;
    day.len = 56;
    JTNetQueryRecordFileByDayParam d{};
    d.channel = 2;
    d.result_form = 1;
    d.callback = reinterpret_cast<void*>(&RecordSink::cb);
    d.user = &day;
    ASSERT_EQ(JTNetSyncQueryRecordFileByDay(h, &d), 1);
    ASSERT_EQ(day.got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(wznet::load_le32(day.got[i].data()), 56u);
        // The first 56 bytes of the device's 60 are kept and the last four dropped, with the
        // length word rewritten to 56. The comparison therefore starts after that word.
        EXPECT_TRUE(std::equal(day.got[i].begin() + 4, day.got[i].end(), files.begin() + 60 * i + 4));
    }
    const auto short_files = records(2, 40, 0x70);
    dev->set_answers(112, 101, {{0, short_files, 0}});
    RecordSink day2;
    day2.len = 76;
    d.result_form = 2;
    d.user = &day2;
    ASSERT_EQ(JTNetSyncQueryRecordFileByDay(h, &d), 1);
    ASSERT_EQ(day2.got.size(), 2u);
    // The second device record starts at 40, so its data after the length word begin at 44. The 36
    // bytes beyond the original 40 must be zero.
    EXPECT_TRUE(std::equal(day2.got[1].begin() + 4, day2.got[1].begin() + 40, short_files.begin() + 44));
    EXPECT_TRUE(std::all_of(day2.got[1].begin() + 40, day2.got[1].end(), [](uint8_t b) { return b == 0; }));
    // Forms other than the known ones are refused with 0.
    d.result_form = 3;
    EXPECT_EQ(JTNetSyncQueryRecordFileByDay(h, &d), 0);

    // Asynchronous month search with a device record length of 0: no division, one null call.
    std::vector<uint8_t> zero(24, 0);
    dev->set_answers(111, 102, {{0, zero, 0}});
    RecordSink async;
    async.len = 12;
    m.user = &async;
    const int seq = JTNetAsyncQueryRecordFileByMonth(h, &m);
    ASSERT_GT(seq, 0);
    ASSERT_TRUE(async.wait_end(30s));
    // The sink was filled on the session's thread, so it is read under the lock even after the
    // wait has ended.
    std::lock_guard<std::mutex> lock(async.mu);
    EXPECT_EQ(async.nulls, 1);
    EXPECT_TRUE(async.got.empty());
}

TEST_F(Requests, RequestsFailOnceTheConnectionIsStopped)
{
    // The stop clears h, so a copy is kept to play the stale handle. TearDown then finds h null
    // and has nothing left to stop.
    void* copy = h;
    JTNetConnectionStop(&h);
    JTNetQueryParamParam q{};
    EXPECT_EQ(JTNetQueryParam(copy, &q), 0);  // a stale handle
    EXPECT_EQ(JTNetGetDevInfo(copy, &q, sizeof q), 0);
}
