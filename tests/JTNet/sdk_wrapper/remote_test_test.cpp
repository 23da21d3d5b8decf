// Remote tests through jt_remote_test against the media-session device: the request record the
// device receives, and the device's reply as the JSON the caller's callback gets.
#include "jt_sdk_wrapper.h"

#include "CParamRemoteTest.h"
#include "DevConnection.h"
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

using devsim::MediaAnswer;
using devsim::MediaSessionConfig;
using jtapi_test::parse;

namespace {

// Collects what the reply callback delivers. The mutex and the condition variable are there
// because replies come in while the test thread waits.
struct replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::string>> got;
    // Static, so that it fits a plain function pointer; the object travels in the user pointer and
    // has to outlive the last reply. A null text is stored as an empty string, since a std::string
    // cannot be built from null.
    static void callback(uint32_t type, const char* json, void* user)
    {
        auto* r = static_cast<replies*>(user);
        std::lock_guard<std::mutex> lock(r->mu);
        r->got.emplace_back(type, json ? json : "");
        r->cv.notify_all();
    }
    // n is the total since the object was made, not the number of new replies: the second request
    // of a test waits for 2. Gives false after ten seconds.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

// Logs in during SetUp, so a test body starts with a connected class-4 device. If an assertion in
// SetUp fails, the test body is skipped but TearDown still runs, possibly with a null device.
class WrapperRemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wznet::set_conn_tick_ms(40);
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        MediaSessionConfig cfg;
        cfg.password = "pw123456";
        // The smallest login answer these tests need: class 4, the marker and one channel, the
        // rest zero.
        std::vector<uint8_t> info(1232, 0);
        info[5] = 4;
        wznet::store_le16(info.data() + 6, 0x575A);
        info[166] = 1;
        cfg.login_answer = info;
        dev = host.add(cfg);
        ASSERT_TRUE(dev);
        device = jt_create_device();
        char json[256];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"pw123456","disable auto send msg":true})",
                      dev->port());
        // A return of 0 says just that the login began, so the wait below holds the tests back
        // until the status "success" has come.
        ASSERT_EQ(jt_device_login(device, json, &jtapi_test::recorder::status, &jtapi_test::recorder::alarm, &rec), 0);
        ASSERT_TRUE(rec.wait([](const std::vector<jtapi_test::event>& ev) {
            for (const auto& e : ev)
                if (e.kind == "status" && parse(e.text)["status"].asString() == "success")
                    return true;
            return false;
        }));
    }
    void TearDown() override
    {
        // Ends the callbacks while rec, their user pointer, still exists.
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }
    // Gives the first request with this main number, whatever its sub number. An empty result
    // means no such request yet, or one without a body, so it suits polling for requests that
    // carry a body.
    std::vector<uint8_t> received_body(uint16_t main)
    {
        for (const auto& m : dev->received())
            if (m.main == main)
                return m.body;
        return {};
    }

    devsim::MediaSessionHost host;
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    jtapi_test::recorder rec;
    void* device = nullptr;
};

TEST_F(WrapperRemoteTest, EmailTestSendsTheLongRecordAndOnlyThePresentFields)
{
    replies r;
    EXPECT_EQ(jt_remote_test(device, 427,
                             R"({"Port":465,"SendEmail":"a@b.example","RecvEmail":"c@d.example","RecvEmail_0":"e@f.example","TestType":2})",
                             &replies::callback, &r),
              0);
    std::vector<uint8_t> body;
    // The predicate ignores the recorded events and looks at the device instead. The second look,
    // after the wait has given up, catches a request that arrived without the predicate being run
    // again.
    ASSERT_TRUE(rec.wait([&](const auto&) { return !(body = received_body(427)).empty(); }, std::chrono::seconds(10)) ||
                !(body = received_body(427)).empty());
    // Checked before the offsets below, which would otherwise read past a shorter body.
    ASSERT_EQ(body.size(), 1044u);
    EXPECT_EQ(wznet::load_le16(body.data() + 2), 465);
    EXPECT_EQ(body[4], 0) << "no SMTP key: the server field stays zero";
    EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 132), "a@b.example");
    EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 260), "c@d.example");
    // The second receiver lies at 532, behind the test type at 516 and not next to the first
    // receiver at 260.
    EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 532), "e@f.example");
    EXPECT_EQ(body[516], 2);
}

TEST_F(WrapperRemoteTest, RepliesReachTheCallbackAsJson)
{
    // This answer has a code and no body, and the code 5 is what the caller finds as RetVal.
    dev->set_answers(367, 0xFFFF, {MediaAnswer{5, {}, 0}});
    // Two entries of 236 bytes make 472. Each has its name at 0 and its signal at 196, so the
    // signal of the second is at 236 + 196 = 432, stored as a signed number.
    std::vector<uint8_t> scan(472, 0);
    std::memcpy(scan.data(), "net-one", 7);
    std::memcpy(scan.data() + 236, "net-two", 7);
    wznet::store_le32(scan.data() + 236 + 196, static_cast<uint32_t>(-61));
    dev->set_answers(420, 0xFFFF, {MediaAnswer{0, scan, 0}});
    replies r;
    ASSERT_EQ(jt_remote_test(device, 367, "{}", &replies::callback, &r), 0);
    ASSERT_TRUE(r.wait(1));
    EXPECT_EQ(r.got[0].first, 367u);
    EXPECT_EQ(parse(r.got[0].second)["RetVal"].asInt(), 5);
    ASSERT_EQ(jt_remote_test(device, 420, "{}", &replies::callback, &r), 0);
    // Counts the reply to 367 as well, so the scan result is got[1].
    ASSERT_TRUE(r.wait(2));
    const Json::Value wifi = parse(r.got[1].second);
    EXPECT_EQ(wifi["COUNT"].asUInt(), 2u);
    EXPECT_EQ(wifi["DATA"][1]["ssid"].asString(), "net-two");
    EXPECT_EQ(wifi["DATA"][1]["rssi"].asInt(), -61);
    // Text that is not JSON is refused at once through the return value.
    EXPECT_EQ(jt_remote_test(device, 420, "{", &replies::callback, &r), -3);
}

// Calls the converter directly, without a device or a login, to feed it lengths that a
// well-behaved reply would not have.
TEST(WrapperRemoteReply, RecordsOfEveryLengthBecomeTheirJson)
{
    std::vector<uint8_t> big(100, 0);
    wznet::store_le64(big.data() + 8, 1000);
    wznet::store_le64(big.data() + 16, 250);
    wznet::store_le64(big.data() + 24, 999);  // beyond the 24-byte record: ignored
    Json::Value v = CParamRemoteTest::reply_json(425, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(v["TotalBandWidth"].asDouble(), 1000.0);
    EXPECT_EQ(v["UsedBandWidth"].asDouble(), 250.0);
    v = CParamRemoteTest::reply_json(420, nullptr, 0);
    EXPECT_EQ(v["COUNT"].asUInt(), 0u);
    EXPECT_FALSE(v.isMember("DATA"));
    // 300 bytes are one entry of 236 and 64 left over, so COUNT is 1. The name has no ending zero
    // and must stop at its field width of 36.
    std::vector<uint8_t> odd(300, 'x');  // one whole entry and a piece
    v = CParamRemoteTest::reply_json(420, odd.data(), static_cast<uint32_t>(odd.size()));
    EXPECT_EQ(v["COUNT"].asUInt(), 1u);
    EXPECT_EQ(v["DATA"][0]["ssid"].asString(), std::string(36, 'x'));
    std::vector<uint8_t> pir(8, 0);  // entry size 0: no endless loop
    v = CParamRemoteTest::reply_json(723, pir.data(), static_cast<uint32_t>(pir.size()));
    EXPECT_EQ(v["PirFlag"].size(), 0u);
    // Each entry starts with its own length and has its flag at byte 280. The first, of 290 bytes,
    // fits; the second claims 4000 with 290 left, so the list ends after one flag.
    std::vector<uint8_t> two(2 * 290, 0);
    wznet::store_le32(two.data(), 290);
    two[280] = 1;
    wznet::store_le32(two.data() + 290, 4000);  // runs past the reply: not read
    v = CParamRemoteTest::reply_json(723, two.data(), static_cast<uint32_t>(two.size()));
    ASSERT_EQ(v["PirFlag"].size(), 1u);
    EXPECT_EQ(v["PirFlag"][0].asInt(), 1);
    EXPECT_TRUE(CParamRemoteTest::reply_json(366, nullptr, 0).empty());
    // A type without a layout of its own gives RetVal and RetMsg. Three bytes of 7 fill the low
    // part of the number, the missing fourth reads as 0, and nothing is left for the text.
    std::vector<uint8_t> msg(3, 7);
    v = CParamRemoteTest::reply_json(999, msg.data(), 3);
    EXPECT_EQ(v["RetVal"].asInt(), 0x070707);
    EXPECT_EQ(v["RetMsg"].asString(), "");
}

}  // namespace
