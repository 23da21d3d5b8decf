// The firmware upgrade task through jt_start_upgrade: the channel masks the device receives, the
// status JSON the client gets, and the starts that are refused before anything is sent.
#include "task_bed.h"

#include "protocols/UpgradeDevice.h"
#include "tasks/upgrade.h"

#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using jtapi::upgrade_channel_masks;
using jtapi::upgrade_masks;
using jtapi::upgrade_report;

// Builds the expected masks: channel ch is bit ch % 32 of word ch / 32, so 33 lands on bit 1 of
// word 1. The index isn't checked here, so callers must pass channels from 0 to 287.
upgrade_masks mask_of(std::initializer_list<int> channels)
{
    upgrade_masks m{};
    for (int ch : channels)
        m[static_cast<size_t>(ch / 32)] |= 1u << (ch % 32);
    return m;
}

TEST(UpgradeMasks, ChannelTextsSetTheirBits)
{
    // The first row writes its words by hand instead of through mask_of, so it also holds if that
    // helper's arithmetic is wrong: 287 = 8 * 32 + 31, which is bit 31 of word 8.
    const std::pair<const char*, upgrade_masks> cases[] = {
        {"1 33 287", [] { upgrade_masks m{}; m[0] = 1u << 1; m[1] = 1u << 1; m[8] = 1u << 31; return m; }()},
        {"2  5", mask_of({0, 2, 5})},       // the empty piece between two blanks is channel 0
        {"5 ", mask_of({0, 5})},            // so is the one after a trailing blank
        {"31 32 63 64", mask_of({31, 32, 63, 64})},
        {"7", mask_of({7})},
        {"x9", mask_of({0})},               // a piece without digits is 0
        {"+12", mask_of({12})},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto got = upgrade_channel_masks(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
}

TEST(UpgradeMasks, ChannelsOutsideTheMasksAreRefused)
{
    // One bad piece refuses the whole text, even after a good one, as in "3 -4". 288 is one past
    // the last bit of word 8. 4294967297 is 2^32 + 1, which would pass as channel 1 if it were cut
    // to 32 bits. An empty text is refused although an empty piece inside a longer text counts as
    // channel 0.
    for (const char* text : {"", "all", "288", "-1", "3 -4", "1 99999999999999999999", "4294967297"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(upgrade_channel_masks(text));
    }
}

TEST(UpgradeReports, EveryCodeHasItsJson)
{
    const std::pair<uint32_t, const char*> plain[] = {
        {390, "upgrade close"}, {391, "upgrade ok"}, {392, "read file error"}, {393, "invalid file"},
        {395, "version error"}, {396, "upgrading"}, {397, "version same"}, {398, "language error"},
        {399, "user interface"}, {764, "write flash progress"}, {400, "unknown error"}, {401, "unknown error"},
        {389, "unknown error"},
    };
    // The 12 passed along must not show up for these codes, hence the check that "status" is the
    // only member. 389, 400 and 401 have no text of their own and fall to "unknown error".
    for (const auto& [code, text] : plain) {
        const Json::Value v = upgrade_report(code, 12);
        EXPECT_EQ(v["status"].asString(), text) << code;
        EXPECT_EQ(v.getMemberNames(), std::vector<std::string>{"status"}) << code;
    }
    // For 394 the second argument is the percent itself; for 402 below it is the address of a
    // progress record.
    const Json::Value p = upgrade_report(394, 57);
    EXPECT_EQ(p["status"].asString(), "percent");
    EXPECT_EQ(p["percent"].asInt(), 57);

    // The two flags say whether the member may appear in the JSON at all, so a value that is left
    // out is told apart from one reported as 0 or -1.
    struct channel_case {
        uint32_t channel;
        uint8_t state, percent;
        const char* status;
        bool has_channel, has_percent;
    };
    const channel_case channels[] = {
        {3, 0, 40, "ipc upgrade percent", true, true},
        {3, 1, 100, "ipc upgrade success", true, false},
        {9, 0xFE, 0, "ipc upgrade error", true, false},
        {9, 0xFF, 0, "ipc upgrade fail", true, false},
        {9, 7, 0, "ipc upgrade unknown error", true, false},
        {0xFFFFFFFFu, 0, 20, "ipc upgrade percent", false, true},  // channel -1 is left out
        {4, 0, 0xFF, "ipc upgrade percent", true, false},          // so is a percent of -1
    };
    for (const auto& c : channels) {
        // The record lives on this stack frame and only its address goes in, so it has to stay in
        // scope for the whole call.
        JTNetUpgradeChannelProgress e{12, c.channel, c.state, c.percent};
        const Json::Value v = upgrade_report(402, reinterpret_cast<uintptr_t>(&e));
        SCOPED_TRACE(c.status);
        EXPECT_EQ(v["status"].asString(), c.status);
        EXPECT_EQ(v.isMember("channel"), c.has_channel);
        if (c.has_channel) {
            EXPECT_EQ(v["channel"].asInt64(), static_cast<int32_t>(c.channel));
        }
        EXPECT_EQ(v.isMember("percent"), c.has_percent);
        if (c.has_percent) {
            EXPECT_EQ(v["percent"].asInt(), c.percent);
        }
    }
}

// Collects the reports of one task. The test thread and the callback share `got` under `mu`, and
// the object is handed over as the user pointer, so it must outlive the task.
struct reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json::Value> got;
    static void callback(const char* json, void* reserved, void* user)
    {
        // A null json is parsed as an empty text and still adds an entry, so the number of entries
        // equals the number of callbacks.
        auto* r = static_cast<reports*>(user);
        std::lock_guard<std::mutex> lock(r->mu);
        EXPECT_EQ(reserved, nullptr);
        r->got.push_back(jtapi_test::parse(json ? json : ""));
        r->cv.notify_all();
    }
    // The predicate runs with `mu` held and gets `got` directly; calling all() from it would lock
    // the same mutex twice. Gives false if it still doesn't hold after 20 seconds.
    template <typename P>
    bool wait(P pred)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pred(got); });
    }
    // Returns a copy, so a test can walk it without the lock while more reports come in.
    std::vector<Json::Value> all()
    {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
};

// The fixed seed gives the same bytes for the same size on every run, and the process id keeps
// test processes running side by side off each other's files. The stream is a temporary, closed at
// the end of its statement, so the file is complete on return. The caller removes it.
std::string image_file(const std::string& name, size_t n)
{
    const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
    std::vector<char> v(n);
    std::mt19937 rng(7);
    for (auto& c : v)
        c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(v.data(), static_cast<std::streamsize>(v.size()));
    return path;
}

// Takes the digest from the system's sha256sum, whose line starts with 64 hex digits followed by
// the file name; only the digits are kept. If the command can't be run or prints nothing, the
// result is empty.
std::string sha256sum(const std::string& path)
{
    std::string out;
    if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p))
            out.assign(buf, strnlen(buf, 64));
        ::pclose(p);
    }
    return out;
}

class UpgradeTask : public task_test::TaskBed {
protected:
    void SetUp() override
    {
        // The base set-up comes first because attach() below needs the `dev` that TaskBed holds.
        TaskBed::SetUp();
        up = std::make_shared<devsim::UpgradeDevice>(devsim::UpgradeDeviceConfig{});
        up->attach(*dev);
    }
    std::shared_ptr<devsim::UpgradeDevice> up;
    reports r;
};

TEST_F(UpgradeTask, CamerasThroughTheRecorderGetTheMaskOfTheirChannels)
{
    const std::string path = image_file("fw_cams.bin", 300000);
    const std::string json = R"({"file name":")" + path + R"(","file type":"wz ipc","channel":"1 33 287"})";
    void* task = jt_start_upgrade(device, json.c_str(), &reports::callback, &r);
    ASSERT_NE(task, nullptr);
    // Three channels were asked for, so three success reports mark the end of the upgrade.
    ASSERT_TRUE(r.wait([](const auto& got) {
        return std::count_if(got.begin(), got.end(), [](const Json::Value& v) {
                   return v["status"].asString() == "ipc upgrade success";
               }) == 3;
    }));
    EXPECT_EQ(jt_stop_upgrade(task), 0);
    const auto results = up->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].channels, (std::vector<uint32_t>{1, 33, 287}));
    EXPECT_EQ(results[0].sha256, sha256sum(path));

    std::vector<std::string> channel_reports;
    // Keeps just the reports that name a channel and flattens each to "status channel percent",
    // without the last part where there is none: "ipc upgrade percent 33 50", but "ipc upgrade
    // success 33". The comparison is ordered, so all the percents must come before the first
    // success.
    for (const auto& v : r.all())
        if (v.isMember("channel"))
            channel_reports.push_back(v["status"].asString() + " " + v["channel"].asString() +
                                      (v.isMember("percent") ? " " + v["percent"].asString() : ""));
    EXPECT_EQ(channel_reports, (std::vector<std::string>{
                                   "ipc upgrade percent 1 50", "ipc upgrade percent 33 50", "ipc upgrade percent 287 50",
                                   "ipc upgrade success 1", "ipc upgrade success 33", "ipc upgrade success 287"}));
    std::remove(path.c_str());
}

TEST_F(UpgradeTask, WholeImageReportsRisingPercentsThenOk)
{
    const std::string path = image_file("fw_whole.bin", 600000);
    const std::string json = R"({"file name":")" + path + R"(","file type":"srp6","channel":"all"})";
    void* task = jt_start_upgrade(device, json.c_str(), &reports::callback, &r);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait([](const auto& got) { return !got.empty() && got.back()["status"].asString() == "upgrade ok"; }));
    EXPECT_EQ(jt_stop_upgrade(task), 0);
    EXPECT_EQ(jt_stop_upgrade(task), -5) << "a stopped task's handle names nothing";
    const auto got = r.all();
    // Starting at -1 lets a first percent of 0 pass. The loop stops before the last report, which
    // is "upgrade ok", and equal neighbours are allowed. Ending on 100 also proves that at least
    // one percent arrived.
    int last = -1;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i]["status"].asString(), "percent");
        EXPECT_GE(got[i]["percent"].asInt(), last);
        last = got[i]["percent"].asInt();
    }
    EXPECT_EQ(last, 100);
    const auto results = up->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].sha256, sha256sum(path));
    std::remove(path.c_str());
}

TEST_F(UpgradeTask, RefusedStartsGiveNullAndSendNothing)
{
    const std::string path = image_file("fw_refused.bin", 1000);
    // The image exists, so the rows that name it are refused for another reason: a channel text
    // that is missing, empty, out of range or "all" for the ipc types, "Normal" with a capital,
    // JSON without its closing brace, or a sleep time that isn't a number.
    const std::string refused[] = {
        R"({"file name":")" + path + R"(","file type":"wz ipc","channel":"all"})",
        R"({"file name":")" + path + R"(","file type":"norva ipc","channel":""})",
        R"({"file name":")" + path + R"(","file type":"norva ipc"})",
        R"({"file name":")" + path + R"(","file type":"wz ipc","channel":"2 288"})",
        R"({"file name":")" + path + R"(","file type":"wz ipc","channel":"-3"})",
        R"({"file name":")" + path + R"(","file type":"Normal"})",
        R"({"file name":"","file type":"normal"})",
        R"({"file name":")" + path + R"(","file type":"normal")",
        R"({"file name":")" + path + R"(","file type":"normal","sleep time":"slow"})",
    };
    // Taken before the first start, so connections the device already had don't count.
    const int connections = dev->connections();
    for (const auto& json : refused) {
        SCOPED_TRACE(json);
        EXPECT_EQ(jt_start_upgrade(device, json.c_str(), &reports::callback, &r), nullptr);
    }
    EXPECT_EQ(jt_start_upgrade(nullptr, refused[5].c_str(), &reports::callback, &r), nullptr);
    EXPECT_EQ(dev->connections(), connections) << "no worker connection was opened";
    EXPECT_TRUE(r.all().empty());
    EXPECT_EQ(jt_stop_upgrade(nullptr), -5);
    std::remove(path.c_str());
}

TEST_F(UpgradeTask, NoReportAfterTheStopReturnsAndLogoutEndsTheTask)
{
    devsim::UpgradeDeviceConfig slow;
    slow.silent_after_data = true;
    // The config goes in at construction, so a second simulated device is built with it and
    // attached to the same `dev`.
    up = std::make_shared<devsim::UpgradeDevice>(slow);
    up->attach(*dev);
    const std::string path = image_file("fw_stop.bin", 200000);
    const std::string json = R"({"file name":")" + path + R"(","file type":"srp6"})";
    void* task = jt_start_upgrade(device, json.c_str(), &reports::callback, &r);
    ASSERT_NE(task, nullptr);
    // Waits for a first report, so the task is known to be reporting when the logout comes.
    ASSERT_TRUE(r.wait([](const auto& got) { return !got.empty(); }));
    EXPECT_EQ(jt_device_logout(device), 0);
    // Counted once the logout has returned, with no stop called yet: a report in the next 200 ms
    // would make the sizes differ.
    const size_t after = r.all().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(r.all().size(), after);
    EXPECT_EQ(jt_stop_upgrade(task), 0) << "the handle is forgotten; its task already ended at logout";
    EXPECT_EQ(jt_stop_upgrade(task), -5);
    std::remove(path.c_str());
}

}  // namespace
