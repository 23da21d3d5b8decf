// The v0 channels and multiplexer on a real I/O context: active and passive opens, writes larger
// than the send buffer, events, unknown conversations, closing and stopping, the send limit and
// the channel clock.
#include <gtest/gtest.h>
#include <v0/ptcp/ptcp_io.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "sim/MuxWait.h"

using namespace wz_ptcp_v0;
using wz_ptcp::segment_head;

namespace multiplexer_test {

namespace {

// The count is taken inside the event callback, so a test can tell whether a channel was already
// removed at the moment its event was delivered, not merely by the time the test looks.
struct Event {
  uint32_t conv;
  ptcp_state state;
  size_t channels;  // the multiplexer's channel count when the event reached the session
};

struct Out {
  std::vector<uint8_t> bytes;
  bool is_syn;
};

// One multiplexer as a punch session drives it: its segments are recorded and, unless dropped,
// posted to the peer as datagrams.
struct Side {
  boost::asio::io_context& io;
  std::shared_ptr<ptcp_io> mux;
  std::vector<Event> events;
  std::vector<Out> out;
  // Weak, so a datagram still waiting in the I/O context does not keep a destroyed peer alive. For
  // a side that was never linked, lock() gives null and the datagram is discarded.
  std::weak_ptr<ptcp_io> peer;
  bool drop = false;
  // Send limit: how the carrier reports its writes (empty: it does not).
  std::function<void(send_complete_type)> complete;

  // Both callbacks capture this, so a Side must stay at its address while its multiplexer can call
  // back. The event callback also reads mux, which is set only once make_shared has returned.
  explicit Side(boost::asio::io_context& io_, bool sd_limit = false) : io(io_) {
    mux = std::make_shared<ptcp_io>(
        io, 1400,
        [this](const hl::shared_buffer& d, send_complete_type done, bool is_syn) {
          const auto* p = reinterpret_cast<const uint8_t*>(d.data());
          out.push_back({std::vector<uint8_t>(p, p + d.size()), is_syn});
          // Posting instead of calling the peer directly keeps its notify_packet from running
          // inside this side's send call. The lambda holds its own copy of the shared buffer,
          // which keeps the bytes alive until the handler runs.
          if (!drop)
            boost::asio::post(io, [peer = peer, d] {
              if (auto m = peer.lock()) m->notify_packet({{reinterpret_cast<const uint8_t*>(d.data()), d.size()}});
            });
          // With no complete function set, the completion is simply dropped; tests of the send
          // limit must set one on both sides.
          if (done && complete) complete(std::move(done));
        },
        [this](uint32_t c, ptcp_state s) { events.push_back({c, s, mux->channel_count()}); }, sd_limit, 0);
  }
  size_t count(uint32_t conv, ptcp_state s) const {
    size_t n = 0;
    for (auto& e : events)
      if (e.conv == conv && e.state == s) ++n;
    return n;
  }
};

// Has to run before the first connect: the peer pointer is copied when a segment is posted, so
// anything sent earlier is lost.
void link(Side& a, Side& b) {
  a.peer = b.mux;
  b.peer = a.mux;
}

// Returns nothing, whether the condition was met or the time ran out, so the tests check the
// condition again after the wait.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done, int ms = 15000) {
  ptcpsim::run_io_until(io, done, std::chrono::milliseconds(ms));
}

// Builds a raw datagram: a 24-byte head followed by the payload. With the four bytes of kConnect
// it is 28 bytes long; with no payload it is a bare head.
std::vector<uint8_t> seg(uint32_t conv, uint32_t seq, uint32_t ack, std::vector<uint8_t> payload = {},
                         uint8_t flags = 0) {
  std::vector<uint8_t> d(24 + payload.size());
  wz_ptcp::encode_head(segment_head{conv, seq, ack, flags, 61440, 0, 0}, d.data());
  std::copy(payload.begin(), payload.end(), d.begin() + 24);
  return d;
}

segment_head head_of(const std::vector<uint8_t>& d) {
  segment_head h;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(wz_ptcp::decode_head(d.data(), d.size(), h));
  return h;
}

std::vector<uint8_t> stream(size_t n, uint32_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = ptcpsim::stream_byte(i, salt);
  return v;
}

// Reads every channel named by a READABLE event into `got`.
struct Reader {
  explicit Reader(Side& s) : side(s) {}
  Side& side;
  std::map<uint32_t, std::vector<uint8_t>> got;
  // Index of the first event not yet looked at. It persists between polls, so each event is
  // handled once, and an index stays valid if the vector grows while a channel is being read.
  size_t seen = 0;
  void poll() {
    for (; seen < side.events.size(); ++seen) {
      if (side.events[seen].state != ptcp_state::READABLE) continue;
      const uint32_t c = side.events[seen].conv;
      uint8_t buf[4096];
      int r;
      while ((r = side.mux->get_data(c, buf, sizeof buf)) > 0) got[c].insert(got[c].end(), buf, buf + r);
    }
  }
};

const std::vector<uint8_t> kConnect = {CTL_CONNECT, TCP_OPT_WND_SCALE, 1, 0};

}  // namespace

TEST(PtcpV0Mux, ActiveAndPassiveChannelsCarryWritesLargerThanTheSendBufferBothWays) {
  boost::asio::io_context io;
  Side a(io), b(io);
  link(a, b);
  // An id of 0 lets the multiplexer choose one. The result is 64 bits wide so that -1 can report a
  // refusal; it is narrowed only after the range check.
  const int64_t conv = a.mux->new_ptcp(0);
  ASSERT_GT(conv, 0);
  ASSERT_LT(conv, 2147483647);
  const auto c = static_cast<uint32_t>(conv);
  EXPECT_EQ(a.mux->channel(c)->get_state(), ptcp_state::INIT);
  EXPECT_EQ(a.mux->send(c, kConnect.data(), 4), -1) << "not open yet";
  ASSERT_EQ(a.mux->connect(c), 0);
  EXPECT_EQ(a.mux->connect(c), -1) << "only from INIT";
  EXPECT_EQ(a.mux->channel(c)->get_state(), ptcp_state::CONNECTING);
  // The I/O context has not run yet, so the connect segment must have been sent from within
  // connect itself.
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_TRUE(a.out[0].is_syn);
  EXPECT_EQ(a.out[0].bytes.size(), 28u);

  run_until(io, [&] { return a.count(c, ptcp_state::OPENED) && b.count(c, ptcp_state::OPENED); });
  ASSERT_EQ(a.count(c, ptcp_state::OPENED), 1u);
  ASSERT_EQ(b.count(c, ptcp_state::OPENED), 1u) << "the connect segment opened a passive channel of the same id";
  // Only the very first segment of the active side is marked as syn. The passive side's answer is
  // not, although it carries a connect message too.
  for (size_t i = 1; i < a.out.size(); ++i) EXPECT_FALSE(a.out[i].is_syn);
  for (auto& o : b.out) EXPECT_FALSE(o.is_syn);

  const auto up = stream(300000, 1), down = stream(120000, 2);
  // A result of 0 means that only part was queued. The rest is taken from the caller's buffer
  // later, so up has to stay alive and unchanged until WRITEABLE is reported.
  EXPECT_EQ(a.mux->send(c, up.data(), static_cast<uint32_t>(up.size())), 0) << "more than the send buffer";
  EXPECT_EQ(a.mux->channel(c)->get_state(), ptcp_state::WRITING);
  EXPECT_EQ(a.mux->send(c, up.data(), 10), -1) << "refused while a buffer is pending";
  EXPECT_LE(a.mux->channel(c)->engine().sbuf_held(), PseudoTcp::kSndBufLen);
  EXPECT_EQ(a.mux->channel(c)->engine().sbuf_held() % 1400, 0u) << "whole pieces of one MSS, each with its head room";
  EXPECT_EQ(b.mux->send(c, down.data(), static_cast<uint32_t>(down.size())), 0);

  Reader ra(a), rb(b);
  // Waits for the WRITEABLE events as well as the bytes, since they are separate signals and both
  // are checked below.
  run_until(io, [&] {
    ra.poll();
    rb.poll();
    return rb.got[c].size() == up.size() && ra.got[c].size() == down.size() && a.count(c, ptcp_state::WRITEABLE) &&
           b.count(c, ptcp_state::WRITEABLE);
  });
  // Compared inside EXPECT_TRUE so that a failure prints the received size instead of dumping
  // 300000 bytes.
  EXPECT_TRUE(rb.got[c] == up) << rb.got[c].size();
  EXPECT_TRUE(ra.got[c] == down) << ra.got[c].size();
  EXPECT_EQ(a.count(c, ptcp_state::WRITEABLE), 1u) << "reported once, when the last piece was queued";
  a.mux->stop(true);
  b.mux->stop(true);
}

TEST(PtcpV0Mux, EmptyWriteOnAnOpenChannelReportsWriteable) {
  boost::asio::io_context io;
  Side a(io), b(io);
  link(a, b);
  const auto c = static_cast<uint32_t>(a.mux->new_ptcp(77));
  ASSERT_EQ(c, 77u);
  EXPECT_EQ(a.mux->new_ptcp(77), -1) << "an id in use is not replaced";
  ASSERT_EQ(a.mux->connect(c), 0);
  run_until(io, [&] { return a.count(c, ptcp_state::OPENED) == 1; });
  // Taken before the empty write, to show below that such a write puts no segment on the wire.
  const size_t sent = a.out.size();
  // The result 1 means that everything was taken at once, unlike the 0 of a partly queued write.
  EXPECT_EQ(a.mux->send(c, nullptr, 0), 1);
  run_until(io, [&] { return a.count(c, ptcp_state::WRITEABLE) == 1; });
  EXPECT_EQ(a.count(c, ptcp_state::WRITEABLE), 1u);
  EXPECT_EQ(a.mux->channel(c)->get_state(), ptcp_state::WRITEABLE);
  EXPECT_EQ(a.out.size(), sent);
  a.mux->stop(true);
  b.mux->stop(true);
}

// An unknown conversation opens a channel only with a 28-byte connect segment; any other datagram
// longer than a bare head is answered with a reset, a bare head with nothing.
TEST(PtcpV0Mux, UnknownConversationOpensOnlyOnAConnectSegmentAndIsOtherwiseReset) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool opens;
    bool reset;
  };
  std::vector<uint8_t> longer = kConnect;
  longer.push_back(0);
  // Each refused connect differs from the valid one in a single respect: sequence,
  // acknowledgement, length or control code. Leaving a bare head unanswered also matters because a
  // reset is itself a bare head: if resets were answered, two ends could go on resetting each
  // other without end.
  const std::vector<Case> cases = {
      {"connect segment", seg(500, 0, 0, kConnect, FLAG_CTL), true, false},
      {"connect with seq 1", seg(500, 1, 0, kConnect, FLAG_CTL), false, true},
      {"connect with ack 4", seg(500, 0, 4, kConnect, FLAG_CTL), false, true},
      {"29-byte connect", seg(500, 0, 0, longer, FLAG_CTL), false, true},
      {"unknown control code", seg(500, 0, 0, {1, 3, 1, 0}, FLAG_CTL), false, true},
      {"data without the control flag", seg(500, 0, 0, kConnect), false, true},
      {"data of a lost channel", seg(500, 9000, 44, std::vector<uint8_t>(300, 1)), false, true},
      {"bare acknowledgement", seg(500, 9000, 44), false, false},
      {"bare reset", seg(500, 9000, 44, {}, FLAG_RST), false, false},
  };
  for (const auto& c : cases) {
    // A fresh context and multiplexer for each case, since conversation 500 would otherwise still
    // be known after the case that opens it.
    boost::asio::io_context io;
    Side a(io);
    a.drop = true;
    a.mux->notify_packet({{c.d.data(), c.d.size()}});
    EXPECT_EQ(a.mux->channel_count(), c.opens ? 1u : 0u) << c.name;
    if (c.opens) {
      ASSERT_EQ(a.out.size(), 1u) << c.name;
      // The connect message occupies four bytes of the stream, so the answer to sequence 0
      // acknowledges 4.
      EXPECT_EQ(head_of(a.out[0].bytes).ack, 4u) << c.name << ": answered with its own connect message";
      EXPECT_EQ(a.mux->channel(500)->engine().state(), PseudoTcp::TCP_SYN_RECEIVED);
    } else if (c.reset) {
      ASSERT_EQ(a.out.size(), 1u) << c.name;
      ASSERT_EQ(a.out[0].bytes.size(), 24u) << c.name;
      const auto h = head_of(a.out[0].bytes);
      const auto in = head_of(c.d);
      EXPECT_EQ(h.conv, 500u) << c.name;
      EXPECT_EQ(h.flags, FLAG_RST) << c.name;
      // The reset acknowledges everything the refused datagram carried: for the lost channel that
      // is 9000 + 300 = 9300, for the 29-byte connect 0 + 5 = 5.
      EXPECT_EQ(h.ack, in.seq + static_cast<uint32_t>(c.d.size() - 24)) << c.name;
    } else {
      EXPECT_TRUE(a.out.empty()) << c.name;
    }
    a.mux->stop(true);
  }
}

TEST(PtcpV0Mux, PeerResetReachesTheOtherSideAndRemovesTheChannelBeforeTheSessionHears) {
  boost::asio::io_context io;
  Side a(io), b(io);
  link(a, b);
  const auto c = static_cast<uint32_t>(a.mux->new_ptcp(0));
  ASSERT_EQ(a.mux->connect(c), 0);
  // Both ends must be open first, so that the reset finds an existing channel on the other side.
  run_until(io, [&] { return a.count(c, ptcp_state::OPENED) && b.count(c, ptcp_state::OPENED); });
  EXPECT_EQ(a.mux->close_ptcp(c, false), 0) << "nothing queued: the reset goes out now";
  EXPECT_EQ(a.mux->close_ptcp(c + 1, false), -1);
  run_until(io, [&] { return a.count(c, ptcp_state::CLOSED) && b.count(c, ptcp_state::CLOSED); });
  ASSERT_EQ(a.count(c, ptcp_state::CLOSED), 1u);
  ASSERT_EQ(b.count(c, ptcp_state::CLOSED), 1u);
  // CLOSED has to be the last event here, and its recorded count of 0 shows that the channel was
  // gone before the callback ran.
  EXPECT_EQ(a.events.back().channels, 0u);
  EXPECT_EQ(b.events.back().channels, 0u);
  EXPECT_EQ(b.mux->channel(c), nullptr);
  EXPECT_EQ(b.mux->channel(c), nullptr);
  EXPECT_EQ(head_of(a.out.back().bytes).flags, FLAG_RST);
  a.mux->stop(false);
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPED) << "with no channel left the stop completes at once";
  b.mux->stop(true);
}

TEST(PtcpV0Mux, GracefulStopWaitsForTheLastChannelThenStops) {
  boost::asio::io_context io;
  Side a(io), b(io);
  link(a, b);
  const auto c1 = static_cast<uint32_t>(a.mux->new_ptcp(1));
  const auto c2 = static_cast<uint32_t>(a.mux->new_ptcp(2));
  ASSERT_EQ(a.mux->connect(c1), 0);
  ASSERT_EQ(a.mux->connect(c2), 0);
  run_until(io, [&] { return a.count(c1, ptcp_state::OPENED) && a.count(c2, ptcp_state::OPENED); });
  const auto data = stream(5000, 3);
  a.drop = true;  // channel 1's data stays unacknowledged for now
  // The 5000 bytes fit into the send buffer, hence 1. What is left to drain is queued data waiting
  // for acknowledgement, not a pending caller buffer.
  ASSERT_EQ(a.mux->send(c1, data.data(), static_cast<uint32_t>(data.size())), 1);
  // Marks where the events after the stop begin, so the check below skips the two earlier OPENED
  // events.
  const size_t events = a.events.size();
  a.mux->stop(false);
  run_until(io, [&] { return a.mux->channel_count() == 1; }, 2000);
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPING);
  EXPECT_EQ(a.mux->channel_count(), 1u) << "channel 2 closed at once, channel 1 drains";
  EXPECT_EQ(a.mux->new_ptcp(3), -1);
  a.drop = false;  // its retransmissions get through and are acknowledged
  run_until(io, [&] { return a.mux->state() == ptcp_io::STOPPED; });
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPED);
  EXPECT_EQ(a.mux->channel_count(), 0u);
  for (size_t i = events; i < a.events.size(); ++i)
    EXPECT_NE(a.events[i].state, ptcp_state::OPENED) << "nothing new after the stop";
  // Nothing has been read on b until now, so the 5000 bytes must still be held there although a
  // has already stopped.
  Reader rb(b);
  run_until(io, [&] {
    rb.poll();
    return rb.got[c1].size() == data.size();
  }, 2000);
  EXPECT_TRUE(rb.got[c1] == data);
  b.mux->stop(true);
}

// After a close the caller's pending buffer is no longer its to keep (the punch session drops it
// with the channel): the draining channel sends what it had queued and never reads that buffer
// again.
TEST(PtcpV0Mux, GracefulCloseDrainsOnlyWhatWasQueuedAndLeavesThePendingBufferAlone) {
  boost::asio::io_context io;
  Side a(io), b(io);
  link(a, b);
  const auto c = static_cast<uint32_t>(a.mux->new_ptcp(0));
  ASSERT_EQ(a.mux->connect(c), 0);
  run_until(io, [&] { return a.count(c, ptcp_state::OPENED) && b.count(c, ptcp_state::OPENED); });
  // The untouched copy to compare with; only pending is handed to the channel and overwritten
  // later.
  const auto orig = stream(300000, 4);
  auto pending = orig;
  ASSERT_EQ(a.mux->send(c, pending.data(), static_cast<uint32_t>(pending.size())), 0) << "partly queued";
  ASSERT_EQ(a.mux->close_ptcp(c, false), 0);
  // The caller reuses (or frees) its buffer once the channel is closed.
  std::fill(pending.begin(), pending.end(), 0xEE);
  Reader rb(b);
  run_until(io, [&] {
    rb.poll();
    return b.count(c, ptcp_state::CLOSED) > 0;
  });
  rb.poll();
  EXPECT_EQ(b.count(c, ptcp_state::CLOSED), 1u) << "the drained channel ends with its reset";
  const auto& got = rb.got[c];
  ASSERT_GT(got.size(), 0u) << "what was queued before the close is delivered";
  ASSERT_LT(got.size(), orig.size());
  // Any byte fetched from the buffer after the close would be 0xEE and break the match with the
  // start of the original stream.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), orig.begin())) << "nothing read from the released buffer";
  a.mux->stop(true);
  b.mux->stop(true);
}

TEST(PtcpV0Mux, SendLimitCarriesTheStreamWithEarlyOrLateCompletionsAndAFailedWriteCloses) {
  boost::asio::io_context io;
  Side a(io, true), b(io, true);
  link(a, b);
  // a's carrier reports from inside its send call (the multiplexer must defer it), b's later.
  a.complete = [](send_complete_type done) { done(true); };
  b.complete = [&io](send_complete_type done) { boost::asio::post(io, [done] { done(true); }); };
  const auto c = static_cast<uint32_t>(a.mux->new_ptcp(0));
  ASSERT_EQ(a.mux->connect(c), 0);
  run_until(io, [&] { return a.count(c, ptcp_state::OPENED) && b.count(c, ptcp_state::OPENED); });
  const auto up = stream(200000, 4);
  // Both 0 and 1 are accepted, because it does not matter here how much is queued at once; only -1
  // would be a refusal.
  ASSERT_GE(a.mux->send(c, up.data(), static_cast<uint32_t>(up.size())), 0);
  Reader rb(b);
  run_until(io, [&] {
    rb.poll();
    return rb.got[c].size() == up.size();
  });
  EXPECT_TRUE(rb.got[c] == up) << rb.got[c].size();

  a.complete = [&io](send_complete_type done) { boost::asio::post(io, [done] { done(false); }); };
  const auto more = stream(100, 5);
  // The second send would be refused while part of the first buffer is still pending, so the
  // WRITEABLE report has to come first.
  run_until(io, [&] { return a.count(c, ptcp_state::WRITEABLE) == 1; }, 2000);
  ASSERT_GE(a.mux->send(c, more.data(), 100), 0);
  run_until(io, [&] { return a.count(c, ptcp_state::CLOSED) == 1; });
  EXPECT_EQ(a.count(c, ptcp_state::CLOSED), 1u);
  EXPECT_EQ(head_of(a.out.back().bytes).flags, FLAG_RST) << "closed with force";
  a.mux->stop(true);
  b.mux->stop(true);
}

// Re-arming a timer cannot recall an expiry handler that is already queued, so each handler
// carries the generation it was armed with and counts only if that is still current. The I/O
// context never runs in this test, so the generation changes only through the direct calls below.
TEST(PtcpV0Mux, SupersededTimerExpiryDoesNothing) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  const auto c = static_cast<uint32_t>(a.mux->new_ptcp(0));
  ASSERT_EQ(a.mux->connect(c), 0);
  auto ch = a.mux->channel(c);
  const uint64_t old_gen = ch->timer_generation();
  ch->up_clock();
  const uint64_t gen = ch->timer_generation();
  ASSERT_NE(gen, old_gen);
  const size_t sent = a.out.size();
  ch->on_timeout(old_gen);
  EXPECT_EQ(ch->timer_generation(), gen) << "a stale expiry neither ticks the engine nor re-arms";
  EXPECT_EQ(a.out.size(), sent);
  ch->on_timeout(gen);
  // The current expiry is accepted and re-arms the clock, which moves the generation on by one.
  EXPECT_EQ(ch->timer_generation(), gen + 1);
  a.mux->stop(true);
}

TEST(PtcpV0Mux, PassiveChannelResendsItsAnswerWhenThePeerGoesQuiet) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  const auto d = seg(900, 0, 0, kConnect, FLAG_CTL);
  a.mux->notify_packet({{d.data(), d.size()}});
  ASSERT_EQ(a.out.size(), 1u);
  // No peer exists and no further datagram is fed in, so only the channel's own timer can produce
  // a second segment.
  run_until(io, [&] { return a.out.size() >= 2; }, 4000);
  ASSERT_GE(a.out.size(), 2u) << "the answer is retransmitted by the channel's own clock";
  const auto h = head_of(a.out[1].bytes);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(h.flags, FLAG_CTL | FLAG_RETRANS);
  a.mux->stop(true);
}

TEST(PtcpV0Mux, ReadThatDrainsAResetChannelLeavesItClosed) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  // The sequence numbers line up: the connect message takes 0 to 3, the 40 data bytes take 4 to
  // 43, and the reset follows at 44. All four datagrams are fed in before the context runs, so the
  // reset is already in when the data is first read.
  const auto open = seg(31, 0, 0, kConnect, FLAG_CTL);
  const auto ack = seg(31, 4, 4);
  const auto data = seg(31, 4, 4, stream(40, 6));
  const auto rst = seg(31, 44, 4, {}, FLAG_RST);
  for (const auto* d : {&open, &ack, &data, &rst}) a.mux->notify_packet({{d->data(), d->size()}});
  run_until(io, [&] { return a.count(31, ptcp_state::READABLE) == 1; }, 2000);
  uint8_t buf[100];
  EXPECT_EQ(a.mux->get_data(31, buf, sizeof buf), 40);
  // A read that finds nothing more must not put the channel back into a state waiting for data, or
  // the send below would be accepted.
  EXPECT_EQ(a.mux->get_data(31, buf, sizeof buf), 0);
  EXPECT_EQ(a.mux->channel(31)->get_state(), ptcp_state::CLOSED);
  EXPECT_EQ(a.mux->send(31, buf, 10), -1);
  run_until(io, [&] { return a.count(31, ptcp_state::CLOSED) == 1; }, 2000);
  EXPECT_EQ(a.mux->channel_count(), 0u);
  a.mux->stop(true);
}

TEST(PtcpV0Mux, ChannelLimitAndStoppedMultiplexerRefuse) {
  boost::asio::io_context io;
  Side a(io);
  a.drop = true;
  for (uint32_t i = 1; i <= 1024; ++i) ASSERT_EQ(a.mux->new_ptcp(i), i);
  // Id 5000 is unused, so it is the number of channels that causes the refusal. Letting the
  // multiplexer choose an id does not get round the limit either.
  EXPECT_EQ(a.mux->new_ptcp(5000), -1);
  EXPECT_EQ(a.mux->new_ptcp(0), -1);
  const auto d = seg(777777, 0, 0, kConnect, FLAG_CTL);
  a.mux->notify_packet({{d.data(), d.size()}});
  EXPECT_EQ(a.mux->channel_count(), 1024u);
  // None of the 1024 channels was connected, so the reset is the only segment ever sent.
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_EQ(head_of(a.out[0].bytes).flags, FLAG_RST) << "a passive open past the limit is reset";
  a.mux->stop(true);
  EXPECT_EQ(a.mux->state(), ptcp_io::STOPPED);
  // A forced stop drops all channels within the call; the context is never run here.
  EXPECT_EQ(a.mux->channel_count(), 0u);
  EXPECT_EQ(a.mux->new_ptcp(1), -1);
  EXPECT_EQ(a.mux->connect(1), -1);
  a.mux->stop(true);  // a second stop only logs
}
}  // namespace multiplexer_test
