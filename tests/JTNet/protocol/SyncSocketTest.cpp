// The blocking socket against the simulated device: login in each protection mode, its failure
// paths, frames in packs and envelopes, and the socket helpers' edges.
#include <JTFrameHead.h>
#include <WZSyncSocketWrapper.h>
#include <le_bytes.h>

#include <protocols/PrivProtoDevice.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace wznet;
using devsim::PrivFault;
using devsim::PrivProtoConfig;
using devsim::PrivProtoDevice;

namespace sync_socket_test {

namespace {

// The wrapper is handed a bare pointer to this login source, so each test declares it ahead of the
// socket and it is destroyed after it. Tests change the password or the remembered mode before
// connecting; remembered 0 means no mode is remembered.
struct Creds : SyncLoginSource {
  std::string user = "admin", password = "123456";
  int remembered = 0;
  std::string login_user() const override { return user; }
  std::string login_password() const override { return password; }
  int remembered_protection_mode() const override { return remembered; }
};

// Gives a connected stream socket, or null when creating or connecting it fails, which callers
// catch with ASSERT_TRUE(s). With null creds the socket has no login source, and the tests use
// that to keep an exchange from logging in.
std::unique_ptr<WZSyncSocketWrapper> connect_to(uint16_t port, SyncLoginSource* creds) {
  auto s = std::make_unique<WZSyncSocketWrapper>(creds, "test");
  if (!s->Socket("127.0.0.1", port, "device", true) || !s->ConnectWithTimeout(2000)) return nullptr;
  timeval tv{5, 0};  // a hung exchange fails the test instead of blocking it
  EXPECT_EQ(0, setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  return s;
}

// Takes a fresh sequence number on each call, so a test that compares the answer's seq must keep
// the returned head. size must equal the length of the body passed along with it, as nothing here
// ties the two together.
MsgHeadWrap request(uint16_t main, uint32_t size, uint16_t sub = 1) {
  MsgHeadWrap h;
  h.main = main;
  h.sub = sub;
  h.size = size;
  h.seq = next_msg_seq();
  return h;
}

// Byte i is i * seed + 1 modulo 256: seed 3 gives 1, 4, 7 and reaches 0 first at i = 85 (255 + 1 =
// 256). The first 72 bytes therefore hold no zero, so a zeroed secret part cannot be mistaken for
// the original body.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * seed + 1);
  return v;
}

// Takes the length from the received head, so comparing the result with the sent body checks the
// announced size as well as the bytes.
std::vector<uint8_t> body_of(const MsgBuf& m) { return {m.body(), m.body() + m.head.size}; }

// Uses EXPECT_TRUE because the fatal ASSERT_ macros return from the enclosing function and cannot
// be used in a constructor.
struct DeviceFixture {
  PrivProtoDevice dev;
  explicit DeviceFixture(PrivProtoConfig cfg) : dev(std::move(cfg)) { EXPECT_TRUE(dev.start()); }
};

// A listening loopback TCP socket on a free port; -1 when it cannot be had.
int loopback_listener(int backlog, uint16_t& port) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port at bind; getsockname then overwrites sin
  // with the real one.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // The checks short-circuit from left to right, so no later call runs on a descriptor that
  // failed. A socket that was opened before the failure is closed again.
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l, backlog) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    if (l >= 0) close(l);
    return -1;
  }
  port = ntohs(sin.sin_port);
  return l;
}

}  // namespace

class LoginMode : public ::testing::TestWithParam<int> {};

// The first 622 request goes through a whole round: a probe, the device's login demand, one login,
// then the real request under the agreed mode. The caller makes one call and sees only the last
// answer.
TEST_P(LoginMode, SensitiveRequestLogsInAndTravelsProtected) {
  PrivProtoConfig cfg;
  cfg.offered_mode = GetParam();
  DeviceFixture f(cfg);
  Creds creds;
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(100);
  const MsgHeadWrap req = request(622, 100);
  ASSERT_TRUE(s->SendAndRecvMsg(req, body.data(), *ans, true));
  EXPECT_EQ(s->mode(), GetParam());
  EXPECT_EQ(ans->head.ack, 0);
  EXPECT_EQ(ans->head.main, 622);
  // The answer must carry the caller's own sequence number even though a probe and the login steps
  // were exchanged in between.
  EXPECT_EQ(ans->head.seq, req.seq);
  EXPECT_EQ(body_of(*ans), body);
  EXPECT_EQ(f.dev.logins(), 1);

  // The probe went with its secret part zeroed and the capability block behind it.
  const auto got = f.dev.received_bodies();
  // The device recorded two bodies for the one call, the probe and the real request. The probe is
  // 100 + 272 = 372 bytes: 72 zeroed, 28 sent as they are, then the 272-byte block.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 100u + 272);
  EXPECT_EQ(std::vector<uint8_t>(got[0].begin(), got[0].begin() + 72), std::vector<uint8_t>(72, 0));
  EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 72, got[0].begin() + 100),
            std::vector<uint8_t>(body.begin() + 72, body.end()));
  EXPECT_EQ(got[1], body);

  // Later requests stay in the protected mode, big bodies included.
  const auto big = pattern(200000, 7);
  ASSERT_TRUE(s->SendAndRecvMsg(request(600, 200000), big.data(), *ans, true));
  EXPECT_EQ(body_of(*ans), big);
  // The count is still 1, so the second request used the keys of the first login instead of
  // logging in again.
  EXPECT_EQ(f.dev.logins(), 1);
}
INSTANTIATE_TEST_SUITE_P(OfbAndGcm, LoginMode, ::testing::Values(kModeOfb, kModeGcm));

// With sub 621 the blanking covers the body instead of the 72 bytes seen with main 622. A body of
// 300 is below the 512 limit, so all 300 bytes must arrive as zeros.
TEST(SyncLogin, ProbeOfSub621ZeroesItsWholeBodyUpTo512Bytes) {
  DeviceFixture f(PrivProtoConfig{});
  Creds creds;
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(300);
  ASSERT_TRUE(s->SendAndRecvMsg(request(617, 300, 621), body.data(), *ans, true));
  const auto got = f.dev.received_bodies();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(got[0].begin(), got[0].begin() + 300), std::vector<uint8_t>(300, 0));
}

// The remembered mode alone sets off the login here, before the device has asked for one, so the
// body can go out once and already protected.
TEST(SyncLogin, RememberedModeLogsInBeforeAnOrdinaryRequest) {
  DeviceFixture f(PrivProtoConfig{});
  Creds creds;
  creds.remembered = kModeGcm;
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(50);
  ASSERT_TRUE(s->SendAndRecvMsg(request(600, 50), body.data(), *ans, true));
  EXPECT_EQ(s->mode(), kModeGcm);
  EXPECT_EQ(body_of(*ans), body);
  EXPECT_EQ(f.dev.received_bodies().size(), 1u);  // no probe, only the request
}

// A device of another family scrambles differently, so a login reaches it only when its steps
// go plain, whatever state the fresh socket starts in.
struct ForeignCase {
  const char* name;
  int remembered;   // the connection's remembered mode (0: none)
  uint16_t main;    // 622 is sensitive: the probe is answered with the login demand
  int offered;      // the mode the device keys after the login
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignScramble : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignScramble, LoginStepsGoPlainOnAFreshSocket) {
  const ForeignCase c = GetParam();
  PrivProtoConfig cfg;
  cfg.foreign_scramble = true;
  cfg.offered_mode = c.offered;
  DeviceFixture f(cfg);
  Creds creds;
  creds.remembered = c.remembered;
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  timeval tv{2, 0};  // a device that cannot read the step never answers it
  // Replaces the 5 seconds set by connect_to, so a login step the device cannot read fails this
  // test sooner.
  ASSERT_EQ(0, setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(64);
  ASSERT_TRUE(s->SendAndRecvMsg(request(c.main, 64), body.data(), *ans, true));
  EXPECT_EQ(s->mode(), c.offered);
  EXPECT_EQ(ans->head.ack, 0);
  EXPECT_EQ(body_of(*ans), body);
  EXPECT_EQ(f.dev.logins(), 1);
  // One entry per login step: both steps must have arrived with their flags at 0, that is, plain.
  // Any scrambling or encryption bit on either step would show up here.
  EXPECT_EQ(f.dev.login_flags(), (std::vector<uint8_t>{0, 0}));
}
INSTANTIATE_TEST_SUITE_P(
    Roads, ForeignScramble,
    ::testing::Values(ForeignCase{"RememberedGcm", kModeGcm, 600, kModeGcm},
                      ForeignCase{"RememberedOfb", kModeOfb, 600, kModeOfb},
                      ForeignCase{"SensitiveProbe", 0, 622, kModeGcm}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a login source the sensitive request is neither blanked nor retried. SendAndRecvMsg
// still returns true, because the exchange itself worked; the device's refusal is only in
// head.ack, so a caller has to look at both.
TEST(SyncLogin, PlainExchangeFollowsTheFirstAnswersProtectionBits) {
  DeviceFixture f(PrivProtoConfig{});
  auto s = connect_to(f.dev.port(), nullptr);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(40);
  MsgHeadWrap req = request(622, 40);  // sensitive, but no connection: no login
  req.flags = kProtScrambled;
  ASSERT_TRUE(s->SendAndRecvMsg(req, body.data(), *ans, true));
  EXPECT_EQ(s->mode(), kModeScrambled);
  EXPECT_EQ(ans->head.ack, kAckLoginRequired);
  EXPECT_EQ(f.dev.received_bodies().at(0), body);  // sent as it is
}

// One way a sensitive request can fail: a fault the device plays or a wrong password, and the mode
// it offers. want_ack is -1 where the test does not pin the ack down.
struct FailCase {
  const char* name;
  PrivFault fault;
  bool wrong_password;
  int mode;
  int want_ack;  // -1: any
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class LoginFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(LoginFailure, FailsCleanlyWithoutReportingSuccess) {
  const FailCase c = GetParam();
  PrivProtoConfig cfg;
  cfg.fault = c.fault;
  cfg.offered_mode = c.mode;
  DeviceFixture f(cfg);
  Creds creds;
  if (c.wrong_password) creds.password = "wrong";
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  const auto body = pattern(100);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->SendAndRecvMsg(request(622, 100), body.data(), *ans, true));
  // The bound of 4 seconds is below the 5-second receive timeout from connect_to, so a failure
  // that is noticed only because a receive timed out does not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "no hang";
  if (c.want_ack >= 0) {
    EXPECT_EQ(ans->head.ack, c.want_ack);
  }
  // These three cases break the login itself, so no session may be left behind. The other faults
  // are not held to this, since they damage messages rather than the proof of the password.
  if (c.fault == PrivFault::zero_secret || c.fault == PrivFault::wrong_m2 || c.wrong_password) {
    EXPECT_NE(s->mode(), kModeGcm);
    EXPECT_FALSE(s->srp().is_authenticated());
  }
  // A challenge that leads to a zero secret makes the client start the login over; the device
  // counts three challenges before the call gives up.
  if (c.fault == PrivFault::zero_secret) {
    EXPECT_EQ(f.dev.challenges(), 3) << "fresh a each time";
  }
  // The secret part never reached the device.
  const bool loginFailed =
      c.fault == PrivFault::zero_secret || c.fault == PrivFault::wrong_m2 || c.wrong_password;
  // After a failed login only blanked bodies may have been recorded, so the first 72 bytes of each
  // must be zero. In the other cases the real request may rightly have been sent, so its body is
  // not checked.
  for (const auto& b : f.dev.received_bodies()) {
    if (loginFailed) {
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 72), std::vector<uint8_t>(72, 0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoginFailure,
    ::testing::Values(FailCase{"WrongPassword", PrivFault::none, true, kModeGcm, kAckLoginDenied11},
                      FailCase{"WrongM2", PrivFault::wrong_m2, false, kModeGcm, kAckBadServerProof},
                      FailCase{"ZeroSecret", PrivFault::zero_secret, false, kModeGcm, -1},
                      FailCase{"TamperedTagGcm", PrivFault::tamper_tag, false, kModeGcm, -1},
                      FailCase{"TamperedOfb", PrivFault::tamper_tag, false, kModeOfb, -1},
                      FailCase{"Truncated", PrivFault::truncate, false, kModeGcm, -1},
                      FailCase{"OverLimit", PrivFault::oversize, false, kModeGcm, -1},
                      FailCase{"ClosedMidMessage", PrivFault::close_mid, false, kModeGcm, -1},
                      FailCase{"ClosedMidMessageOfb", PrivFault::close_mid, false, kModeOfb, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The same answer faults as above, but with no login source, so the checks of the plain receive
// path have to catch them. The fault's number is streamed because the loop runs on after a failed
// expectation.
TEST(SyncPlain, TruncatedOversizeAndClosedAnswersFailAPlainExchange) {
  for (PrivFault fault : {PrivFault::truncate, PrivFault::oversize, PrivFault::close_mid}) {
    PrivProtoConfig cfg;
    cfg.fault = fault;
    DeviceFixture f(cfg);
    auto s = connect_to(f.dev.port(), nullptr);
    ASSERT_TRUE(s);
    auto ans = std::make_unique<MsgBuf>();
    const auto body = pattern(5000);
    EXPECT_FALSE(s->SendAndRecvMsg(request(600, 5000), body.data(), *ans, false))
        << static_cast<int>(fault);
  }
}

namespace {
// Builds a head followed by frameSize payload bytes, so the vector is longer than the size stored
// at offset 12. The pattern fills everything first; then the tag, the frame number at offset 8 and
// the size are written over it.
std::vector<uint8_t> make_frame(uint32_t frameSize, uint32_t no) {
  std::vector<uint8_t> f = pattern(kFrameHeadSize + frameSize, 5);
  memcpy(f.data(), "WZFm", 4);
  store_le32(f.data() + 8, no);
  store_le32(f.data() + 12, frameSize);
  return f;
}
}  // namespace

TEST(SyncFrames, FramesGoInPacksOfAtMost8192BytesAndComeBackWhole) {
  DeviceFixture f(PrivProtoConfig{});
  auto s = connect_to(f.dev.port(), nullptr);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  // The frame head counts towards the packs. It is 40 bytes, so 8152 + 40 = 8192 fills one pack
  // exactly, 8153 spills one byte into a second, and 100040 bytes need 13, since 12 packs hold
  // 98304.
  struct Case { uint32_t size; uint16_t packs; } cases[] = {{8152, 1}, {8153, 2}, {100000, 13}};
  for (const auto& c : cases) {
    const auto frame = make_frame(c.size, 77);
    // Tells the device to send the next frame back as packs. It has to be answered before the
    // frame goes out, and it is repeated for each frame.
    ASSERT_TRUE(s->SendAndRecvMsg(request(devsim::kMainFrameEchoPacks, 0), nullptr, *ans, false));
    ASSERT_TRUE(s->SendFrame(frame.data(), frame.size()));
    std::vector<uint8_t> back;
    PackBuf p;
    for (uint16_t i = 0; i < c.packs; ++i) {
      ASSERT_TRUE(s->RecvPack(p)) << c.size;
      EXPECT_EQ(p.head.pack_num, c.packs);
      // Packs must come in order from 0, which is what allows the payloads to be joined by plain
      // appending.
      EXPECT_EQ(p.head.pack_no, i);
      EXPECT_EQ(p.head.frame_no, 77u);
      EXPECT_LE(p.head.pack_size, 8192);
      back.insert(back.end(), p.payload(), p.payload() + p.head.pack_size);
    }
    EXPECT_EQ(back, frame) << c.size;
  }
  EXPECT_FALSE(s->SendFrame(make_frame(100, 1).data(), 139));  // shorter than its head says
}

TEST(SyncFrames, FrameEnvelopesTravelClearOrEncryptedAfterLogin) {
  DeviceFixture f(PrivProtoConfig{});
  Creds creds;
  creds.remembered = kModeGcm;
  auto s = connect_to(f.dev.port(), &creds);
  ASSERT_TRUE(s);
  auto ans = std::make_unique<MsgBuf>();
  // The encrypted pass comes first and its opening request performs the login; the clear pass then
  // runs on the same logged-in connection, showing that enc is chosen per frame.
  for (bool enc : {true, false}) {
    const auto frame = make_frame(70000, 9);
    ASSERT_TRUE(s->SendAndRecvMsg(request(devsim::kMainFrameEchoV1, 0), nullptr, *ans, true));
    ASSERT_TRUE(s->SendFrameV1(frame.data(), frame.size(), enc));
    FrameBuf fb;
    MsgHeadWrap inner;
    // Preset to a value the device's envelope does not carry, so that reading 0 afterwards proves
    // RecvFrameV1 filled the head in.
    inner.main = 1;
    uint32_t encLen = 0;
    ASSERT_TRUE(s->RecvFrameV1(fb, &inner, &encLen));
    EXPECT_EQ(encLen != 0, enc);
    EXPECT_EQ(inner.main, 0);
    ASSERT_EQ(fb.frame_len, frame.size());
    EXPECT_EQ(0, memcmp(fb.frame(), frame.data(), frame.size()));
  }
  WZSyncSocketWrapper plain(nullptr, "plain");
  const auto frame = make_frame(10, 1);
  EXPECT_FALSE(plain.SendFrameV1(frame.data(), frame.size(), true));  // no key: nothing sent
}

TEST(SyncSocketHelpers, ChunkedSendPausesBetweenChunksOnly) {
  DeviceFixture f(PrivProtoConfig{});
  auto s = connect_to(f.dev.port(), nullptr);
  ASSERT_TRUE(s);
  // With the 16-byte head the message is 2500 bytes, sent as chunks of 1000, 1000 and 500. Two
  // gaps of 20 ms give the lower bound of 40 ms; the upper bound leaves half a second of slack for
  // a busy machine.
  const auto body = pattern(2500 - 16);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->SendMsg(request(600, 2500 - 16), body.data(), false, 1000, 20));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_LT(took, std::chrono::milliseconds(60 + 500));
  auto ans = std::make_unique<MsgBuf>();
  ASSERT_TRUE(s->RecvMsg(*ans));
  EXPECT_EQ(body_of(*ans), body);
}

// The oversized length is 2^24 + 1, one past 16 MiB, while b holds a single byte, so the refusal
// must come before anything is written. Neither call may use up the first-receive state.
TEST(SyncSocketHelpers, RecvBoundsAndZeroLength) {
  WZSyncSocketWrapper s(nullptr, nullptr);
  uint8_t b[1];
  EXPECT_TRUE(s.Recv(b, 0));
  EXPECT_FALSE(s.Recv(b, 16777217));  // refused before touching the (absent) socket
  EXPECT_TRUE(s.first_recv());
}

TEST(SyncSocketHelpers, ConnectToAPeerThatNeverAnswersTimesOut) {
  // A listener whose accept queue is full drops further connection attempts.
  uint16_t port = 0;
  const int l = loopback_listener(0, port);
  ASSERT_GE(l, 0);
  // Keeps every earlier socket open, so that the connections already queued go on occupying the
  // listener, which never accepts. Up to four attempts are made because the kernel may queue more
  // than the backlog of 0 suggests.
  std::vector<std::unique_ptr<WZSyncSocketWrapper>> fill;
  bool timedOut = false;
  for (int i = 0; i < 4 && !timedOut; ++i) {
    auto s = std::make_unique<WZSyncSocketWrapper>(nullptr, "fill");
    ASSERT_TRUE(s->Socket("127.0.0.1", port, nullptr, true));
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = s->ConnectWithTimeout(300);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!ok) {
      timedOut = true;
      // Slightly under the 300 ms asked for, to allow for timer rounding, yet long enough to tell
      // a timeout from an immediate refusal.
      EXPECT_GE(took, std::chrono::milliseconds(250));
      EXPECT_GE(s->fd(), 0) << "the socket stays open";
    }
    fill.push_back(std::move(s));
  }
  EXPECT_TRUE(timedOut);
  close(l);
}

TEST(SyncSocketHelpers, DatagramMessagesAndPacksAreCheckedAgainstTheirLength) {
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
  ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&sin), &len));
  WZSyncSocketWrapper s(nullptr, "udp");
  ASSERT_TRUE(s.Socket("127.0.0.1", ntohs(sin.sin_port), nullptr, false));
  timeval tv{2, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto body = pattern(300);
  MsgHeadWrap req = request(600, 300);
  req.flags = kProtScrambled;
  ASSERT_TRUE(s.SendMsg(req, body.data()));
  uint8_t dg[2048];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = recvfrom(peer, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  // Head and body travel in one datagram: 16 + 300 = 316 bytes. The peer returns those bytes
  // untouched to the sender's address, so RecvMsg has to undo the same scrambling that SendMsg
  // applied.
  ASSERT_EQ(n, 316);
  ASSERT_EQ(n, sendto(peer, dg, n, 0, reinterpret_cast<sockaddr*>(&from), flen));
  auto ans = std::make_unique<MsgBuf>();
  ASSERT_TRUE(s.RecvMsg(*ans));
  EXPECT_EQ(body_of(*ans), body);

  // A pack datagram one byte longer than its head announces is refused.
  PackHead ph;
  ph.pack_num = 1;
  ph.pack_size = 100;
  // Room for the 12-byte pack head and 101 payload bytes, one more than pack_size. Sending 113
  // bytes must fail and 112 must pass; the second result also shows that the refused datagram was
  // consumed.
  uint8_t pk[12 + 101] = {};
  ph.encode(pk);
  PackBuf p;
  ASSERT_EQ(static_cast<ssize_t>(sizeof pk), sendto(peer, pk, sizeof pk, 0, reinterpret_cast<sockaddr*>(&from), flen));
  EXPECT_FALSE(s.RecvPack(p));
  ASSERT_EQ(112, sendto(peer, pk, 112, 0, reinterpret_cast<sockaddr*>(&from), flen));
  EXPECT_TRUE(s.RecvPack(p));
  // A pack of another type passes even when its number is not below its count.
  ph.pack_type = 1;
  ph.pack_no = 5;
  ph.encode(pk);
  ASSERT_EQ(112, sendto(peer, pk, 112, 0, reinterpret_cast<sockaddr*>(&from), flen));
  EXPECT_TRUE(s.RecvPack(p));
  // Same number 5 and count 1 as the pack just accepted; only the type goes back to 0, where a
  // number must be below the count, so this one is refused.
  ph.pack_type = 0;
  ph.encode(pk);
  ASSERT_EQ(112, sendto(peer, pk, 112, 0, reinterpret_cast<sockaddr*>(&from), flen));
  EXPECT_FALSE(s.RecvPack(p));
  close(peer);
}

namespace {

TEST(SyncSocketHelpers, APieceOfARequestIsNotHeldForAnAck) {
  // A request written in two pieces (a head, then its body) right behind a large send, as an
  // upgrade's checksum follows its data, goes out at once: a piece held back for the ACK of what
  // went before would wait for the peer's delayed ACK, as the peer answers only once it has all.
  uint16_t port = 0;
  const int l = loopback_listener(1, port);
  ASSERT_GE(l, 0);
  WZSyncSocketWrapper s(nullptr, "bulk");
  ASSERT_TRUE(s.Socket("127.0.0.1", port, nullptr, true));
  ASSERT_TRUE(s.ConnectWithTimeout(2000));
  const int peer = accept(l, nullptr, nullptr);
  // Only the listener is closed; the accepted connection has its own descriptor and stays up.
  close(l);
  constexpr size_t kBulk = 1000003, kRequest = 20, kRounds = 8;
  std::thread echo([peer] {
    std::vector<uint8_t> b(65536);
    for (size_t round = 0; round < kRounds; ++round) {
      // Reads exactly one round, 1000003 + 20 bytes, before answering with one byte. The sender
      // therefore gets nothing back until its last piece has arrived, which is what would expose a
      // piece held for an ACK.
      for (size_t got = 0; got < kBulk + kRequest;) {
        const ssize_t r = recv(peer, b.data(), std::min(b.size(), kBulk + kRequest - got), 0);
        if (r <= 0) return;
        got += size_t(r);
      }
      const uint8_t one = 1;
      if (send(peer, &one, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  const auto bulk = pattern(kBulk);
  std::vector<double> ms;
  for (size_t round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(s.Send(bulk.data(), bulk.size()));
    // The clock starts once the bulk has been handed to the socket, so it covers the two small
    // pieces of 16 and 4 bytes, whatever bulk is still in flight, and the answer.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Send(bulk.data(), 16));
    ASSERT_TRUE(s.Send(bulk.data() + 16, kRequest - 16));
    uint8_t one = 0;
    ASSERT_TRUE(s.Recv(&one, 1));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // The thread still uses peer, so it must end before the descriptor is closed.
  echo.join();
  close(peer);
  std::sort(ms.begin(), ms.end());
  // ms[4] of the eight sorted times, so up to three slow rounds are tolerated. Linux delays an ACK
  // by about 40 ms, so 20 ms separates pieces sent at once from pieces held back.
  EXPECT_LT(ms[kRounds / 2], 20.0) << "median answer time in ms";
}

}  // namespace
}  // namespace sync_socket_test
