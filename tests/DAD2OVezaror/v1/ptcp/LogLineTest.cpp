// The engine's and multiplexer's lines reach the library's v1 logger with the "sdk-ptcp" tag
// and the pseudo-TCP prefix.
#include <gtest/gtest.h>
#include <ptcp_io.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <sstream>

#include "sim/V1Node.h"
#include "v1/common/log.h"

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
