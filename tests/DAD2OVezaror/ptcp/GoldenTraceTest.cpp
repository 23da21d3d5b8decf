// Golden traces of both pseudo-TCP engines: scripted runs on the simulated pipe's virtual time
// (open, loss, reordering, zero-window probes, keep-alive, graceful and forced close, and the v1
// zero-copy batches). Every datagram either side emits (time, side, head, length, digest of all
// its bytes) and every engine log text (without its line number and wall-clock prefix) is compared
// line by line with the recorded trace under golden/. Setting PTCP_GOLDEN_WRITE=1 records them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "V0Node.h"
#include "hex_text.h"
#include "sim/V1Node.h"
#include "sim/ZcNode.h"
#include "v0/ptcp/ptcp_log.h"
#include "shared/ptcp/ptcp_log.h"

namespace golden_trace {

namespace {

using ptcpsim::lossy;
using ptcpsim::PipeConfig;
using ptcpsim::V0Node;
using ptcpsim::V1Node;
using ptcpsim::ZcNode;

constexpr uint32_t kConv = 7;

uint64_t fnv1a(const uint8_t* d, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= d[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// "[M/D h:m:s]<PTCP>[op:line]text" -> "[op]text": the wall clock and the source line are no
// part of the behaviour.
std::string log_text(const std::string& line) {
  const auto open = line.find("<PTCP>[");
  if (open == std::string::npos) return line;
  const auto colon = line.find(':', open + 7);
  const auto close = line.find(']', open + 7);
  if (colon == std::string::npos || close == std::string::npos || colon > close) return line;
  return "[" + line.substr(open + 7, colon - open - 7) + "]" + line.substr(close + 1);
}

class Trace {
 public:
  void segment(int from, uint64_t at, const uint8_t* d, size_t n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%llu %d %zu ", static_cast<unsigned long long>(at), from, n);
    std::snprintf(buf + std::strlen(buf), sizeof buf - std::strlen(buf), "%016llx ",
                  static_cast<unsigned long long>(fnv1a(d, n)));
    lines_.push_back(buf + hex(d, std::min<size_t>(n, 24)));
  }
  void log(const std::string& line) { lines_.push_back("log " + log_text(line)); }
  void note(const std::string& s) { lines_.push_back("end " + s); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Routes both engine families' log lines into the trace for the life of one run.
class LogCapture {
 public:
  explicit LogCapture(Trace& t) {
    wz_ptcp::set_log_sink([&t](const std::string& l) { t.log(l); });
    wz_ptcp_v0::set_log_sink([&t](const std::string& l) { t.log(l); });
  }
  ~LogCapture() {
    wz_ptcp::set_log_sink(nullptr);
    wz_ptcp_v0::set_log_sink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

void open_node(V0Node& n) { (void)n.connect(); }
template <class N>
void open_node(N& n) {
  (void)n.tcp().Connect();
}

// Two engines on one pipe, side 0 (`a`) active.
template <class A, class B>
struct Bed {
  ptcpsim::VirtualClock clock;
  ptcpsim::Pipe pipe;
  ptcpsim::Sim sim{clock, pipe};
  Trace trace;
  A a{clock, pipe, 0, kConv};
  B b{clock, pipe, 1, kConv};
  explicit Bed(PipeConfig cfg) : pipe(clock, cfg) {
    pipe.set_tap([this](int from, uint64_t at, const uint8_t* d, size_t n) { trace.segment(from, at, d, n); });
    sim.attach(0, &a);
    sim.attach(1, &b);
  }
  void run_for(uint64_t ms) { sim.run(nullptr, clock.now() + ms); }
  bool run_until(const std::function<bool()>& done, uint64_t ms) { return sim.run(done, clock.now() + ms); }
  void close(bool force) {
    a.tcp().Close(force);
    a.up_clock();
  }
  void finish() {
    std::ostringstream o;
    o << "t=" << clock.now() << " a:" << a.tcp().state() << "/" << a.tcp().last_close() << " b:" << b.tcp().state()
      << "/" << b.tcp().last_close() << " a.una=" << a.tcp().snd_una() << " b.rcv=" << b.tcp().rcv_nxt()
      << " cwnd=" << a.tcp().cwnd() << " rto=" << a.tcp().rx_rto() << " dropped=" << pipe.dropped();
    trace.note(o.str());
  }
};

// The scripts. Each returns what the peers received, so a trace that merely matches a broken
// engine still fails on the stream itself.
template <class N>
std::vector<std::string> run_script(const std::string& name) {
  PipeConfig cfg;
  if (name == "loss10") cfg = lossy(0.10, 0.0, 0.0, 3);
  if (name == "reorder") cfg = lossy(0.0, 0.3, 0.05, 5);
  Bed<N, N> bed(cfg);
  {
    LogCapture logs(bed.trace);
    open_node(bed.a);
    if (name == "open") {
      bed.a.start_sending(2000);
      bed.b.start_sending(1000);
      EXPECT_TRUE(bed.run_until([&] { return bed.b.received() == 2000 && bed.a.received() == 1000; }, 10000));
      bed.run_for(3000);
    } else if (name == "loss10" || name == "reorder") {
      bed.a.start_sending(200000);
      bed.b.start_sending(50000);
      EXPECT_TRUE(bed.run_until([&] { return bed.b.received() == 200000 && bed.a.received() == 50000; }, 600000));
      bed.run_for(5000);
    } else if (name == "zero_window" || name == "stalled_reader") {
      // A reader that stops until its ring is full, briefly or for 12 s: the sender holds back
      // the segment the shrunken window cannot take and probes the window until it opens.
      const bool stall = name == "stalled_reader";
      bed.b.set_reading(false);
      bed.a.start_sending(100000);
      bed.run_for(stall ? 12000 : 1500);
      bed.b.set_reading(true);
      bed.b.pump_recv();
      bed.b.up_clock();
      EXPECT_TRUE(bed.run_until([&] { return bed.b.received() == 100000; }, 120000));
      bed.run_for(3000);
    } else if (name == "keepalive") {
      bed.a.start_sending(100);
      bed.run_for(1000 * 1000);
    } else if (name == "close_graceful") {
      bed.a.start_sending(30000);
      EXPECT_TRUE(bed.run_until([&] { return bed.a.sent() == 30000; }, 60000));
      bed.close(false);
      bed.run_for(60000);
      EXPECT_EQ(bed.b.received(), 30000u);
    } else if (name == "close_forced") {
      bed.a.start_sending(200000);
      bed.run_for(300);
      bed.close(true);
      bed.run_for(30000);
    }
    EXPECT_EQ(bed.a.mismatches() + bed.b.mismatches(), 0u);
    bed.finish();
  }
  return bed.trace.lines();
}

// The v1 zero-copy sender's batches against a 1cp receiver, over a lossy, reordering pipe.
std::vector<std::string> run_batch() {
  Bed<ZcNode, V1Node> bed(lossy(0.01, 0.05, 0.0, 9));
  {
    LogCapture logs(bed.trace);
    open_node(bed.a);
    bed.a.start_sending(300000);
    EXPECT_TRUE(bed.run_until([&] { return bed.b.received() == 300000; }, 600000));
    bed.run_for(3000);
    EXPECT_EQ(bed.b.mismatches(), 0u);
    EXPECT_GT(bed.a.largest_batch(), 1u);
    bed.finish();
  }
  return bed.trace.lines();
}

std::string golden_path(const std::string& file) { return std::string(PTCP_GOLDEN_DIR) + "/" + file + ".trace"; }

void check(const std::string& file, const std::vector<std::string>& got) {
  const std::string path = golden_path(file);
  const char* write = std::getenv("PTCP_GOLDEN_WRITE");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& l : got) out << l << '\n';
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "no golden trace " << path;
  std::vector<std::string> want;
  for (std::string l; std::getline(in, l);) want.push_back(l);
  const size_t n = std::min(want.size(), got.size());
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(got[i], want[i]) << file << " line " << i + 1;
  EXPECT_EQ(got.size(), want.size()) << file;
}

}  // namespace

struct Script {
  const char* version;
  const char* name;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.version << "_" << s.name; }

class PtcpGoldenTrace : public ::testing::TestWithParam<Script> {};

TEST_P(PtcpGoldenTrace, EveryEmittedSegmentAndLogTextMatchesTheRecording) {
  const Script s = GetParam();
  const std::string file = std::string(s.version) + "_" + s.name;
  if (std::string(s.name) == "batch")
    check(file, run_batch());
  else if (std::string(s.version) == "v0")
    check(file, run_script<V0Node>(s.name));
  else
    check(file, run_script<V1Node>(s.name));
}

const Script kScripts[] = {
    {"v0", "open"},          {"v1", "open"},         {"v0", "loss10"},         {"v1", "loss10"},
    {"v0", "reorder"},       {"v1", "reorder"},      {"v0", "zero_window"},    {"v1", "zero_window"},
    {"v0", "keepalive"},     {"v1", "keepalive"},    {"v0", "close_graceful"}, {"v1", "close_graceful"},
    {"v0", "close_forced"},  {"v1", "close_forced"}, {"v0", "stalled_reader"}, {"v1", "stalled_reader"},
    {"v1", "batch"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, PtcpGoldenTrace, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& i) {
                           return std::string(i.param.version) + "_" + i.param.name;
                         });

}  // namespace golden_trace
