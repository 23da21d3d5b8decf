// The HTTP API login session against hostile answers of devsim's web API device: JSON nested
// deeper than the reader allows and heads announcing a body of 10^15 bytes, in a login stage and
// in the event poll; and the reason a device refused for its key (changed, or not kept in the pin
// file) gives with the close status.
#include "http_login_bed.h"
#include "jt_http_client.h"

using namespace httpbed;

namespace {

constexpr int kTooDeep = 1100;  // beyond jsoncpp's nesting limit of 1,000

std::string deep_body() { return "{\"data\":" + std::string(kTooDeep, '[') + std::string(kTooDeep, ']') + "}"; }

std::string answer_with(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A head whose body never comes: a reader that trusts the length waits or allocates for ever.
std::string huge_length_answer()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000000000\r\n\r\n{\"data\":";
}

struct Hostile {
    const char* name;
    std::string (*raw)();
};

const Hostile kHostile[] = {
    {"deep_json", [] { return answer_with(deep_body()); }},
    {"huge_length", &huge_length_answer},
};

std::string hostile_name(const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; }

// The supervisor's own time-outs at their defaults (16 s), so that only the session can end a
// login within a few seconds.
class HttpHostileLogin : public HttpLogin, public ::testing::WithParamInterface<std::tuple<const char*, Hostile>> {
protected:
    void SetUp() override
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_http_conn_timing_ms(15000, 30000, 100);
    }
    void TearDown() override
    {
        wznet::set_conn_tick_ms(kTickMs);
        wznet::set_http_conn_timing_ms(3000, 4000, 100);
    }
};

class HttpHostilePoll : public HttpLogin, public ::testing::WithParamInterface<Hostile> {};

class HttpHostileLoginProbe : public HttpLogin {
protected:
    void SetUp() override
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_http_conn_timing_ms(15000, 30000, 100);
        wznet::set_simple_session_timing_ms(15000, 15000);
    }
    void TearDown() override
    {
        wznet::set_conn_tick_ms(kTickMs);
        wznet::set_http_conn_timing_ms(3000, 4000, 100);
        wznet::set_simple_session_timing_ms(3000, 3000);
    }
};

}  // namespace

TEST_P(HttpHostileLogin, UnreadableLoginAnswerEndsTheLoginAtOnceWithStatus3)
{
    const std::string target = std::get<0>(GetParam());
    auto dev = host.web(WebApiConfig{});
    ASSERT_TRUE(dev);
    dev->set_raw_answer(target, std::get<1>(GetParam()).raw(), 100);
    const auto t0 = std::chrono::steady_clock::now();
    void* h = login(dev->port(), 2);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(obs.wait_for("s3", 1, 8s)) << ::testing::PrintToString(obs.all());
    const auto took = std::chrono::steady_clock::now() - t0;
    stop(h);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(obs.count("h151"), 0);
    EXPECT_EQ(obs.count("s2"), 0);  // the supervisor's time-out did not have to end it
    if (target == "/API/Login/DeviceInfo/Get") {
        EXPECT_EQ(dev->count("/API/Login/ChannelInfo/Get"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, HttpHostileLogin,
                         ::testing::Combine(::testing::Values("/API/Login/DeviceInfo/Get", "/API/Login/ChannelInfo/Get"),
                                            ::testing::ValuesIn(kHostile)),
                         [](const auto& info) {
                             const std::string t = std::get<0>(info.param);
                             return std::string(t.find("Device") != std::string::npos ? "device_info" : "channel_info") +
                                    "_" + std::get<1>(info.param).name;
                         });

// One unreadable poll answer costs that poll only: the status shows it (155, an answer that
// cannot be read), the session asks again from the same place and no event is lost.
TEST_P(HttpHostilePoll, UnreadablePollAnswerIsReportedAndPollingGoesOn)
{
    auto dev = host.web(WebApiConfig{});
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), 2);  // no automatic reconnect: only the session can go on
    ASSERT_TRUE(obs.wait_for("h151"));
    dev->push_event(R"({"name":"before"})");
    ASSERT_TRUE(obs.wait([&] { return obs.events.size() >= 1; }));
    dev->set_raw_answer("/API/Event/Check", GetParam().raw());
    ASSERT_TRUE(obs.wait_for("s155", 1, 10s)) << ::testing::PrintToString(obs.all());
    dev->push_event(R"({"name":"after"})");
    ASSERT_TRUE(obs.wait([&] { return obs.events.size() >= 2; }, 10s)) << ::testing::PrintToString(obs.all());
    stop(h);
    std::lock_guard<std::mutex> lock(obs.mu);
    EXPECT_EQ(obs.events, (std::vector<int>{1, 2}));
    EXPECT_EQ(std::count(obs.seen.begin(), obs.seen.end(), "s3"), 0);
    EXPECT_EQ(std::count(obs.seen.begin(), obs.seen.end(), "s155"), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpHostilePoll, ::testing::ValuesIn(kHostile), hostile_name);

// A device that never answers a poll readably is given up after a few tries: the session closes
// with status 3 rather than asking for ever.
TEST_F(HttpLogin, PollAnswersThatAreNeverReadableEndTheSession)
{
    auto dev = host.web(WebApiConfig{});
    ASSERT_TRUE(dev);
    void* h = login(dev->port(), 2);
    ASSERT_TRUE(obs.wait_for("h151"));
    dev->set_raw_answer("/API/Event/Check", answer_with(deep_body()), 1000);
    ASSERT_TRUE(obs.wait_for("s3", 1, 10s)) << ::testing::PrintToString(obs.all());
    stop(h);
    EXPECT_GE(obs.count("s155"), 1);
    EXPECT_LE(obs.count("s155"), 3);
}

struct PinRefusal {
    const char* name;
    uint8_t protocol;    // 4: HTTPS, 7: probed (the TLS probe meets the key)
    bool pin_file_gone;  // else another key is pinned for the device
    const char* reason;
};

class HttpLoginPinRefusal : public HttpLogin, public ::testing::WithParamInterface<PinRefusal> {};

// The close status of a device refused for its key names the reason: a key other than the pinned
// one, or a first key the pin file cannot keep (its folder is gone), which is never told as a
// changed key. The key itself appears nowhere.
TEST_P(HttpLoginPinRefusal, TheReasonIsNamedWithTheCloseStatus)
{
    auto& store = wznet::tls_pin_store::instance();
    WebApiConfig cfg;
    cfg.https = true;
    cfg.cert_file = httptest::certs().other_cert;
    cfg.key_file = httptest::certs().other_key;
    auto dev = host.web(cfg);
    ASSERT_TRUE(dev);
    const std::string key = wznet::tls_pin_key("127.0.0.1", dev->port());
    const std::string wrong_pin(64, 'a');
    const std::string pin_file = store.path();
    httptest::TempDir gone;
    if (GetParam().pin_file_gone) {
        store.set_path(gone.file("gone/pins"));
    } else {
        ASSERT_TRUE(store.pin(key, wrong_pin));
    }

    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> closes;  // the data text of each close status
        static void status(uint32_t code, void* data, void* user)
        {
            auto* s = static_cast<Seen*>(user);
            if (code != 2 && code != 3)
                return;
            std::lock_guard<std::mutex> lock(s->mu);
            s->closes.emplace_back(data ? static_cast<const char*>(data) : "");
            s->cv.notify_all();
        }
    } seen;
    JTNetConnectionParamV1 p;
    std::memset(&p, 0, sizeof p);
    p.ip_or_id = "127.0.0.1";
    p.port = dev->port();
    p.user = "admin";
    p.password = "123456";
    p.user_data = &seen;
    p.protocol = GetParam().protocol;
    p.has_real_protocol = GetParam().protocol == 7 ? 0 : 1;
    p.status_callback_ex = &Seen::status;
    void* h = JTNetConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock<std::mutex> lock(seen.mu);
        ASSERT_TRUE(seen.cv.wait_for(lock, 20s, [&] { return !seen.closes.empty(); }));
    }
    JTNetConnectionStop(&h);
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.closes.front(), GetParam().reason);
    EXPECT_EQ(dev->count("/API/Login/Range"), 0);
    if (GetParam().pin_file_gone) {
        EXPECT_FALSE(store.pinned(key));
        store.set_path(pin_file);
    } else {
        EXPECT_EQ(store.pinned(key), wrong_pin);
    }
    store.forget(key);
}

INSTANTIATE_TEST_SUITE_P(Keys, HttpLoginPinRefusal,
                         ::testing::Values(PinRefusal{"Changed", 4, false, "peer_key_changed"},
                                           PinRefusal{"NotStored", 4, true, "pin_not_stored"},
                                           PinRefusal{"ChangedWhenProbed", 7, false, "peer_key_changed"},
                                           PinRefusal{"NotStoredWhenProbed", 7, true, "pin_not_stored"}),
                         [](const ::testing::TestParamInfo<PinRefusal>& info) { return std::string(info.param.name); });

// The HTTP client's exchange limit holds on a kept connection too: a second request whose answer
// stops after its head ends with read_timeout, on the same connection.
TEST_F(HttpLogin, ClientRequestOnAKeptConnectionStillTimesOut)
{
    using Client = wz::http_client<wz::http::empty_body, wz::http::string_body>;
    auto dev = host.web(WebApiConfig{});
    ASSERT_TRUE(dev);
    auto client = std::make_shared<Client>("hostile");
    wz::login_param p;
    p.host = "127.0.0.1";
    p.port = dev->port();
    client->set_login_param(std::move(p));
    const auto get = [&] {
        std::promise<std::pair<boost::system::error_code, unsigned>> done;
        auto f = done.get_future();
        wz::client_info info;
        info.target = "/API/Login/Range";
        info.exchange_timeout = 1;
        client->async_post(std::move(info), [&done](boost::system::error_code ec, boost::system::error_code,
                                                    const wz::http::response<wz::http::string_body>& res) {
            done.set_value({ec, res.result_int()});
        });
        return f.get();
    };
    const auto first = get();
    EXPECT_EQ(first.first.value(), 0);
    EXPECT_EQ(first.second, 200u);
    dev->set_raw_answer("/API/Login/Range", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    const auto second = get();
    const auto took = std::chrono::steady_clock::now() - t0;
    client->stop("hostile", false);
    EXPECT_EQ(second.first, wz::make_error(wz::http_err::read_timeout)) << second.first.message();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(dev->count("/API/Login/Range"), 2);
    const auto reqs = dev->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);  // the kept connection carried both
}

// A probe answer announcing 10^15 bytes is a failed probe at once, not a lost one: the probing
// ends with its failure long before the supervisor's probe time-out (16 s here).
TEST_F(HttpHostileLoginProbe, ProbeAnswerWithAHugeLengthIsAFailedProbe)
{
    wznet::tls_pin_store::instance().forget("127.0.0.1");
    auto dev = host.web(WebApiConfig{});
    ASSERT_TRUE(dev);
    dev->set_raw_answer("/cgi-bin/mediaport.cgi", huge_length_answer(), 100);
    const auto t0 = std::chrono::steady_clock::now();
    void* h = login(dev->port(), 7);
    ASSERT_TRUE(obs.wait_for("s2", 1, 8s)) << ::testing::PrintToString(obs.all());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    stop(h);
    EXPECT_EQ(dev->count("/cgi-bin/mediaport.cgi"), 1);
}
