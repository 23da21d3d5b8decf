// The engine's and multiplexer's lines reach the library's v1 logger with the "sdk-ptcp" tag
// and the pseudo-TCP prefix.
#include <gtest/gtest.h>
#include <ptcp_io.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/V1Node.h"
#include "shared/log.h"
#include "shared/ptcp/ptcp_log.h"

TEST(PtcpLog, LinesGoToTheV1LoggerWithTagAndPrefix) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  wz_p2p_v1::log::instance().start("", 20, 3, {sink});
  {
    ptcpsim::VirtualClock clock;
    ptcpsim::Pipe pipe(clock, {});
    ptcpsim::V1Node a(clock, pipe, 0, 4321);
    uint8_t d[10] = {};
    EXPECT_EQ(a.tcp().Send(d, 10), -1);  // "conn fail" before the open
    boost::asio::io_context io;
    auto mux = std::make_shared<wz_ptcp::ptcp_io>(io, 1492, nullptr, nullptr, false, 0, false);
    EXPECT_EQ(mux->close_ptcp(99, false), -1);  // "no_conv99"
    mux->stop(true);
  }
  wz_p2p_v1::log::instance().release();
  const std::string text = out.str();
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\[sdk-ptcp\] \[info\] .*\[\d+/\d+ \d+:\d+:\d+\]<PTCP>\[Send:\d+\]\[conv=4321\] conn fail: m_state\(0\) != TCP_ESTABLISHED)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[sdk-ptcp\] .*<PTCP>\[close_ptcp:\d+\] no_conv99)"))) << text;
}

namespace {

// A stand-in logger for log_route: whether it exists, and the lines it took.
bool g_logger_exists = false;
std::vector<std::string> g_logger_lines;

}  // namespace

TEST(PtcpLog, RouteSendsLinesToTheSinkWhileSetAndToTheLoggerOtherwise) {
  wz_ptcp::log_route route([] { return g_logger_exists; },
                           [](const std::string& line) { g_logger_lines.push_back(line); });
  std::vector<std::string> sunk;
  struct step {
    bool logger;
    bool sink;
    bool enabled;
    const char* line;
    size_t to_sink;
    size_t to_logger;
  };
  g_logger_lines.clear();
  const step steps[] = {
      {false, false, false, "none", 0, 1},  // nothing enabled: a line still written reaches the logger
      {true, false, true, "logger", 0, 2},
      {false, true, true, "sink", 1, 2},
      {true, true, true, "both", 2, 2},     // the sink takes precedence over the logger
      {true, false, true, "restored", 2, 3},  // an empty sink restores the logger
  };
  for (const auto& s : steps) {
    g_logger_exists = s.logger;
    if (s.sink)
      route.set_sink([&](const std::string& line) { sunk.push_back(line); });
    else
      route.set_sink(nullptr);
    EXPECT_EQ(route.enabled(), s.enabled) << s.line;
    route.write(s.line);
    EXPECT_EQ(sunk.size(), s.to_sink) << s.line;
    EXPECT_EQ(g_logger_lines.size(), s.to_logger) << s.line;
  }
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[1], "both");
  EXPECT_EQ(g_logger_lines.back(), "restored");
}
