// The v0 punch session against a STUN server and a device played on loopback: the frames it
// sends (checked by hand and by protoc --decode_raw), candidates learned from STUN replies, the
// first SynAck as the path, the report and the punch record, and datagrams that must not end it.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "PunchFixture.h"
#include "protoc_tool.h"
#include "v0/session/call_by.h"

using namespace punchtest;
using namespace wz_p2p;

namespace {

TEST(PunchSession, PunchesThroughStunCandidateAndReportsOnce) {
  bench b;
  peer stun, lan_dev, pub_dev;
  const uint16_t local = b.start();
  ASSERT_NE(local, 0);
  auto rep = punch_rep("uuid-7", {{"127.0.0.1", lan_dev.port}}, {{"127.0.0.1", stun.port}});
  rep.set_stun_data("tok");
  rep.set_heartbeat_interval(1);
  b.mgr->handle_iot_response(std::move(rep));

  // A Syn to the announced candidate, filled up to 1400 bytes.
  auto syn = lan_dev.recv_type(13);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->from, local);
  EXPECT_EQ(syn->bytes.size(), 1400u);
  auto p = split(syn->bytes);
  ASSERT_TRUE(p);
  client_device::Header h;
  ASSERT_TRUE(h.ParseFromString(p->first));
  EXPECT_EQ(h.uuid(), "uuid-7");
  client_device::Client2Device c2d;
  ASSERT_TRUE(c2d.ParseFromArray(p->rest.data(), static_cast<int>(h.body_length())));
  ASSERT_TRUE(c2d.has_syn());
  EXPECT_EQ(c2d.syn().ip(), "127.0.0.1");
  EXPECT_TRUE(std::all_of(p->rest.begin() + h.body_length(), p->rest.end(), [](char c) { return c == 0; }));
  bool ok = false;
  const std::string raw = p2ptest::protoc_decode_raw(p->first, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(raw.find("2: \"uuid-7\""), std::string::npos) << raw;

  // A candidate request to the STUN server with the uuid and the token.
  auto req = stun.recv_type(9);
  ASSERT_TRUE(req);
  auto q = split(req->bytes);
  client_stun::Header sh;
  ASSERT_TRUE(sh.ParseFromString(q->first));
  ASSERT_EQ(sh.body_length(), q->rest.size());
  client_stun::Client2Stun c2s;
  ASSERT_TRUE(c2s.ParseFromString(q->rest));
  ASSERT_TRUE(c2s.has_candidate());
  EXPECT_EQ(c2s.candidate().uuid(), "uuid-7");
  EXPECT_EQ(c2s.candidate().stun_data(), "tok");
  const std::string raw_req = p2ptest::protoc_decode_raw(q->rest, &ok);
  EXPECT_NE(raw_req.find("2: \"tok\""), std::string::npos) << raw_req;

  // The server names the device's public endpoint (and one empty element): acknowledged, and a
  // Syn goes to the learned endpoint.
  // The request repeats until answered, so a repeat sent before the answer arrived may come first.
  stun.send(stun_candidate("uuid-7", {loopback_endpoint(pub_dev.port), ""}), local);
  client_stun::Stun2Client s2c;
  for (int repeats = 0;; ++repeats) {
    ASSERT_LT(repeats, 20) << "the candidate request repeats and is never acknowledged";
    auto ack = stun.recv_type(9);
    ASSERT_TRUE(ack);
    auto a = split(ack->bytes);
    ASSERT_TRUE(a);
    client_stun::Client2Stun repeat;
    if (repeat.ParseFromString(a->rest) && repeat.has_candidate()) continue;
    ASSERT_TRUE(s2c.ParseFromString(a->rest));
    break;
  }
  ASSERT_TRUE(s2c.has_ack());
  EXPECT_EQ(s2c.ack().uuid(), "uuid-7");
  EXPECT_TRUE(s2c.ack().ok());
  ASSERT_TRUE(pub_dev.recv_type(13));

  // The public endpoint answers first: it becomes the path.
  pub_dev.send(syn_ack("uuid-7", {"media", "http", "https"}), local);
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, 0);
  EXPECT_EQ(n->by, CALL_BY_STUN);
  EXPECT_EQ(n->path, b.mgr->seq());  // the report names the manager whose punch connected
  EXPECT_EQ(n->info.find_protocol, 8u);                 // https
  EXPECT_EQ(n->info.support_protocol, 2u | 8u | 64u);  // http, https, media
  EXPECT_EQ(n->info.app_protocol, 1u);                  // auto
  // The Ack goes to the peer, not filled up.
  auto dev_ack = recv_body(pub_dev, &client_device::Client2Device::has_ack);
  ASSERT_TRUE(dev_ack);
  EXPECT_LT(dev_ack->bytes.size(), 100u);
  c2d.Clear();
  auto da = split(dev_ack->bytes);
  ASSERT_TRUE(h.ParseFromString(da->first));
  ASSERT_TRUE(c2d.ParseFromArray(da->rest.data(), static_cast<int>(h.body_length())));
  EXPECT_TRUE(c2d.has_ack());

  auto s = b.punch();
  EXPECT_EQ(on_io(b.svc, [&] { return s->peer().port(); }), pub_dev.port);
  EXPECT_EQ(on_io(b.svc, [&] { return s->find_protocol(); }), "https");
  on_io(b.svc, [&] {
    ASSERT_EQ(s->lan_candidates().size(), 1u);
    ASSERT_EQ(s->stun_candidates().size(), 1u);
    ASSERT_EQ(s->remote_candidates().size(), 1u);
    EXPECT_EQ(s->lan_candidates().begin()->first, 2);  // the first key handed out
    EXPECT_EQ(s->stun_candidates().begin()->second.state, recv_candidate);
    EXPECT_EQ(s->remote_candidates().begin()->second.state, recv_syn_ack);
    EXPECT_EQ(s->lan_candidates().begin()->second.state, wait_syn_ack);
  });

  // A second SynAck from the peer: an Ack filled up to the datagram size, no second report.
  pub_dev.send(syn_ack("uuid-7", {"https"}), local);
  auto again = recv_body(pub_dev, &client_device::Client2Device::has_ack);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes.size(), 1400u);

  // Heart beats to the peer after success (period 1 s from the PunchRep).
  auto hb = recv_body(pub_dev, &client_device::Client2Device::has_heartbeat, 6s);
  ASSERT_TRUE(hb);
  auto hp = split(hb->bytes);
  ASSERT_TRUE(h.ParseFromString(hp->first));
  c2d.Clear();
  ASSERT_TRUE(c2d.ParseFromArray(hp->rest.data(), static_cast<int>(h.body_length())));
  EXPECT_TRUE(c2d.has_heartbeat());
  EXPECT_EQ(b.session->count(), 1u);

  // The punch record went to the IoT side once, with the success and every candidate.
  auto reports = b.iot->with([](scripted_iot& i) { return i.reports; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].success());
  EXPECT_EQ(reports[0].uuid(), "uuid-7");
  EXPECT_EQ(reports[0].iotid(), "AB1234");
  EXPECT_EQ(reports[0].product_type(), "sdk_type");
  Json::Value log;
  Json::CharReaderBuilder rb;
  std::string errs;
  std::istringstream in(reports[0].log());
  ASSERT_TRUE(Json::parseFromStream(rb, in, &log, &errs)) << errs;
  std::string all;
  for (const auto& e : log)
    all += e.get("state", "").asString() + "|" + e.get("lan_ip", "").asString() + e.get("remote_ip", "").asString() +
           e.get("stun_ip", "").asString() + ";";
  EXPECT_NE(all.find("recv <PunchRep>|;"), std::string::npos) << all;
  EXPECT_NE(all.find("recv <DEV-kSynAck>, result:"), std::string::npos) << all;
  EXPECT_NE(all.find("wait_syn_ack|127.0.0.1;"), std::string::npos) << all;
  EXPECT_NE(all.find("recv_syn_ack|127.0.0.1;"), std::string::npos) << all;
  EXPECT_NE(all.find("recv_candidate|127.0.0.1;"), std::string::npos) << all;

  // Stop: the manager leaves the IoT side and the record is not handed on a second time.
  b.mgr->stop(CALL_BY_TURN);
  EXPECT_TRUE(eventually([&] { return b.iot->with([](scripted_iot& i) { return i.removed.size() == 1; }); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.iot->with([](scripted_iot& i) { return i.reports.size(); }), 1u);
}

// Datagrams that are not the device's answer to this punch: each must be dropped on its own,
// leaving the punch running with its candidate tables.
struct stray_case {
  const char* name;
  std::function<std::string(uint16_t device_port)> bytes;
};

class StrayDatagram : public ::testing::TestWithParam<stray_case> {};

TEST_P(StrayDatagram, IsDroppedAndThePunchGoesOn) {
  bench b;
  peer dev, stranger;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(punch_rep("u-1", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  stranger.send(GetParam().bytes(dev.port), local);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.session->count(), 0u) << "a stray datagram ended the punch";
  auto s = b.punch();
  EXPECT_EQ(on_io(b.svc, [&] { return s->lan_candidates().size(); }), 1u);
  dev.drain();
  // Syns keep coming and the device's answer still makes the path.
  ASSERT_TRUE(dev.recv_type(13));
  dev.send(syn_ack("u-1", {"http"}), local);
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, 0);
  EXPECT_EQ(on_io(b.svc, [&] { return s->peer().port(); }), dev.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayDatagram,
    ::testing::Values(
        stray_case{"TwoBytes", [](uint16_t) { return std::string("\x0f\x00", 2); }},
        stray_case{"FirstLongerThanDatagram", [](uint16_t) { return std::string("\x0f\x50\x00xx", 5); }},
        stray_case{"HeaderNotParsable", [](uint16_t) { return frame(15, "\xff\xff\xff", "x"); }},
        stray_case{"BodySizeBeyondDatagram",
                   [](uint16_t) {
                     client_device::Header h;
                     h.set_uuid("u-1");
                     h.set_body_length(500);
                     return frame(15, h.SerializeAsString(), "ab");
                   }},
        stray_case{"StunBodyNotParsable", [](uint16_t) { return frame(10, "", "\xff\xff"); }},
        stray_case{"PseudoTcpBeforeThePath", [](uint16_t) { return frame(16, "", std::string(30, 'd')); }},
        stray_case{"SynAckWithAnotherUuid", [](uint16_t) { return syn_ack("other", {"http"}); }}),
    [](const auto& i) { return std::string(i.param.name); });

// The first SynAck from an address the punch never addressed is taken only with the punch's uuid.
TEST(PunchSession, UnknownSenderNeedsThePunchUuid) {
  bench b;
  peer dev, stranger;
  const uint16_t local = b.start();
  // An IoT answer without a uuid: a header-less SynAck would carry the same (empty) uuid.
  b.mgr->handle_iot_response(punch_rep("", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  client_device::Device2Client d;
  d.mutable_syn_ack()->add_support_protocol("http");
  stranger.send(frame(15, "", d.SerializeAsString()), local);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.session->count(), 0u) << "a stranger took the path";
  // The addressed device is believed.
  dev.send(frame(15, "", d.SerializeAsString()), local);
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, 0);
  auto s = b.punch();
  EXPECT_EQ(on_io(b.svc, [&] { return s->peer().port(); }), dev.port);
}

TEST(PunchSession, UnknownSenderWithTheUuidIsAccepted) {
  bench b;
  peer dev, other;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(punch_rep("u-9", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  other.send(syn_ack("u-9", {"http"}), local);
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, 0);
  auto s = b.punch();
  EXPECT_EQ(on_io(b.svc, [&] { return s->peer().port(); }), other.port);
  // No table entry changed state.
  EXPECT_EQ(on_io(b.svc, [&] { return s->lan_candidates().begin()->second.state; }), wait_syn_ack);
}

TEST(PunchSession, DeviceWithoutTheWantedProtocolFailsOnceWithoutAck) {
  bench b("http");
  peer dev;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(punch_rep("u-2", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  dev.send(syn_ack("u-2", {"https"}), local);  // no fallback for a named protocol
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, jt_p2p_fail);
  EXPECT_EQ(n->by, CALL_BY_STUN);
  // Nothing but Syns (already queued) reaches the device: no Ack.
  for (auto d = dev.recv(300ms); d; d = dev.recv(300ms)) {
    auto p = split(d->bytes);
    client_device::Header h;
    client_device::Client2Device c;
    ASSERT_TRUE(h.ParseFromString(p->first));
    ASSERT_TRUE(c.ParseFromArray(p->rest.data(), static_cast<int>(h.body_length())));
    EXPECT_FALSE(c.has_ack());
  }
  EXPECT_EQ(b.session->count(), 1u);
  auto reports = b.iot->with([](scripted_iot& i) { return i.reports; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].log().find("recv <DEV-kSynAck>, result:"), std::string::npos);
}

TEST(PunchSession, NothingToPunchFailsOnceAndSendsNothing) {
  bench b;
  b.start();
  b.mgr->handle_iot_response(punch_rep("u-3", {}, {}));
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, jt_p2p_fail);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.session->count(), 1u);
}

// Candidates enter in the IoT server's order, one per IPv4 endpoint, keys from one counter.
TEST(PunchSession, ResolvesCandidatesInOrderKeepingIpv4Once) {
  bench b;
  peer dev, stun;
  b.start();
  b.mgr->handle_iot_response(punch_rep(
      "u-4", {{"127.0.0.1", dev.port}, {"localhost", dev.port}, {"127.0.0.2", dev.port}, {"no.such.host.invalid", 1}},
      {{"127.0.0.1", stun.port}}));
  ASSERT_TRUE(stun.recv_type(9, 10s));  // sending begins after every resolution
  auto s = b.punch();
  on_io(b.svc, [&] {
    const auto& lan = s->lan_candidates();
    ASSERT_EQ(lan.size(), 2u);  // localhost gave 127.0.0.1 again (and ::1, dropped)
    auto it = lan.begin();
    EXPECT_EQ(it->first, 2);
    EXPECT_EQ(it->second.endpoint.address().to_string(), "127.0.0.1");
    ++it;
    EXPECT_EQ(it->first, 3);
    EXPECT_EQ(it->second.endpoint.address().to_string(), "127.0.0.2");
    ASSERT_EQ(s->stun_candidates().size(), 1u);
    EXPECT_EQ(s->stun_candidates().begin()->first, 4);
  });
}

// Syn passes every 500 ms when the PunchRep's selector is 0, every 200 ms otherwise; STUN
// requests on the retransmission list, its last value repeating. Intervals are those between the
// kernel's arrival times (the send times on loopback), not between late reads; the list's two
// values lie far enough apart to be told apart on a loaded machine.
TEST(PunchSession, RepeatsOnTheirSchedules) {
  bench b;
  peer dev, stun;
  b.start();
  auto rep = punch_rep("u-5", {{"127.0.0.1", dev.port}}, {{"127.0.0.1", stun.port}});
  rep.set_fast_syn(0);
  rep.mutable_stun()->add_resend_interval(100);
  rep.mutable_stun()->add_resend_interval(700);
  b.mgr->handle_iot_response(std::move(rep));
  std::vector<std::chrono::nanoseconds> syns, reqs;
  std::thread t([&] {
    while (reqs.size() < 4)
      if (auto d = stun.recv_type(9, 10s))
        reqs.push_back(d->arrived);
      else
        break;
  });
  while (syns.size() < 4)
    if (auto d = dev.recv_type(13, 10s))
      syns.push_back(d->arrived);
    else
      break;
  t.join();
  ASSERT_EQ(syns.size(), 4u);
  ASSERT_EQ(reqs.size(), 4u);
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  // A Syn and a request due at once leave one after the other, so a bound holds within 100 ms.
  for (size_t i = 1; i < syns.size(); ++i) EXPECT_GE(ms(syns[i - 1], syns[i]), 400) << "not the fast 200 ms, " << i;
  EXPECT_GE(ms(reqs[0], reqs[1]), 50);
  EXPECT_LT(ms(reqs[0], reqs[1]), 600) << "the list's first value, not its last";
  EXPECT_GE(ms(reqs[1], reqs[2]), 600) << "the list's last value, not the 500 ms default";
  EXPECT_GE(ms(reqs[2], reqs[3]), 600) << "the last value repeats";
}

// Candidates are taken only from the STUN servers this punch asked (replies are matched to their
// request by sender as well as uuid).
TEST(PunchSession, StunReplyFromAnotherSenderIsIgnored) {
  bench b;
  peer stun, fake, named;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(punch_rep("u-8", {}, {{"127.0.0.1", stun.port}}));
  ASSERT_TRUE(stun.recv_type(9));
  fake.send(stun_candidate("u-8", {loopback_endpoint(named.port)}), local);
  EXPECT_FALSE(named.recv_type(13, 400ms)) << "a Syn went where a stranger pointed";
  EXPECT_FALSE(fake.recv_type(9, 100ms)) << "the stranger was acknowledged";
  stun.send(stun_candidate("u-8", {loopback_endpoint(named.port)}), local);
  EXPECT_TRUE(named.recv_type(13));
}

// The datagram size from the IoT server is used only within what a datagram can be.
TEST(PunchSession, DatagramSizeOutOfRangeKeepsTheDefault) {
  for (uint32_t size : {5u, 70000u, 1000u}) {
    bench b;
    peer dev;
    b.start();
    auto rep = punch_rep("u", {{"127.0.0.1", dev.port}}, {});
    rep.set_packet_size(size);
    b.mgr->handle_iot_response(std::move(rep));
    auto syn = dev.recv_type(13);
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->bytes.size(), size == 1000u ? 1000u : 1400u) << size;
  }
}

// Device Nulls teach the punch where the device is: a new sender becomes a remote candidate and
// gets a Syn at once; a Null under that candidate's key from a new sender moves it; no heart
// beat leaves before the SynAck.
TEST(PunchSession, DeviceNullsAddAndMoveRemoteCandidates) {
  bench b;
  peer dev, moved1, moved2;
  const uint16_t local = b.start();
  auto rep = punch_rep("u-n", {{"127.0.0.1", dev.port}}, {});
  rep.set_heartbeat_interval(1);
  b.mgr->handle_iot_response(std::move(rep));
  ASSERT_TRUE(dev.recv_type(13));
  client_device::Device2Client null;
  null.mutable_null()->set_ip("ignored");
  const std::string key("\x07\x00\x00\x00", 4);
  moved1.send(punchtest::device_reply("u-n", null, key), local);
  auto syn1 = moved1.recv_type(13);
  ASSERT_TRUE(syn1);
  EXPECT_TRUE(is_body(syn1->bytes, &client_device::Client2Device::has_syn));
  auto s = b.punch();
  int32_t remote_key = 0;
  on_io(b.svc, [&] {
    ASSERT_EQ(s->remote_candidates().size(), 1u);
    remote_key = s->remote_candidates().begin()->first;
    EXPECT_EQ(s->remote_candidates().begin()->second.endpoint.port(), moved1.port);
  });
  // The same candidate (by its key) seen from another sender: moved, and greeted.
  std::string k2(4, '\0');
  k2[0] = static_cast<char>(remote_key & 0xFF);
  moved2.send(punchtest::device_reply("u-n", null, k2), local);
  ASSERT_TRUE(moved2.recv_type(13));
  on_io(b.svc, [&] {
    ASSERT_EQ(s->remote_candidates().size(), 1u);
    EXPECT_EQ(s->remote_candidates().begin()->second.endpoint.port(), moved2.port);
  });
  // A Null from the announced device adds nothing.
  dev.send(punchtest::device_reply("u-n", null), local);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(on_io(b.svc, [&] { return s->remote_candidates().size() + s->lan_candidates().size(); }), 2u);
  // Over 2.5 s without a SynAck the device sees Syns only, never a heart beat.
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end)
    if (auto d = dev.recv(200ms)) { EXPECT_TRUE(is_body(d->bytes, &client_device::Client2Device::has_syn)); }
}

// Every remote candidate gets a Syn on each repeat: senders of Nulls (their source addresses
// are the peer's to choose) fill the table only up to its cap, and one past it gets no Syn.
TEST(PunchSession, DeviceNullsFromManySendersStopAtTheCandidateCap) {
  bench b;
  peer dev;
  const uint16_t local = b.start();
  b.mgr->handle_iot_response(punch_rep("u-c", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  client_device::Device2Client null;
  null.mutable_null()->set_ip("ignored");
  const size_t cap = wz_p2p::session_stun::kMaxRemoteCandidates;
  std::vector<std::unique_ptr<peer>> senders;
  for (size_t i = 0; i < cap + 8; ++i) {
    senders.push_back(std::make_unique<peer>());
    senders.back()->send(punchtest::device_reply("u-c", null), local);
  }
  auto s = b.punch();
  eventually([&] { return on_io(b.svc, [&] { return s->remote_candidates().size(); }) >= cap; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(on_io(b.svc, [&] { return s->remote_candidates().size(); }), cap);
  // A sender past the cap is not greeted.
  senders.back()->drain();
  senders.back()->send(punchtest::device_reply("u-c", null), local);
  EXPECT_FALSE(senders.back()->recv_type(13, 600ms));
  // The first senders were taken and are greeted.
  EXPECT_TRUE(senders.front()->recv_type(13));
}

TEST(PunchSession, SecondSynAckFromAnotherSenderGetsNoAck) {
  bench b;
  peer dev, other;
  const uint16_t local = b.start();
  auto rep = punch_rep("u-s", {{"127.0.0.1", dev.port}, {"127.0.0.1", other.port}}, {});
  rep.set_report_log(false);
  b.mgr->handle_iot_response(std::move(rep));
  ASSERT_TRUE(dev.recv_type(13));
  dev.send(syn_ack("u-s", {"http"}), local);
  ASSERT_TRUE(b.session->wait_map());
  other.drain();
  other.send(syn_ack("u-s", {"http"}), local);
  std::this_thread::sleep_for(300ms);
  for (auto d = other.recv(100ms); d; d = other.recv(100ms))
    EXPECT_FALSE(is_body(d->bytes, &client_device::Client2Device::has_ack));
  EXPECT_EQ(b.session->count(), 1u);
  // Field 7 false: the record is built but not handed on.
  EXPECT_EQ(b.iot->with([](scripted_iot& i) { return i.reports.size(); }), 0u);
}

TEST(PunchSession, StopBeforeSuccessHandsOnTheStopRecord) {
  bench b;
  peer dev;
  b.start();
  b.mgr->handle_iot_response(punch_rep("u-6", {{"127.0.0.1", dev.port}}, {}));
  ASSERT_TRUE(dev.recv_type(13));
  b.mgr->stop(CALL_BY_STOP);
  ASSERT_TRUE(eventually([&] { return b.iot->with([](scripted_iot& i) { return i.reports.size() == 1; }); }));
  auto r = b.iot->with([](scripted_iot& i) { return i.reports[0]; });
  EXPECT_FALSE(r.success());
  EXPECT_NE(r.log().find("call <stop>:CALL_BY_STOP"), std::string::npos) << r.log();
  EXPECT_EQ(r.log().find("recv <PunchRep>"), std::string::npos) << r.log();
  EXPECT_NE(r.log().find("\"lan_ip\""), std::string::npos) << r.log();
  // The closed socket reports the failure once, naming the stopped manager; the Syns stop.
  auto n = b.session->wait_map();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, jt_p2p_fail);
  EXPECT_EQ(n->path, b.mgr->seq());
  dev.drain();
  EXPECT_FALSE(dev.recv(700ms));
}

}  // namespace
