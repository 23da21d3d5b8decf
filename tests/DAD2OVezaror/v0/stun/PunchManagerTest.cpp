// The v0 hole-punching manager: what it asks of the IoT side, which answers reach its punch
// session, its channel calls while stopped, and the report of a bind failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <fstream>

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

// A private network namespace whose ephemeral port range is one port, already taken: a UDP
// socket bound to port 0 there fails with EADDRINUSE. Threads started while the calling thread is
// inside stay there after leave(). (Running out of descriptors instead would starve the
// sanitizer's vptr check, which probes memory through a pipe.)
class no_free_port {
 public:
  no_free_port() {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    inside_ = true;
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40000";
    range.close();
    taker_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    if (!range || taker_ < 0 || bind(taker_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(taker_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ntohs(a.sin_port) != 40000)
      why_ = "the namespace's one ephemeral port could not be taken";
  }
  ~no_free_port() {
    leave();
    if (taker_ >= 0) close(taker_);
    if (saved_ >= 0) close(saved_);
  }
  no_free_port(const no_free_port&) = delete;
  no_free_port& operator=(const no_free_port&) = delete;
  bool ok() const { return inside_ && why_.empty(); }
  const std::string& why() const { return why_; }
  void leave() {
    if (inside_) (void)setns(saved_, CLONE_NEWNET);
    inside_ = false;
  }

 private:
  int saved_ = -1;
  int taker_ = -1;
  bool inside_ = false;
  std::string why_;
};

// A punch socket that cannot be bound is this path's failure, told to the device session.
TEST(PunchManager, BindFailureIsReported) {
  no_free_port ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  bench b;  // its I/O thread, which binds the punch socket, starts inside the namespace
  ns.leave();
  b.mgr->start();
  auto n = b.session->wait_map(30s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, jt_p2p_fail);
  EXPECT_EQ(n->by, CALL_BY_STUN);
  EXPECT_EQ(n->path, b.mgr->seq());
  EXPECT_TRUE(b.iot->with([](scripted_iot& i) { return i.asks.empty(); }));
}

}  // namespace
