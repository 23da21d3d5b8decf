#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "shared/log.h"

namespace {

struct test_sink {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

}  // namespace

TEST(P2PLog, V1LineCarriesTagLevelAndSource) {
  test_sink t;
  wz_p2p_v1::log::instance().start("", 20, 3, {t.sink});
  P2P_LOG(wz_p2p_v1::tag::net, err, "[{}] <unpacker> err, ret:{}", "id", -39);
  P2P_LOG(wz_p2p_v1::tag::ptcp, warn, "late {}", 1);
  P2P_LOG(wz_p2p_v1::tag::p2p, debug, "below the level");
  wz_p2p_v1::log::instance().release();
  P2P_LOG(wz_p2p_v1::tag::none, err, "after release");
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 2u) << t.out.str();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[sdk-net \] \[error\] \[LogTest\.cpp:\d+\] \[id\] <unpacker> err, ret:-39)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + R"(\[sdk-ptcp\] \[warning\] \[LogTest\.cpp:\d+\] late 1)")))
      << lines[1];
}

TEST(P2PLog, V1LevelByNameAndUnknownNamesChangeNothing) {
  test_sink t;
  wz_p2p_v1::log::instance().start("", 20, 3, {t.sink});
  wz_p2p_v1::log::instance().set_level("warning");  // not a level name: stays info
  P2P_LOG(wz_p2p_v1::tag::none, info, "one");
  wz_p2p_v1::log::instance().set_level("error");
  P2P_LOG(wz_p2p_v1::tag::none, warn, "two");
  P2P_LOG(wz_p2p_v1::tag::none, err, "three");
  wz_p2p_v1::log::instance().release();
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] one"), std::string::npos);
  EXPECT_NE(lines[1].find("] three"), std::string::npos);
}

TEST(P2PLog, V1FileGetsTheLinesAndAnUnopenableFileIsReported) {
  char dir_tmpl[] = "/tmp/p2plogXXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string file = std::string(dir_tmpl) + "/p2p_v1.txt";
  wz_p2p_v1::log::instance().start(file, 20, 3);
  P2P_LOG(wz_p2p_v1::tag::none, info, "to the file");
  wz_p2p_v1::log::instance().release();
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("[sdk-none] [info]"), std::string::npos);

  test_sink t;
  // A parent that is a file: spdlog cannot make the folder.
  wz_p2p_v1::log::instance().start(file + "/x.txt", 20, 3, {t.sink});
  wz_p2p_v1::log::instance().release();
  EXPECT_NE(t.out.str().find("[none] [error] error: init spdlog failed:"), std::string::npos) << t.out.str();
  std::remove(file.c_str());
  rmdir(dir_tmpl);
}

TEST(P2PLog, SecretsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"did":"AAz1","token":"abc123","port":5})", R"({"did":"AAz1","token":"***","port":5})"},
      {R"({"password" : "p\"w"})", R"({"password" : "***"})"},
      {R"({"relay_token":"zz","key":"k1"})", R"({"relay_token":"***","key":"***"})"},
      {"user=admin&password=secret&x=1", "user=admin&password=***&x=1"},
      {R"({"monkey":"ok","keys":"ok"})", R"({"monkey":"ok","keys":"ok"})"},
      {R"({"Token":"abc)", R"({"Token":"***")"},
      {"session_key=abc def", "session_key=*** def"},
      {"monkey=1 token", "monkey=1 token"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(wz_p2p_v1::mask_secrets(in), out);

  test_sink t;
  wz_p2p_v1::log::instance().start("", 20, 3, {t.sink});
  P2P_LOG(wz_p2p_v1::tag::net, info, "reply:{}", wz_p2p_v1::mask_secrets(R"({"token":"t0k"})"));
  wz_p2p_v1::log::instance().release();
  EXPECT_EQ(t.out.str().find("t0k"), std::string::npos);
}

TEST(P2PLog, V0LoggerLevelAndProcessId) {
  auto &v0 = wz_p2p::net_log::instance();
  ASSERT_EQ(v0.process_id().size(), 64u);
  EXPECT_TRUE(std::regex_match(v0.process_id(), std::regex("[0-9A-F]{64}")));
  test_sink t;
  v0.start("", {t.sink});
  v0.set_level("info");
  P2P_LOG0(wz_p2p::tag::v0, debug, "hidden");
  v0.set_level("debug");
  P2P_LOG0(wz_p2p::tag::v0, debug, "shown {}", 1);
  P2P_LOG0(wz_p2p::tag::ptcp0, info, "ptcp");
  v0.release();
  P2P_LOG0(wz_p2p::tag::v0, err, "after release");
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 2u) << t.out.str();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[v0   \] \[debug\] \[LogTest\.cpp:\d+\] shown 1)")));
  EXPECT_NE(lines[1].find("[ptcp0] [info]"), std::string::npos);
}

TEST(P2PLog, WatchdogReportsFromTheSecondTickUntilRemoved) {
  auto &w = wz_p2p::timeout_log::instance();
  test_sink t;
  w.set_tick_period(std::chrono::hours(1));  // the test drives the ticks
  w.start("", {t.sink});
  const int obj = 0;
  w.add(1, "early_task", 10, &obj);
  w.add(2, "stuck_task", 20, &obj);
  w.add(2, "replaced?", 99, &obj);  // the first record stays
  w.tick();
  w.remove(1, "early_task", 10);
  w.tick();
  w.tick();
  w.remove(2, "stuck_task", 20);
  w.tick();
  w.remove(7, "never_added", 1);
  w.stop();
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 2u) << t.out.str();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[p2p \] \[info\] this:0x[0-9a-f]+ 2 fun:stuck_task, line:20)")))
      << lines[0];
  EXPECT_NE(lines[1].find(" 3 fun:stuck_task, line:20"), std::string::npos);
  EXPECT_EQ(w.pending(), 0u);
}

TEST(P2PLog, WatchdogCutsLongTexts) {
  auto &w = wz_p2p::timeout_log::instance();
  test_sink t;
  w.set_tick_period(std::chrono::hours(1));
  w.start("", {t.sink});
  const std::string name(300, 'f');
  w.add(5, name.c_str(), 1, nullptr);
  w.tick();
  w.tick();
  w.remove(5, nullptr, 0);
  w.stop();
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string text = lines[0].substr(lines[0].find("fun:"));
  EXPECT_EQ(text.size(), wz_p2p::timeout_log::kMaxText);
}
