// Interface search and broadcast tool against devsim in a namespace pair.
#include "lan_bed.h"

#include "CSearchDevice.h"
#include "hl/handle_table.h"
#include "io_context_pool.h"

#include <atomic>

namespace {

using namespace std::chrono_literals;
using jtnet_test::LanBed;
using jtnet_test::SearchResult;

// The I/O threads open the clients' sockets, so they are started on the tool side.
class LanInterfaceSearch : public LanBed {
protected:
    void start_pool() { wz_net_init(nullptr); }
    void TearDown() override
    {
        wz_net_uninit(nullptr);
        LanBed::TearDown();
    }
};

TEST_F(LanInterfaceSearch, EachDeviceOnceOverTwoInterfaces)
{
    ASSERT_TRUE(start_devsim({"--devices", "6"}));
    ASSERT_EQ(bed_->runInTool({"ip", "addr", "add", "10.77.0.9/16", "dev", bed_->toolIf()}), 0);
    enter_tool();
    start_pool();
    SearchResult result;
    JTNetSearchDeviceParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    void* handle = JTNetStartSearchDevice(&param);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(hl::handle_table<wznet::CSearchDevice>::instance().find(handle)->client_count(), 2u);
    ASSERT_TRUE(result.wait(10s));
    EXPECT_EQ(result.records.size(), 6u);
    EXPECT_EQ(result.ips().size(), 6u);
    EXPECT_EQ(result.end_calls, 1);
    JTNetStopSearchDevice(&handle);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(LanInterfaceSearch, RangeOf21AddressesUsesTwoClients)
{
    ASSERT_TRUE(start_devsim({"--devices", "5", "--base-ip", "10.78.1.2"}));
    ASSERT_TRUE(route_to_devices("10.78.0.0/16"));
    enter_tool();
    start_pool();
    SearchResult result;
    JTNetSearchDeviceParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    param.beginIp = "10.78.1.0";
    param.endIp = "10.78.1.20";
    param.recvTimeoutMs = 500;  // behaves as 1000
    const auto start = std::chrono::steady_clock::now();
    void* handle = JTNetStartSearchDevice(&param);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(hl::handle_table<wznet::CSearchDevice>::instance().find(handle)->client_count(), 2u);
    ASSERT_TRUE(result.wait(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(result.ips(), (std::set<std::string>{"10.78.1.2", "10.78.1.3", "10.78.1.4", "10.78.1.5", "10.78.1.6"}));
    JTNetStopSearchDevice(&handle);
}

TEST_F(LanInterfaceSearch, NoCallbackAfterStop)
{
    ASSERT_TRUE(start_devsim({"--devices", "3"}));
    enter_tool();
    start_pool();
    SearchResult result;
    JTNetSearchDeviceParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    param.recvTimeoutMs = 10000;  // clients left running end on their own 10 s later
    void* handle = JTNetStartSearchDevice(&param);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(result.wait_records(3, 5s));
    EXPECT_EQ(result.ips().size(), 3u);
    void* stale = handle;
    const auto start = std::chrono::steady_clock::now();
    JTNetStopSearchDevice(&handle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    JTNetStopSearchDevice(&stale);  // already stopped: ignored
    // Stopped clients leave no work behind, so the I/O threads end at once; clients left
    // running would hold them until their own end, and call back there.
    const auto uninit_start = std::chrono::steady_clock::now();
    wz_net_uninit(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - uninit_start, 5s);
    std::lock_guard<std::mutex> lock(result.m);
    EXPECT_EQ(result.end_calls, 0);
}

// Also notes when the last device was reported and when the search ended.
struct TimedResult : SearchResult {
    std::chrono::steady_clock::time_point last_record{};
    std::chrono::steady_clock::time_point ended{};

    static void callback(const SearchDevRsp* rsp, void* user)
    {
        auto* self = static_cast<TimedResult*>(user);
        {
            std::lock_guard<std::mutex> lock(self->m);
            (rsp ? self->last_record : self->ended) = std::chrono::steady_clock::now();
        }
        SearchResult::callback(rsp, static_cast<SearchResult*>(self));
    }
};

// Devices that answer one after another, each well within the time-out of the one before: each
// new device restarts the time-out, so the search still hears devices after a time-out counted
// from its request, and ends a time-out (less up to one 500 ms tick) after the last of them.
TEST_F(LanInterfaceSearch, EachNewDeviceRestartsTheTimeOut)
{
    constexpr size_t kDevices = 14;  // 125 ms apart: the last one some 1600 ms after the request
    ASSERT_TRUE(start_devsim({"--devices", std::to_string(kDevices), "--set", "search9333.rate=8"}));
    enter_tool();
    start_pool();
    TimedResult result;
    JTNetSearchDeviceParam param{};
    param.callback = &TimedResult::callback;
    param.user = &result;
    param.recvTimeoutMs = 1000;
    const auto start = std::chrono::steady_clock::now();
    void* handle = JTNetStartSearchDevice(&param);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(result.wait(10s));
    JTNetStopSearchDevice(&handle);
    EXPECT_EQ(result.ips().size(), kDevices);
    std::lock_guard<std::mutex> lock(result.m);
    EXPECT_EQ(result.records.size(), kDevices);
    EXPECT_EQ(result.end_calls, 1);
    EXPECT_GT(result.last_record - start, 1000ms) << "the devices did not answer one after another";
    EXPECT_GE(result.ended - result.last_record, 450ms);
    EXPECT_LE(result.ended - result.last_record, 5s);  // 1000 ms, with room for a loaded machine
}

// The search's answers name its request: one with another sequence number is somebody else's.
TEST_F(LanInterfaceSearch, AnswersToAnotherRequestAreDropped)
{
    ASSERT_TRUE(start_devsim({"--devices", "5", "--wrong-key", "1,3"}));
    enter_tool();
    start_pool();
    SearchResult result;
    JTNetSearchDeviceParam param{};
    param.callback = &SearchResult::callback;
    param.user = &result;
    void* handle = JTNetStartSearchDevice(&param);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(result.wait(10s));
    EXPECT_EQ(result.ips(), (std::set<std::string>{"10.77.1.1", "10.77.1.3", "10.77.1.5"}));
    JTNetStopSearchDevice(&handle);
}

// A Wi-Fi key that does not fit its 36-byte field is refused, not cut or dropped.
TEST_F(LanInterfaceSearch, BroadcastToolRefusesAKeyLongerThanItsField)
{
    enter_tool();
    start_pool();
    JTNetBoardCastToolParam param{};
    param.callback = [](const char*, void*) {};
    const std::string fits(36, 'k'), too_long(37, 'k');
    const std::string base = R"({"ssid":"home","send_interval_millisecond":200,"ssid_password":")";
    std::string json = base + too_long + "\"}";
    param.json = json.c_str();
    EXPECT_EQ(JTNetStartBoardCastTool(&param), nullptr);
    json = base + fits + "\"}";
    param.json = json.c_str();
    void* handle = JTNetStartBoardCastTool(&param);
    EXPECT_NE(handle, nullptr);
    JTNetStopBoardCastTool(&handle);
}

struct ToolAnswers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> json;
    static void cb(const char* text, void* user)
    {
        auto* self = static_cast<ToolAnswers*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->json.emplace_back(text);
        self->cv.notify_all();
    }
    bool wait(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return json.size() >= count; });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m);
        return json.size();
    }
};

TEST_F(LanInterfaceSearch, BroadcastToolRepeatsAndReportsDevicesAsJson)
{
    ASSERT_TRUE(start_devsim({"--devices", "2", "--model", "CAM-W1", "--software", "V1.2"}));
    enter_tool();
    start_pool();
    ToolAnswers answers;
    JTNetBoardCastToolParam param{};
    param.json = R"({"ssid":"home","ssid_password":"wifi-secret","send_interval_millisecond":200})";
    param.callback = &ToolAnswers::cb;
    param.user = &answers;
    void* handle = JTNetStartBoardCastTool(&param);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(answers.wait(4, 5s));  // two devices, at least two rounds
    JTNetStopBoardCastTool(&handle);
    EXPECT_EQ(handle, nullptr);
    const size_t after_stop = answers.size();
    ASSERT_GE(after_stop, 4u);
    // Once the I/O threads have ended, nothing is left that could still call back.
    wz_net_uninit(nullptr);
    EXPECT_EQ(answers.size(), after_stop);
    std::lock_guard<std::mutex> lock(answers.m);
    const std::string& first = answers.json.front();
    EXPECT_NE(first.find("\"device type\" : \"CAM-W1\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"device version\" : \"V1.2\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"mac addr\" : \"02:4a:54:00:00:0"), std::string::npos) << first;
    EXPECT_NE(first.find("\"ip\" : \"10.77.1."), std::string::npos) << first;
}

}  // namespace
