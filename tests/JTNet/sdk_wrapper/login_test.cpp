// Logins through jt_ calls only against the device side of the private media session (devsim's
// MediaSessionDevice on loopback): the status messages for success, wrong password, drop and
// reconnect, the held-back success of a recorder, pushed reports, logout and the end of the API.
#include "jt_sdk_wrapper.h"

#include "DevConnection.h"  // the connection tick: tests shorten the one-second timers
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using devsim::MediaAnswer;
using devsim::MediaSessionConfig;
using devsim::MediaSessionDevice;
using jtapi_test::event;
using jtapi_test::log_capture;
using jtapi_test::parse;
using jtapi_test::recorder;

namespace {

// SetUp hands this to set_conn_tick_ms, and the silence check waits 8 of these ticks, 8 * 40 = 320
// ms, so the two stay in proportion when the value changes.
constexpr int kTickMs = 40;
// The log test searches for the fragment Secr3t, which this password and the wrong one used there
// both contain. A new password must keep that fragment, or the search proves nothing.
constexpr char kPassword[] = "Secr3t-pass";

using DeviceHost = devsim::MediaSessionHost;

// The device information record a device answers the login with.
std::vector<uint8_t> device_info(int device_class, int channels, uint32_t preview_mask = 0)
{
    // The zero fill matters: a field not written below reads as 0, so a test sees just the values
    // set here.
    std::vector<uint8_t> b(1232, 0);
    b[5] = static_cast<uint8_t>(device_class);  // bits 40-43 of the device type
    wznet::store_le16(b.data() + 6, 0x575A);      // the login answer's marker
    std::memcpy(b.data() + 8, "V1.2.3", 6);
    std::memcpy(b.data() + 44, "Cam-A", 5);
    // One bit for each channel, counted from 0: the mask 0b101 allows preview on channels 0 and 2
    // and denies it on channel 1.
    wznet::store_le32(b.data() + 124, preview_mask);
    wznet::store_le32(b.data() + 160, 0x11223344);
    // The channel count stands at two offsets, and both get the same number here; the report tests
    // fill them separately.
    b[166] = static_cast<uint8_t>(channels);
    b[245] = static_cast<uint8_t>(channels);
    std::memcpy(b.data() + 248, "P2PID01", 7);
    return b;
}

// A channel status report of `n` records: channel k connected, named "ch<k>".
std::vector<uint8_t> channel_report(int n, uint32_t stride = 312)
{
    std::vector<uint8_t> b(static_cast<size_t>(n) * stride, 0);
    for (int k = 0; k < n; ++k) {
        // Records lie stride bytes apart and each starts with that stride; at 312 the record of
        // channel 2 begins at byte 624.
        uint8_t* r = b.data() + static_cast<size_t>(k) * stride;
        wznet::store_le32(r, stride);
        // The name has bytes 16 to 35. snprintf keeps its ending zero inside those 20 bytes, so it
        // cannot run into the state byte at 36.
        std::snprintf(reinterpret_cast<char*>(r + 16), 20, "ch%d", k);
        r[36] = 2;
        r[45] = static_cast<uint8_t>(k);
    }
    return b;
}

// Each test gets a fresh API, device handle, host and recorder. A test first adds a device with
// the answers it should give, then logs in to that device's port and waits on the recorder,
// because results arrive through callbacks and not from the login call.
class WrapperLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before init, and thus before a connection exists, so the first login already runs
        // on the short timers.
        wznet::set_conn_tick_ms(kTickMs);
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        device = jt_create_device();
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        // The callbacks carry a pointer to rec, so the handle and the API have to end here, before
        // the fixture's members are destroyed. After the test that ends the API itself, device is
        // null and uninit runs a second time.
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }

    // The port comes from the returned device, so callers check the pointer first. The preview
    // mask is fixed at 0b101, which the authority checks rely on.
    std::shared_ptr<MediaSessionDevice> add_device(int device_class, int channels, const char* password = kPassword)
    {
        MediaSessionConfig cfg;
        cfg.password = password;
        cfg.login_answer = device_info(device_class, channels, 0b101);
        return host.add(cfg);
    }

    // A result of 0 means no more than that the login began: a wrong password also gives 0 and is
    // reported later as a status. The password and extra go into the JSON as they are, so a quote
    // in the password would break it, and extra has to start with a comma.
    int login(uint16_t port, const char* password = kPassword, const char* extra = "")
    {
        char json[512];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"%s","protocol":"media"%s})",
                      port, password, extra);
        device_login_param p{};
        p.device = device;
        p.login_json = json;
        p.status_callback = &recorder::status;
        p.alarm_callback = &recorder::alarm;
        p.user = &rec;
        return jt_device_login_ex(&p);
    }

    // Counts over the recorded events, not from the moment of the call. After a login and one
    // reconnect, n = 2 is met by the first success plus the second.
    bool wait_status(const char* status, int n = 1)
    {
        return rec.wait([&](const std::vector<event>& ev) {
            int seen = 0;
            for (const auto& e : ev)
                if (e.kind == "status" && parse(e.text)["status"].asString() == status)
                    ++seen;
            return seen >= n;
        });
    }

    // No callback may follow a stop: give late ones a few ticks to show up.
    void expect_silent_after_close()
    {
        rec.close();
        // Eight ticks are 320 ms, time enough for several timer rounds of a connection that was
        // still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(8 * kTickMs));
        EXPECT_EQ(rec.late(), 0);
    }

    DeviceHost host;
    recorder rec;
    jt_device_handle device = nullptr;
};

TEST_F(WrapperLogin, SuccessDeliversCompactStatusChannelListsAndLoginResponse)
{
    auto dev = add_device(4, 2);
    ASSERT_TRUE(dev);
    // The all-status request of a class-4 device is answered with its report.
    std::vector<uint8_t> all(2220, 0);
    // Byte 36 is the first disk status and comes back below as HddStatus[0].
    all[36] = 1;
    // Set before the login, because the test never sends this request itself: it follows from the
    // successful login.
    dev->set_answers(890, 610, {MediaAnswer{0, all, 0}});
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));

    std::string success;
    for (const auto& t : rec.texts("status"))
        if (parse(t)["status"].asString() == "success")
            success = t;
    // Compact: no blanks or line breaks; a private-protocol success carries no session texts.
    EXPECT_EQ(success.find('\n'), std::string::npos);
    const Json::Value s = parse(success);
    ASSERT_TRUE(s.isMember("info")) << success;
    EXPECT_EQ(s["info"]["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(s["info"]["port"].asInt(), dev->port());
    EXPECT_FALSE(s["info"].isMember("token"));
    EXPECT_FALSE(s["info"].isMember("cookie"));

    ASSERT_TRUE(rec.wait_kind("WZSDKChannelStatus"));
    ASSERT_TRUE(rec.wait_kind("JTSDKChannelStatusEx"));
    const Json::Value online = parse(rec.texts("WZSDKChannelStatus").front());
    ASSERT_EQ(online.size(), 2u);
    EXPECT_TRUE(online[0]["online"].asBool());
    EXPECT_EQ(parse(rec.texts("JTSDKChannelStatusEx").front())[1]["online"].asInt(), 1);

    // The device was asked for its all-status report, and its answer arrived as a message.
    ASSERT_TRUE(rec.wait_kind("MsgDevAllStatusReq"));
    const Json::Value all_json = parse(rec.texts("MsgDevAllStatusReq").front());
    EXPECT_EQ(all_json["HddStatus"][0].asInt(), 1);
    EXPECT_EQ(all_json["PageIntelligentChn"].size(), 256u);
    // Main number 890 also carries the channel status request, with sub number 611, so both
    // numbers have to match.
    bool asked = false;
    for (const auto& m : dev->received())
        asked = asked || (m.main == 890 && m.sub == 610);
    EXPECT_TRUE(asked);

    EXPECT_EQ(jt_get_device_type(device), 4);
    EXPECT_EQ(jt_get_channel_number(device), 2);
    char buf[16384];
    ASSERT_EQ(jt_get_login_rsp(device, buf, sizeof buf), 0);
    const Json::Value rsp = parse(buf);
    EXPECT_EQ(rsp["DeviceName"].asString(), "Cam-A");
    EXPECT_EQ(rsp["DevVer"].asString(), "V1.2.3");
    EXPECT_EQ(rsp["ChannelNum"].asInt(), 2);
    EXPECT_EQ(rsp["UserKey"].asUInt(), 0x11223344u);
    EXPECT_EQ(rsp["p2pId"].asString(), "P2PID01");
    // Eight bytes cannot hold the answer, which gives -6 where the 16384-byte buffer gave 0.
    EXPECT_EQ(jt_get_login_rsp(device, buf, 8), -6);
    // Bit 2 of the mask 0b101 decides this, although the device has just the channels 0 and 1: the
    // channel count does not limit the answer.
    EXPECT_EQ(jt_has_authority(device, R"({"term":"preview","channel":2})"), 1);
    EXPECT_EQ(jt_has_authority(device, R"({"term":"preview","channel":1})"), 0);

    EXPECT_EQ(jt_device_logout(device), 0);
    expect_silent_after_close();
}

TEST_F(WrapperLogin, WrongPasswordIsReported)
{
    auto dev = add_device(4, 1);
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port(), "wrong"), 0);
    ASSERT_TRUE(rec.wait_count("status", R"({"status":"user or password error"})"));
    // A refused login must not announce channels as online.
    EXPECT_EQ(rec.texts("WZSDKChannelStatus").size(), 0u);
}

TEST_F(WrapperLogin, DropThenReconnectReportsCloseThenSuccessAgain)
{
    auto dev = add_device(4, 1);
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    dev->drop_connections();
    ASSERT_TRUE(wait_status("close"));
    // The first success is still in the record, so the second one has to be asked for by count.
    ASSERT_TRUE(wait_status("success", 2));
    // The order the caller sees: success, close, then success again.
    std::vector<std::string> order;
    for (const auto& t : rec.texts("status")) {
        const std::string s = parse(t)["status"].asString();
        if (s == "success" || s == "close")
            order.push_back(s);
    }
    // Other states, such as "connecting", were filtered out above. The last entry is checked with
    // back() and not by index, so a further drop and reconnect would not upset the test.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "success");
    EXPECT_EQ(order[1], "close");
    EXPECT_EQ(order.back(), "success");
}

TEST_F(WrapperLogin, RecorderSuccessWaitsForTheFirstChannelStatusReport)
{
    auto dev = add_device(3, 3);
    ASSERT_TRUE(dev);
    // Has to be in place before the login: on this class-3 device the success is held until such a
    // report arrives.
    dev->set_answers(890, 611, {MediaAnswer{0, channel_report(3), 0}});
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(rec.wait_kind("MsgRemoteCHStatusReq"));
    ASSERT_TRUE(wait_status("success"));
    // "success" reaches the caller before the channel states that released it.
    const auto ev = rec.events();
    // The list size stands for "not found yet", and the test for it below keeps the first position
    // of each kind.
    size_t success_at = ev.size(), report_at = ev.size();
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind == "status" && parse(ev[i].text)["status"].asString() == "success" && success_at == ev.size())
            success_at = i;
        if (ev[i].kind == "MsgRemoteCHStatusReq" && report_at == ev.size())
            report_at = i;
    }
    EXPECT_LT(success_at, report_at);
    const Json::Value chans = parse(rec.texts("MsgRemoteCHStatusReq").front());
    ASSERT_EQ(chans.size(), 3u);
    EXPECT_EQ(chans[2]["CurChnName"].asString(), "ch2");
    EXPECT_EQ(chans[1]["CurChnState"].asInt(), 2);
    // A recorder gets no blanket "all online" list; its channels come from the report.
    ASSERT_TRUE(rec.wait_kind("WZSDKChannelStatus"));
    const Json::Value online = parse(rec.texts("WZSDKChannelStatus").front());
    ASSERT_EQ(online.size(), 3u);
    EXPECT_TRUE(online[2]["online"].asBool());
    EXPECT_EQ(jt_has_ability(device, R"({"term":"main stream","channel":0})"), 0);
}

// The 36-byte record holds the channel at 0, the status at 4 and the time from 8 on. One push
// gives two callbacks: the converted record and the alarm list built from it.
TEST_F(WrapperLogin, PushedMotionAlarmBecomesItsMessageAndTheAlarmStatus)
{
    auto dev = add_device(4, 1);
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    std::vector<uint8_t> alarm(36, 0);
    wznet::store_le32(alarm.data(), 1);
    wznet::store_le32(alarm.data() + 4, 1);
    // The year takes two bytes, low byte first, and month, day, hour, minute and second take one
    // each; the message pads them to two digits.
    wznet::store_le16(alarm.data() + 8, 2024);
    alarm[10] = 1;
    alarm[11] = 2;
    alarm[12] = 3;
    alarm[13] = 4;
    alarm[14] = 5;
    dev->push_alarm(191, alarm);
    ASSERT_TRUE(rec.wait_kind("MsgMotionAlarm"));
    const Json::Value m = parse(rec.texts("MsgMotionAlarm").front());
    EXPECT_EQ(m["AlarmTime"].asString(), "2024-01-02-03-04-05");
    EXPECT_EQ(m["Status"].asInt(), 1);
    ASSERT_TRUE(rec.wait_kind("JTSDKAlarmStatus"));
    EXPECT_EQ(parse(rec.texts("JTSDKAlarmStatus").back())[0]["motion"].asInt(), 1);
}

TEST_F(WrapperLogin, LogoutAndEndLeaveNoCallbackBehind)
{
    auto dev = add_device(4, 1);
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    // The end of the API stops the connection of a device object still logged in.
    jt_sdk_wrapper_uninit(nullptr);
    rec.close();
    // Both steps would cause callbacks on a living connection: an alarm message, then a close and
    // a reconnect.
    dev->push_alarm(191, std::vector<uint8_t>(36, 1));
    dev->drop_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(8 * kTickMs));
    EXPECT_EQ(rec.late(), 0);
    // After the end nothing connects again, and stale handles answer their codes.
    EXPECT_EQ(login(dev->port()), -1);
    jt_destroy_device(device);
    EXPECT_EQ(jt_device_logout(device), -4);
    EXPECT_EQ(jt_get_device_type(device), -1);
    // The handle is already destroyed; null keeps TearDown from destroying it again.
    device = nullptr;
}

TEST_F(WrapperLogin, PasswordNeverReachesTheLogs)
{
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/jt_wrapper_logXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_json = std::string(R"({"directory":")") + dir + R"(","enable net log":true,"enable main loop log":true,"enable http log":true})";
    // Lines are checked on two ways out, the hook and the log file. The struct keeps a bare
    // pointer into log_json, which therefore needs a name and a life beyond this line.
    init_log_ex_param lp{log_json.c_str(), &log_capture::hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);
    auto dev = add_device(4, 1);
    ASSERT_TRUE(dev);
    ASSERT_EQ(login(dev->port()), 0);
    ASSERT_TRUE(wait_status("success"));
    // The second password contains the searched fragment too, so the failing login is covered as
    // well as the successful one.
    ASSERT_EQ(login(dev->port(), "wrong-Secr3t"), 0);
    ASSERT_TRUE(rec.wait_count("status", R"({"status":"user or password error"})"));
    jt_device_logout(device);
    init_log_ex_param off{nullptr, nullptr};
    jt_init_log_ex(&off);
    {
        const auto lines_of_log = log_capture::taken();
        // An empty log would pass the search without proving anything; the login line looked for
        // below shows that the login itself was logged.
        ASSERT_FALSE(lines_of_log.empty());
        bool login_line = false;
        for (const auto& l : lines_of_log) {
            EXPECT_EQ(l.find("Secr3t"), std::string::npos) << l;
            login_line = login_line || l.find("call <connection login> result:success") != std::string::npos;
        }
        EXPECT_TRUE(login_line);
    }
    std::ifstream f(std::string(dir) + "/JTNetLog.txt");
    std::stringstream all;
    all << f.rdbuf();
    EXPECT_EQ(all.str().find("Secr3t"), std::string::npos);
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove((std::string(dir) + "/JTNetLog.txt").c_str());
    rmdir(dir);
}

}  // namespace
