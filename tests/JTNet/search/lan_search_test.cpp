// UDP search and broadcast network modify against devsim in a namespace pair.
#include "lan_bed.h"

#include "ThreadHold.h"
#include "net_modify.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using jtnet_test::LanBed;
using jtnet_test::SearchResult;

std::string mac_of(int index)
{
    char buf[18];
    snprintf(buf, sizeof buf, "02:4a:54:00:00:%02x", index + 1);
    return buf;
}

std::string ip_text(const char* base_prefix, int last)
{
    return std::string(base_prefix) + std::to_string(last);
}

// Starts a broadcast search reporting to `result`; a receive time-out of 0 is the SDK's default.
void broadcast_search(SearchResult& result, uint16_t recv_timeout_ms)
{
    JTNetSearchDevParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    param.recvTimeoutMs = recv_timeout_ms;
    JTNetSearchDev(&param);
}

class LanSearch : public LanBed {};

TEST_F(LanSearch, BroadcastFindsEveryDeviceOnceWithItsRecord)
{
    ASSERT_TRUE(start_devsim({"--devices", "12", "--duplicate", "%3", "--activated", "--model", "NVR-X8",
                              "--software", "V9.1"}));
    enter_tool();
    SearchResult result;
    const auto start = std::chrono::steady_clock::now();
    broadcast_search(result, 1500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // returns at once, not after the 1500 ms
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.end_calls, 1);
    EXPECT_NE(result.end_thread, std::this_thread::get_id());

    ASSERT_EQ(result.records.size(), 12u);
    std::set<std::string> macs;
    for (const auto& r : result.records) {
        macs.insert(r.mac);
        const int index = r.deviceId - 1;
        ASSERT_GE(index, 0);
        EXPECT_EQ(std::string(r.ip), ip_text("10.77.1.", index + 1));
        EXPECT_EQ(std::string(r.mac), mac_of(index));
        EXPECT_EQ(std::string(r.netmask), "255.255.0.0");
        EXPECT_EQ(r.mediaPort, 9000);
        EXPECT_EQ(r.webPort, 80);
        EXPECT_EQ(r.netMode, 2);
        EXPECT_EQ(std::string(r.deviceType), "NVR-X8");
        EXPECT_EQ(std::string(r.deviceVersion), "V9.1");
        EXPECT_EQ(r.rtspPort, 554);
        EXPECT_EQ(r.httpsPort, 443);
        EXPECT_EQ(r.firstLogin, 0);
        EXPECT_GE(r.timeYear, 2024);
        EXPECT_STRNE(r.serialNumber, "");
        // Odd devices send the 632-byte form; the SDK keeps 452 bytes of any reply.
        EXPECT_EQ(r.devIdB64[0], '\0');
        EXPECT_EQ(r.analogChannelCount, 0);
    }
    EXPECT_EQ(macs.size(), 12u);
}

TEST_F(LanSearch, RepliesThatDoNotMatchTheRequestAreDropped)
{
    // Devices 0-2 answer with another sequence number; 3-5 from another device's address.
    ASSERT_TRUE(start_devsim({"--devices", "8", "--base-ip", "10.78.1.2", "--wrong-key", "0-2",
                              "--wrong-source", "3-5"}));
    ASSERT_TRUE(route_to_devices("10.78.0.0/16"));
    enter_tool();
    {
        SearchResult result;
        broadcast_search(result, 1500);
        ASSERT_TRUE(result.wait());
        // Broadcast answers come from any device, so only the sequence number can be checked:
        // the wrong-source devices send records of themselves from a neighbour's address.
        EXPECT_EQ(result.ips(), (std::set<std::string>{"10.78.1.5", "10.78.1.6", "10.78.1.7", "10.78.1.8",
                                                       "10.78.1.9"}));
    }
    {
        SearchResult result;
        JTNetSearchDevPoint2PointParam param{};
        param.callback = &SearchResult::callback;
        param.user = &result;
        snprintf(param.beginIp, sizeof param.beginIp, "10.78.1.0");
        snprintf(param.endIp, sizeof param.endIp, "10.78.1.20");
        param.recvTimeoutMs = 1500;
        JTNetSearchDevPoint2Point(&param);
        ASSERT_TRUE(result.wait());
        EXPECT_EQ(result.ips(), (std::set<std::string>{"10.78.1.8", "10.78.1.9"}));
    }
}

// Hundreds of devices answer one broadcast at once: however many answers wait in the socket's
// queue when the search reads them, none is lost.
TEST_F(LanSearch, ABurstOfAnswersLosesNone)
{
    constexpr int kDevices = 600;
    ASSERT_TRUE(start_devsim({"--devices", std::to_string(kDevices), "--base-ip", "10.77.1.2"}));
    enter_tool();
    SearchResult result;
    broadcast_search(result, 3000);
    ASSERT_TRUE(result.wait());
    std::set<std::string> expect;
    for (int i = 0; i < kDevices; ++i) {
        const int host = 0x0102 + i;
        expect.insert("10.77." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff));
    }
    EXPECT_EQ(result.ips(), expect);
    EXPECT_EQ(result.records.size(), expect.size());
}

// Two camera LANs without a default route or a route for 255.255.255.255, their devices outside
// the PC's subnets: such a device cannot reach the PC's address and answers to the limited
// broadcast instead.
class LanSearchTwoLinks : public LanBed {
protected:
    LanSearchTwoLinks() { links_ = 2; }
};

TEST_F(LanSearchTwoLinks, BroadcastAnswersArriveOnEveryInterfaceMatchedToTheirRequest)
{
    constexpr int kLink1 = 40;
    constexpr int kLink2 = 6;
    // Link 1: every device answers by broadcast, device 0 with another sequence number (that of
    // the request sent on link 2 when the two requests were numbered in that order).
    ASSERT_TRUE(start_devsim_on(1, {"--devices", std::to_string(kLink1), "--base-ip", "10.78.1.2", "--set",
                                    "search9333.broadcast-answer=all", "--wrong-key", "0"}));
    // Link 2: devices 0, 2, 4 answer by broadcast, the others to the PC's address; device 1 with
    // another sequence number.
    ASSERT_TRUE(start_devsim_on(2, {"--devices", std::to_string(kLink2), "--base-ip", "10.80.1.2", "--set",
                                    "search9333.broadcast-answer=%2", "--wrong-key", "1"}));
    // No reverse-path filter on the tool side whatever the host's defaults (a namespace may
    // inherit them): the devices' subnets have no route there.
    ASSERT_EQ(bed_->runInTool({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                               "net.ipv4.conf." + bed_->toolIf(1) + ".rp_filter=0",
                               "net.ipv4.conf." + bed_->toolIf(2) + ".rp_filter=0"}),
              0);
    enter_tool();
    SearchResult result;
    broadcast_search(result, 1500);
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.end_calls, 1);
    std::set<std::string> expect;
    for (int i = 1; i < kLink1; ++i)
        expect.insert(ip_text("10.78.1.", 2 + i));
    for (int i = 0; i < kLink2; ++i)
        if (i != 1)
            expect.insert(ip_text("10.80.1.", 2 + i));
    EXPECT_EQ(result.ips(), expect);
    EXPECT_EQ(result.records.size(), expect.size());
}

TEST_F(LanSearch, RangeSearchSkipsNetworkAndBroadcastOctetsWithBoundedThreads)
{
    // 10 devices from 10.78.1.1; the .1 address is skipped by a range search.
    ASSERT_TRUE(start_devsim({"--devices", "10", "--base-ip", "10.78.1.1"}));
    ASSERT_TRUE(route_to_devices("10.78.0.0/16"));
    enter_tool();
    wznet::search_tuning::instance().max_range_tasks = 4;
    sl_task::reset_peak_threads();
    SearchResult result;
    JTNetSearchDevPoint2PointParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    param.recvTimeoutMs = 500;
    snprintf(param.beginIp, sizeof param.beginIp, "10.78.0.0");
    snprintf(param.endIp, sizeof param.endIp, "10.78.3.255");  // 1,024 addresses
    const auto start = std::chrono::steady_clock::now();
    JTNetSearchDevPoint2Point(&param);
    ASSERT_TRUE(result.wait());
    const auto took = std::chrono::steady_clock::now() - start;
    wznet::search_tuning::instance().max_range_tasks = 16;
    std::set<std::string> expect;
    for (int i = 2; i <= 10; ++i)
        expect.insert(ip_text("10.78.1.", i));
    EXPECT_EQ(result.ips(), expect);
    EXPECT_LE(sl_task::peak_threads(), 4u);
    EXPECT_LT(took, 15s);  // about 2 s: 1,024 addresses, 256 waiting at a time
}

// A queue in front of the devices lets 4,000 requests a second through, and each device answers
// within 20 ms of its request leaving it. Sent all at once, the requests of a few hundred
// addresses would wait in that queue past their receive time-out; paced, every one is answered
// in time.
TEST_F(LanSearch, RangeSearchFindsEveryDeviceBehindARateLimitedQueue)
{
    constexpr int kDevices = 300;
    ASSERT_TRUE(start_devsim({"--devices", std::to_string(kDevices), "--base-ip", "10.78.1.2", "--set",
                              "search9333.rate=4000", "--set", "search9333.jitter-ms=20"}));
    ASSERT_TRUE(route_to_devices("10.78.0.0/16"));
    enter_tool();
    std::set<std::string> expect;
    for (int host = 0x0102; host < 0x0102 + kDevices; ++host) {
        const int last = host & 0xff;
        if (last != 0 && last != 1 && last != 255)  // never asked by a range search
            expect.insert("10.78." + std::to_string(host >> 8) + "." + std::to_string(last));
    }
    EXPECT_EQ(expect.size(), 297u);
    constexpr int kRecvTimeoutMs = 100;
    // Unpaced sends lose answers in every search; a loaded machine (devsim's process included,
    // which no watch here sees) may lose some in one, so a search is repeated a few times.
    std::set<std::string> found;
    int64_t worstLateMs = 0;
    for (int attempt = 0; attempt < 3 && found != expect; ++attempt) {
        SearchResult result;
        JTNetSearchDevPoint2PointParam param{};
        param.callback = &SearchResult::callback;
        param.user = &result;
        param.recvTimeoutMs = kRecvTimeoutMs;
        snprintf(param.beginIp, sizeof param.beginIp, "10.78.1.2");
        snprintf(param.endIp, sizeof param.endIp, "10.78.2.45");  // the 300 devices' addresses
        // How late a thread of this machine wakes while the search runs: when that alone eats
        // half the receive time-out, an answer in time cannot be asked of the devices.
        std::atomic<bool> searching{true};
        std::atomic<int64_t> late{0};
        std::thread watch([&] {
            while (searching) {
                const auto asked = std::chrono::steady_clock::now() + 2ms;
                std::this_thread::sleep_until(asked);
                const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - asked).count();
                late = std::max<int64_t>(late, ms);
            }
        });
        JTNetSearchDevPoint2Point(&param);
        const bool ended = result.wait();
        searching = false;
        watch.join();
        ASSERT_TRUE(ended);
        found = result.ips();
        worstLateMs = late;
    }
    if (found != expect && worstLateMs * 2 >= kRecvTimeoutMs)
        GTEST_SKIP() << "machine overloaded: a thread woke " << worstLateMs
                     << " ms late during a search with a " << kRecvTimeoutMs << " ms receive time-out";
    EXPECT_EQ(found, expect);
}

TEST_F(LanSearch, AnswerAfterTheWindowIsDropped)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--delay", "0", "--delay-ms", "2500"}));
    enter_tool();
    wznet::search_tuning::instance().answer_window_ms = 1500;
    SearchResult result;
    broadcast_search(result, 4000);
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.ips(), (std::set<std::string>{"10.77.1.2", "10.77.1.3"}));
}

// Devices answer 300 ms after the request, and the search's thread is held from its first wait
// until after both its receive time-out and answer window have passed. The answers came in time
// and wait in the socket's queue: both searches count them.
TEST_F(LanSearch, AnswersThatCameInTimeCountWhenTheSearchThreadRunsLate)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--base-ip", "10.77.1.2", "--delay", "all", "--delay-ms", "300"}));
    enter_tool();
    wznet::search_tuning::instance().answer_window_ms = 2500;
    // Unpaced, the range search sends to all three addresses before its first wait.
    wznet::search_tuning::instance().range_sends_per_second = 0;
    const std::set<std::string> expect{"10.77.1.2", "10.77.1.3", "10.77.1.4"};
    for (const bool range : {false, true}) {
        SCOPED_TRACE(range ? "range search" : "broadcast search");
        ASSERT_TRUE(jtnet_test::drain_task_pool());
        const auto before = netbed::threadsOfProcess();
        SearchResult result;
        const auto start = std::chrono::steady_clock::now();
        if (range) {
            JTNetSearchDevPoint2PointParam param{};
            param.callback = &SearchResult::callback;
            param.user = &result;
            param.recvTimeoutMs = 2500;
            snprintf(param.beginIp, sizeof param.beginIp, "10.77.1.2");
            snprintf(param.endIp, sizeof param.endIp, "10.77.1.4");
            JTNetSearchDevPoint2Point(&param);
        } else {
            broadcast_search(result, 2500);
        }
        netbed::ThreadHold hold;
        ASSERT_TRUE(hold.holdNewWaiter(before));
        std::this_thread::sleep_until(start + 3500ms);
        hold.release();
        ASSERT_TRUE(result.wait());
        EXPECT_EQ(result.ips(), expect);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms + 2500ms) << "the search went on waiting";
    }
}

TEST_F(LanSearch, DefaultReceiveTimeOutEndsAnEmptySearchQuickly)
{
    enter_tool();
    SearchResult result;
    const auto start = std::chrono::steady_clock::now();
    broadcast_search(result, 0);
    ASSERT_TRUE(result.wait());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.records.empty());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3000ms);
}

// ---- Broadcast network modify ----

JTNetNewDevInfoEx modify_request(int index, const char* user, const char* password, const char* cur,
                                 const char* new_ip, bool unicast)
{
    JTNetNewDevInfoEx rq;
    std::memset(&rq, 0, sizeof rq);
    snprintf(rq.checkText, sizeof rq.checkText, "12");
    snprintf(rq.user, sizeof rq.user, "%s", user);
    snprintf(rq.password, sizeof rq.password, "%s", password);
    inet_pton(AF_INET, cur, rq.curIp);
    inet_pton(AF_INET, new_ip, rq.newIp);
    inet_pton(AF_INET, "255.255.0.0", rq.newMask);
    inet_pton(AF_INET, "10.77.0.1", rq.newGateway);
    inet_pton(AF_INET, "10.77.0.53", rq.newDns1);
    snprintf(rq.mac, sizeof rq.mac, "%s", mac_of(index).c_str());
    rq.mediaPort = 9100;
    rq.webPort = 8080;
    rq.netMode = 2;
    rq.byte225 = 1;
    rq.unicast = unicast ? 1 : 0;
    return rq;
}

std::vector<SearchDevRsp> search_all()
{
    SearchResult result;
    broadcast_search(result, 1500);
    EXPECT_TRUE(result.wait());
    std::lock_guard<std::mutex> lock(result.m);
    return result.records;
}

class LanModify : public LanBed {
protected:
    void SetUp() override
    {
        LanBed::SetUp();
        // Long enough for a loaded machine; the unanswered cases wait it out once.
        wznet::modify_tuning::instance().recv_timeout_ms = 2500;
    }
    void TearDown() override
    {
        wznet::modify_tuning::instance().recv_timeout_ms = 10000;
        LanBed::TearDown();
    }
};

TEST_F(LanModify, BroadcastAndUnicastModifyChangeTheNamedDevice)
{
    ASSERT_TRUE(start_devsim({"--devices", "4", "--activated", "--password", "secret77"}));
    enter_tool();

    auto rq = modify_request(1, "admin", "secret77", "10.77.1.2", "10.77.5.20", false);
    EXPECT_EQ(JTNetSetNewDevInfoEx(&rq), 1);
    auto rq2 = modify_request(2, "admin", "secret77", "10.77.1.3", "10.77.5.30", true);
    rq2.netMode = 0;  // DHCP
    EXPECT_EQ(JTNetSetNewDevInfoEx(&rq2), 1);

    const auto records = search_all();
    ASSERT_EQ(records.size(), 4u);
    for (const auto& r : records) {
        if (std::string(r.mac) == mac_of(1)) {
            EXPECT_STREQ(r.ip, "10.77.5.20");
            EXPECT_EQ(r.mediaPort, 9100);
            EXPECT_EQ(r.webPort, 8080);
            EXPECT_STREQ(r.dns1, "10.77.0.53");
            EXPECT_EQ(r.netMode, 2);
        } else if (std::string(r.mac) == mac_of(2)) {
            EXPECT_STREQ(r.ip, "10.77.5.30");
            EXPECT_EQ(r.netMode, 0);
        } else {
            EXPECT_EQ(std::string(r.ip).rfind("10.77.1.", 0), 0u) << r.ip;
        }
    }
}

TEST_F(LanModify, RefusedOrUnansweredModifyReportsFailure)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--activated", "--password", "secret77", "--drop", "2"}));
    enter_tool();
    auto wrong = modify_request(0, "admin", "guess", "10.77.1.1", "10.77.6.1", false);
    EXPECT_EQ(JTNetSetNewDevInfoEx(&wrong), 0);
    auto silent = modify_request(2, "admin", "secret77", "10.77.1.3", "10.77.6.3", false);
    EXPECT_EQ(JTNetSetNewDevInfoEx(&silent), 0);
    auto unknown = modify_request(9, "admin", "secret77", "10.77.1.10", "10.77.6.10", false);
    EXPECT_EQ(JTNetSetNewDevInfoEx(&unknown), 0);
    EXPECT_EQ(JTNetSetNewDevInfoEx(nullptr), 0);
    for (const auto& r : search_all())
        EXPECT_EQ(std::string(r.ip).rfind("10.77.1.", 0), 0u) << r.ip;
}

// The answer is matched by sequence number and check text: a device whose listed address is
// stale answers from its real one, and that still counts.
TEST_F(LanModify, AnswerFromAnotherAddressThanTheListedOneCounts)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--activated", "--password", "secret77"}));
    enter_tool();
    auto stale = modify_request(1, "admin", "secret77", "10.77.1.200", "10.77.5.21", false);
    EXPECT_EQ(JTNetSetNewDevInfoEx(&stale), 1);
    bool seen = false;
    for (const auto& r : search_all())
        if (std::string(r.mac) == mac_of(1)) {
            seen = true;
            EXPECT_STREQ(r.ip, "10.77.5.21");
        }
    EXPECT_TRUE(seen);
}

// The older 116-byte twin goes out only when user name and password fit its 10- and 14-byte
// fields whole (with their NUL); it then carries them unchanged.
TEST_F(LanModify, OlderTwinGoesOutOnlyWhenTheCredentialsFitWhole)
{
    int rx = -1;
    {
        auto dev = bed_->enterDevice();
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9333);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    enter_tool();
    wznet::modify_tuning::instance().recv_timeout_ms = 100;  // nobody answers here
    struct Case {
        size_t user_len, password_len;
        bool twin;
    };
    const Case cases[] = {{5, 8, true},  {9, 13, true},  {5, 13, true}, {10, 8, false},
                          {5, 14, false}, {12, 20, false}, {0, 0, true}, {9, 63, false}};
    for (const auto& c : cases) {
        const std::string user(c.user_len, 'u'), password(c.password_len, 'p');
        auto rq = modify_request(0, user.c_str(), password.c_str(), "10.77.1.1", "10.77.5.1", false);
        EXPECT_EQ(JTNetSetNewDevInfoEx(&rq), 0);
        // Every job has ended, so every request has gone out.
        std::multiset<int> types;
        uint8_t buf[1024];
        for (ssize_t n; (n = recv(rx, buf, sizeof buf, 0)) > 0;) {
            ASSERT_GE(n, 16);
            const int main_type = buf[4] | (buf[5] << 8);
            types.insert(main_type);
            if (main_type == 12) {
                ASSERT_EQ(n, 16 + 116);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 16 + 16)), user);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 16 + 26)), password);
            }
        }
        const std::multiset<int> want = c.twin ? std::multiset<int>{12, 13} : std::multiset<int>{13};
        EXPECT_EQ(types, want) << "user " << c.user_len << ", password " << c.password_len;
    }
    close(rx);
}

TEST_F(LanModify, OlderLayoutIsForwardedAndAccepted)
{
    ASSERT_TRUE(start_devsim({"--devices", "2", "--activated", "--password", "pw1"}));
    enter_tool();
    JTNetNewDevInfo old;
    std::memset(&old, 0, sizeof old);
    snprintf(old.checkText, sizeof old.checkText, "12");
    std::memcpy(old.user, "admin", 5);
    std::memcpy(old.password, "pw1", 3);
    inet_pton(AF_INET, "10.77.1.2", old.curIp);
    inet_pton(AF_INET, "10.77.7.2", old.newIp);
    inet_pton(AF_INET, "255.255.0.0", old.newMask);
    old.mediaPort = 9200;
    old.netMode = 2;
    snprintf(old.mac, sizeof old.mac, "%s", mac_of(1).c_str());
    EXPECT_EQ(JTNetSetNewDevInfo(&old), 1);
    bool seen = false;
    for (const auto& r : search_all())
        if (std::string(r.mac) == mac_of(1)) {
            seen = true;
            EXPECT_STREQ(r.ip, "10.77.7.2");
            EXPECT_EQ(r.mediaPort, 9200);
        }
    EXPECT_TRUE(seen);
}

}  // namespace
