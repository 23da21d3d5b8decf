// The v0 engine alone and in pairs, on the simulated pipe's virtual time: the connect handshake
// and its window-scale option, the retransmission back-off, reassembly, probes, closing, and a
// stream under loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "V0Node.h"
#include "sim/Beds.h"
#include "sim/DrainThenClose.h"
#include "v0/ptcp/ptcp_log.h"

using namespace wz_ptcp_v0;
using ptcpsim::V0Node;
using wz_ptcp::segment_head;

namespace engine_test {

using ptcpsim::head_of;

namespace {

// The beds hand this value to their engines and seg() writes it into each head it builds, so
// hand-made segments and engines agree on the conv field.
constexpr uint32_t kConv = 7;
// 1376 bytes: what is left of a 1400-byte segment after the 24-byte head that seg() also puts in
// front of its payload.
constexpr uint32_t kMss = 1400 - 24;

// Builds the raw bytes an engine would receive: the head is encoded into the first 24 bytes and
// the payload copied in from offset 24. Both timestamps default to 0, so only a test about
// round-trip echoes has to pass them.
std::vector<uint8_t> seg(uint32_t seq, uint32_t ack, uint16_t wnd, uint8_t flags = 0,
                         std::vector<uint8_t> payload = {}, uint32_t tsval = 0, uint32_t tsecr = 0) {
  std::vector<uint8_t> d(24 + payload.size());
  wz_ptcp::encode_head(segment_head{kConv, seq, ack, flags, wnd, tsval, tsecr}, d.data());
  std::copy(payload.begin(), payload.end(), d.begin() + 24);
  return d;
}

// The payload follows the stream pattern from offset stream_at, which lets the receiving node
// count mismatches. Callers keep seq equal to 4 + stream_at, because the connect messages use up
// sequence numbers 0 to 3; stream offset 200, for example, travels as sequence 204.
std::vector<uint8_t> data_seg(uint32_t seq, uint32_t ack, size_t n, uint64_t stream_at, uint16_t wnd = 61440) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = ptcpsim::stream_byte(stream_at + i);
  return seg(seq, ack, wnd, 0, p);
}

// One engine whose segments are recorded and go nowhere; the test plays its peer by hand.
struct Solo : ptcpsim::SoloBed<V0Node> {
  Solo() : SoloBed(kConv) {}
  // Active open answered by hand: established, both sides at sequence 4, peer window 61440.
  void open() {
    // A failed ASSERT here leaves only open(), not the test that called it, so the test goes on
    // with an engine that is not established and its later checks fail too.
    ASSERT_EQ(a.connect(), 0);
    // The four payload bytes occupy the peer's sequence 0 to 3, and ack 4 covers the engine's own
    // four-byte connect message. This is why both directions go on from 4.
    feed(seg(0, 4, 61440, FLAG_CTL, {CTL_CONNECT, TCP_OPT_WND_SCALE, 1, 0}));
    ASSERT_EQ(a.tcp().state(), PseudoTcp::TCP_ESTABLISHED);
    // Drops the handshake segments, so that counts and indexes in a test start with the first
    // segment sent after the open.
    a.written().clear();
  }
  // Needs at least one recorded segment, since back() on an empty vector is undefined. Tests that
  // are not sure of one assert the size of written() first. The reference is into the record, so
  // clearing it or recording another segment can invalidate it.
  const std::vector<uint8_t>& last() { return a.written().back().bytes; }
};

// Two engines joined by the simulated pipe under the same conv. Nothing is written by hand here:
// open() starts the connect on a and lets the simulation carry the messages until both sides
// report open, or returns false after 60 s of virtual time.
struct Pair : ptcpsim::PairBed<V0Node> {
  explicit Pair(ptcpsim::PipeConfig cfg = {}) : PairBed(cfg, kConv) {}
  bool open() {
    a.connect();
    return sim.run([&] { return a.opened() && b.opened(); }, clock.now() + 60000);
  }
};

}  // namespace

TEST(PtcpV0Engine, HandshakeTakesSequenceZeroToThreeOnBothSidesAndDataStartsAtFour) {
  Pair p;
  // Recording has to be on before open(), or the handshake segments checked below would not be in
  // written().
  p.a.set_record(true);
  p.b.set_record(true);
  ASSERT_TRUE(p.open());
  ASSERT_GE(p.a.written().size(), 2u);
  ASSERT_GE(p.b.written().size(), 1u);

  const auto& syn = p.a.written()[0];
  EXPECT_TRUE(syn.is_syn);
  // 24 bytes of head and four of payload: the connect code, then the window-scale option as kind,
  // length and shift.
  ASSERT_EQ(syn.bytes.size(), 28u);
  segment_head h = head_of(syn.bytes);
  EXPECT_EQ(h.conv, kConv);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(h.ack, 0u);
  EXPECT_EQ(h.flags, FLAG_CTL);
  EXPECT_EQ(h.wnd, 61440u) << "the 61440-byte receive buffer needs no scaling";
  EXPECT_EQ(std::vector<uint8_t>(syn.bytes.begin() + 24, syn.bytes.end()),
            (std::vector<uint8_t>{CTL_CONNECT, TCP_OPT_WND_SCALE, 1, 0}));

  const auto& answer = p.b.written()[0];
  EXPECT_FALSE(answer.is_syn) << "only the connecting side's connect message is a SYN";
  ASSERT_EQ(answer.bytes.size(), 28u);
  h = head_of(answer.bytes);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(h.ack, 4u);
  EXPECT_EQ(h.flags, FLAG_CTL);
  EXPECT_EQ(std::vector<uint8_t>(answer.bytes.begin() + 24, answer.bytes.end()),
            (std::vector<uint8_t>{CTL_CONNECT, TCP_OPT_WND_SCALE, 1, 0}));

  const auto& ack = p.a.written()[1];
  EXPECT_FALSE(ack.is_syn);
  ASSERT_EQ(ack.bytes.size(), 24u);
  h = head_of(ack.bytes);
  EXPECT_EQ(h.seq, 4u);
  EXPECT_EQ(h.ack, 4u);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(ack.at - syn.at, 50u) << "acknowledged at once on arrival of the answer (one RTT)";

  // The four payload bytes of each connect message were counted as stream bytes, so with both
  // acknowledged the send and receive positions on either side stand at 4 with nothing in flight.
  for (V0Node* n : {&p.a, &p.b}) {
    EXPECT_EQ(n->tcp().snd_una(), 4u);
    EXPECT_EQ(n->tcp().snd_nxt(), 4u);
    EXPECT_EQ(n->tcp().rcv_nxt(), 4u);
    EXPECT_EQ(n->tcp().mss(), kMss);
    EXPECT_EQ(n->tcp().swnd_scale(), 0u);
  }

  // Clearing the record makes index 0 below the first data segment and not the connect message.
  p.a.written().clear();
  p.b.written().clear();
  p.a.start_sending(100);
  p.b.start_sending(100);
  ASSERT_TRUE(p.sim.run([&] { return p.a.received() == 100 && p.b.received() == 100; }, p.clock.now() + 5000));
  EXPECT_EQ(head_of(p.a.written().at(0).bytes).seq, 4u);
  EXPECT_EQ(head_of(p.b.written().at(0).bytes).seq, 4u);
  EXPECT_EQ(p.a.mismatches() + p.b.mismatches(), 0u);
}

// The listener's answer to a connect message carrying these options, and the send window that a
// window field of 1000 then gives.
struct ScaleCase {
  const char* name;
  std::vector<uint8_t> options;
  uint8_t scale;
};

TEST(PtcpV0Engine, ConnectOptionsSetTheSendWindowScale) {
  // The length byte of an option counts only the data behind it, not the kind and length bytes as
  // in standard TCP: the skipped MSS option has length 2 and two data bytes, and kind 9 with
  // length 3 hides exactly 1, 2, 3. The case with length 5 has one data byte left, so the walk
  // ends there and the scale stays 0.
  const std::vector<ScaleCase> cases = {
      {"scale 2", {TCP_OPT_WND_SCALE, 1, 2}, 2},
      {"no options", {}, 0},
      {"scale with length 2 is ignored", {TCP_OPT_WND_SCALE, 2, 1, 1}, 0},
      {"MSS skipped, then scale 1", {TCP_OPT_MSS, 2, 0x05, 0xb4, TCP_OPT_WND_SCALE, 1, 1}, 1},
      {"no-ops before scale 3", {TCP_OPT_NOOP, TCP_OPT_NOOP, TCP_OPT_WND_SCALE, 1, 3}, 3},
      {"end of list hides a later scale", {TCP_OPT_EOL, TCP_OPT_WND_SCALE, 1, 5}, 0},
      {"unknown kind skipped by its length", {9, 3, 1, 2, 3, TCP_OPT_WND_SCALE, 1, 4}, 4},
      {"length past the end ends the walk", {TCP_OPT_WND_SCALE, 5, 2}, 0},
      {"kind without its length byte", {TCP_OPT_WND_SCALE}, 0},
      {"shift above 14 taken as 14", {TCP_OPT_WND_SCALE, 1, 200}, 14},
  };
  for (const auto& c : cases) {
    // A new engine for each case, because the connect message moves the listener out of TCP_LISTEN
    // for good.
    Solo s;
    std::vector<uint8_t> payload{CTL_CONNECT};
    payload.insert(payload.end(), c.options.begin(), c.options.end());
    s.feed(seg(0, 0, 1000, FLAG_CTL, payload));
    EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_SYN_RECEIVED) << c.name;
    EXPECT_EQ(s.a.tcp().swnd_scale(), c.scale) << c.name;
    // The 16-bit window field is shifted left by the negotiated scale: 1000 gives 4000 with scale
    // 2, and 16384000 with the capped scale 14.
    EXPECT_EQ(s.a.tcp().snd_wnd(), 1000u << c.scale) << c.name;
    ASSERT_EQ(s.a.written().size(), 1u) << c.name;
    // The number of sequence numbers used depends on the options: one for the bare connect code,
    // four with a scale option, eight for MSS plus scale (1 + 4 + 3). The acknowledgement fed next
    // must therefore start at payload.size(), while its ack is 4 for the listener's own four-byte
    // answer.
    EXPECT_EQ(head_of(s.last()).ack, payload.size()) << c.name << ": the whole connect payload is acknowledged";
    // Its plain acknowledgement opens the listener.
    s.feed(seg(payload.size(), 4, 1000));
    EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_ESTABLISHED) << c.name;
    EXPECT_EQ(s.a.opened(), 1) << c.name;
  }
}

TEST(PtcpV0Engine, ControlSegmentsWithoutOrWithAnUnknownCodeAreRefused) {
  Solo s;
  // The temporary vector from seg() lives until the end of the full expression, so its data()
  // stays valid for the call.
  EXPECT_FALSE(s.a.tcp().NotifyPacket(seg(0, 0, 1000, FLAG_CTL).data(), 24));
  const auto unknown = seg(0, 0, 1000, FLAG_CTL, {7});
  EXPECT_FALSE(s.a.tcp().NotifyPacket(unknown.data(), unknown.size()));
  EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_LISTEN);
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(s.a.tcp().NotifyPacket(big.data(), big.size()));
  // One byte short of a whole head, so there is nothing that could be decoded.
  EXPECT_FALSE(s.a.tcp().NotifyPacket(big.data(), 23));
  EXPECT_TRUE(s.a.written().empty());
}

TEST(PtcpV0Engine, ConnectRetriesEverySecondAndGivesUpAfterThirtySends) {
  Solo s;
  ASSERT_EQ(s.a.connect(), 0);
  // A second connect on an engine that is already connecting is refused and must not add a message
  // to the thirty counted below.
  EXPECT_EQ(s.a.connect(), -1);
  // Thirty sends 1000 ms apart end 29 s after the first, so 120 s leaves ample time for the close
  // and would also show any send too many.
  s.run_for(120000);
  auto& w = s.a.written();
  ASSERT_EQ(w.size(), 30u) << "30 connect messages; the failed retransmission closes without a segment";
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_TRUE(w[i].is_syn);
    EXPECT_EQ(head_of(w[i].bytes).seq, 0u);
    EXPECT_EQ(head_of(w[i].bytes).flags, i == 0 ? FLAG_CTL : FLAG_CTL | FLAG_RETRANS) << i;
    if (i > 0) {
      EXPECT_EQ(w[i].at - w[i - 1].at, 1000u) << "the back-off stops at 1000 ms before the handshake ends";
    }
  }
  EXPECT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_ERR);
}

TEST(PtcpV0Engine, ShortestTimeoutBacksOffFrom250To500BeforeTheFirstRetransmission) {
  ptcpsim::PipeConfig cfg;
  cfg.one_way_ms = 5;
  Pair p(cfg);
  ASSERT_TRUE(p.open());
  p.a.start_sending(20 * kMss);
  ASSERT_TRUE(p.sim.run([&] { return p.b.received() == 20 * kMss; }, p.clock.now() + 10000));
  // Waits for the last acknowledgement as well as for delivery. Data still in flight when the pipe
  // is muted would be retransmitted and upset the counts below.
  ASSERT_TRUE(p.sim.run([&] { return p.a.tcp().snd_una() == p.a.tcp().snd_nxt(); }, p.clock.now() + 10000));
  ASSERT_EQ(p.a.tcp().rx_rto(), 250u) << "a 10 ms path gives the smallest timeout";

  p.pipe.set_mute(0, true);  // everything a sends from now on is lost
  p.a.set_record(true);
  p.sim.run(nullptr, p.clock.now() + 1000);  // idle: the clock settles on 4000 ms
  const uint64_t t0 = p.clock.now();
  // The earlier 20 full segments are already delivered, so raising the total by 100 bytes yields
  // exactly one short segment, sent at t0.
  p.a.start_sending(20 * kMss + 100);
  ASSERT_EQ(p.a.written().size(), 1u);
  EXPECT_EQ(p.a.written()[0].at, t0);

  // The timeline from t0: the 250 ms timeout passes without a resend and the timeout becomes 500;
  // at 500 ms the segment goes out again and the timeout is 1000; at 1500 ms it goes out a second
  // time and the timeout is 2000. Stopping at 499 shows that the first step only backs off.
  p.sim.run(nullptr, t0 + 499);
  EXPECT_EQ(p.a.written().size(), 1u) << "nothing is resent at 250 ms";
  EXPECT_EQ(p.a.tcp().rx_rto(), 500u);
  p.sim.run(nullptr, t0 + 500);
  ASSERT_EQ(p.a.written().size(), 2u);
  EXPECT_EQ(p.a.written()[1].at, t0 + 500);
  EXPECT_TRUE(head_of(p.a.written()[1].bytes).flags & FLAG_RETRANS);
  EXPECT_EQ(p.a.tcp().rx_rto(), 1000u);
  // A timeout drops the congestion window to a single segment, unlike the duplicate-ack recovery,
  // which keeps it above the slow-start threshold.
  EXPECT_EQ(p.a.tcp().cwnd(), kMss);
  p.sim.run(nullptr, t0 + 1500);
  ASSERT_EQ(p.a.written().size(), 3u);
  EXPECT_EQ(p.a.written()[2].at, t0 + 1500);
  EXPECT_EQ(p.a.tcp().rx_rto(), 2000u);
}

TEST(PtcpV0Engine, SendTakesOneSegmentOfAtMostOneMss) {
  Solo s;
  std::vector<uint8_t> data(kMss + 1, 1);
  EXPECT_EQ(s.a.tcp().Send(data.data(), 10), -1) << "not established";
  s.open();
  // One byte too many is refused as a whole, with no partial send. The next segment still starting
  // at sequence 4 shows that neither refused call used any sequence numbers.
  EXPECT_EQ(s.a.tcp().Send(data.data(), kMss + 1), -1);
  EXPECT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  ASSERT_EQ(s.a.written().size(), 1u);
  EXPECT_EQ(s.last().size(), 24u + kMss);
  EXPECT_EQ(head_of(s.last()).seq, 4u);
}

TEST(PtcpV0Engine, OutOfOrderSegmentsAreDeliveredTogetherWithAnImmediateAck) {
  Solo s;
  s.open();
  s.a.set_reading(true);
  // Bytes 200 to 399 arrive in two pieces while 0 to 199 are missing, so nothing can be delivered
  // and both answers repeat ack 4. Filling the gap releases all 400 bytes in one readable event,
  // with ack 4 + 400 = 404.
  s.feed(data_seg(4 + 200, 4, 100, 200));
  s.feed(data_seg(4 + 300, 4, 100, 300));
  EXPECT_EQ(s.a.received(), 0u);
  ASSERT_EQ(s.a.written().size(), 2u) << "each out-of-order segment is acknowledged at once";
  EXPECT_EQ(head_of(s.last()).ack, 4u);
  s.feed(data_seg(4, 4, 200, 0));
  EXPECT_EQ(s.a.received(), 400u);
  EXPECT_EQ(s.a.mismatches(), 0u);
  EXPECT_EQ(s.a.readable_events(), 1);
  ASSERT_EQ(s.a.written().size(), 3u);
  EXPECT_EQ(head_of(s.last()).ack, 404u);
}

TEST(PtcpV0Engine, OverlappingOrOversizedSegmentsAreDroppedWhole) {
  Solo s;
  s.open();
  // Reading is left off in this test, so the 100 bytes stay in the receive buffer and reduce its
  // free room.
  s.feed(data_seg(4, 4, 100, 0));
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 104u);
  // Half of this segment is new (sequence 104 to 153), but it is not trimmed to that part: rcv_nxt
  // and the held count stay as they were, and the peer has to send the new bytes again from 104.
  s.feed(data_seg(54, 4, 100, 50));  // overlaps bytes already received
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 104u);
  EXPECT_EQ(s.a.tcp().rbuf_held(), 100u);
  EXPECT_EQ(head_of(s.last()).ack, 104u) << "answered at once";
  const size_t before = s.a.written().size();
  // Ends one byte past the free room of the receive buffer.
  const uint32_t free = PseudoTcp::kRcvBufLen - 100;
  // With a 61440-byte buffer, free is 61340 and the room ends before sequence 104 + 61340 = 61444.
  // The segment starts at 61434 and its 11 bytes end before 61445, one too far, so even the ten
  // that would fit are not kept.
  s.feed(data_seg(104 + free - 10, 4, 11, 0));
  EXPECT_EQ(s.a.tcp().rbuf_held(), 100u);
  EXPECT_EQ(s.a.written().size(), before + 1);
  EXPECT_EQ(head_of(s.last()).ack, 104u);
}

TEST(PtcpV0Engine, RepeatedAndOverlappingOutOfOrderSegmentsAreHeldAsMergedRanges) {
  Solo s;
  s.open();
  s.a.set_reading(true);
  // A peer repeating segments behind a gap it never fills must not grow the held list.
  for (int i = 0; i < 500; ++i) s.feed(data_seg(4 + 1000, 4, 100, 1000));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  // Overlapping, touching and nested ranges join the one held range; a separate one stays apart.
  s.feed(data_seg(4 + 1050, 4, 100, 1050));
  // After these four segments the held range has grown from 1000..1100 to 900..1200: 1050..1150
  // overlaps its end, 1150..1200 only touches it, 900..1020 extends the front and 1010..1030 lies
  // inside. Overlap between segments beyond the gap is thus merged, while overlap with bytes
  // already received in order drops the segment.
  s.feed(data_seg(4 + 1150, 4, 50, 1150));
  s.feed(data_seg(4 + 900, 4, 120, 900));
  s.feed(data_seg(4 + 1010, 4, 20, 1010));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  s.feed(data_seg(4 + 2000, 4, 100, 2000));
  EXPECT_EQ(s.a.tcp().recv_list_size(), 2u);
  EXPECT_EQ(s.a.received(), 0u);
  // Filling the first gap delivers 0..1200 at once; the range at 2000 waits for its own gap.
  s.feed(data_seg(4, 4, 900, 0));
  EXPECT_EQ(s.a.received(), 1200u);
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 4u + 1200);
  EXPECT_EQ(s.a.tcp().recv_list_size(), 1u);
  s.feed(data_seg(4 + 1200, 4, 800, 1200));
  EXPECT_EQ(s.a.received(), 2100u);
  EXPECT_EQ(s.a.mismatches(), 0u);
  EXPECT_EQ(s.a.tcp().recv_list_size(), 0u);
  EXPECT_EQ(head_of(s.last()).ack, 4u + 2100);
}

TEST(PtcpV0Engine, FourthDuplicateAckGrowsTheWindowAndDuplicatesWithPayloadDoNotCount) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(kMss, 3);
  // Open the congestion window first: each acknowledged segment adds one MSS in slow start.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
    // snd_nxt is read after the Send, so this acknowledges everything sent so far and leaves
    // nothing in flight before the next round.
    s.feed(seg(4, s.a.tcp().snd_nxt(), 61440));
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  const uint32_t una = s.a.tcp().snd_una();
  ASSERT_EQ(s.a.tcp().snd_nxt() - una, 4 * kMss);
  s.feed(seg(4, una, 61440));
  s.feed(data_seg(4, una, 10, 0));  // carries payload: not a duplicate
  // The ten payload bytes moved the engine's receive position to 14, so the peer's empty segments
  // carry sequence 4 + 10 from here on.
  s.feed(seg(4 + 10, una, 61440));
  EXPECT_EQ(s.a.tcp().dup_acks(), 2);
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 0u);
  s.feed(seg(4 + 10, una, 61440));
  EXPECT_EQ(s.a.tcp().dup_acks(), 3);
  ASSERT_EQ(s.count_flag(FLAG_RETRANS), 1u);
  // 5504 bytes are in flight, so half of that and two segments are both 2752. Recovery sets the
  // congestion window to 2752 + 3 * 1376 = 6880, and the next duplicate adds one more segment for
  // 8256.
  const uint32_t ssthresh = std::max(4 * kMss / 2, 2 * kMss);
  EXPECT_EQ(s.a.tcp().ssthresh(), ssthresh);
  EXPECT_EQ(s.a.tcp().cwnd(), ssthresh + 3 * kMss);
  s.feed(seg(4 + 10, una, 61440));
  EXPECT_EQ(s.a.tcp().cwnd(), ssthresh + 4 * kMss);
}

TEST(PtcpV0Engine, SmallWindowIsProbedAndSilenceClosesAfter15Seconds) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(kMss, 3);
  // Sequence and ack repeat the current positions, so the only thing this segment changes is the
  // window.
  s.feed(seg(4, 4, 100));  // the peer's window shrinks to 100 bytes
  ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  EXPECT_TRUE(s.a.written().empty()) << "a segment longer than the window waits whole";
  s.run_for(20000);
  ASSERT_FALSE(s.a.written().empty());
  const auto& w = s.a.written();
  size_t probes = 0;
  for (const auto& x : w)
    if (x.bytes.size() == 24 && (head_of(x.bytes).flags & FLAG_RST) == 0) {
      // The waiting segment has used no sequence number, so snd_nxt is still 4 and the probe
      // carries 3, which the peer has already acknowledged. Empty segments with FLAG_RST are left
      // out of the count because the close may send one.
      EXPECT_EQ(head_of(x.bytes).seq, 3u) << "probe with snd_nxt - 1";
      ++probes;
    }
  EXPECT_GE(probes, 3u);
  EXPECT_EQ(s.a.closed(), 1);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_TMOUT);
}

TEST(PtcpV0Engine, SegmentWaitingForTheWindowDoesNotHoldBackTheAcknowledgement) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(kMss, 3);
  s.feed(seg(4, 4, 1000));
  ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  ASSERT_TRUE(s.a.written().empty());
  // The window of 1000 is passed on purpose: the default of 61440 would let the waiting 1376-byte
  // segment go, and that could carry the acknowledgement itself. The 24-byte answer below proves a
  // bare acknowledgement.
  s.feed(data_seg(4, 4, 100, 0, 1000));
  ASSERT_EQ(s.a.written().size(), 1u) << "received payload is acknowledged at once";
  EXPECT_EQ(head_of(s.last()).ack, 104u);
  EXPECT_EQ(s.last().size(), 24u);
}

TEST(PtcpV0Engine, IdleClockIsFirst500Then4000AndClosed60000) {
  Solo s;
  int32_t t = 0;
  // clock_check returns through t how many milliseconds to wait until the next evaluation, and
  // returns false once the engine is closed, though t is still set then. Virtual time does not
  // move between the calls, so the change from 500 to 4000 comes from the first evaluation alone.
  ASSERT_TRUE(s.a.tcp().clock_check(s.clock.now32(), t));
  EXPECT_EQ(t, 500);
  ASSERT_TRUE(s.a.tcp().clock_check(s.clock.now32(), t));
  EXPECT_EQ(t, 4000);
  s.feed(seg(0, 0, 0, FLAG_RST));
  EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_CLOSED);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_RCVRST);
  EXPECT_FALSE(s.a.tcp().clock_check(s.clock.now32(), t));
  EXPECT_EQ(t, 60000);
}

TEST(PtcpV0Engine, SilentPeerGetsTwoKeepaliveProbesThenAReset) {
  Solo s;
  s.open();
  // Gets the short first interval out of the way, so that the evaluations counted from t0 are 4000
  // ms apart.
  s.run_for(1000);  // the first tick
  std::vector<uint64_t> probes;
  // Zero stands for no reset seen; the reset can only come long after virtual time has moved on.
  uint64_t reset_at = 0;
  const uint64_t t0 = s.clock.now();
  s.run_for(300 * 4000);
  for (const auto& w : s.a.written()) {
    const auto h = head_of(w.bytes);
    if (h.flags & FLAG_RST)
      reset_at = w.at;
    else
      probes.push_back(w.at);
  }
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NE(reset_at, 0u);
  EXPECT_EQ(s.a.tcp().last_close(), PseudoTcp::CT_RST);
  // Idle evaluations 226 and 227 probe, 228 closes (4 s apart).
  EXPECT_NEAR(double(probes[0] - t0) / 4000.0, 225.0, 1.0);
  EXPECT_EQ(probes[1] - probes[0], 4000u);
  EXPECT_EQ(reset_at - probes[1], 4000u);
}

TEST(PtcpV0Engine, ResetWithUnreadDataLetsTheReaderDrainThenCloses) {
  Solo s;
  s.open();
  s.feed(data_seg(4, 4, 300, 0));
  // Sequence 304 is 4 plus the 300 bytes just fed, so the reset arrives in order behind data the
  // reader has not taken yet.
  s.feed(seg(304, 4, 61440, FLAG_RST));
  ptcpsim::expect_drain_then_close(s.a, 300);
}

TEST(PtcpV0Engine, GracefulCloseSendsTheResetOnlyAfterTheLastAck) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(500, 3);
  ASSERT_EQ(s.a.tcp().Send(data.data(), 500), 500);
  // With false the close waits for the unacknowledged 500 bytes: the reset is held back until ack
  // 4 + 500 = 504 arrives, and only then does the engine report closed.
  s.a.tcp().Close(false);
  EXPECT_EQ(s.count_flag(FLAG_RST), 0u);
  s.feed(data_seg(4, 4, 50, 0));  // not acknowledging: ignored while closing
  EXPECT_EQ(s.a.tcp().rcv_nxt(), 4u);
  EXPECT_EQ(s.count_flag(FLAG_RST), 0u);
  s.feed(seg(4, 504, 61440));
  EXPECT_EQ(s.count_flag(FLAG_RST), 1u);
  EXPECT_EQ(s.a.closed(), 1);
}

TEST(PtcpV0Engine, LongRunOfDuplicateAcksRetransmitsOnlyOnce) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(kMss, 3);
  ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  s.feed(seg(4, s.a.tcp().snd_nxt(), 61440));
  ASSERT_EQ(s.a.tcp().Send(data.data(), kMss), static_cast<int>(kMss));
  const uint32_t una = s.a.tcp().snd_una();
  // 300 is chosen against an 8-bit count: if it wrapped at 256, the 259th duplicate would make it
  // 3 again and trigger another retransmission. The count has to stop at 255 instead.
  for (int i = 0; i < 300; ++i) s.feed(seg(4, una, 61440));
  EXPECT_EQ(s.count_flag(FLAG_RETRANS), 1u) << "the count must not wrap and start a second recovery";
  EXPECT_EQ(s.a.tcp().dup_acks(), 255);
  EXPECT_EQ(s.a.tcp().state(), PseudoTcp::TCP_ESTABLISHED);
}

TEST(PtcpV0Engine, AckInsideASegmentAndAnEchoFromTheFutureKeepTheEngineRunning) {
  Solo s;
  s.open();
  std::vector<uint8_t> data(1000, 3);
  ASSERT_EQ(s.a.tcp().Send(data.data(), 1000), 1000);
  ASSERT_EQ(s.a.tcp().Send(data.data(), 1000), 1000);
  const uint32_t rto = s.a.tcp().rx_rto();
  // The ack falls 500 bytes into the second segment, and the last argument echoes a time 100 s
  // ahead of the clock. Only the first segment is released; the second stays listed whole until
  // ack 2004 covers it.
  s.feed(seg(4, 4 + 1500, 61440, 0, {}, 0, s.clock.now32() + 100000));
  EXPECT_EQ(s.a.tcp().snd_una(), 4u + 1000) << "counted up to the last whole segment";
  EXPECT_EQ(s.a.tcp().send_list_size(), 1u);
  EXPECT_EQ(s.a.tcp().rx_rto(), rto) << "no round-trip sample from a future echo";
  s.feed(seg(4, 4 + 2000, 61440));
  EXPECT_EQ(s.a.tcp().snd_una(), 4u + 2000);
  EXPECT_EQ(s.a.tcp().send_list_size(), 0u);
  EXPECT_EQ(s.a.tcp().sbuf_held(), 0u);
  // A further Send succeeding shows that the connection is still usable after both odd
  // acknowledgements.
  EXPECT_EQ(s.a.tcp().Send(data.data(), 1000), 1000);
}

// Hostile and stray segments: random heads, flags, options and lengths, into a listening and an
// open engine. Nothing may overrun the rings or stop the engine other than by a reset it was sent.
TEST(PtcpV0Engine, RandomSegmentsKeepRingsAndListsInBounds) {
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failing round
  // comes up again on the next run.
  std::mt19937 rng(60);
  for (int round = 0; round < 40; ++round) {
    Solo s;
    // Even rounds start with a listening engine and odd ones with an established engine.
    if (round % 2) s.open();
    std::vector<uint8_t> data(kMss, 9);
    for (int i = 0; i < 2000 && s.a.tcp().state() != PseudoTcp::TCP_CLOSED; ++i) {
      const uint32_t base = s.a.tcp().rcv_nxt();
      // A third of the sequence numbers are arbitrary; the rest lie from 2000 below rcv_nxt to
      // 67999 above it, reaching old data, the receive window and the space past its end.
      const uint32_t seq = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : base + rng() % 70000 - 2000;
      const uint32_t ack = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : s.a.tcp().snd_una() + rng() % 3000;
      uint8_t flags = static_cast<uint8_t>(rng() % 2 ? 0 : rng() & (FLAG_CTL | FLAG_RETRANS));
      // Resets are kept rare because one that is accepted closes the engine and ends the round
      // early.
      if (rng() % 500 == 0) flags |= FLAG_RST;
      std::vector<uint8_t> payload(rng() % 4 == 0 ? rng() % 12 : rng() % 1600);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      // A random first byte would seldom be the connect code, so half of the control segments with
      // payload get it and take their random bytes into the option walk.
      if ((flags & FLAG_CTL) && !payload.empty() && rng() % 2) payload[0] = CTL_CONNECT;
      auto d = seg(seq, ack, static_cast<uint16_t>(rng()), flags, payload);
      // Cuts the segment to 0 to 23 bytes, less than a head.
      if (rng() % 20 == 0) d.resize(rng() % 24);
      (void)s.a.tcp().NotifyPacket(d.data(), d.size());
      if (rng() % 5 == 0) (void)s.a.tcp().Send(data.data(), 1 + rng() % kMss);
      if (rng() % 7 == 0) {
        uint8_t buf[4096];
        (void)s.a.tcp().Recv(buf, sizeof buf);
      }
      if (rng() % 11 == 0) s.run_for(rng() % 3000);
      ASSERT_LE(s.a.tcp().sbuf_held(), PseudoTcp::kSndBufLen);
      ASSERT_LE(s.a.tcp().rbuf_held(), PseudoTcp::kRcvBufLen);
      ASSERT_LE(s.a.tcp().send_list_size(), PseudoTcp::kSndBufLen / 25);
      ASSERT_LE(s.a.tcp().swnd_scale(), 14);
      // Acknowledged data must not pass what was sent. Sequence numbers are 32-bit and wrap, so
      // the order is tested with after32 and not with a plain comparison.
      ASSERT_FALSE(wz_ptcp::after32(s.a.tcp().snd_una(), s.a.tcp().snd_nxt()));
    }
  }
}

TEST(PtcpV0Engine, LinesGoToATestSinkWithThePrefixAndConvWhileItIsSet) {
  std::vector<std::string> lines;
  wz_ptcp_v0::set_log_sink([&](const std::string& line) { lines.push_back(line); });
  {
    ptcpsim::VirtualClock clock;
    ptcpsim::Pipe pipe(clock, {});
    V0Node a(clock, pipe, 0, 4321);
    uint8_t d[10] = {};
    EXPECT_EQ(a.tcp().Send(d, 10), -1);  // "conn fail" before the open
  }
  // The sink is set through a free function, outside any engine, and its lambda refers to the
  // local lines. It has to be removed before lines goes out of scope, or later log output would
  // write into a destroyed vector.
  wz_ptcp_v0::set_log_sink(nullptr);
  const size_t seen = lines.size();
  // One matching line is enough, since the engine may log others while the sink is set.
  bool found = false;
  for (const auto& l : lines)
    found = found || std::regex_search(l, std::regex(R"(^\[\d+/\d+ \d+:\d+:\d+\]<PTCP>\[Send:\d+\]\[conv=4321\] conn fail: m_state\(\d+\) != TCP_ESTABLISHED$)"));
  EXPECT_TRUE(found) << (lines.empty() ? std::string("no lines") : lines.front());
  {
    ptcpsim::VirtualClock clock;
    ptcpsim::Pipe pipe(clock, {});
    V0Node a(clock, pipe, 0, 4321);
    uint8_t d[10] = {};
    EXPECT_EQ(a.tcp().Send(d, 10), -1);
  }
  EXPECT_EQ(lines.size(), seen);  // the removed sink takes nothing more
}
}  // namespace engine_test
