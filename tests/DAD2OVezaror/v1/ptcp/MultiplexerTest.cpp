// The multiplexer on a real I/O context: routing, passive open, limits, reading and writing,
// closing and stopping, the channel clock.
#include <gtest/gtest.h>
#include <ptcp_io.h>
#include "shared/ptcp/segment_head.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "sim/MuxWait.h"

using namespace wz_ptcp;

namespace multiplexer_test {
using Packets = std::vector<std::pair<const uint8_t*, size_t>>;

namespace {

struct Event {
  uint32_t conv;
  ptcp_state state;
};

// One multiplexer whose outgoing datagrams are recorded (and optionally passed to a peer).
struct Side {
  boost::asio::io_context& io;
  std::shared_ptr<ptcp_io> mux;
  std::vector<Event> events;
  std::vector<std::vector<uint8_t>> out;
  std::shared_ptr<ptcp_io> peer;
  bool drop = false;

  // The callbacks capture this, so a Side must stay at its address for as long as its multiplexer
  // can call back.
  explicit Side(boost::asio::io_context& io_) : io(io_) {
    mux = std::make_shared<ptcp_io>(io, 1492, [this](uint32_t c, ptcp_state s) { events.push_back({c, s}); },
                                    nullptr, false, 0, false);
    mux->_send_cb = [this](const hl::shared_buffer& d, send_complete_type) {
      const auto* p = reinterpret_cast<const uint8_t*>(d.data());
      out.emplace_back(p, p + d.size());
      if (drop || !peer) return;
      // Posted instead of called directly, so the peer's reply cannot re-enter this multiplexer in
      // the middle of its send. The handler holds its own d and peer, because it runs after the
      // callback has returned.
      boost::asio::post(io, [peer = peer, d] {
        peer->notify_packet({{reinterpret_cast<const uint8_t*>(d.data()), d.size()}});
      });
    };
  }
  size_t count(uint32_t conv, ptcp_state s) const {
    size_t n = 0;
    for (auto& e : events)
      if (e.conv == conv && e.state == s) ++n;
    return n;
  }
};

// Builds a datagram as the peer would send it: a head with a fixed window of 61440, then payload
// bytes of 0x5a.
std::vector<uint8_t> seg(uint32_t conv, uint32_t seq, uint32_t ack, size_t payload, uint8_t flags = 0) {
  std::vector<uint8_t> d(24 + payload, 0x5a);
  encode_head(segment_head{conv, seq, ack, flags, 61440, 0, 0}, d.data());
  return d;
}

// Runs the I/O context until done holds or ms have passed. It does not report which, so callers
// check the result afterwards; a condition that stays false makes it a plain wait.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done, int ms = 10000) {
  ptcpsim::run_io_until(io, done, std::chrono::milliseconds(ms));
}

}  // namespace

TEST(PtcpMux, NewChannelWithConvZeroTakesAFreeNumber) {
  boost::asio::io_context io;
  Side a(io);
  const int64_t conv = a.mux->new_ptcp(0);
  // The number is kept in 64 bits so that a refusal, -1, stays distinct from the 32-bit conv
  // values.
  ASSERT_GE(conv, 0);
  EXPECT_LT(conv, 2147483647);
  EXPECT_EQ(a.mux->new_ptcp(static_cast<uint32_t>(conv)), -1);
  run_until(io, [&] { return a.count(conv, ptcp_state::OPENED) == 1; });
  EXPECT_EQ(a.count(conv, ptcp_state::OPENED), 1u);
  a.mux->stop(true);
}

TEST(PtcpMux, PassiveOpenOnlyForDataSegmentWithSeqAndAckZero) {
  struct Case {
    uint32_t seq, ack;
    size_t payload;
    bool opens;
  } cases[] = {{0, 0, 0, false}, {0, 0, 1, true}, {0, 1, 1, false}, {5, 0, 1, false}, {0, 0, 1000, true}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    Side a(io);
    const auto d = seg(4242, c.seq, c.ack, c.payload);
    a.mux->notify_packet({{d.data(), d.size()}});
    EXPECT_EQ(a.mux->channel_count(), c.opens ? 1u : 0u) << c.seq << "/" << c.ack << "/" << c.payload;
    // Where no channel should open there is no event to wait for, so a short 50 ms of silence is
    // enough; an expected open gets up to 2000 ms.
    run_until(io, [&] { return !a.events.empty(); }, c.opens ? 2000 : 50);
    EXPECT_EQ(a.count(4242, ptcp_state::OPENED), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(a.mux->channel(4242)->engine().state(), PseudoTcp::TCP_ESTABLISHED);
      EXPECT_EQ(a.mux->channel(4242)->engine().Connect(), -1);
    }
    a.mux->stop(true);
  }
}

TEST(PtcpMux, The1025thChannelIsRefusedAndAPassiveOpenPastTheLimitIsReset) {
  boost::asio::io_context io;
  Side a(io);
  for (uint32_t i = 1; i <= 1024; ++i) ASSERT_EQ(a.mux->new_ptcp(i), i);
  EXPECT_EQ(a.mux->new_ptcp(5000), -1);
  EXPECT_EQ(a.mux->new_ptcp(0), -1);
  const auto d = seg(777777, 0, 0, 10);
  a.out.clear();
  a.mux->notify_packet({{d.data(), d.size()}});
  EXPECT_EQ(a.mux->channel_count(), 1024u);
  ASSERT_EQ(a.out.size(), 1u);
  segment_head h;
  ASSERT_TRUE(decode_head(a.out[0].data(), a.out[0].size(), h));
  EXPECT_EQ(h.conv, 777777u);
  EXPECT_TRUE(h.flags & FLAG_RESET);
  a.mux->stop(true);
  EXPECT_EQ(a.mux->channel_count(), 0u);
}

TEST(PtcpMux, LargeWriteIsQueuedInPiecesAndDeliveredWhole) {
  boost::asio::io_context io;
  Side a(io), b(io);
  a.peer = b.mux;
  b.peer = a.mux;
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = ptcpsim::stream_byte(i);
  const int64_t conv = a.mux->new_ptcp(99);
  ASSERT_EQ(conv, 99);
  // Returns 0, not 1: the 92160-byte ring cannot take 100000 bytes, so the rest stays in data and
  // is queued from there as acknowledgements make room. data must therefore stay intact until
  // WRITEABLE.
  EXPECT_EQ(a.mux->send(99, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(a.mux->send(99, data.data(), 10), -1) << "a write is still pending";
  // In the ring: pieces of at most 1468 bytes, each with its 24 bytes of head room.
  const auto& eng = a.mux->channel(99)->engine();
  EXPECT_LE(eng.sbuf_held(), 92160u);
  // A full piece occupies 1468 + 24 = 1492 bytes, so at most 61 pieces (91012 bytes) fit. A
  // remainder here would mean that a short piece had been queued to fill the ring.
  EXPECT_EQ(eng.sbuf_held() % 1492, 0u);
  EXPECT_EQ(a.count(99, ptcp_state::WRITEABLE), 0u);
  std::vector<uint8_t> got;
  auto reader = [&] {
    uint8_t buf[4096];
    for (;;) {
      const int n = b.mux->get_data(99, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  };
  size_t seen = 0;
  // The condition also does the reading: seen moves on through b's events, and a READABLE empties
  // the channel, which makes room for the rest of the write. WRITEABLE is required too, since it
  // tells that the pending write has been queued whole.
  run_until(io, [&] {
    for (; seen < b.events.size(); ++seen)
      if (b.events[seen].state == ptcp_state::READABLE) reader();
    return got.size() == data.size() && a.count(99, ptcp_state::WRITEABLE) == 1;
  });
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(a.count(99, ptcp_state::WRITEABLE), 1u);
  EXPECT_EQ(b.count(99, ptcp_state::OPENED), 1u);
  a.mux->stop(true);
  b.mux->stop(true);
}

// After a close the caller's pending buffer is no longer its to keep (it may free it with the
// channel): the draining channel delivers what it had queued and never reads that buffer again.
// Closing the one channel and stopping the whole multiplexer gracefully both drain that way.
TEST(PtcpMux, GracefulCloseDrainsOnlyWhatWasQueuedAndLeavesThePendingBufferAlone) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "close_ptcp");
    boost::asio::io_context io;
    Side a(io), b(io);
    a.peer = b.mux;
    b.peer = a.mux;
    // Far larger than the ring, so most of the buffer is still unqueued at the close.
    std::vector<uint8_t> orig(300000);
    for (size_t i = 0; i < orig.size(); ++i) orig[i] = ptcpsim::stream_byte(i, 4);
    auto pending = orig;
    ASSERT_EQ(a.mux->new_ptcp(41), 41);
    ASSERT_EQ(a.mux->send(41, pending.data(), static_cast<int32_t>(pending.size())), 0) << "partly queued";
    if (by_stop) {
      a.mux->stop(false);
    } else {
      ASSERT_EQ(a.mux->close_ptcp(41, false), 0);
    }
    // The caller reuses (or frees) its buffer once the channel is closed.
    std::fill(pending.begin(), pending.end(), 0xEE);
    std::vector<uint8_t> got;
    auto reader = [&] {
      uint8_t buf[4096];
      for (;;) {
        const int n = b.mux->get_data(41, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
    };
    size_t seen = 0;
    run_until(io, [&] {
      for (; seen < b.events.size(); ++seen)
        if (b.events[seen].state == ptcp_state::READABLE) reader();
      return b.count(41, ptcp_state::CLOSED) > 0 && a.mux->channel_count() == 0;
    });
    reader();
    EXPECT_EQ(a.mux->channel_count(), 0u) << "the drained channel ends";
    if (by_stop) {
      EXPECT_EQ(a.mux->state(), ptcp_io::STOPPED);
    }
    EXPECT_EQ(b.count(41, ptcp_state::CLOSED), 1u) << "the peer sees the end";
    EXPECT_EQ(a.count(41, ptcp_state::WRITEABLE), 0u) << "the pending write was dropped, not finished";
    EXPECT_GT(got.size(), 0u) << "what was queued before the close is delivered";
    EXPECT_LT(got.size(), orig.size());
    // Compared with orig, not with the overwritten buffer: 0xEE bytes from a late read would break
    // the match. The length test comes first so that std::equal does not run past the end of orig.
    EXPECT_TRUE(got.size() <= orig.size() && std::equal(got.begin(), got.end(), orig.begin()))
        << "nothing read from the released buffer";
    a.mux->stop(true);
    b.mux->stop(true);
  }
}

TEST(PtcpMux, ReadRefusalsAndFallBackToOpened) {
  boost::asio::io_context io;
  Side a(io);
  const auto d = seg(31, 0, 0, 40);
  a.mux->notify_packet({{d.data(), d.size()}});
  run_until(io, [&] { return a.count(31, ptcp_state::READABLE) == 1; });
  uint8_t buf[100];
  // -2 marks a zero-length read; -1 covers an unknown conv and, further down, a channel with
  // nothing to read.
  EXPECT_EQ(a.mux->get_data(31, buf, 0), -2);
  EXPECT_EQ(a.mux->get_data(32, buf, 100), -1);
  EXPECT_EQ(a.mux->get_data(31, buf, 100), 40);
  // The read that finds the buffer empty returns 0 and moves the state back; the next one is
  // refused with -1 on the state alone. A reader thus sees 0 once per READABLE.
  EXPECT_EQ(a.mux->get_data(31, buf, 100), 0);
  // Opened first, then readable: READWRITE, which falls back to WRITEABLE once emptied.
  EXPECT_EQ(a.mux->channel(31)->get_state(), ptcp_state::WRITEABLE);
  EXPECT_EQ(a.mux->get_data(31, buf, 100), -1) << "nothing to read";
  // Set by hand to reach the other fall-back: plain READABLE, without the writeable half, returns
  // to OPENED.
  a.mux->channel(31)->set_state(ptcp_state::READABLE);
  EXPECT_EQ(a.mux->get_data(31, buf, 100), 0);
  EXPECT_EQ(a.mux->channel(31)->get_state(), ptcp_state::OPENED);
  EXPECT_EQ(a.mux->get_data(31, buf, 100), -1) << "nothing to read while OPENED";
  a.mux->stop(true);
}

TEST(PtcpMux, CloseTwiceIsHarmlessAndUnknownConvRefused) {
  boost::asio::io_context io;
  Side a(io);
  // With nothing acknowledged, the 500 bytes keep the graceful close from finishing, so CLOSING
  // can be observed.
  a.drop = true;
  ASSERT_EQ(a.mux->new_ptcp(8), 8);
  uint8_t data[500] = {};
  ASSERT_EQ(a.mux->send(8, data, 500), 1);
  EXPECT_EQ(a.mux->close_ptcp(8, false), 0);
  EXPECT_EQ(a.mux->channel(8)->get_state(), ptcp_state::CLOSING);
  EXPECT_EQ(a.mux->close_ptcp(8, false), 0);
  EXPECT_EQ(a.mux->close_ptcp(9, false), -1);
  EXPECT_EQ(a.mux->send(8, data, 10), -1);
  a.mux->stop(true);
}

TEST(PtcpMux, GracefulStopWaitsForEveryChannelAndThenRefusesEverything) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  ASSERT_EQ(a.mux->new_ptcp(1), 1);
  ASSERT_EQ(a.mux->new_ptcp(2), 2);
  uint8_t data[500] = {};
  ASSERT_EQ(a.mux->send(1, data, 500), 1);  // unacknowledged: channel 1 closes gracefully
  // Lets the notifications already under way arrive first, so that before is a steady count to
  // compare with.
  run_until(io, [] { return false; }, 50);
  const size_t before = a.events.size();
  a.mux->stop(false);
  run_until(io, [] { return false; }, 100);
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPING);
  // Channel 2 had nothing in flight and has already ended; channel 1 still waits for its 500
  // bytes.
  EXPECT_EQ(a.mux->channel_count(), 1u);
  EXPECT_EQ(a.events.size(), before) << "no notification while stopping";
  EXPECT_EQ(a.mux->new_ptcp(3), -1);
  EXPECT_EQ(a.mux->send(1, data, 1), -1);
  uint8_t buf[8];
  EXPECT_EQ(a.mux->get_data(1, buf, 8), -1);
  EXPECT_EQ(a.mux->close_ptcp(1, true), -1);
  // Ack 500 covers exactly the bytes channel 1 sent, which ends its wait and lets the multiplexer
  // reach STOPPED.
  const auto ack = seg(1, 0, 500, 0);  // still delivered while stopping
  a.mux->notify_packet({{ack.data(), ack.size()}});
  run_until(io, [&] { return a.mux->state() == ptcp_io::STOPPED; });
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPED);
  EXPECT_EQ(a.events.size(), before);
  EXPECT_EQ(a.mux->new_ptcp(4), -1);
  a.mux->notify_packet({{ack.data(), ack.size()}});  // ignored
}

TEST(PtcpMux, SupersededClockWaitRunsWithoutEffect) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  ASSERT_EQ(a.mux->new_ptcp(5), 5);
  const auto open = seg(5, 0, 0, 0);  // the peer's real window, nothing in flight
  a.mux->notify_packet({{open.data(), open.size()}});
  uint8_t data[100] = {};
  ASSERT_EQ(a.mux->send(5, data, 100), 1);
  auto ch = a.mux->channel(5);
  const size_t sent = a.out.size();
  const uint64_t old_gen = ch->timer_generation();
  // Renewing the clock changes the generation. The handler of an earlier wait may still run, and
  // its old number is how it is recognised.
  ch->up_clock(0, 0);
  ASSERT_NE(ch->timer_generation(), old_gen);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the retransmission is due
  ch->on_timeout(old_gen, 100, 0);
  EXPECT_EQ(a.out.size(), sent) << "a superseded wait must not reach the engine";
  // The same call with the current generation resends one datagram, which proves that the
  // retransmission really was due when the old one was ignored. The I/O context is not run in this
  // test, so no timer of its own interferes.
  ch->on_timeout(ch->timer_generation(), 100, 0);
  EXPECT_EQ(a.out.size(), sent + 1);
  a.mux->stop(true);
}

TEST(PtcpMux, SixteenChannelsCarryTheirOwnStreams) {
  boost::asio::io_context io;
  Side a(io), b(io);
  a.peer = b.mux;
  b.peer = a.mux;
  const size_t n = 16, len = 50000;
  std::vector<std::vector<uint8_t>> data(n), got(n);
  size_t seen = 0;
  for (uint32_t c = 0; c < n; ++c) {
    data[c].resize(len);
    // A different second argument per channel gives each its own byte stream, so data delivered to
    // the wrong conv does not match.
    for (size_t i = 0; i < len; ++i) data[c][i] = ptcpsim::stream_byte(i, c * 1000003);
    ASSERT_EQ(a.mux->new_ptcp(100 + c), 100 + c);
    ASSERT_GE(a.mux->send(100 + c, data[c].data(), static_cast<int32_t>(len)), 0);
  }
  run_until(io, [&] {
    for (; seen < b.events.size(); ++seen) {
      if (b.events[seen].state != ptcp_state::READABLE) continue;
      const uint32_t c = b.events[seen].conv;
      uint8_t buf[4096];
      int r;
      while ((r = b.mux->get_data(c, buf, sizeof buf)) > 0) got[c - 100].insert(got[c - 100].end(), buf, buf + r);
    }
    for (auto& g : got)
      if (g.size() != len) return false;
    return true;
  });
  for (size_t c = 0; c < n; ++c) EXPECT_TRUE(got[c] == data[c]) << c << " got " << got[c].size();
  a.mux->stop(true);
  b.mux->stop(true);
}

TEST(PtcpMux, DatagramsShorterThanTheHeadAreDroppedWithoutHarm) {
  boost::asio::io_context io;
  Side a(io);
  ASSERT_EQ(a.mux->new_ptcp(12), 12);
  const auto d = seg(12, 0, 0, 0);
  const uint8_t tiny[3] = {0, 0, 0};
  // A known conv cut short, an unknown one, and fewer bytes than a conv.
  a.mux->notify_packet({{d.data(), 20}, {tiny, sizeof tiny}, {d.data(), 0}});
  const auto other = seg(13, 0, 0, 5);
  // Only 23 of 29 bytes: the conv is readable and the full segment would open channel 13, but the
  // head is incomplete, so the count stays at 1.
  a.mux->notify_packet({{other.data(), 23}});
  EXPECT_EQ(a.mux->channel_count(), 1u);
  // No complete segment has reached channel 12, so TCP_ESTABLISHED comes from new_ptcp itself,
  // without waiting for the peer.
  EXPECT_EQ(a.mux->channel(12)->engine().state(), PseudoTcp::TCP_ESTABLISHED);
  uint8_t data[10] = {};
  EXPECT_EQ(a.mux->send(12, data, 10), 1);
  a.mux->stop(true);
}

// Stray and hostile datagrams in batches: random convs, lengths and heads, some for live channels.
TEST(PtcpMux, RandomBatchesNeitherBreakNorOverfillTheMultiplexer) {
  boost::asio::io_context io;
  Side a(io);
  for (uint32_t c = 1; c <= 4; ++c) ASSERT_EQ(a.mux->new_ptcp(c), c);
  std::mt19937 rng(1024);
  std::vector<std::vector<uint8_t>> store;
  for (int round = 0; round < 300; ++round) {
    store.clear();
    Packets batch;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // About a third of the convs are aimed at the four live channels; the others spread over 0
      // to 2999, more distinct numbers than the channel limit.
      const uint32_t conv = rng() % 3 == 0 ? 1 + rng() % 4 : static_cast<uint32_t>(rng() % 3000);
      // seq and ack are each forced to 0 about one time in four, so roughly one segment in sixteen
      // has the two zeros a passive open needs.
      const uint32_t seq = rng() % 4 == 0 ? 0 : static_cast<uint32_t>(rng());
      const uint32_t ack = rng() % 4 == 0 ? 0 : static_cast<uint32_t>(rng() % 100000);
      auto d = seg(conv, seq, ack, rng() % 1500, static_cast<uint8_t>(rng() % 8 == 0 ? FLAG_RESET : 0));
      // About one datagram in ten is cut to at most 29 bytes, so some end inside the 24-byte head.
      d.resize(std::min<size_t>(d.size(), rng() % 10 == 0 ? rng() % 30 : d.size()));
      store.push_back(std::move(d));
    }
    // The batch holds bare pointers into store, which must stay untouched at least until
    // notify_packet returns.
    for (auto& d : store) batch.emplace_back(d.data(), d.size());
    a.mux->notify_packet(batch);
    ASSERT_LE(a.mux->channel_count(), ptcp_io::kMaxChannels);
    if (round % 50 == 0) {
      io.restart();
      io.poll();
    }
  }
  a.mux->stop(true);
  EXPECT_EQ(a.mux->channel_count(), 0u);
}

// Channels the peer opens and the user never takes are capped: past the cap a passive open is
// reset; one the user has read from no longer counts, so the next passive open is taken.
TEST(PtcpMux, PassiveChannelsNobodyUsesAreCapped) {
  boost::asio::io_context io;
  Side a(io);
  const size_t cap = ptcp_io::kMaxUnclaimedPassive;
  std::vector<std::vector<uint8_t>> store;
  Packets batch;
  // Ten more than the cap, each a valid passive open (seq 0, ack 0, with payload), handed over in
  // one batch: the cap is filled and ten are reset.
  for (uint32_t c = 1; c <= cap + 10; ++c) store.push_back(seg(1000 + c, 0, 0, 10));
  for (auto& d : store) batch.emplace_back(d.data(), d.size());
  a.out.clear();
  a.mux->notify_packet(batch);
  EXPECT_EQ(a.mux->channel_count(), cap);
  size_t resets = 0;
  for (auto& o : a.out) {
    segment_head h;
    if (decode_head(o.data(), o.size(), h) && (h.flags & FLAG_RESET)) ++resets;
  }
  EXPECT_EQ(resets, 10u);

  uint8_t buf[64];
  // Reading before READABLE would be refused with -1, so the notification has to come first.
  run_until(io, [&] { return a.count(1001, ptcp_state::READABLE) > 0; }, 2000);
  EXPECT_EQ(a.mux->get_data(1001, buf, sizeof buf), 10);  // taken by the user
  const auto d = seg(9999, 0, 0, 10);
  a.mux->notify_packet({{d.data(), d.size()}});
  // The read took channel 1001 out of the unclaimed count, leaving cap - 1, so 9999 fits although
  // the total now passes the cap.
  EXPECT_EQ(a.mux->channel_count(), cap + 1);
  EXPECT_NE(a.mux->channel(9999), nullptr);
  // Channels the user opens are not limited by it.
  EXPECT_GE(a.mux->new_ptcp(77), 0);
  a.mux->stop(true);
}
}  // namespace multiplexer_test
