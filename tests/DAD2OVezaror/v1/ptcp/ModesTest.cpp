// The zero-copy buffer mode and send-limit mode, in the engine and through the multiplexer.
#include <gtest/gtest.h>
#include <ptcp_io.h>
#include "shared/ptcp/segment_head.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>

#include "sim/V1Node.h"
#include "sim/ZcNode.h"

using namespace wz_ptcp;

namespace {

// Builds a 24-byte head with seq 0 and no payload, as a peer would send it. With ack 0 it
// acknowledges nothing and only tells the sender the window; a higher ack also covers the bytes
// below that number.
std::vector<uint8_t> ack_seg(uint32_t conv, uint32_t ack, uint16_t wnd = 61440) {
  std::vector<uint8_t> d(24);
  encode_head(segment_head{conv, 0, ack, 0, wnd, 0, 0}, d.data());
  return d;
}

}  // namespace

TEST(PtcpModes, ZeroCopySenderDeliversTheStreamUnderLossToACopyingReceiver) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    ptcpsim::PipeConfig cfg;
    cfg.loss = 0.05;
    cfg.reorder = 0.05;
    cfg.duplicate = 0.02;
    cfg.seed = seed;
    ptcpsim::VirtualClock clock;
    ptcpsim::Pipe pipe(clock, cfg);
    ptcpsim::Sim sim(clock, pipe);
    ptcpsim::ZcNode a(clock, pipe, 0);
    ptcpsim::V1Node b(clock, pipe, 1);
    sim.attach(0, &a);
    sim.attach(1, &b);
    const uint64_t total = 300000 + seed * 1000;
    ASSERT_EQ(a.tcp().Connect(), 0);
    a.start_sending(total);
    // Both conditions are needed: the receiver can hold the whole stream while the last
    // acknowledgement is still lost or on its way, and only that empties the sender's buffer. The
    // time limit is in virtual time.
    EXPECT_TRUE(sim.run([&] { return b.received() == total && a.tcp().buffered_len() == 0; }, clock.now() + 600000))
        << seed << ": " << b.received();
    EXPECT_EQ(b.mismatches(), 0u) << seed;
    EXPECT_GE(a.nodata(), 1) << "told when everything is acknowledged";
    EXPECT_LE(a.largest_batch(), PseudoTcp::kMaxBatch);
    EXPECT_GT(a.largest_batch(), 1u) << "packets leave in batches";
    EXPECT_EQ(a.closed(), 0);
  }
}

TEST(PtcpModes, ZeroCopyAckCoveringThreeSegmentsGrowsCwndByThree) {
  ptcpsim::VirtualClock clock;
  ptcpsim::Pipe pipe(clock, {});
  pipe.set_mute(0, true);
  ptcpsim::ZcNode a(clock, pipe, 0);
  ASSERT_EQ(a.tcp().Connect(), 0);
  auto w = ack_seg(7, 0);
  a.deliver(w.data(), w.size());
  packet_batch batch;
  // A packet has 24 bytes of head room before its 1000 bytes of payload, and its second member,
  // 1024, counts both. SendPackets returns payload alone, hence 3000.
  for (int i = 0; i < 3; ++i)
    batch.push_back(std::make_shared<packet_t>(std::vector<uint8_t>(24 + 1000), static_cast<uint16_t>(1024)));
  ASSERT_EQ(a.tcp().SendPackets(batch), 3000);
  EXPECT_EQ(a.tcp().buffered_len(), 3000u);
  EXPECT_EQ(a.tcp().snd_nxt(), 3000u);
  const uint32_t before = a.tcp().cwnd();
  auto ack = ack_seg(7, 3000);
  a.deliver(ack.data(), ack.size());
  // The single acknowledgement up to 3000 covers the segments at 0, 1000 and 2000 and earns one
  // mss for each. Growing per acknowledgement instead of per segment would give only before + mss.
  EXPECT_EQ(a.tcp().cwnd(), before + 3 * a.tcp().mss());
  EXPECT_EQ(a.tcp().buffered_len(), 0u);
  EXPECT_EQ(a.nodata(), 1);
  // The head was written into the application's own buffer.
  segment_head h;
  ASSERT_TRUE(decode_head(batch[1]->first.data(), 24, h));
  EXPECT_EQ(h.seq, 1000u);
  EXPECT_EQ(h.conv, 7u);
}

TEST(PtcpModes, ZeroCopyRefusesCopyingSendAndOversizedPackets) {
  ptcpsim::VirtualClock clock;
  ptcpsim::Pipe pipe(clock, {});
  ptcpsim::ZcNode a(clock, pipe, 0);
  ASSERT_EQ(a.tcp().Connect(), 0);
  uint8_t d[10] = {};
  EXPECT_EQ(a.tcp().Send(d, 10), -1);
  packet_batch big{std::make_shared<packet_t>(std::vector<uint8_t>(24 + 2000), static_cast<uint16_t>(2024))};
  EXPECT_EQ(a.tcp().SendPackets(big), -1);
  // The stated length, 500, is larger than the 30-byte vector behind it; accepting it would mean
  // sending bytes past the end of the vector.
  packet_batch lying{std::make_shared<packet_t>(std::vector<uint8_t>(30), static_cast<uint16_t>(500))};
  EXPECT_EQ(a.tcp().SendPackets(lying), -1);
}

TEST(PtcpModes, SendLimitKeepsOneDatagramOnItsWay) {
  ptcpsim::VirtualClock clock;
  ptcpsim::Pipe pipe(clock, {});
  pipe.set_mute(0, true);
  ptcpsim::V1Node a(clock, pipe, 0);
  a.set_record(true);
  a.tcp().set_sd_limit(true);
  ASSERT_EQ(a.tcp().Connect(), 0);
  uint8_t data[1000] = {};
  ASSERT_EQ(a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(a.written().size(), 1u);
  // The ring holds more than the payload (its head room too), so the engine counts on more.
  EXPECT_EQ(a.tcp().async_state(), 3u);
  // Stands for the I/O layer reporting that the datagram has left. Until this call the engine
  // holds back the next one, even with window to spare.
  a.tcp().OnAsyncSend();
  auto w = ack_seg(7, 1000);
  a.deliver(w.data(), w.size());  // opens the window; its own ack-free processing sends nothing
  a.tcp().OnAsyncSend();
  // Taken once the acknowledgement and both completions are in, so the counts below concern only
  // the three new sends.
  const size_t base = a.written().size();
  ASSERT_EQ(a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(a.tcp().Send(data, 1000), 1000);
  ASSERT_EQ(a.tcp().Send(data, 1000), 1000);
  EXPECT_EQ(a.written().size(), base + 1) << "the next waits for the completion";
  EXPECT_EQ(a.tcp().async_state(), 3u);
  // A completion releases one datagram: base + 1 after the sends, then + 2 and + 3. The third
  // completion finds nothing left to send, so the count stands still and the async state drops
  // from 3 to 1.
  a.tcp().OnAsyncSend();
  EXPECT_EQ(a.written().size(), base + 2);
  a.tcp().OnAsyncSend();
  EXPECT_EQ(a.written().size(), base + 3);
  a.tcp().OnAsyncSend();
  EXPECT_EQ(a.written().size(), base + 3);
  EXPECT_EQ(a.tcp().async_state(), 1u);
}

TEST(PtcpModes, MultiplexerSendLimitCompletionsPaceAndAFailedSendClosesTheChannel) {
  boost::asio::io_context io;
  std::vector<std::pair<std::vector<uint8_t>, send_complete_type>> out;
  std::vector<std::pair<uint32_t, ptcp_state>> events;
  auto mux = std::make_shared<ptcp_io>(io, 1492, [&](uint32_t c, ptcp_state s) { events.emplace_back(c, s); },
                                       nullptr, true, 0, false);
  bool complete_inline = false;
  mux->_send_cb = [&](const hl::shared_buffer& d, send_complete_type done) {
    ASSERT_TRUE(static_cast<bool>(done)) << "send-limit mode hands a completion";
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    // done runs before the datagram is recorded, and complete_inline stays set meanwhile, so a
    // multiplexer that acted on it at once would send the next datagram from inside this call and
    // nest deeper each time.
    if (complete_inline) {
      done(true);  // a contract breach: it must run only after this call has returned
      out.emplace_back(std::vector<uint8_t>(p, p + d.size()), nullptr);
      return;
    }
    out.emplace_back(std::vector<uint8_t>(p, p + d.size()), done);
  };
  ASSERT_EQ(mux->new_ptcp(3), 3);
  auto w = ack_seg(3, 0);
  mux->notify_packet({{w.data(), w.size()}});
  std::vector<uint8_t> data(5000, 1);
  // Returns 1 because all 5000 bytes were queued. At up to 1468 bytes a piece they need four
  // datagrams (3 x 1468 + 596), enough for the steps below.
  ASSERT_EQ(mux->send(3, data.data(), 5000), 1);
  ASSERT_EQ(out.size(), 1u);
  out.back().second(true);
  EXPECT_EQ(out.size(), 2u);
  complete_inline = true;
  out.back().second(true);
  complete_inline = false;
  // Three and not four: the early completion has been taken but not acted on yet, and the fourth
  // datagram waits for the I/O context to run.
  ASSERT_EQ(out.size(), 3u);
  io.restart();
  io.poll();
  EXPECT_EQ(out.size(), 4u) << "the deferred completion went on sending";
  ASSERT_TRUE(static_cast<bool>(out.back().second));
  out.back().second(false);
  io.restart();
  io.poll();
  bool closed = false;
  for (auto& e : events) closed |= e.first == 3 && e.second == ptcp_state::CLOSED;
  EXPECT_TRUE(closed);
  EXPECT_EQ(mux->channel_count(), 0u);
  mux->stop(true);
}

TEST(PtcpModes, ZeroCopyMultiplexersCarryPacketsAndReportNoData) {
  boost::asio::io_context io;
  std::shared_ptr<ptcp_io> a, b;
  std::vector<uint32_t> nodata;
  std::vector<uint8_t> got;
  a = std::make_shared<ptcp_io>(io, 1492, nullptr, [&](uint32_t c) { nodata.push_back(c); }, false, 0, true);
  b = std::make_shared<ptcp_io>(io, 1492,
                                [&](uint32_t c, ptcp_state s) {
                                  if (s != ptcp_state::READABLE) return;
                                  uint8_t buf[4096];
                                  int r;
                                  while ((r = b->get_data(c, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + r);
                                },
                                nullptr, false, 0, true);
  // The bytes are copied because the receiver runs later, when the sender may have rewritten the
  // head in the same buffer, for instance for a retransmission. Posting keeps one multiplexer from
  // being entered from within the other's send.
  a->_send_cb_0cp = [&](const packet_batch& pk, send_complete_type, bool) {
    for (auto& p : pk) {
      auto copy = std::make_shared<std::vector<uint8_t>>(p->first.begin(), p->first.begin() + p->second);
      boost::asio::post(io, [b, copy] { b->notify_packet({{copy->data(), copy->size()}}); });
    }
  };
  b->_send_cb_0cp = [&](const packet_batch& pk, send_complete_type, bool) {
    for (auto& p : pk) {
      auto copy = std::make_shared<std::vector<uint8_t>>(p->first.begin(), p->first.begin() + p->second);
      boost::asio::post(io, [a, copy] { a->notify_packet({{copy->data(), copy->size()}}); });
    }
  };
  uint8_t plain[4] = {};
  ASSERT_EQ(a->new_ptcp(9), 9);
  EXPECT_EQ(a->send(9, plain, 4), -1) << "the copying write is 1cp only";
  packet_batch batch;
  std::vector<uint8_t> want;
  for (int i = 0; i < 30; ++i) {
    auto p = std::make_shared<packet_t>(std::vector<uint8_t>(24 + 1400), static_cast<uint16_t>(1424));
    // want has not grown by this packet yet, so want.size() + k is the byte's position in the
    // whole stream; the second packet starts at 1400.
    for (int k = 0; k < 1400; ++k) p->first[24 + k] = ptcpsim::stream_byte(want.size() + k);
    want.insert(want.end(), p->first.begin() + 24, p->first.end());
    batch.push_back(p);
  }
  ASSERT_EQ(a->send_packets(9, batch), 42000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the second no-data report as well as the data, since the last acknowledgement can
  // reach a after b has read everything.
  while ((got.size() < want.size() || nodata.size() < 2) && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(got == want) << got.size();
  // Once at the open (nothing handed over yet), once when all was acknowledged.
  EXPECT_EQ(nodata.size(), 2u);
  a->stop(true);
  b->stop(true);
}
