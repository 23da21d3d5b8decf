#include "net_log_later.h"
#include "JTNet.h"
#include "global_config.h"
#include "sdk_paths.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using jtnet_test::read_file;

// A log file of its own per test, closed and removed afterwards.
class NetLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/jtnet_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/net.log";
        wznet::close_net_log();
        wznet::reset_log_switches();
    }
    void TearDown() override
    {
        wznet::close_net_log();
        wznet::reset_log_switches();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

// True when s begins with "[YYYY-MM-DD hh:mm:ss.mmm] ".
bool starts_with_stamp(const std::string& s)
{
    static const std::string shape = "[0000-00-00 00:00:00.000] ";
    if (s.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Checks that `text` is `count` stamped HTTP client lines "<word> 0", "<word> 1", ... in order.
void expect_numbered_lines(const std::string& text, const std::string& word, int count)
{
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(starts_with_stamp(line)) << line;
        EXPECT_EQ(line.substr(26), "[info] [http cli] " + word + " " + std::to_string(n)) << n;
        ++n;
    }
    EXPECT_EQ(n, count);
}

TEST_F(NetLogTest, PlainLinesCarryTimeStampAndOneNewline)
{
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    write_net_log("%s", "");
    write_net_log("hello %d\n", 7);
    write_net_log("%s", std::string(2000, 'x').c_str());
    std::istringstream lines(read_file(path_));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(starts_with_stamp(line));
    EXPECT_EQ(line.size(), 26u);
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(starts_with_stamp(line));
    EXPECT_EQ(line.substr(26), "hello 7");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.size() + 1, 1023u);  // 1023 characters with the newline
    EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(NetLogTest, LogOpensInAppendMode)
{
    {
        std::ofstream(path_) << "earlier\n";
    }
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    write_net_log("later");
    const std::string content = read_file(path_);
    EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
    EXPECT_NE(content.find("later\n"), std::string::npos);
}

struct ModuleCase {
    int level;
    int module;
    bool* gate;
    const char* expect_prefix;  // level and tag part; null when nothing is written
};

TEST_F(NetLogTest, ModuleLinesFollowTheirSwitches)
{
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    const ModuleCase cases[] = {
        {1, 4, &gEnableLoginStatus, "[info] [local   ] "},
        {2, 8, &gEnableBroadcastStatus, "[warn] [lan     ] "},
        {3, 11, &gEnableHttpStatus, "[err ] [http cli] "},
        {1, 12, nullptr, "[info] [important] "},
        {7, 13, nullptr, "[unknown] [unknown ] "},
        {1, 1, nullptr, "[info] [wrapper ] "},
    };
    for (const auto& c : cases) {
        wznet::close_net_log();
        unlink(path_.c_str());
        ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
        if (c.gate) {
            *c.gate = false;
            write_module_log(c.level, c.module, "gated %d", c.module);
            EXPECT_EQ(read_file(path_), "") << c.module;
            *c.gate = true;
        }
        testing::internal::CaptureStdout();
        write_module_log(c.level, c.module, "100%% m%d", c.module);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string file = read_file(path_);
        EXPECT_EQ(out, file) << c.module;
        ASSERT_GT(file.size(), 26u);
        EXPECT_EQ(file.substr(26), std::string(c.expect_prefix) + "100% m" + std::to_string(c.module) + "\n");
    }
}

TEST_F(NetLogTest, ModuleEmptyMessageWritesNothingAndStdoutWorksWithoutFile)
{
    testing::internal::CaptureStdout();
    write_module_log(1, 12, "%s", "");
    write_module_log(1, 12, "%s", "50% done");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] [info] [important] 50% done\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Lines handed to the log's thread keep their order with the lines written at once, whichever
// comes first to the file, and closing the log writes what still waits; more lines than the
// writer's buffer holds are not lost.
TEST_F(NetLogTest, LinesHandedOverKeepTheirOrderAndReachTheFileByClose)
{
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    gEnableHttpStatus = true;
    constexpr int kLines = 1000;
    testing::internal::CaptureStdout();
    for (int i = 0; i < kLines; ++i) {
        if (i % 7 == 3)
            write_module_log(1, 11, "line %d", i);
        else
            wznet::write_module_log_later(1, 11, "line %d", i);
    }
    wznet::write_module_log_later(1, 4, "gated");  // gEnableLoginStatus is off
    wznet::close_net_log();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string file = read_file(path_);
    EXPECT_EQ(out, file);
    expect_numbered_lines(file, "line", kLines);
}

// A busy thread that hands over a line every few tens of microseconds does not wake the log's
// thread for each line (a wake-up and two writes per line cost the busy thread's core as much as
// writing itself): the lines go out in batches, and the last one still reaches the file soon,
// while the log stays open.
TEST_F(NetLogTest, LinesHandedOverAtAPaceAreWrittenInBatchesAndSoon)
{
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    gEnableHttpStatus = true;
    constexpr int kLines = 2000;
    testing::internal::CaptureStdout();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < kLines; ++i) {
        wznet::write_module_log_later(1, 11, "paced %d", i);
        // Paced without sleeping, so this thread's own switches do not count.
        const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < next) {
        }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const std::string last = " paced " + std::to_string(kLines - 1) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path_).find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string written = read_file(path_);
    wznet::close_net_log();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(written.find(last), std::string::npos) << "the last line waited for the close";
    expect_numbered_lines(written, "paced", kLines);
    // Woken once per line, the log's thread would block about as often as there are lines.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, kLines / 20);
}

// A process that ends while handed-over lines still wait writes them on its way out, in order.
// The child of a fork has no writer thread (it started in the parent), so only the exit can.
TEST_F(NetLogTest, LinesStillWaitingAtExitReachTheFile)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_TRUE(wznet::open_net_log(path_.c_str()));
    gEnableHttpStatus = true;
    wznet::write_module_log_later(1, 11, "exit %d", 0);
    wznet::close_net_log();
    constexpr int kLines = 200;  // fewer than the writer's buffer holds: none is written at once
    EXPECT_EXIT(
        {
            if (!wznet::open_net_log(path_.c_str()))
                std::_Exit(3);
            for (int i = 1; i < kLines; ++i)
                wznet::write_module_log_later(1, 11, "exit %d", i);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    expect_numbered_lines(read_file(path_), "exit", kLines);
}

TEST_F(NetLogTest, ModuleLongMessageIsCutAtTheLimit)
{
    testing::internal::CaptureStdout();
    write_module_log(1, 12, "%s", std::string(900, 'y').c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), 510u);
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(NetLogTest, InitLogSetsSwitchesOnlyWhileNoLogIsOpen)
{
    JTNetLogParam param{};
    snprintf(param.log_path, sizeof param.log_path, "%s", path_.c_str());
    param.enable_login_status = 1;
    param.enable_http_stream_heartbeat_status = 9;
    JTNetInitLog(&param);
    EXPECT_TRUE(gEnableLoginStatus);
    EXPECT_TRUE(gEnableHttpStreamHeartBeatStatus);
    EXPECT_FALSE(gEnableNetErr);
    EXPECT_TRUE(wznet::net_log_is_open());

    JTNetLogParam second{};
    second.enable_net_err = 1;
    JTNetInitLog(&second);
    EXPECT_FALSE(gEnableNetErr);
    JTNetInitLog(nullptr);
}

TEST(SdkPaths, LogDirectoryIsThePathUpToItsLastSeparator)
{
    EXPECT_EQ(wznet::log_dir_of_log_path("/tmp/sdk/net.log"), "/tmp/sdk/");
    EXPECT_EQ(wznet::log_dir_of_log_path("net.log"), "");
}

TEST(SdkPaths, HomePathIsTheExecutablesDirectory)
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    std::string exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(get_ios_home_path(), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(get_ios_boardcast_addr(), "255.255.255.255");
}

TEST(StartUp, SmallEntryPoints)
{
    EXPECT_EQ(JTNetEnableTutkManyConnection(256), 0);
    EXPECT_EQ(wznet::global_config::instance().many_connections, 0);
    EXPECT_EQ(JTNetEnableTutkManyConnection(1), 0);
    EXPECT_EQ(wznet::global_config::instance().many_connections, 1);
    errno = 111;  // ECONNREFUSED
    EXPECT_EQ(JTNetGetLastError(), 0u);
    EXPECT_EQ(JTNetPausePreview(nullptr), -1);
    EXPECT_EQ(JTNetStartP2PTunnel(nullptr), 0);
    EXPECT_EQ(JTNetInitP2P(3), -1);
}

}  // namespace
