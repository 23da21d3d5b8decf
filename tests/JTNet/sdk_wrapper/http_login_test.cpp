// Logins through jt_ calls only over the device's HTTP API, against devsim's web API device on
// loopback: the status messages for success (with the session's texts), wrong password, a device
// that goes away and comes back, logout on the device, the end of the API with no callback after
// it, and no password or session secret in any log.
#include "jt_sdk_wrapper.h"

#include "conn_http_or_https.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "login_record.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/WebApiDevice.h"
#include "session_simple.h"
#include "test_files.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The program links with the device SDK's connection start wrapped (see CMakeLists.txt): a test
// can hold the caller back once the start is under way, as a loaded machine may.
std::atomic<int> g_hold_start_ms{0};
extern "C" void* __real_JTNetConnectionStartV1(const JTNetConnectionParamV1* param);
extern "C" void* __wrap_JTNetConnectionStartV1(const JTNetConnectionParamV1* param)
{
    void* handle = __real_JTNetConnectionStartV1(param);
    if (const int ms = g_hold_start_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return handle;
}

// Its own namespace: the helpers below share names with other test files of the program.
namespace wrapper_http_login_test {

using namespace std::chrono_literals;
using devsim::WebApiConfig;
using devsim::WebApiDevice;
using jtapi_test::event;
using jtapi_test::eventually;
using jtapi_test::log_capture;
using jtapi_test::parse;
using jtapi_test::recorder;

namespace {

constexpr int kTickMs = 100;
constexpr char kPassword[] = "Web-Secr3t";

class WrapperHttpLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wznet::set_conn_tick_ms(kTickMs);
        wznet::set_http_conn_timing_ms(2000, 3000, 100);
        wznet::set_simple_session_timing_ms(2000, 2000);
    }
    static void TearDownTestSuite()
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_http_conn_timing_ms(0, 0, 0);
        wznet::set_simple_session_timing_ms(0, 0);
    }
    void SetUp() override
    {
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        device = jt_create_device();
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }

    std::shared_ptr<WebApiDevice> web(uint16_t port = 0)
    {
        WebApiConfig cfg;
        cfg.password = kPassword;
        cfg.poll_wait_ms = 200;
        return host.add_as<WebApiDevice>(cfg, port);
    }

    std::shared_ptr<WebApiDevice> web_tls(const std::string& cert, const std::string& key)
    {
        WebApiConfig cfg;
        cfg.password = kPassword;
        cfg.https = true;
        cfg.cert_file = cert;
        cfg.key_file = key;
        return host.add_as<WebApiDevice>(cfg, 0);
    }

    // `road` holds the login record's members that choose the transport.
    int login(uint16_t port, const char* road = R"("protocol":"http")", const char* password = kPassword)
    {
        char json[512];
        std::snprintf(json, sizeof json, R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"%s",%s})",
                      port, password, road);
        device_login_param p{};
        p.device = device;
        p.login_json = json;
        p.status_callback = &recorder::status;
        p.alarm_callback = &recorder::alarm;
        p.user = &rec;
        return jt_device_login_ex(&p);
    }

    std::vector<std::string> statuses()
    {
        std::vector<std::string> out;
        for (const auto& t : rec.texts("status"))
            out.push_back(parse(t)["status"].asString());
        return out;
    }
    bool wait_status(const char* status, int n = 1, std::chrono::milliseconds limit = 15s)
    {
        return rec.wait(
            [&](const std::vector<event>& ev) {
                int seen = 0;
                for (const auto& e : ev)
                    if (e.kind == "status" && parse(e.text)["status"].asString() == status)
                        ++seen;
                return seen >= n;
            },
            limit);
    }
    Json::Value success_message()
    {
        for (const auto& t : rec.texts("status"))
            if (parse(t)["status"].asString() == "success")
                return parse(t);
        return {};
    }
    // No callback may follow a stop: give late ones a few ticks to show up.
    void expect_silent_after_close()
    {
        rec.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * kTickMs));
        EXPECT_EQ(rec.late(), 0);
    }

    devsim::MediaSessionHost host;
    recorder rec;
    jt_device_handle device = nullptr;
};

struct RoadCase {
    const char* name;
    const char* members;
};

class WrapperHttpRoads : public WrapperHttpLogin, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(WrapperHttpRoads, SuccessCarriesTheSessionAndLogoutEndsItOnTheDevice)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port(), GetParam().members), 0);
    ASSERT_TRUE(wait_status("success")) << ::testing::PrintToString(statuses());

    // A direct path: the path-mode statuses, then the success with the session's texts.
    const auto seen = statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "close"), 0) << ::testing::PrintToString(seen);
    const Json::Value s = success_message();
    ASSERT_TRUE(s.isMember("info")) << s;
    const Json::Value& info = s["info"];
    EXPECT_EQ(info["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(info["port"].asInt(), dev->port());
    EXPECT_EQ(info["protocol"].asString(), "http");
    EXPECT_EQ(info["is_https"].asInt(), 0);
    EXPECT_EQ(info["cookie"].asString().rfind("session=", 0), 0u) << s;
    EXPECT_EQ(info["token"].asString().size(), 32u);
    EXPECT_EQ(info["username"].asString(), "admin");
    // The device's own texts, as it sent them.
    const Json::Value dev_info = parse(info["device_info"].asString());
    EXPECT_EQ(dev_info["data"]["channel_num"].asInt(), 2);
    EXPECT_EQ(dev_info["data"]["mac_addr"].asString(), "00:11:22:33:44:55");
    const Json::Value chans = parse(info["channel_info"].asString());
    ASSERT_EQ(chans["data"]["channel_param"]["items"].size(), 2u);
    EXPECT_EQ(chans["data"]["channel_param"]["items"][1]["channel"].asString(), "CH2");

    // The channel list of an HTTP login: one entry per channel; devsim names no connection
    // state, which reads as -1.
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx"));
    const Json::Value online = parse(rec.texts("JTSDKChannelStatusEx").front());
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0]["online"].asInt(), -1);
    EXPECT_EQ(jt_get_channel_number(device), 2);
    EXPECT_EQ(jt_get_device_type(device), 1);  // bits 40-43 of devsim's device type

    EXPECT_EQ(jt_device_logout(device), 0);
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 1; }));
    expect_silent_after_close();
    EXPECT_EQ(dev->logins(), 1);
}

INSTANTIATE_TEST_SUITE_P(LoginRecords, WrapperHttpRoads,
                         ::testing::Values(RoadCase{"protocol", R"("protocol":"http")"},
                                           RoadCase{"real_protocol", R"("real_protocol":"http")"},
                                           RoadCase{"probed", R"("protocol":"auto")"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device on the same LAN logs in within milliseconds: the whole login may end before the
// caller's start has returned (here held back for 3 s). Its success is still reported, with the
// session's texts.
TEST_F(WrapperHttpLogin, ALoginThatEndsBeforeItsStartReturnsIsReported)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    g_hold_start_ms = 3000;
    const int started = login(dev->port());
    g_hold_start_ms = 0;
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(wait_status("success")) << ::testing::PrintToString(statuses());
    const Json::Value s = success_message();
    EXPECT_EQ(s["info"]["token"].asString().size(), 32u) << s;
    EXPECT_EQ(jt_get_channel_number(device), 2);
}

TEST_F(WrapperHttpLogin, WrongPasswordIsReportedAndNeverLogsIn)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port(), R"("protocol":"http")", "wrong"), 0);
    ASSERT_TRUE(wait_status("user or password error")) << ::testing::PrintToString(statuses());
    jt_device_logout(device);
    expect_silent_after_close();
    EXPECT_EQ(wait_status("success", 1, 0ms), false);
    EXPECT_EQ(dev->logins(), 0);
    EXPECT_EQ(rec.texts("JTSDKChannelStatusEx").size(), 0u);
}

// The device's event check answers with its alarm list; the SDK hands the text on and the
// JSON device API turns it into the channel and alarm-status messages.
TEST_F(WrapperHttpLogin, PushedEventsBecomeChannelAndAlarmStatusMessages)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx"));

    dev->push_event(R"({"channel_alarm":[{"channel":"CH2","record_flag":{"m":"R","i":"x"}}]})");
    ASSERT_TRUE(rec.wait_kind("WZSDKAlarmStatusEx"));
    const Json::Value alarms = parse(rec.texts("JTSDKAlarmStatus").back());
    ASSERT_GE(alarms.size(), 2u) << alarms;
    EXPECT_EQ(alarms[1]["motion"].asInt(), 2);
    EXPECT_EQ(alarms[1]["io"].asInt(), 1);
    EXPECT_EQ(alarms[0]["motion"].asInt(), 0);
    const Json::Value ex = parse(rec.texts("WZSDKAlarmStatusEx").back());
    EXPECT_EQ(ex["alarm_list"][1]["motion"].asInt(), 2) << ex;

    const int lists = static_cast<int>(rec.texts("JTSDKChannelStatusEx").size());
    dev->push_event(R"({"channel_alarm":[{"channel":"CH1","videoloss":true}]})");
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx", lists + 1));
    const Json::Value online = parse(rec.texts("JTSDKChannelStatusEx").back());
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0]["online"].asInt(), 0);

    EXPECT_EQ(jt_device_logout(device), 0);
    expect_silent_after_close();
}

// Every change a camera event brings reaches the alarm-status messages as a number; a channel
// without a change is null.
TEST_F(WrapperHttpLogin, EveryCameraEventChangeCarriesItsValue)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx"));
    struct Step {
        const char* event;
        const char* key;  // a value the event changes on CH1
        int value;
    };
    const Step steps[] = {
        {R"({"channel_alarm":[{"channel":"CH1","record_flag":{"m":"A"}}]})", "motion", 1},
        {R"({"channel_alarm":[{"channel":"CH1","record_flag":{}}]})", "motion", 0},
        {R"({"channel_alarm":[{"channel":"CH1","record_flag":{"i":"R","r":"x"}}]})", "io", 2},
        {R"({"channel_alarm":[{"channel":"CH1","int_alarm":{"int_subtype":"pd","alarm_val":true}}]})", "smart pd", 1},
        {R"({"channel_alarm":[{"channel":"CH1","int_alarm":{"int_subtype":"pd","alarm_val":false}}]})", "smart pd", 0},
        {R"({"channel_alarm":[{"channel":"CH1","alarm_state":[{"int_subtype":"cd"}]}]})", "cd", 1},
        {R"({"channel_alarm":[{"channel":"CH1","alarm_state":[]}]})", "cd", 0},
    };
    auto all_numbers = [](const Json::Value& list) {
        if (!list.isArray())
            return false;
        for (const auto& e : list) {
            if (e.isNull())
                continue;
            if (!e.isObject())
                return false;
            for (const auto& name : e.getMemberNames())
                if (!e[name].isInt())
                    return false;
        }
        return true;
    };
    int sent = static_cast<int>(rec.texts("JTSDKAlarmStatus").size());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.event);
        dev->push_event(step.event);
        ASSERT_TRUE(rec.wait_kind("WZSDKAlarmStatusEx", sent + 1));
        ASSERT_TRUE(rec.wait_kind("JTSDKAlarmStatus", sent + 1));
        sent = static_cast<int>(rec.texts("JTSDKAlarmStatus").size());
        const Json::Value list = parse(rec.texts("JTSDKAlarmStatus").back());
        const Json::Value ex = parse(rec.texts("WZSDKAlarmStatusEx").back());
        EXPECT_TRUE(all_numbers(list)) << list;
        EXPECT_TRUE(all_numbers(ex["alarm_list"])) << ex;
        ASSERT_TRUE(list[0].isObject()) << list;
        EXPECT_EQ(list[0][step.key], Json::Value(step.value)) << list;
    }
    EXPECT_EQ(jt_device_logout(device), 0);
    expect_silent_after_close();
}

// A device whose certificate is not the pinned one: the login closes and says why, and neither
// the device's key nor the pin reaches the status or the log.
TEST_F(WrapperHttpLogin, ChangedDeviceCertificateIsNamedInTheCloseStatusAndTheLog)
{
    char dir[] = "/tmp/jt_wrapper_pin_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_json = std::string(R"({"directory":")") + dir + R"(","enable net log":true})";
    init_log_ex_param lp{log_json.c_str(), &log_capture::hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);
    ASSERT_TRUE(httptest::certs().ok);
    auto dev = web_tls(httptest::certs().other_cert, httptest::certs().other_key);
    ASSERT_TRUE(dev);
    auto& store = wznet::tls_pin_store::instance();
    const std::string pin_key = wznet::tls_pin_key("127.0.0.1", dev->port());
    const std::string old_pin(64, 'b');
    ASSERT_TRUE(store.pin(pin_key, old_pin));
    ASSERT_EQ(login(dev->port(), R"("protocol":"https")"), 0);
    ASSERT_TRUE(wait_status("close")) << ::testing::PrintToString(statuses());
    jt_device_logout(device);
    init_log_ex_param off{nullptr, nullptr};
    jt_init_log_ex(&off);
    store.forget(pin_key);

    Json::Value close;
    for (const auto& t : rec.texts("status"))
        if (parse(t)["status"].asString() == "close")
            close = parse(t);
    EXPECT_EQ(close["reason"].asString(), "peer_key_changed") << close;
    EXPECT_EQ(dev->logins(), 0);

    std::ifstream f(std::string(dir) + "/JTNetLog.txt");
    std::stringstream file;
    file << f.rdbuf();
    const std::string log = file.str();
    EXPECT_NE(log.find("certificate changed (peer_key_changed)"), std::string::npos) << log;
    // The device's key as openssl sees it, lower and upper case.
    std::string real_pin = jtnet_test::command_output("openssl x509 -pubkey -noout -in " + httptest::certs().other_cert +
                                                      " | openssl pkey -pubin -outform der | openssl dgst -sha256 -r");
    real_pin = real_pin.substr(0, 64);
    ASSERT_EQ(real_pin.size(), 64u);
    std::string upper = real_pin;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& secret : {old_pin, real_pin, upper})
        EXPECT_EQ(log.find(secret), std::string::npos);
    std::remove((std::string(dir) + "/JTNetLog.txt").c_str());
    rmdir(dir);
}

// A poll answer nested too deep for the reader is shown as a status of its own, and the events
// after it still become alarm-status messages on the same login.
TEST_F(WrapperHttpLogin, UnreadablePollAnswerIsShownAndEventsGoOn)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx"));
    const std::string deep = "{\"data\":" + std::string(1100, '[') + std::string(1100, ']') + "}";
    dev->set_raw_answer("/API/Event/Check", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                                std::to_string(deep.size()) + "\r\n\r\n" + deep);
    ASSERT_TRUE(wait_status("illegal_param")) << ::testing::PrintToString(statuses());
    dev->push_event(R"({"channel_alarm":[{"channel":"CH2","record_flag":{"m":"R"}}]})");
    ASSERT_TRUE(rec.wait_kind("JTSDKAlarmStatus"));
    EXPECT_EQ(parse(rec.texts("JTSDKAlarmStatus").back())[1]["motion"].asInt(), 2);
    const auto seen = statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "close"), 0) << ::testing::PrintToString(seen);
    EXPECT_EQ(dev->logins(), 1);
    EXPECT_EQ(jt_device_logout(device), 0);
    expect_silent_after_close();
}

TEST_F(WrapperHttpLogin, DeviceThatGoesAwayIsReportedClosedThenLoggedInAgain)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    const uint16_t port = dev->port();
    ASSERT_EQ(login(port), 0);
    ASSERT_TRUE(wait_status("success"));
    dev->stop();
    ASSERT_TRUE(wait_status("close")) << ::testing::PrintToString(statuses());
    // The same device back on its port: the supervisor logs in again by itself.
    std::shared_ptr<WebApiDevice> back;
    // The old listener closes on the device thread: bind once it has.
    ASSERT_TRUE(eventually([&] { return (back = web(port)) != nullptr; }));
    ASSERT_TRUE(wait_status("success", 2)) << ::testing::PrintToString(statuses());
    std::vector<std::string> order;
    for (const auto& s : statuses())
        if (s == "success" || s == "close")
            if (order.empty() || order.back() != s)
                order.push_back(s);
    EXPECT_EQ(order, (std::vector<std::string>{"success", "close", "success"}));
    EXPECT_EQ(back->logins(), 1);
    EXPECT_EQ(jt_device_logout(device), 0);
    EXPECT_TRUE(eventually([&] { return back->logouts() == 1; }));
    expect_silent_after_close();
}

TEST_F(WrapperHttpLogin, EndOfTheApiLogsOutAndLeavesNoCallbackBehind)
{
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    jt_sdk_wrapper_uninit(nullptr);
    rec.close();
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 1; }));
    // The device keeps talking: nothing reaches the caller any more.
    dev->push_event(R"({"name":"motion"})");
    dev->drop_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kTickMs));
    EXPECT_EQ(rec.late(), 0);
    EXPECT_EQ(login(dev->port()), -1);
    EXPECT_EQ(dev->logins(), 1);
}

TEST_F(WrapperHttpLogin, PasswordAndSessionSecretsNeverReachTheLogs)
{
    char dir[] = "/tmp/jt_wrapper_http_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_json = std::string(R"({"directory":")") + dir +
                                 R"(","enable net log":true,"enable main loop log":true,"enable http log":true})";
    init_log_ex_param lp{log_json.c_str(), &log_capture::hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);
    auto dev = web();
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    const Json::Value info = success_message()["info"];
    const std::string cookie = info["cookie"].asString().substr(std::strlen("session="));
    const std::string token = info["token"].asString();
    ASSERT_FALSE(cookie.empty());
    ASSERT_FALSE(token.empty());
    // Some event checks and keep-alives carry the session meanwhile.
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Event/Check") >= 2; }));
    jt_device_logout(device);
    ASSERT_TRUE(eventually([&] { return dev->logouts() == 1; }));
    init_log_ex_param off{nullptr, nullptr};
    jt_init_log_ex(&off);

    std::string all;
    for (const auto& l : log_capture::taken())
        all += l;
    ASSERT_FALSE(all.empty());
    std::ifstream f(std::string(dir) + "/JTNetLog.txt");
    std::stringstream file;
    file << f.rdbuf();
    all += file.str();
    EXPECT_NE(all.find("call <connection login> result:success"), std::string::npos);
    for (const std::string& secret : {std::string(kPassword), cookie, token})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    std::remove((std::string(dir) + "/JTNetLog.txt").c_str());
    rmdir(dir);
}

}  // namespace

}  // namespace wrapper_http_login_test
