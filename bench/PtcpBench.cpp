// v1 and v0 pseudo-TCP throughput, in-process over the simulated pipe on virtual time: one channel
// over a lossless, a 1 %, a 5 % and a 10 % loss path at 50 ms RTT (beside libnice's pseudo-TCP
// over the same pipe and clock when it is installed), then 16 channels side by side. Prints MB/s
// (of protocol time), the window bound (61440 B / RTT) and the CPU time per MB spent simulating.
// The v0 engine also runs against libnice's in both directions (the two share one wire form).
// Then both ways at once, 1 MiB each way, over paths that reorder 30 % and lose 1, 5 or 10 %:
// the mean protocol time over a number of seeds beside the time when every bare segment without
// news is answered at once, and the datagrams of both ways over a path that also duplicates 20 %
// beside those of the two one-way runs.
//
//   ptcp_bench [--mib N] [--channels N] [--rtt MS] [--seeds N]
#include <V0Node.h>
#include <sim/MuxNode.h>
#include <sim/PathCost.h>
#include <sim/V1Node.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#ifdef HAVE_LIBNICE
#include <nice/pseudotcp.h>

namespace {
// Null until the first NiceNode is built. Each NiceNode points it at the clock of its own run, so
// nodes that are alive together have to share one clock.
const ptcpsim::VirtualClock* g_nice_clock = nullptr;
}
// libnice's engine reads glib's monotonic clock and cannot be given the time: this definition
// interposes glib's for the whole program, so that engine runs on the simulator's clock too.
extern "C" gint64 g_get_monotonic_time(void) {
  // The simulator counts milliseconds and glib microseconds: a virtual time of 25 is returned as
  // 25000.
  return g_nice_clock ? static_cast<gint64>(g_nice_clock->now()) * 1000 : 0;
}
#endif

using namespace ptcpsim;

namespace {

// Real processor time of the process. The virtual clock advances without regard to how long the
// simulation computes, so the cost per MB needs this second clock.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Outcome of one transfer. The run counts as good only when done is set and errors is 0: done says
// that the receiver got the full number of bytes, errors counts bytes that differ from the
// expected pattern.
struct Result {
  bool done = false;
  double seconds = 0;  // protocol time
  double cpu = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
};

// Node a on side 0 sends and node b on side 1 receives. Clock, pipe and nodes are all built anew,
// so no state carries over from one run to the next, and the seed makes the path's random choices
// repeatable.
Result run_v1(uint64_t bytes, uint32_t rtt, double loss, uint64_t seed) {
  VirtualClock clock;
  PipeConfig cfg;
  // Each direction gets half the round trip in whole milliseconds: 50 gives 25 each way.
  cfg.one_way_ms = rtt / 2;
  cfg.loss = loss;
  cfg.seed = seed;
  Pipe pipe(clock, cfg);
  Sim sim(clock, pipe);
  V1Node a(clock, pipe, 0), b(clock, pipe, 1);
  sim.attach(0, &a);
  sim.attach(1, &b);
  const double c0 = cpu_seconds();
  const uint64_t t0 = clock.now();
  a.tcp().Connect();
  a.start_sending(bytes);
  Result r;
  // A closed end also stops the run, so the byte count is checked once more before the transfer is
  // called done. The limit is one hour of virtual time, 3600 * 1000 ms after the start, which ends
  // a stalled transfer.
  r.done = sim.run([&] { return b.received() == bytes || a.closed() || b.closed(); }, t0 + 3600 * 1000) &&
           b.received() == bytes;
  // Read from the virtual clock, so the speed of the machine has no influence on the MB/s figure.
  r.seconds = (clock.now() - t0) / 1000.0;
  r.cpu = cpu_seconds() - c0;
  r.bytes = b.received();
  r.errors = b.mismatches();
  return r;
}

// The v0 engine (connect handshake, MTU 1400 as its punch session uses) over the same pipe.
Result run_v0(uint64_t bytes, uint32_t rtt, double loss, uint64_t seed) {
  VirtualClock clock;
  PipeConfig cfg;
  cfg.one_way_ms = rtt / 2;
  cfg.loss = loss;
  cfg.seed = seed;
  Pipe pipe(clock, cfg);
  Sim sim(clock, pipe);
  V0Node a(clock, pipe, 0), b(clock, pipe, 1);
  sim.attach(0, &a);
  sim.attach(1, &b);
  const double c0 = cpu_seconds();
  const uint64_t t0 = clock.now();
  // Only the sender connects; the receiving node is just attached to the pipe and answers what
  // arrives.
  a.connect();
  a.start_sending(bytes);
  Result r;
  r.done = sim.run([&] { return b.received() == bytes || a.closed() || b.closed(); }, t0 + 3600 * 1000) &&
           b.received() == bytes;
  r.seconds = (clock.now() - t0) / 1000.0;
  r.cpu = cpu_seconds() - c0;
  r.bytes = b.received();
  r.errors = b.mismatches();
  return r;
}

#ifdef HAVE_LIBNICE
// libnice's engine as a node: same pipe, same virtual clock.
class NiceNode : public Node {
 public:
  // The library takes plain C function pointers, so the lambdas capture nothing and get the node
  // back through user_data. That pointer is this object's address, so a node must not be moved or
  // copied while its socket lives.
  NiceNode(VirtualClock& clock, Pipe& pipe, int side) : clock_(clock), pipe_(pipe), side_(side) {
    cbs_.user_data = this;
    cbs_.PseudoTcpOpened = [](PseudoTcpSocket*, gpointer d) { static_cast<NiceNode*>(d)->pump_send(); };
    cbs_.PseudoTcpReadable = [](PseudoTcpSocket*, gpointer d) { static_cast<NiceNode*>(d)->pump_recv(); };
    cbs_.PseudoTcpWritable = [](PseudoTcpSocket*, gpointer d) { static_cast<NiceNode*>(d)->pump_send(); };
    cbs_.PseudoTcpClosed = [](PseudoTcpSocket*, guint32, gpointer d) { static_cast<NiceNode*>(d)->closed_ = true; };
    // Reports success whatever the pipe does with the datagram. The engine therefore learns of a
    // loss only from missing acknowledgements, as on a real path.
    cbs_.WritePacket = [](PseudoTcpSocket*, const gchar* buf, guint32 len, gpointer d) {
      auto* self = static_cast<NiceNode*>(d);
      self->pipe_.send(self->side_, reinterpret_cast<const uint8_t*>(buf), len);
      return WR_SUCCESS;
    };
    // Set before the socket is created, so that any time the engine reads while starting up
    // already comes from this run's clock.
    g_nice_clock = &clock_;
    // The 7 is the conversation number. The engine rejects segments that carry another one, so
    // both ends of a transfer must use the same.
    sock_ = pseudo_tcp_socket_new(7, &cbs_);
    pseudo_tcp_socket_notify_mtu(sock_, 1492);
  }
  ~NiceNode() override { g_object_unref(sock_); }
  void connect() {
    pseudo_tcp_socket_connect(sock_);
    // Connecting sends the first segment and starts its resend timer; without this refresh the
    // simulator would not know when to wake the node if that segment is lost.
    update();
  }
  // May be called before the connection is open. The send is then refused, but total_ is kept and
  // the opened callback starts the pump again.
  void start_sending(uint64_t total) {
    total_ = total;
    pump_send();
  }
  void deliver(const uint8_t* data, size_t len) override {
    // The opened, readable and writable callbacks can run inside this call and send or read on
    // their own. The deadline is refreshed afterwards, so it covers what they did as well.
    pseudo_tcp_socket_notify_packet(sock_, reinterpret_cast<const gchar*>(data), static_cast<guint32>(len));
    update();
  }
  std::optional<uint64_t> deadline() const override { return deadline_; }
  void on_deadline(uint64_t) override {
    // Resends and delayed acknowledgements happen in here, and the next deadline depends on them,
    // hence the refresh that follows.
    pseudo_tcp_socket_notify_clock(sock_);
    update();
  }
  uint64_t received() const { return received_; }
  uint64_t mismatches() const { return mismatches_; }
  bool closed() const { return closed_; }

 private:
  // Copies the engine's next wake-up time to deadline_, which the simulator reads. A time already
  // past is raised to the present: 990 at a clock of 1000 becomes 1000. When the engine wants no
  // further wake-up, the deadline is cleared.
  void update() {
    guint64 t = 0;
    if (pseudo_tcp_socket_get_next_clock(sock_, &t))
      deadline_ = std::max<uint64_t>(t, clock_.now());
    else
      deadline_.reset();
  }
  void pump_send() {
    char buf[4096];
    // Offers data until the engine refuses it, normally because its send buffer is full; the
    // writable callback then resumes from sent_.
    while (sent_ < total_) {
      const size_t n = std::min<uint64_t>(sizeof buf, total_ - sent_);
      // The pattern depends only on the position in the stream, so a block can be made again from
      // any offset and nothing has to be stored for a retry.
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(stream_byte(sent_ + i));
      const gint r = pseudo_tcp_socket_send(sock_, buf, static_cast<guint32>(n));
      if (r <= 0) return;
      // The engine may take less than was offered. If it takes 1000 of 4096 bytes, the next block
      // starts at position 1000.
      sent_ += static_cast<uint64_t>(r);
    }
  }
  void pump_recv() {
    char buf[8192];
    // Reads until the engine has nothing left. Stopping earlier could stall the transfer, since
    // the engine signals readable again only after a read has come back empty.
    for (;;) {
      const gint r = pseudo_tcp_socket_recv(sock_, buf, sizeof buf);
      if (r <= 0) return;
      // Each byte is compared with the pattern at its absolute position, so data that is out of
      // order or shifted shows up as mismatches even when the total length is right.
      for (gint i = 0; i < r; ++i)
        if (static_cast<uint8_t>(buf[i]) != stream_byte(received_ + i)) ++mismatches_;
      received_ += static_cast<uint64_t>(r);
    }
  }

  VirtualClock& clock_;
  Pipe& pipe_;
  int side_;
  PseudoTcpCallbacks cbs_{};
  PseudoTcpSocket* sock_ = nullptr;
  std::optional<uint64_t> deadline_;
  uint64_t total_ = 0, sent_ = 0, received_ = 0, mismatches_ = 0;
  bool closed_ = false;
};

// The v0 engine against libnice's over the same pipe: both speak the same connect message and
// 24-byte segment head, so a whole, in-order stream shows the v0 wire form agrees with libnice's.
Result run_v0_nice(uint64_t bytes, uint32_t rtt, double loss, uint64_t seed, bool v0_sends) {
  VirtualClock clock;
  PipeConfig cfg;
  cfg.one_way_ms = rtt / 2;
  cfg.loss = loss;
  cfg.seed = seed;
  Pipe pipe(clock, cfg);
  Sim sim(clock, pipe);
  V0Node v(clock, pipe, 0);
  NiceNode n(clock, pipe, 1);
  sim.attach(0, &v);
  sim.attach(1, &n);
  const double c0 = cpu_seconds();
  const uint64_t t0 = clock.now();
  // The sending side is also the one that connects, so the two directions test the handshake with
  // each engine as the opener.
  if (v0_sends) {
    v.connect();
    v.start_sending(bytes);
  } else {
    // This first send is refused because the socket is not connected yet; the data starts to flow
    // from the opened callback once the handshake is through.
    n.start_sending(bytes);
    n.connect();
  }
  // Follows whichever node receives, so the stop test, the final check and the byte count all look
  // at the same end.
  auto received = [&] { return v0_sends ? n.received() : v.received(); };
  Result r;
  r.done = sim.run([&] { return received() == bytes || v.closed() || n.closed(); }, t0 + 3600 * 1000) &&
           received() == bytes;
  r.seconds = (clock.now() - t0) / 1000.0;
  r.cpu = cpu_seconds() - c0;
  r.bytes = received();
  r.errors = v0_sends ? n.mismatches() : v.mismatches();
  return r;
}

Result run_nice(uint64_t bytes, uint32_t rtt, double loss, uint64_t seed) {
  VirtualClock clock;
  PipeConfig cfg;
  cfg.one_way_ms = rtt / 2;
  cfg.loss = loss;
  cfg.seed = seed;
  Pipe pipe(clock, cfg);
  Sim sim(clock, pipe);
  // Both nodes set the shared glib clock pointer to the same clock, so the two engines agree on
  // the time.
  NiceNode a(clock, pipe, 0), b(clock, pipe, 1);
  sim.attach(0, &a);
  sim.attach(1, &b);
  const double c0 = cpu_seconds();
  const uint64_t t0 = clock.now();
  a.start_sending(bytes);
  a.connect();
  Result r;
  r.done = sim.run([&] { return b.received() == bytes || a.closed() || b.closed(); }, t0 + 3600 * 1000) &&
           b.received() == bytes;
  r.seconds = (clock.now() - t0) / 1000.0;
  r.cpu = cpu_seconds() - c0;
  r.bytes = b.received();
  r.errors = b.mismatches();
  return r;
}
#endif

// One name for opening either engine, so that the templates below need not know that V1Node
// connects through its tcp().
void connect(V1Node& n) { n.tcp().Connect(); }
void connect(V0Node& n) { n.connect(); }

// Channels side by side over one pipe, each with its share of the bytes.
template <typename NodeT>
void run_channels(const char* engine, uint64_t bytes, uint32_t channels, uint32_t rtt, double loss, double bound) {
  VirtualClock clock;
  PipeConfig cfg;
  cfg.one_way_ms = rtt / 2;
  cfg.loss = loss;
  Pipe pipe(clock, cfg);
  Sim sim(clock, pipe);
  MuxNode left, right;
  std::vector<std::unique_ptr<NodeT>> tx, rx;
  for (uint32_t c = 0; c < channels; ++c) {
    // The number 100 + c is given to both ends of a channel and to both MuxNodes, so the two sides
    // of a channel must be numbered alike.
    tx.push_back(std::make_unique<NodeT>(clock, pipe, 0, 100 + c));
    rx.push_back(std::make_unique<NodeT>(clock, pipe, 1, 100 + c));
    // The MuxNodes get plain pointers; tx and rx own the nodes and have to keep them until the run
    // is over.
    left.add(100 + c, tx.back().get());
    right.add(100 + c, rx.back().get());
  }
  sim.attach(0, &left);
  sim.attach(1, &right);
  // At least 1 MiB per channel. 64 MiB over 16 channels is 4 MiB each, but 8 MiB would give 512
  // KiB and is raised, so the total below is computed from each and not from bytes.
  const uint64_t each = std::max<uint64_t>(bytes / channels, 1 << 20);
  const uint64_t t0 = clock.now();
  const double c0 = cpu_seconds();
  std::vector<double> finish(channels, 0);
  for (auto& t : tx) {
    connect(*t);
    t->start_sending(each);
  }
  sim.run(
      [&] {
        // The stop test also records when each channel finished, with 0 meaning not yet. It goes
        // through all channels on every call instead of stopping at the first unfinished one,
        // otherwise a later channel's finish would be stamped too late.
        bool all = true;
        for (uint32_t c = 0; c < channels; ++c) {
          if (finish[c] == 0 && rx[c]->received() == each) finish[c] = (clock.now() - t0) / 1000.0;
          all = all && finish[c] != 0;
        }
        return all;
      },
      t0 + 3600 * 1000);
  const double cpu = cpu_seconds() - c0;
  double lo = 1e18, hi = 0, total_time = 0;
  uint64_t errors = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    // A channel that did not finish gets rate 0, which pulls lo to 0 and marks the line
    // INCOMPLETE.
    const double rate = finish[c] > 0 ? each / 1e6 / finish[c] : 0;
    lo = std::min(lo, rate);
    hi = std::max(hi, rate);
    // The total rate is measured up to the finish of the slowest channel.
    total_time = std::max(total_time, finish[c]);
    errors += rx[c]->mismatches();
  }
  const double total_mb = each * channels / 1e6;
  // The bound is that of a single window while each channel has its own, so the factor can go
  // above 1.
  std::printf("%s, %u channels, loss %.0f%%: total %.3f MB/s (%.2f x one window bound), per channel %.3f..%.3f MB/s,"
              " max/min %.2f, cpu %.3f ms/MB %s\n",
              engine, channels, loss * 100, total_mb / total_time, total_mb / total_time / bound, lo, hi,
              lo > 0 ? hi / lo : 0.0, cpu * 1000 / total_mb, errors == 0 && lo > 0 ? "ok" : "INCOMPLETE");
}

// Lets carry open whichever node type it is given: the call inside picks the matching connect
// overload.
struct Opener {
  template <class N>
  void operator()(N& n) const {
    connect(n);
  }
};

// Both ways at once over 30 % reordering at each loss, against every bare segment answered.
template <typename NodeT>
void run_two_way(const char* engine, uint32_t rtt, uint32_t seeds) {
  constexpr uint64_t kMiB = 1 << 20;
  for (double loss : {0.01, 0.05, 0.10}) {
    double paid = 0, every = 0;
    uint64_t paid_dg = 0, every_dg = 0;
    bool whole = true;
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      PipeConfig cfg = lossy(loss, 0.30, 0.0, seed);
      cfg.one_way_ms = rtt / 2;
      // Both runs use the same configuration, seed included, so they differ only in the last
      // argument, which has every bare segment answered.
      const PathCost with = carry<NodeT>(cfg, kMiB, kMiB, Opener{});
      const PathCost all = carry<NodeT>(cfg, kMiB, kMiB, Opener{}, true);
      paid += with.seconds;
      every += all.seconds;
      paid_dg += with.datagrams;
      every_dg += all.datagrams;
      whole = whole && with.whole && all.whole;
    }
    // The ratio in brackets compares the summed times: means of 9 s and 12 s would print 0.750,
    // and below 1 means that answering every bare segment is slower.
    std::printf("%s both ways, loss %2.0f%%, reorder 30%%: %6.2f s, every bare segment answered %6.2f s (%.3f),"
                " datagrams %llu / %llu %s\n",
                engine, loss * 100, paid / seeds, every / seeds, paid / every,
                static_cast<unsigned long long>(paid_dg / seeds), static_cast<unsigned long long>(every_dg / seeds),
                whole ? "ok" : "INCOMPLETE");
  }
  uint64_t both = 0, one_way = 0;
  bool whole = true;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    PipeConfig cfg = lossy(0.05, 0.30, 0.20, seed);
    cfg.one_way_ms = rtt / 2;
    // The same path carries each direction alone and then both together. A ratio below 1 means
    // that the two directions together need fewer datagrams than when run separately.
    const PathCost there = carry<NodeT>(cfg, kMiB, 0, Opener{});
    const PathCost back = carry<NodeT>(cfg, 0, kMiB, Opener{});
    const PathCost two = carry<NodeT>(cfg, kMiB, kMiB, Opener{});
    both += two.datagrams;
    one_way += there.datagrams + back.datagrams;
    whole = whole && there.whole && back.whole && two.whole;
  }
  std::printf("%s both ways, loss 5%%, reorder 30%%, duplicates 20%%: %llu datagrams, the two one-way runs %llu"
              " (%.2f) %s\n",
              engine, static_cast<unsigned long long>(both / seeds), static_cast<unsigned long long>(one_way / seeds),
              static_cast<double>(both) / static_cast<double>(one_way), whole ? "ok" : "INCOMPLETE");
}

// MB are 10^6 bytes, taken from what arrived, so an incomplete run still shows its rate. 64 MiB is
// 67.1 MB; in 60 s that makes 1.118 MB/s, or 0.91 of the 1.229 MB/s bound at 50 ms.
void print(const char* what, const Result& r, double bound) {
  const double mb = r.bytes / 1e6;
  const double mbs = r.seconds > 0 ? mb / r.seconds : 0;
  std::printf("%-34s %8.3f MB/s  %5.2f of bound  %7.1f s  cpu %6.3f ms/MB  %s\n", what, mbs, mbs / bound, r.seconds,
              mb > 0 ? r.cpu * 1000 / mb : 0.0, r.done && r.errors == 0 ? "ok" : "INCOMPLETE");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  uint32_t channels = 16, rtt = 50, seeds = 40;
  // Options are read as name and value pairs. An unknown name is skipped along with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--channels")) channels = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rtt")) rtt = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    // At least one seed, because the sums are divided by this number.
    if (!std::strcmp(argv[i], "--seeds")) seeds = static_cast<uint32_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const uint64_t bytes = mib << 20;
  // One full window per round trip: 61440 B / 0.05 s = 1228800 B/s, about 1.229 MB/s.
  const double bound = 61440.0 / (rtt / 1000.0) / 1e6;
  std::printf("v1 and v0 pseudo-TCP, %llu MiB, RTT %u ms, window bound %.3f MB/s (61440 B / RTT)\n",
              static_cast<unsigned long long>(mib), rtt, bound);
  // Every engine runs with seed 1 at each loss rate, so repeated runs of the benchmark give the
  // same protocol times.
  for (double loss : {0.0, 0.01, 0.05, 0.10}) {
    char name[64];
    std::snprintf(name, sizeof name, "v1 ptcp, loss %.0f%%", loss * 100);
    print(name, run_v1(bytes, rtt, loss, 1), bound);
    std::snprintf(name, sizeof name, "v0 ptcp, loss %.0f%%", loss * 100);
    print(name, run_v0(bytes, rtt, loss, 1), bound);
#ifdef HAVE_LIBNICE
    std::snprintf(name, sizeof name, "libnice ptcp, loss %.0f%%", loss * 100);
    print(name, run_nice(bytes, rtt, loss, 1), bound);
    std::snprintf(name, sizeof name, "v0 -> libnice, loss %.0f%%", loss * 100);
    print(name, run_v0_nice(bytes, rtt, loss, 1, true), bound);
    std::snprintf(name, sizeof name, "libnice -> v0, loss %.0f%%", loss * 100);
    print(name, run_v0_nice(bytes, rtt, loss, 1, false), bound);
#else
    if (loss == 0.0) std::printf("libnice pseudo-TCP: not installed (libnice-dev), no comparison\n");
#endif
  }

  for (double loss : {0.0, 0.01}) {
    run_channels<V1Node>("v1", bytes, channels, rtt, loss, bound);
    run_channels<V0Node>("v0", bytes, channels, rtt, loss, bound);
  }

  std::printf("both ways at once, 1 MiB each way, mean of %u seeds (protocol time)\n", seeds);
  run_two_way<V1Node>("v1", rtt, seeds);
  run_two_way<V0Node>("v0", rtt, seeds);
  return 0;
}
