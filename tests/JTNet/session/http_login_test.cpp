// Logins over the device's HTTP(S) JSON web API through the flat API, against devsim's web API
// device on loopback: the login stages and their status codes, the cookie and token on every
// later request, the Digest login, pinning on first use, the event poll and the keep-alive,
// an expired cookie, a silent poll, error answers, stops, and the protocol probe that picks the
// media session or the HTTP API session by itself.
#include "http_login_bed.h"

#include "global_config.h"
#include "hl/http_digest.h"
#include "net_log.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using devsim::WebApiConfig;
using devsim::WebApiDevice;
using namespace httpbed;

namespace {

// The parameter is read as "https": true logs in with protocol 4 and ends in h152, false uses
// protocol 2 and ends in h151.
class HttpLoginRoads : public HttpLogin, public ::testing::WithParamInterface<bool> {};

}  // namespace

// Runs one whole session (login, device info, events, stop) and only then goes through the
// device's own request log. The log shows what really crossed the wire, so the cookie and token
// rules are checked on the requests and not on what the client reports.
TEST_P(HttpLoginRoads, LogsInCarriesTheSessionOnEveryRequestAndLogsOut)
{
    const bool https = GetParam();
    // The pin store is one instance for the whole process. A pin left for this address by another
    // test could refuse the new device's key, so it is dropped and the HTTPS run pins on first
    // use.
    wznet::tls_pin_store::instance().forget("127.0.0.1");
    WebApiConfig cfg;
    cfg.https = https;
    auto dev = host.web(cfg);
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), https ? 4 : 2);
    ASSERT_NE(h, nullptr);
    const std::string done = https ? "h152" : "h151";
    ASSERT_TRUE(obs.wait_for(done)) << ::testing::PrintToString(obs.all());
    // A direct path: no tunnel, no path mode, then the end of the login.
    EXPECT_EQ(obs.all(), (std::vector<std::string>{"s156", "s157", done}));
    {
        // The callbacks fill these vectors while the connection lives, so reading them directly
        // needs the observer's mutex.
        std::lock_guard<std::mutex> lock(obs.mu);
        EXPECT_NE(obs.http_info[0].find("\"channel_num\""), std::string::npos);
        EXPECT_NE(obs.http_channels[0].find("\"CH2\""), std::string::npos);
    }
    JTNetHttpDevInfo info{};
    ASSERT_EQ(JTNetGetHttpDevInfo(h, &info, sizeof info), 1);
    // rfind from position 0 can only match at the very start, so a result of 0 means the text
    // begins with "session="; a match further on would give npos.
    EXPECT_EQ(std::string(info.session_text1).rfind("session=", 0), 0u);
    EXPECT_EQ(std::strlen(info.session_text2), 32u);
    EXPECT_EQ(info.channel_num, 2);
    EXPECT_EQ(info.https, https ? 1 : 0);
    uint8_t devinfo[2048] = {};
    ASSERT_EQ(JTNetGetDevInfoEx(h, devinfo, sizeof devinfo), 1);
    // This block is raw bytes read at fixed offsets: byte 166 must hold 2, the same value as
    // channel_num above, and a zero-terminated MAC text starts at byte 80. A change of the layout
    // shows up here.
    EXPECT_EQ(devinfo[166], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(devinfo + 80)), "00:11:22:33:44:55");
    if (https) {
        // Pins are kept per address and port, so the look-up needs the key built from both. The 64
        // characters checked below are the length of the stored key text.
        const auto pin = wznet::tls_pin_store::instance().pinned(wznet::tls_pin_key("127.0.0.1", dev->port()));
        ASSERT_TRUE(pin.has_value());
        EXPECT_EQ(pin->size(), 64u);
    }

    // The names count from 0 but the event numbers from 1, so motion0 must arrive as event 1 and
    // motion2 as event 3. Comparing whole vectors below catches a lost, repeated or swapped event.
    for (int i = 0; i < 3; ++i)
        dev->push_event("{\"name\":\"motion" + std::to_string(i) + "\"}");
    ASSERT_TRUE(obs.wait([&] { return obs.events.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(obs.mu);
        EXPECT_EQ(obs.events, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(obs.event_names, (std::vector<std::string>{"motion0", "motion1", "motion2"}));
    }

    stop(h);
    // The device may count the logout only after the stop has returned, so the count is polled and
    // not read once.
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 1; }));
    expect_silent_after_stop();

    // Before the login answer nothing carries a session; afterwards everything carries the
    // device's live cookie and token and no password.
    bool logged_in = false;
    // Counts the login requests sent without an Authorization header. With the Digest login the
    // first request goes out bare and is challenged, and the second carries the answer, so the
    // expected trace is one bare request, then one with credentials.
    int challenged_logins = 0;
    for (const auto& r : dev->requests()) {
        if (r.target == "/API/Web/Login") {
            challenged_logins += r.authorization ? 0 : 1;
            EXPECT_FALSE(r.cookie);
            // Assigned from each login request, not latched: the bare request leaves it false, the
            // answered one sets it true, and from there the stricter checks below apply.
            logged_in = r.authorization;
            continue;
        }
        if (!logged_in) {
            EXPECT_FALSE(r.cookie || r.token) << r.target;
        } else {
            EXPECT_TRUE(r.session_valid) << r.target;
            // Once the session is open, the cookie and token alone identify the client; a Digest
            // header on a later request would mean that credentials are still being sent.
            EXPECT_FALSE(r.authorization) << r.target;
        }
    }
    // One bare login request together with one counted login means the challenge was answered at
    // the first attempt and no second login took place.
    EXPECT_EQ(challenged_logins, 1);
    EXPECT_EQ(dev->logins(), 1);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, HttpLoginRoads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// A device that shows a key other than the pinned one must be refused before any API request
// reaches it, and the refusal must not replace the pin.
TEST_F(HttpLogin, ChangedDeviceKeyFailsTheConnection)
{
    wznet::tls_pin_store::instance().forget("127.0.0.1");
    WebApiConfig first;
    first.https = true;
    auto a = host.web(first);
    // This first login exists only to get a real pin stored for the first certificate.
    void* h = login(a->port(), 4);
    ASSERT_TRUE(obs.wait_for("h152"));
    stop(h);
    auto& store = wznet::tls_pin_store::instance();
    const auto pin = store.pinned(wznet::tls_pin_key("127.0.0.1", a->port()));
    ASSERT_TRUE(pin.has_value());

    // The same device (its address and port keep the first key's pin) now shows another key.
    Observer other;
    WebApiConfig second;
    second.https = true;
    second.cert_file = httptest::certs().other_cert;
    second.key_file = httptest::certs().other_key;
    auto b = host.web(second);
    // The second device listens on a port of its own, so its pin key differs and would be unknown
    // to the store. Copying the first pin under this key makes it look like the same device with a
    // changed key.
    const std::string b_key = wznet::tls_pin_key("127.0.0.1", b->port());
    ASSERT_TRUE(store.pin(b_key, *pin));
    // Uses an observer of its own, so that nothing recorded for the first connection can satisfy
    // or spoil the checks below. The memset leaves every field not set here at zero or null.
    JTNetConnectionParamV1 p;
    std::memset(&p, 0, sizeof p);
    p.ip_or_id = "127.0.0.1";
    p.port = b->port();
    p.user = "admin";
    p.password = "123456";
    p.user_data = &other;
    p.protocol = 4;
    p.has_real_protocol = 1;
    p.status_callback_ex = &Observer::status;
    p.http_callback = &Observer::http;
    void* h2 = JTNetConnectionStartV1(&p);
    ASSERT_TRUE(other.wait_for("s3"));
    JTNetConnectionStop(&h2);
    EXPECT_EQ(other.count("h152"), 0);
    // The range request is the API stage that comes before the login. A count of zero shows that
    // the connection ended at the TLS check, with no HTTP request to the device.
    EXPECT_EQ(b->count("/API/Login/Range"), 0);
    // A mismatch must leave the stored pin alone; if the new key were pinned, the next login would
    // be accepted.
    EXPECT_EQ(store.pinned(b_key), pin);
}

TEST_F(HttpLogin, WrongPasswordGives104AfterOneChallenge)
{
    auto dev = host.web(WebApiConfig{});
    void* h = login(dev->port(), 2, "wrong");
    ASSERT_TRUE(obs.wait_for("s104"));
    ASSERT_TRUE(obs.wait_for("s3"));
    stop(h);
    EXPECT_EQ(obs.count("h151"), 0);
    EXPECT_EQ(dev->logins(), 0);
    // Two requests are the whole exchange: the bare one that gets the challenge and the one with
    // the wrong Digest answer. A third would mean that the rejected password was tried again.
    EXPECT_EQ(dev->count("/API/Web/Login"), 2);
}

// A refused cookie in a running session must not be mistaken for a refused password: the client
// logs in again by itself and reports neither s104 nor s3.
TEST_F(HttpLogin, ExpiredCookieLeadsToAFreshLoginNotToAPasswordError)
{
    auto dev = host.web(WebApiConfig{});
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    dev->expire_sessions();
    // logins() counts from the device's start, so 2 is the first login plus the one after the
    // expiry.
    ASSERT_TRUE(eventually([&] { return dev->logins() == 2; }));
    // Waits for the second h151, since the first is already recorded. The event is pushed after
    // it, so its arrival proves that the new session polls too.
    ASSERT_TRUE(obs.wait_for("h151", 2));
    dev->push_event(R"({"name":"after"})");
    ASSERT_TRUE(obs.wait([&] { return !obs.events.empty(); }));
    stop(h);
    EXPECT_EQ(obs.count("s104"), 0);
    EXPECT_EQ(obs.count("s3"), 0);
}

TEST_F(HttpLogin, EventsArriveInOrderWithNothingLostAcrossADrop)
{
    auto dev = host.web(WebApiConfig{});
    void* h = login(dev->port(), 2, "123456", true);
    ASSERT_TRUE(obs.wait_for("h151"));
    for (int i = 0; i < 3; ++i)
        dev->push_event("{\"name\":\"e" + std::to_string(i) + "\"}");
    ASSERT_TRUE(obs.wait([&] { return obs.events.size() >= 3; }));
    // The next three events are pushed right after the cut, when the client may still be without a
    // connection. They reach it only if the poll goes on from the last event number it had.
    dev->drop_connections();
    for (int i = 3; i < 6; ++i)
        dev->push_event("{\"name\":\"e" + std::to_string(i) + "\"}");
    ASSERT_TRUE(obs.wait([&] { return obs.events.size() >= 6; }));
    stop(h);
    std::lock_guard<std::mutex> lock(obs.mu);
    // Equality with 1 to 6 excludes a gap and also a repeat: fetching event 3 again after the
    // reconnect would fail here just as losing event 4 would.
    EXPECT_EQ(obs.events, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // The mutex is already held, so the codes are counted straight from the recorded list. At
    // least two h151 entries show that the drop really led to a new login.
    EXPECT_GE(std::count(obs.seen.begin(), obs.seen.end(), "h151"), 2);
}

// The device closes the connection after its device info answer. The login must go on with the
// next stage on a new connection, not start again from the beginning.
TEST_F(HttpLogin, AnswerThatClosesGoesOnOnANewConnection)
{
    WebApiConfig cfg;
    cfg.close_after_device_info = true;
    auto dev = host.web(cfg);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    stop(h);
    const auto reqs = dev->requests();
    auto it = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.target == "/API/Login/DeviceInfo/Get"; });
    ASSERT_NE(it, reqs.end());
    // Looks for the first request after the device info that is not a heartbeat, since heartbeats
    // may fall in between at any time. A restarted login would show the range request here instead
    // of the channel info.
    auto next = std::find_if(it + 1, reqs.end(), [](const auto& r) { return r.target.rfind("/API/Login/Heart", 0) != 0; });
    ASSERT_NE(next, reqs.end());
    EXPECT_EQ(next->target, "/API/Login/ChannelInfo/Get");
}

TEST_F(HttpLogin, SilentPollEndsTheSessionAndTheSupervisorLogsInAgain)
{
    auto dev = host.web(WebApiConfig{});
    void* h = login(dev->port(), 2, "123456", true);
    ASSERT_TRUE(obs.wait_for("h151"));
    // The device stays connected but leaves event polls unanswered, so only the client's own
    // answer limit can notice the loss and lead to s3.
    dev->set_answer_polls(false);
    ASSERT_TRUE(obs.wait_for("s3"));
    // Switched back as soon as the loss is reported, so that the next session's poll does not run
    // into the same silence.
    dev->set_answer_polls(true);
    ASSERT_TRUE(obs.wait_for("h151", 2));
    stop(h);
    expect_silent_after_stop();
}

// A waiting poll holds its request open for seconds, so heartbeats must not queue behind it.
TEST_F(HttpLogin, KeepAlivesFlowWhileAPollWaits)
{
    WebApiConfig cfg;
    cfg.poll_wait_ms = 3000;  // below the session's 4 s answer limit of these tests
    auto dev = host.web(cfg);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Event/Check") >= 1; }));
    // Both counts are taken while the session runs, and the checks below look at the growth from
    // here, so requests made during the login do not matter.
    const int polls = dev->count("/API/Event/Check");
    const int beats = dev->count("/API/Login/Heartbeat");
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Login/Heartbeat") >= beats + 4; }, 5s));
    // Four more heartbeats must come within 5 s, while a poll waits up to 3 s, so one poll may end
    // and the next begin. With one poll at the start, 2 is still accepted; one poll per heartbeat
    // would give 5.
    EXPECT_LE(dev->count("/API/Event/Check"), polls + 1);
    stop(h);
    EXPECT_EQ(obs.count("s3"), 0);
}

// A device that answers 404 to the heartbeat is kept alive with the general configuration query
// instead, and the 404 is not shown to the user.
TEST_F(HttpLogin, UnknownHeartbeatFallsBackToTheGeneralQuery)
{
    WebApiConfig cfg;
    cfg.heartbeat_404 = true;
    auto dev = host.web(cfg);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    ASSERT_TRUE(eventually([&] { return dev->count("/API/SystemConfig/General/Get") >= 3; }));
    stop(h);
    // Exactly one heartbeat: the client remembers the 404 and does not try that address again in
    // this session.
    EXPECT_EQ(dev->count("/API/Login/Heartbeat"), 1);
    EXPECT_EQ(obs.count("s3"), 0);
    // 161 is the status a 404 gives during the login stages, as the "not_found" case below shows;
    // the keep-alive's 404 must not produce it.
    EXPECT_EQ(obs.count("s161"), 0);
}

// status and body are the HTTP answer the device gives; code is the status number the user's
// callback must then receive.
struct ErrorCase {
    const char* name;
    int status;
    const char* body;
    uint32_t code;
};

class HttpLoginErrors : public HttpLogin, public ::testing::WithParamInterface<ErrorCase> {};

// The error is placed on the device info stage, after the web login, so each case fails a login
// that is already under way. The specific status must come, s3 must be reported too, and the
// finished code h151 must not appear.
TEST_P(HttpLoginErrors, ErrorAnswerReachesTheUserAsItsStatus)
{
    const ErrorCase& c = GetParam();
    auto dev = host.web(WebApiConfig{});
    dev->set_answer("/API/Login/DeviceInfo/Get", c.status, c.body);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("s" + std::to_string(c.code)));
    ASSERT_TRUE(obs.wait_for("s3"));
    stop(h);
    EXPECT_EQ(obs.count("h151"), 0);
}

// With status 400 the error_code text picks the result, and an unknown text or a body that is not
// JSON falls back to 155. Other statuses decide without a body: 404 gives 161, while 500 and 302
// both give 105, so a redirect counts as an error.
INSTANTIATE_TEST_SUITE_P(
    Codes, HttpLoginErrors,
    ::testing::Values(ErrorCase{"block", 400, R"({"error_code":"login_failed_or_block"})", 153},
                      ErrorCase{"illegal", 400, R"({"error_code":"illegal_param"})", 155},
                      ErrorCase{"verify", 400, R"({"error_code":"verify_failed"})", 104},
                      ErrorCase{"have_login", 400, R"({"error_code":"have_login"})", 159},
                      ErrorCase{"black_ip", 400, R"({"error_code":"black_ip"})", 162},
                      ErrorCase{"reboot", 400, R"({"error_code":"device_reboot"})", 163},
                      ErrorCase{"other_text", 400, R"({"error_code":"whatever"})", 155},
                      ErrorCase{"not_json", 400, "<html>", 155},
                      ErrorCase{"not_found", 404, "", 161},
                      ErrorCase{"server_error", 500, "", 105},
                      ErrorCase{"redirect", 302, "", 105}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpLogin, FirstLoginAndMissingApiVersionEndTheLogin)
{
    WebApiConfig unborn;
    unborn.first_login = true;
    auto dev = host.web(unborn);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("s154"));
    stop(h);
    // The login must end before the web login stage, so no login request may reach the device; the
    // same is checked for the missing API version below.
    EXPECT_EQ(dev->count("/API/Web/Login"), 0);

    WebApiConfig old;
    old.api_version = false;
    auto dev2 = host.web(old);
    // The observer is shared by both logins of this test, so it is renewed before the second one.
    fresh();
    h = login(dev2->port(), 2, "123456", false, true);
    ASSERT_TRUE(obs.wait_for("s158"));
    stop(h);
    EXPECT_EQ(dev2->count("/API/Web/Login"), 0);
}

TEST_F(HttpLogin, StopInEveryStageEndsTheCallbacks)
{
    // While probing: a device that accepts and never answers the login range.
    boost::asio::ip::tcp::acceptor mute(host.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The system completes the TCP connection for a listening socket even if nobody accepts it, so
    // the client connects, sends its request and then waits for an answer that does not come.
    void* h = login(mute.local_endpoint().port(), 2);
    // One tick gives the probe time to get under way; without it this would test the same moment
    // as the last part, the stop right after the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    stop(h);
    expect_silent_after_stop();

    // While logged in: the session logs out.
    fresh();
    auto dev = host.web(WebApiConfig{});
    h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    // The logout goes out on an idle main connection (not while a request is being written).
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Event/Check") >= 1; }));
    stop(h);
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 1; }));
    expect_silent_after_stop();

    // Right after the start.
    fresh();
    // No wait between start and stop: the connection may not have reported anything yet, and no
    // callback may come once the stop has returned.
    h = login(dev->port(), 2);
    stop(h);
    expect_silent_after_stop();
}

// Stopped while logging in with the device's session already open (its login answered, a later
// stage's answer held back), over HTTP and HTTPS: nobody else knows that session, so the stop
// logs it out, once, on a connection of its own, and closes the held one.
TEST_F(HttpLogin, StopMidLoginLogsOutTheSessionTheDeviceOpened)
{
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        fresh();
        wznet::tls_pin_store::instance().forget("127.0.0.1");
        WebApiConfig cfg;
        // The device receives this request but holds back its answer, which keeps the login at the
        // stage just after the web login.
        cfg.hold_target = "/API/Login/DeviceInfo/Get";
        cfg.https = https;
        auto dev = host.web(cfg);
        ASSERT_TRUE(dev);
        void* h = login(dev->port(), https ? 4 : 2);
        // The device info is requested only after the web login was answered, so its arrival
        // proves that the device has an open session while the user has not yet been told of a
        // finished login.
        ASSERT_TRUE(eventually([&] { return dev->count("/API/Login/DeviceInfo/Get") == 1; }));
        stop(h);
        // Both conditions must hold together: the logout was received, and neither the held
        // connection nor the one used for the logout is still open.
        EXPECT_TRUE(eventually([&] { return dev->logouts() == 1 && dev->connections() == 0; }))
            << "logouts " << dev->logouts() << ", connections open " << dev->connections();
        for (const auto& q : dev->requests())
            if (q.target == "/API/Web/Logout") {
                EXPECT_TRUE(q.session_valid) << "the logout names the session the login opened";
            }
        expect_silent_after_stop();
        // Checked again after the silent period, so that a second logout arriving late is noticed
        // as well.
        EXPECT_EQ(dev->logouts(), 1);
        // The channel info is the stage after the held one; a request for it would mean that the
        // login went on after the stop.
        EXPECT_EQ(dev->count("/API/Login/ChannelInfo/Get"), 0);
    }
}

// done is the observer entry that marks arrival at the right session: s101 for media, h151 and
// h152 for the web API.
struct ProbeCase {
    const char* name;
    int kind;  // 0 media, 1 web API over HTTP, 2 over HTTPS
    const char* done;
};

class HttpLoginProbe : public HttpLogin, public ::testing::WithParamInterface<ProbeCase> {};

// Protocol 7 leaves the choice of the road to the probe. The same call must end in the media
// session or in the HTTP API session, depending only on what listens at the port.
TEST_P(HttpLoginProbe, UnknownProtocolIsProbedAndReachesTheRightSession)
{
    const ProbeCase& c = GetParam();
    wznet::tls_pin_store::instance().forget("127.0.0.1");
    uint16_t port = 0;
    // Stays null in the media case; the web API counts at the end are checked only when it is set.
    std::shared_ptr<WebApiDevice> web;
    if (c.kind == 0) {
        auto m = host.media();
        ASSERT_TRUE(m);
        port = m->port();
    } else {
        WebApiConfig cfg;
        cfg.https = c.kind == 2;
        web = host.web(cfg);
        ASSERT_TRUE(web);
        port = web->port();
    }
    void* h = login(port, 7);
    ASSERT_TRUE(obs.wait_for(c.done)) << ::testing::PrintToString(obs.all());
    stop(h);
    const auto seen = obs.all();
    EXPECT_EQ(seen.front(), "s156");
    // s2 is the failed probe. A road that was tried and did not fit must not be reported to the
    // user as a failure while another one still works.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "s2"), 0);
    if (web) {
        // The media-port page is asked for once and the login happens once, so settling on the API
        // neither repeats the probe nor logs in twice.
        EXPECT_EQ(web->count("/cgi-bin/mediaport.cgi"), 1);
        EXPECT_EQ(web->logins(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, HttpLoginProbe,
                         ::testing::Values(ProbeCase{"media", 0, "s101"}, ProbeCase{"http", 1, "h151"},
                                           ProbeCase{"https", 2, "h152"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device web server in clear text that answers 404 to the media-port CGI pages and asks for
// Basic: whatever road the login takes, the password never crosses the wire in clear.
class HttpLoginClearText : public HttpLogin {
protected:
    // The server writes what it receives to a log file in the test's own directory. A failed
    // assertion in SetUp keeps the test body from running against a server that did not start.
    void SetUp() override
    {
        peer = httptest::start_fault_server("basic404", dir.file("requests.log"));
        ASSERT_TRUE(peer.ok()) << peer.error;
    }
    std::string requests() { return httptest::read_file(dir.file("requests.log")); }

    // Members are destroyed in reverse order, so peer goes first and the directory holding its log
    // goes last.
    httptest::TempDir dir;
    httptest::Peer peer;
};

TEST_F(HttpLoginClearText, ProbedLoginNeverAnswersBasicInClear)
{
    void* h = login(peer.port, 7, "clear-secret");
    ASSERT_NE(h, nullptr);
    // The 404 in clear text leads to the API once the TLS probe has failed; its Basic challenge
    // ends the login unanswered.
    ASSERT_TRUE(obs.wait_for("s3")) << ::testing::PrintToString(obs.all()) << requests();
    stop(h);
    const std::string seen = requests();
    // This check gives the next two their meaning: the login did reach the API, so the missing
    // password is not just the result of a client that never got that far.
    EXPECT_NE(seen.find("/API/Login/Range"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("auth="), std::string::npos) << seen;
    // Basic sends "user:password" in base64, which anyone can decode, so the encoded form is
    // searched for and not only the header's mark.
    EXPECT_EQ(seen.find(hl::http_auth::base64("admin:clear-secret")), std::string::npos) << seen;
}

TEST_F(HttpLoginClearText, PinnedTlsDeviceIsNeverLoggedInInClear)
{
    auto& store = wznet::tls_pin_store::instance();
    // Stores a made-up key for the peer's port before any login. To the client this is now a
    // device known to speak TLS, although the server answers in clear text.
    ASSERT_TRUE(store.pin(wznet::tls_pin_key("127.0.0.1", peer.port), std::string(64, 'a')));
    // Both roads that could end in clear HTTP are tried: 7, where the probe chooses, and 2, where
    // the caller asks for HTTP outright.
    for (const uint8_t protocol : {uint8_t(7), uint8_t(2)}) {
        fresh();
        void* h = login(peer.port, protocol, "clear-secret");
        ASSERT_NE(h, nullptr);
        // The two roads may end with different codes, so either s2 or s3 is accepted as the end;
        // what counts is that h151 does not appear.
        ASSERT_TRUE(obs.wait([&] {
            return std::find_if(obs.seen.begin(), obs.seen.end(),
                                [](const std::string& s) { return s == "s2" || s == "s3"; }) != obs.seen.end();
        }))
            << int(protocol) << ::testing::PrintToString(obs.all());
        stop(h);
        EXPECT_EQ(obs.count("h151"), 0);
    }
    const std::string seen = requests();
    // Stricter than in the test before: there the range request was allowed, here the pin must
    // stop the client before any API request.
    EXPECT_EQ(seen.find("/API/"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("auth="), std::string::npos) << seen;
}

TEST_F(HttpLogin, LoggedAnswerBodiesHaveTheirSecretsMasked)
{
    httptest::TempDir dir;
    const std::string log = dir.file("net.log");
    // A log that is still open is closed first, so that the lines of this test go to its own file.
    wznet::close_net_log();
    ASSERT_TRUE(wznet::open_net_log(log.c_str()));
    gEnableLoginStatus = true;
    auto dev = host.web(WebApiConfig{});
    // The answer hides secrets in several shapes: as a cookie, as a token, as a key inside a
    // nested array, and as a cookie within ordinary text. The 400 makes the login fail with s104,
    // which shows that the body was handled.
    dev->set_answer("/API/Login/DeviceInfo/Get", 400,
                    R"({"error_code":"verify_failed","data":{"Set-Cookie":"session=C00KIEVALUE",)"
                    R"("X-csrftoken":"T0KENVALUE","id_keys":[{"id":"ch1","key":"K3YVALUE"}],)"
                    R"("note":"cookie=C00KIE2; path=/"}})");
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("s104"));
    stop(h);
    gEnableLoginStatus = false;
    // Closed before the file is read, so that the whole text is in it.
    wznet::close_net_log();
    const std::string text = httptest::read_file(log);
    for (const char* secret : {"C00KIEVALUE", "T0KENVALUE", "K3YVALUE", "C00KIE2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // The exact masked body is expected, so masking too much fails as well: the id "ch1", the
    // error code and the path after the cookie must stay readable.
    EXPECT_NE(text.find(R"(body:{"error_code":"verify_failed","data":{"Set-Cookie":"***","X-csrftoken":"***",)"
                        R"("id_keys":[{"id":"ch1","key":"***"}],"note":"cookie=***; path=/"}})"),
              std::string::npos)
        << text;
}

// Two devices behind one address (two ports, two keys) keep a pin each, also once the store has
// been read back from its file (a restart).
TEST_F(HttpLogin, TwoDevicesBehindOneAddressKeepTwoPinsAcrossARestart)
{
    auto& store = wznet::tls_pin_store::instance();
    WebApiConfig first, second;
    first.https = second.https = true;
    // The second device gets another certificate; with equal keys, one pin overwriting the other
    // would go unnoticed.
    second.cert_file = httptest::certs().other_cert;
    second.key_file = httptest::certs().other_key;
    auto a = host.web(first);
    auto b = host.web(second);
    ASSERT_TRUE(a && b);
    // Round 0 logs in to both devices and pins each key on first use. Round 1 runs after the store
    // was emptied, so each key must match what the file gave back.
    for (int round = 0; round < 2; ++round) {
        for (const auto& dev : {a, b}) {
            fresh();
            void* h = login(dev->port(), 4);
            ASSERT_TRUE(obs.wait_for("h152")) << round << ::testing::PrintToString(obs.all());
            stop(h);
        }
        store.set_path(store.path());  // drops what it holds; the next look-up reads the file
    }
    const auto pin_a = store.pinned(wznet::tls_pin_key("127.0.0.1", a->port()));
    const auto pin_b = store.pinned(wznet::tls_pin_key("127.0.0.1", b->port()));
    ASSERT_TRUE(pin_a && pin_b);
    // Different pins show that the second device's login did not replace the first one's, although
    // both share the address.
    EXPECT_NE(*pin_a, *pin_b);
}

// A pin file of an older version keys pins by the address alone: such a pin still guards the
// address's ports and becomes the pin of the port that presents its key.
TEST(TlsPinStore, AddressOnlyPinsOfOlderFilesAreStillRead)
{
    httptest::TempDir dir;
    const std::string a(64, 'a'), b(64, 'b');
    ASSERT_TRUE(dir.write("pins", "10.1.2.3 " + a + "\n::1 " + b + "\n"));
    auto& store = wznet::tls_pin_store::instance();
    // The store is shared by the whole process, so its path is kept here and put back at the end;
    // otherwise later tests would use a file in a deleted directory.
    const std::string old_path = store.path();
    store.set_path(dir.file("pins"));
    using v = wznet::tls_pin_store::verdict;
    // Asked first, while the file has only the pin for the bare address: another key on any port
    // of that address is a mismatch, not an unknown device.
    EXPECT_EQ(store.check(wznet::tls_pin_key("10.1.2.3", 443), b), v::mismatch);
    EXPECT_EQ(store.check(wznet::tls_pin_key("10.1.2.3", 443), a), v::match);
    EXPECT_EQ(store.check(wznet::tls_pin_key("::1", 8443), b), v::match);
    EXPECT_EQ(store.check(wznet::tls_pin_key("10.1.2.4", 443), a), v::unknown);
    // A key that also names a device id does not fall back to the pin of the bare address, so even
    // the matching key counts as unknown.
    EXPECT_EQ(store.check(wznet::tls_pin_key("10.1.2.3", 443, "DEV123"), a), v::unknown);
    // Setting the path again drops what is in memory, so the look-ups below show what the two
    // matches wrote to the file. An IPv6 address is put in brackets there to keep its colons apart
    // from the port.
    store.set_path(dir.file("pins"));
    EXPECT_EQ(store.pinned("10.1.2.3:443"), a);
    EXPECT_EQ(store.pinned("[::1]:8443"), b);
    EXPECT_NE(httptest::read_file(dir.file("pins")).find("10.1.2.3:443 " + a), std::string::npos);
    store.set_path(old_path);
}
