// Logins through the flat API to devsim devices in the namespace test bed, in each SRP mode, with
// the drop that devsim scripts on SIGUSR1 and the alarm it pushes on SIGUSR2.
#include "JTNet.h"
#include "NetBed.h"
#include "io_context_pool.h"
#include "login_record.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What one connection's callbacks reported. The callbacks run on SDK threads and find their object
// through the user pointer, so access to both lists goes through mu, and cv wakes the waiting
// test.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    std::vector<uint16_t> alarms;
    static void status(uint32_t code, void* user)
    {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->codes.push_back(code);
        s->cv.notify_all();
    }
    static void message(uint16_t type, void*, uint32_t, void* user)
    {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->alarms.push_back(type);
        s->cv.notify_all();
    }
    // Counts over the whole history, so a code that came before the wait still satisfies it, and a
    // second login is awaited as 101 seen twice. Returns false after 20 seconds.
    bool wait(uint32_t code, int times)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 20s, [&] { return std::count(codes.begin(), codes.end(), code) >= times; });
    }
};

class ConnBed : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ConnBed, DevicesInTheBedLogInReconnectAndReportAlarms)
{
    std::string why;
    if (!netbed::NetBed::available(&why))
        GTEST_SKIP() << why;
    netbed::NetBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    auto devsim = bed.startDevsim({"--protocols", "media", "--devices", "3", "--activated", "--password", "bed123",
                                   "--set", "media.srp=" + std::to_string(GetParam()), "--set", "media.alarm_sub=113"});
    ASSERT_GT(devsim.pid(), 0);
    // On Linux a new thread inherits the network namespace of the thread that creates it. The
    // switch therefore has to come before wz_net_init and stay in force while the connections are
    // used.
    auto in = bed.enterTool();
    wznet::set_conn_tick_ms(100);
    wz_net_init(nullptr);  // the SDK's threads start on the tool side

    // Sized once and not resized afterwards, because the connections hold pointers to its
    // elements.
    std::vector<Seen> seen(3);
    std::vector<std::string> ips = {"10.77.1.1", "10.77.1.2", "10.77.1.3"};
    std::vector<void*> handles;
    for (int i = 0; i < 3; ++i) {
        JTNetConnectionParam p{};
        p.ip_or_id = ips[i].c_str();
        p.port = 9000;
        p.user = "admin";
        p.password = "bed123";
        p.user_data = &seen[i];
        p.auto_reconnect = 1;
        p.status_callback = &Seen::status;
        p.message_callback = &Seen::message;
        handles.push_back(JTNetConnectionStartEx(&p));
    }
    for (auto& s : seen)
        ASSERT_TRUE(s.wait(101, 1));
    uint8_t info[2048] = {};
    EXPECT_EQ(JTNetGetDevInfo(handles[1], info, sizeof info), 1);
    EXPECT_EQ(info[6] | (info[7] << 8), 0x575A);

    // Sent only after the three logins, since an alarm needs a session to travel on. The 113
    // expected below is the media.alarm_sub value given to devsim.
    kill(devsim.pid(), SIGUSR2);
    for (auto& s : seen) {
        std::unique_lock<std::mutex> lock(s.mu);
        ASSERT_TRUE(s.cv.wait_for(lock, 10s, [&] { return !s.alarms.empty(); }));
        EXPECT_EQ(s.alarms[0], 113);
    }
    kill(devsim.pid(), SIGUSR1);
    for (auto& s : seen) {
        ASSERT_TRUE(s.wait(101, 2));
        std::lock_guard<std::mutex> lock(s.mu);
        // A single drop must be reported as 3 once, between the two logins.
        EXPECT_EQ(std::count(s.codes.begin(), s.codes.end(), 3u), 1);
    }
    // The order matters: connections stop while their Seen objects still exist, then the SDK goes
    // down, and the tick returns to 1000 for the tests that follow.
    for (void*& h : handles)
        JTNetConnectionStop(&h);
    wz_net_uninit(nullptr);
    wznet::set_conn_tick_ms(1000);
}

INSTANTIATE_TEST_SUITE_P(SrpModes, ConnBed, ::testing::Values(0, 4));
