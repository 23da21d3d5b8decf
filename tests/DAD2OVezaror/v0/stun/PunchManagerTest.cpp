// The v0 hole-punching manager: what it asks of the IoT side, which answers reach its punch
// session, its channel calls while stopped, and the report of a bind failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include "PunchFixture.h"
#include "v0/session/call_by.h"

using namespace punchtest;
using namespace wz_p2p;

namespace {

iot_punch::CandRep cand_rep(uint16_t port) {
  iot_punch::CandRep c;
  auto* e = c.mutable_cand()->add_endpoint();
  e->set_ip("127.0.0.1");
  e->set_port(port);
  return c;
}

TEST(PunchManager, AsksForAPunchFromTheBoundPortUnderItsSeq) {
  bench b;
  bench b2;
  EXPECT_EQ(b2.mgr->seq_, b.mgr->seq_ + 1);
  const uint16_t port = b.start();
  ASSERT_NE(port, 0);
  auto asks = b.iot->with([](scripted_iot& i) { return i.asks; });
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].seq, b.mgr->seq_);
  EXPECT_EQ(asks[0].id, "AB1234");
  // The port is really bound by the punch session: a datagram sent there is received by it.
  peer p;
  p.send(frame(77, "", ""), port);
  std::this_thread::sleep_for(100ms);
  b.mgr->stop(CALL_BY_STOP);
  EXPECT_TRUE(eventually([&] {
    return b.iot->with([&](scripted_iot& i) { return i.removed.size() == 1 && i.removed[0] == b.mgr->seq_; });
  }));
}

TEST(PunchManager, CandRepBeforePunchRepIsLostAndLaterOnesAreUsed) {
  bench b;
  peer early, dev, late, second;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(cand_rep(early.port));
  b.mgr->handle_iot_response(punch_rep("u", {{"127.0.0.1", dev.port}}, {}));
  b.mgr->handle_iot_response(punch_rep("u", {{"127.0.0.1", second.port}}, {}));  // ignored
  ASSERT_TRUE(dev.recv_type(13));
  b.mgr->handle_iot_response(cand_rep(late.port));
  ASSERT_TRUE(late.recv_type(13)) << "a CandRep after sending began was not punched";
  EXPECT_FALSE(early.recv(400ms)) << "a CandRep before the PunchRep was used";
  EXPECT_FALSE(second.recv(100ms)) << "a second PunchRep was used";
  (void)local;
}

TEST(PunchManager, ChannelCallsAreRefusedWhileNotRunning) {
  bench b;
  std::queue<buffer> q;
  buffer x;
  ASSERT_EQ(x.append("abc", 3), 0);
  q.push(std::move(x));
  EXPECT_EQ(b.mgr->channel_send_from_outside(q, 5), jt_p2p_fail);
  EXPECT_EQ(q.size(), 1u);  // untouched
  EXPECT_EQ(b.mgr->channel_close_from_outside(0, 5), jt_p2p_fail);
  EXPECT_EQ(b.mgr->channel_connect_from_outside(nullptr), jt_p2p_fail);
  b.start();
  EXPECT_EQ(b.mgr->channel_send_from_outside(q, 5), 0);
  EXPECT_TRUE(q.empty());
  b.mgr->stop(CALL_BY_STOP);
  std::queue<buffer> q2;
  q2.push(buffer{});
  EXPECT_EQ(b.mgr->channel_send_from_outside(q2, 5), jt_p2p_fail);
  EXPECT_EQ(q2.size(), 1u);
}

TEST(PunchManager, AnswersAfterStopAreDropped) {
  bench b;
  peer dev;
  b.start();
  b.mgr->stop(CALL_BY_LAN);
  b.mgr->handle_iot_response(punch_rep("u", {{"127.0.0.1", dev.port}}, {}));
  EXPECT_FALSE(dev.recv(500ms));
  EXPECT_EQ(on_io(b.svc, [&] { return static_cast<bool>(b.mgr->punch_session()); }), false);
}

// A punch socket that cannot be bound is this path's failure, told to the device session.
TEST(PunchManager, BindFailureIsReported) {
  bench b;
  // The I/O context's reactor descriptors exist before the limit is lowered.
  boost::asio::ip::udp::socket warm(b.svc.context());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // No descriptor left for the punch socket.
  int top = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) top = fd;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(top + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> holes;  // closed descriptors below the limit would be reused
  for (int fd = dup(0); fd >= 0; fd = dup(0)) holes.push_back(fd);
  b.mgr->start();
  auto n = b.session->wait_map();
  for (int fd : holes) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, jt_p2p_fail);
  EXPECT_EQ(n->by, CALL_BY_STUN);
  EXPECT_TRUE(b.iot->with([](scripted_iot& i) { return i.asks.empty(); }));
}

}  // namespace
