// JTNetInit reads "JTNet.ini" beside the executable: the probe program is copied into a fresh
// directory with the file under test and run there.
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifndef JT_INIT_PROBE
#error "JT_INIT_PROBE must name the probe program"
#endif

namespace {

// ThreadSanitizer may start a background thread of its own while the probe runs.
#ifdef __SANITIZE_THREAD__
constexpr int kForeignThreads = 1;
#else
constexpr int kForeignThreads = 0;
#endif

void expect_no_sdk_thread_left(const std::string& after)
{
    // A report without the key gives an empty string, on which std::stoi would throw, so the
    // helper returns here first.
    ASSERT_FALSE(after.empty());
    EXPECT_LE(std::stoi(after), kForeignThreads);
    EXPECT_GE(std::stoi(after), 0);
}

using jtnet_test::read_file;

class InitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/jtnet_init_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(system(("cp '" JT_INIT_PROBE "' '" + dir_ + "/probe'").c_str()), 0);
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the probe can read it.
    void write_ini(const std::string& text) { std::ofstream(dir_ + "/JTNet.ini") << text; }

    // Runs the probe and returns its key=value report.
    std::map<std::string, std::string> run_probe()
    {
        std::map<std::string, std::string> report;
        FILE* p = popen((dir_ + "/probe").c_str(), "r");
        if (!p)
            return report;
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            stdout_ += s + "\n";
            const size_t eq = s.find('=');
            // Log lines on standard output carry brackets around their time and level, so a line
            // with '[' is kept in stdout_ but not taken for a report entry, even if its text holds
            // an equals sign.
            if (eq != std::string::npos && s.find('[') == std::string::npos)
                report[s.substr(0, eq)] = s.substr(eq + 1);
        }
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stdout_;
        return report;
    }

    std::string dir_;
    std::string stdout_;
};

TEST_F(InitTest, WithoutConfigEverySwitchIsOffAndNoLogOpens)
{
    auto r = run_probe();
    EXPECT_EQ(r["init"], "1");
    EXPECT_EQ(r["switches"], std::string(15, '0'));
    EXPECT_EQ(r["log_open"], "0");
    EXPECT_EQ(r["log_dir"], "");
    EXPECT_EQ(r["pool_running"], "1");
    EXPECT_GE(std::stoi(r["threads_during"]), 4);
    EXPECT_EQ(r["release"], "0");
    expect_no_sdk_thread_left(r["threads_after"]);
    // The ungated module still reaches standard output; the gated one does not.
    EXPECT_NE(stdout_.find("[warn] [important] important line"), std::string::npos);
    EXPECT_EQ(stdout_.find("http line"), std::string::npos);
}

TEST_F(InitTest, SwitchesAndLogPathComeFromTheirSections)
{
    const std::string log = dir_ + "/logs/net.log";
    ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
    std::ofstream(log) << "kept\n";
    // Each section holds one key that belongs to the other: the heartbeat switch here and the
    // preview switch below, and both must stay off. The other values show what counts as on (yes,
    // ON, 1) and what leaves a switch off (maybe, false).
    write_ini("[JTNetLogConig]\n"
              "log_path = " + log + "\n"
              "gEnableNetErr = maybe\n"
              "gEnableBroadcastStatus = yes\n"
              "gEnableLoginStatus = ON\n"
              "gEnableHttpStatus = 1\n"
              "gEnableP2PStatus = false\n"
              "gEnableHttpStreamHeartBeatStatus = true\n"
              "[JTNetLogConfig]\n"
              "gEnablePreviewStatus = true\n");
    auto r = run_probe();
    //                    NetErr Bcast Conn Login Msg Prev Frame Rec Talk Dl Upg Imp P2P Http HB
    EXPECT_EQ(r["switches"], "0"  "1"  "0"  "1"  "0" "0"  "0"  "0" "0" "0" "0" "0" "0" "1" "0");
    EXPECT_EQ(r["log_open"], "1");
    EXPECT_EQ(r["log_dir"], dir_ + "/logs/");
    expect_no_sdk_thread_left(r["threads_after"]);

    const std::string content = read_file(log);
    // The log existed with this line before the start, so finding it still at the beginning shows
    // that the SDK appends.
    EXPECT_EQ(content.rfind("kept\n", 0), 0u);
    EXPECT_NE(content.find("] plain line 1\n"), std::string::npos);
    EXPECT_NE(content.find("] [info] [http cli] http line\n"), std::string::npos);
    EXPECT_NE(content.find("] [warn] [important] important line\n"), std::string::npos);
}

TEST_F(InitTest, HeartBeatSwitchIsReadOnlyFromItsOwnSection)
{
    write_ini("[JTNetLogConfig]\ngEnableHttpStreamHeartBeatStatus = yes\n");
    // The heartbeat switch is the last of the fifteen, so fourteen zeros come before its 1.
    EXPECT_EQ(run_probe()["switches"], std::string(14, '0') + "1");
}

TEST_F(InitTest, EmptyLogPathSetsSwitchesWithoutLog)
{
    write_ini("[JTNetLogConig]\nlog_path =\ngEnableHttpStatus = Yes\n");
    auto r = run_probe();
    // Index 13 is the HTTP status switch, the last but one in the probe's digit string; it applies
    // although no log is opened.
    EXPECT_EQ(r["switches"].substr(13, 1), "1");
    EXPECT_EQ(r["log_open"], "0");
    EXPECT_EQ(r["log_dir"], "");
}

TEST_F(InitTest, MalformedFileIsIgnoredWhole)
{
    // The valid switch line stands before the broken one and is expected to be dropped with it, so
    // settings are not applied line by line.
    write_ini("[JTNetLogConig]\ngEnableHttpStatus = yes\nthis line is not ini\n");
    auto r = run_probe();
    EXPECT_EQ(r["init"], "1");
    EXPECT_EQ(r["switches"], std::string(15, '0'));
}

TEST_F(InitTest, UnopenableLogStillStarts)
{
    // Only the opening of the log fails here, because its directory does not exist. The switch
    // from the same section must still hold, which the gated HTTP line on standard output shows.
    write_ini("[JTNetLogConig]\nlog_path = " + dir_ + "/missing/dir/net.log\ngEnableHttpStatus = yes\n");
    auto r = run_probe();
    EXPECT_EQ(r["init"], "1");
    EXPECT_EQ(r["log_open"], "0");
    EXPECT_NE(stdout_.find("[http cli] http line"), std::string::npos);
}

}  // namespace
