// The v0 frame envelope, the IoT header stream reader, the relay reader and the datagram readers,
// against frames laid out by hand (type octet, little-endian u16 length, first message, rest).
#include <gtest/gtest.h>

#include <client_device.pb.h>
#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <iot.pb.h>
#include <iot_punch.pb.h>

#include <message_head.h>

#include <string>
#include <vector>

#include "protoc_tool.h"

namespace {

using namespace wz_p2p;
using p2ptest::bytes;

// Builds frames with a small independent layout helper and compares them with what `packer_msg`
// writes, then feeds hand-built octets to the readers. The datagram path has two stages:
// `check_messageh_head` checks the head and fills a view, and `read_stun_reply` or
// `read_device_reply` parses that view. The stream readers instead take a growing buffer and
// report how much of it they used, so the test plays the caller that keeps the rest. The tables
// pair an input with the expected return code and, for streams, with the number of frames
// delivered before the reader stopped.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The u16 counts the first message and nothing after it, so `rest` can be a second message, a raw
// segment or padding. A first message of 300 octets gives 0x2C 0x01. The casts keep 16 bits, so
// `first` must not exceed 65535 octets. It does not call `packer_msg`, so a layout mistake there
// cannot hide here.
std::string hand_frame(uint8_t tag, const std::string& first, const std::string& rest = "") {
  std::string f;
  f += static_cast<char>(tag);
  f += static_cast<char>(first.size() & 0xFF);
  f += static_cast<char>(first.size() >> 8);
  return f + first + rest;
}

// `hand_frame` writes one tag octet and two length octets by itself; another head size would make
// its layout stale, so that stops the build.
static_assert(message_head::kSize == 3);

// Both sides serialise the messages with the same protobuf code, so this test pins the envelope:
// tag, length, order of the parts. Literal octets in the next test pin the messages' own encoding.
TEST(Envelope, EveryFrameTypeMatchesTheHandLayout) {
  iot::header ih;
  ih.set_to("punch");
  ih.set_type(1);
  ih.add_via(request_index_entry(0x01020304));
  iot_punch::Client2Iot::PunchReq req;
  req.set_iotid("abc");
  req.mutable_cand();
  client_turn::Client2Turn up;
  up.mutable_syn();
  client_turn::Turn2Client down;
  down.mutable_syn_ack()->add_support_protocol("http");
  client_stun::Header sh;
  client_stun::Client2Stun reg;
  reg.mutable_candidate()->set_uuid("abc");
  client_stun::Stun2Client sreply;
  sreply.mutable_ack()->set_ok(true);
  client_device::Header dh;
  dh.set_uuid("abc");
  client_device::Client2Device syn;
  syn.mutable_syn()->set_ip("::1");
  client_device::Client2Device proto;
  proto.mutable_protocol()->set_protocol("https");
  client_device::Client2Device::PtcpSyn ptcp;
  ptcp.set_uuid("abc");
  client_device::Device2Client hb;
  hb.mutable_heartbeat();
  // The zero in the middle would cut the segment short if some step took it for a C string instead
  // of using lengths.
  const std::string segment = bytes({0xDE, 0xAD, 0x00, 0xBE, 0xEF});

  // The pointers borrow the messages declared above. A null `first` gives a length of 0, and a
  // null `second` adds nothing after the first message.
  struct row {
    uint8_t tag;
    const message* first;
    const message* second;
    std::string rest;  // raw octets that follow the frame (segments)
  };
  const std::vector<row> rows = {
      {kFrameProtocol, &proto, nullptr, ""},  {kFrameIot, &ih, &req, ""},
      {kFrameTurnUp, &up, nullptr, ""},       {kFrameTurnDown, &down, nullptr, ""},
      {kFrameStunUp, &sh, &reg, ""},          {kFrameStunDown, &sh, &sreply, ""},
      {kFrameDeviceUp, &dh, &syn, ""},        {kFramePtcpUp, &ptcp, nullptr, segment},
      {kFramePtcpUp, nullptr, nullptr, segment}, {kFrameDeviceDown, &dh, &hb, ""},
      {kFramePtcpDown, &ptcp, nullptr, segment},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.tag));
    std::string buf = "prefix";
    // The buffer is not empty beforehand, so this also proves that packing appends and leaves
    // earlier octets alone.
    ASSERT_EQ(packer_msg(buf, r.tag, r.first, r.second), 0);
    buf += r.rest;
    const std::string first = r.first ? r.first->SerializeAsString() : "";
    const std::string second = r.second ? r.second->SerializeAsString() : "";
    EXPECT_EQ(buf, "prefix" + hand_frame(r.tag, first, second + r.rest));

    // And back: the datagram reader splits the same frame where the layout says.
    datagram_view v;
    // Skips the six octets of "prefix", since the reader expects the tag at offset 0. A length of
    // 0 is accepted here, as the row without messages shows; the stream readers refuse it.
    ASSERT_EQ(check_messageh_head(u8(buf) + 6, buf.size() - 6, &v), 0);
    EXPECT_EQ(v.tag, r.tag);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.first), v.first_len), first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.rest), v.rest_len), second + r.rest);
  }
}

TEST(Envelope, WorkedExamplesAreKnownAnswers) {
  // Heartbeat and configuration request: header-only IoT frames.
  iot::header hb;
  hb.set_to("iot");
  std::string out;
  ASSERT_EQ(packer_msg(out, kFrameIot, &hb), 0);
  // Tag 0x01, length 5 as 0x05 0x00, then field 2 as a string: 0x12 is 2 << 3 | 2, followed by the
  // size 3 and "iot".
  EXPECT_EQ(out, bytes({0x01, 0x05, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74}));

  // HELLO with sid 7 then the CONFIG request, in one buffer.
  iot::header hello;
  hello.set_to("iot");
  hello.set_type(client_iot::HELLO);
  client_iot::Client2Iot::Hello body;
  body.set_sid(7);
  iot::header config;
  config.set_to("iot");
  config.set_type(client_iot::CONFIG);
  out.clear();
  ASSERT_EQ(packer_msg(out, kFrameIot, hello, body), 0);
  ASSERT_EQ(packer_msg(out, kFrameIot, &config), 0);
  // `hello` never sets `body_length`, yet 0x20 0x02 (field 4, value 2) is expected: the form of
  // `packer_msg` that takes header and body by reference fills it in. The header is 5 + 2 + 2 = 9
  // octets, and the body 0x08 0x07 is left out of that count. The second frame has no body and so
  // no field 4, which leaves 7 octets.
  EXPECT_EQ(out, bytes({0x01, 0x09, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74, 0x18, 0x04, 0x20, 0x02,
                        0x08, 0x07, 0x01, 0x07, 0x00, 0x12, 0x03, 0x69, 0x6F, 0x74, 0x18, 0x03}));

  // TURN_REQ for abc with request index 1.
  iot::header turn;
  turn.add_via(request_index_entry(1));
  turn.set_to("turn");
  turn.set_type(iot_turn::Client2Iot::TURN_REQ);
  iot_turn::Client2Iot::TurnReq treq;
  treq.set_iotid("abc");
  out.clear();
  ASSERT_EQ(packer_msg(out, kFrameIot, turn, treq), 0);
  // The length 0x0E is 6 octets of `via`, 6 of `to` and 2 of `body_length`. `TURN_REQ` is 0, the
  // proto3 default, so no field 3 appears. The index 1 goes out low octet first.
  EXPECT_EQ(out, bytes({0x01, 0x0E, 0x00, 0x0A, 0x04, 0x01, 0x00, 0x00, 0x00, 0x12, 0x04, 0x74,
                        0x75, 0x72, 0x6E, 0x20, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63}));

  // A PunchReq with an empty candidate keeps the candidate: 0x12 0x00.
  iot_punch::Client2Iot::PunchReq preq;
  preq.set_iotid("abc");
  preq.mutable_cand();
  const std::string cid(64, 'F');
  preq.set_client_id(cid);
  EXPECT_EQ(preq.SerializeAsString(),
            bytes({0x0A, 0x03, 'a', 'b', 'c', 0x12, 0x00, 0x1A, 0x40}) + cid);

  iot_punch::Candidate::Endpoint ep;
  ep.set_ip("10.0.0.2");
  ep.set_port(5000);
  // 5000 is 39 * 128 + 8, so the varint is 0x88 (8 with the continuation bit) and then 0x27 (39).
  EXPECT_EQ(ep.SerializeAsString(), bytes({0x0A, 0x08}) + "10.0.0.2" + bytes({0x10, 0x88, 0x27}));
  iot_punch::PunchRep::Stun stun;
  stun.add_resend_interval(100);
  stun.add_resend_interval(300);
  // The repeated integers are packed under one tag: three octets, 100 as 0x64 and 300 as 0xAC
  // 0x02, because 300 is 2 * 128 + 44.
  EXPECT_EQ(stun.SerializeAsString(), bytes({0x12, 0x03, 0x64, 0xAC, 0x02}));
  iot_punch::PunchState state;
  state.set_uuid("u");
  EXPECT_EQ(state.SerializeAsString(), bytes({0x0A, 0x01, 'u'}));

  // The STUN acknowledgement frame for uuid abc.
  client_stun::Header sh;
  client_stun::Stun2Client ack;
  ack.mutable_ack()->set_uuid("abc");
  ack.mutable_ack()->set_ok(true);
  out.clear();
  ASSERT_EQ(packer_msg(out, kFrameStunUp, sh, ack), 0);
  // The header is just `body_length` 9, so the frame length is 2. The body is a `Stun2Client`
  // although the tag is the upward one.
  EXPECT_EQ(out, bytes({0x09, 0x02, 0x00, 0x10, 0x09, 0x12, 0x07, 0x0A, 0x03, 0x61, 0x62, 0x63,
                        0x10, 0x01}));

  // Relay pairing for abc with an empty uuid.
  client_turn::Client2Turn pair;
  pair.mutable_pair()->set_p2pid("abc");
  out.clear();
  ASSERT_EQ(packer_msg(out, kFrameTurnUp, &pair), 0);
  // The unset uuid leaves no trace on the wire, so `pair` holds only the five octets of field 1.
  EXPECT_EQ(out, bytes({0x05, 0x07, 0x00, 0x12, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63}));

  // An ordinary pseudo-TCP data segment goes with no first message.
  out.clear();
  ASSERT_EQ(packer_msg(out, kFramePtcpUp, nullptr), 0);
  EXPECT_EQ(out, bytes({0x0E, 0x00, 0x00}));
}

TEST(Envelope, ProbesArePaddedToThePacketSizeOnly) {
  client_device::Header h;
  h.set_uuid("abc");
  client_device::Client2Device syn;
  syn.mutable_syn()->set_ip("::1");
  std::string plain;
  ASSERT_EQ(packer_msg(plain, kFrameDeviceUp, h, syn), 0);

  std::string padded;
  // The last argument is a size for the whole frame, head included. The fill is zero octets, and
  // it comes after the body, so the frame proper stays identical to the unpadded one.
  ASSERT_EQ(packer_msg(padded, kFrameDeviceUp, h, syn, kDefaultPacketSize), 0);
  ASSERT_EQ(padded.size(), kDefaultPacketSize);
  EXPECT_EQ(padded.substr(0, plain.size()), plain);
  EXPECT_EQ(padded.substr(plain.size()), std::string(kDefaultPacketSize - plain.size(), '\0'));

  std::string small;
  // A size below the frame's own length has no effect; the frame is neither cut nor refused.
  ASSERT_EQ(packer_msg(small, kFrameDeviceUp, h, syn, 4), 0);
  EXPECT_EQ(small, plain);

  // The receiver ends the body by body_length, whatever the padding.
  datagram_view v;
  ASSERT_EQ(check_messageh_head(u8(padded), padded.size(), &v), 0);
  client_device::Header back;
  ASSERT_TRUE(back.ParseFromArray(v.first, static_cast<int>(v.first_len)));
  client_device::Client2Device body;
  // Parsing all of `v.rest` would fail, because a zero octet is not a valid protobuf tag. `h`
  // never set the length: `packer_msg` put it into the header.
  ASSERT_TRUE(body.ParseFromArray(v.rest, static_cast<int>(back.body_length())));
  EXPECT_EQ(body.syn().ip(), "::1");
}

TEST(Envelope, FirstMessagePastTheHeadsRangeIsRefused) {
  client_device::Client2Device::PtcpSyn big;
  big.set_uuid(std::string(70000, 'x'));
  std::string out = "keep";
  // The serialised message is 1 + 3 + 70000 octets, more than the 65535 a u16 can hold. On failure
  // the buffer keeps its earlier content, so frames already queued in it stay whole.
  EXPECT_EQ(packer_msg(out, kFramePtcpUp, &big), jt_p2p_proto_serialize_fail);
  EXPECT_EQ(out, "keep");
}

// ---- IoT stream ---------------------------------------------------------------------------------

struct iot_sink {
  std::vector<wz_iot_header> headers;
  std::vector<std::string> bodies;
  // Handed back to the unpacker after each frame; a value other than 0 plays a dispatcher that
  // fails.
  int result = 0;
  iot_unpacker::dispatch_fn fn() {
    // Captures `this`, so the sink must outlive the returned function. The body is copied because
    // the caller erases its buffer between reads.
    return [this](const wz_iot_header& h, const uint8_t* b, size_t n) {
      headers.push_back(h);
      bodies.emplace_back(reinterpret_cast<const char*>(b), n);
      return result;
    };
  }
};

// Does not fill in `body_length`: the caller has to set it to the body's size, or the reader would
// take the body for the next frame.
std::string iot_frame(const iot::header& h, const std::string& body = "") {
  return hand_frame(kFrameIot, h.SerializeAsString(), body);
}

TEST(IotStream, HeadersAndBodiesAcrossReads) {
  iot::header a;
  a.set_to("iot");  // header-only: handled at once
  iot::header b;
  b.add_via(request_index_entry(0xA1B2C3D4));
  b.add_via(request_index_entry(9));
  b.set_to("turn");
  // Matches the body below: a head of 3 octets plus "xyz".
  b.set_body_length(6);
  const std::string body = hand_frame(1, "xyz");  // looks like a frame head: must not be read as one
  const std::string stream = iot_frame(a) + iot_frame(b, body) + iot_frame(a);

  // Fed one octet at a time, or all at once: the same frames come out, each once.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    iot_unpacker u;
    iot_sink sink;
    std::string pending;
    // Plays a receive buffer: append what was read, let the unpacker work, drop what it used.
    // Octets left over are offered again with the next read, so a frame cut at any point is
    // completed later.
    for (size_t off = 0; off < stream.size(); off += step) {
      pending += stream.substr(off, step);
      size_t used = 0;
      ASSERT_EQ(u.unpack(u8(pending), pending.size(), &used, sink.fn()), 0);
      pending.erase(0, used);
    }
    EXPECT_TRUE(pending.empty());
    // An empty buffer alone would not prove the end of a frame, since the unpacker keeps state of
    // its own between calls.
    EXPECT_FALSE(u.body_pending());
    ASSERT_EQ(sink.headers.size(), 3u);
    EXPECT_EQ(sink.headers[0].to, "iot");
    EXPECT_EQ(sink.bodies[0], "");
    EXPECT_EQ(sink.headers[1].to, "turn");
    EXPECT_EQ(sink.headers[1].request_index, 0xA1B2C3D4u);  // the first entry, not the last
    EXPECT_EQ(sink.headers[1].body_length, 6u);
    EXPECT_EQ(sink.bodies[1], body);
    // The third frame has no `via`, so 0 also shows that the index of the frame before it is not
    // carried over.
    EXPECT_EQ(sink.headers[2].request_index, 0u);
  }
}

TEST(IotStream, RefusesBadFramesWithTheirCodes) {
  iot::header ok;
  ok.set_to("iot");
  iot::header max_body;
  max_body.set_to("iot");
  // The largest body length that is accepted; the next value up, 0x1000000, is refused from the
  // header alone, before a single body octet has come.
  max_body.set_body_length(0xFFFFFF);
  iot::header over;
  over.set_to("iot");
  over.set_body_length(0x1000000);
  struct row {
    const char* what;
    std::string bytes;
    int rc;
    size_t dispatched;
  };
  // An incomplete frame is no error: it returns 0 and delivers nothing. Frames ahead of a bad one
  // are still delivered, so a caller can see an error code and one dispatched header from the same
  // call. 0xC3 0x28 is invalid UTF-8 because 0xC3 needs a continuation octet, which 0x28 is not.
  const std::vector<row> rows = {
      {"length 0", bytes({0x01, 0x00, 0x00}), jt_p2p_frame_head_size_incorrect, 0},
      {"length 0 after a good frame", iot_frame(ok) + bytes({0x01, 0x00, 0x00}),
       jt_p2p_frame_head_size_incorrect, 1},
      {"largest body length waits", iot_frame(max_body), 0, 0},
      {"body length over the cap", iot_frame(over), jt_p2p_head_size_too_big, 0},
      {"header not protobuf", hand_frame(1, bytes({0xFF, 0xFF})), jt_p2p_proto_parse_fail, 0},
      {"to not UTF-8", hand_frame(1, bytes({0x12, 0x02, 0xC3, 0x28})), jt_p2p_proto_parse_fail, 0},
      {"any tag is read", hand_frame(0x7F, ok.SerializeAsString()), 0, 1},
      {"short head waits", bytes({0x01, 0x05}), 0, 0},
      {"partial header waits", hand_frame(1, ok.SerializeAsString()).substr(0, 6), 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    iot_unpacker u;
    iot_sink sink;
    // Larger than any input in the table, so the last check fails if the unpacker leaves `used`
    // unwritten, even on an error.
    size_t used = 99;
    EXPECT_EQ(u.unpack(u8(r.bytes), r.bytes.size(), &used, sink.fn()), r.rc);
    EXPECT_EQ(sink.headers.size(), r.dispatched);
    EXPECT_LE(used, r.bytes.size());
  }
}

TEST(IotStream, DispatcherFailureStopsTheLoop) {
  iot::header a;
  a.set_to("iot");
  const std::string s = iot_frame(a) + iot_frame(a);
  iot_unpacker u;
  iot_sink sink;
  // The dispatcher's code comes back unchanged from `unpack`, and the second frame, though
  // complete, is not delivered.
  sink.result = jt_p2p_proto_parse_fail;
  size_t used = 0;
  EXPECT_EQ(u.unpack(u8(s), s.size(), &used, sink.fn()), jt_p2p_proto_parse_fail);
  EXPECT_EQ(sink.headers.size(), 1u);
}

// ---- Relay stream -------------------------------------------------------------------------------

TEST(RelayStream, FramesBeforePairing) {
  client_turn::Turn2Client pair;
  pair.mutable_pair();
  client_turn::Turn2Client offer;
  offer.mutable_syn_ack()->add_support_protocol("media");
  const std::string two = hand_frame(6, pair.SerializeAsString()) + hand_frame(6, offer.SerializeAsString());
  struct row {
    const char* what;
    std::string bytes;
    int rc;
    size_t dispatched;
    size_t consumed;
  };
  // An empty `pair` is 0x12 0x00, so the first frame is 3 + 2 = 5 octets; that is what is consumed
  // when the second lacks its last octet. Unlike the IoT reader, this one insists on its frame
  // type. 0x12 0x09 promises nine octets that are not there.
  const std::vector<row> rows = {
      {"two frames in one read", two, 0, 2, two.size()},
      {"partial frame waits", two.substr(0, two.size() - 1), 0, 1, 5},
      {"length 0", bytes({0x06, 0x00, 0x00}), jt_p2p_frame_head_size_incorrect, 0, 0},
      {"not frame type 6", hand_frame(5, pair.SerializeAsString()), jt_p2p_proto_parse_fail, 0, 0},
      {"not protobuf", hand_frame(6, bytes({0x12, 0x09})), jt_p2p_proto_parse_fail, 0, 0},
      {"string not UTF-8", hand_frame(6, bytes({0x1A, 0x04, 0x0A, 0x02, 0xC3, 0x28})),
       jt_p2p_proto_parse_fail, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<client_turn::Turn2Client> got;
    size_t used = 99;
    EXPECT_EQ(unpack_relay(u8(r.bytes), r.bytes.size(), &used,
                           [&](client_turn::Turn2Client& m) {
                             got.push_back(m);
                             return 0;
                           }),
              r.rc);
    EXPECT_EQ(got.size(), r.dispatched);
    EXPECT_EQ(used, r.consumed);
  }
}

// ---- Datagrams ----------------------------------------------------------------------------------

TEST(Datagram, HeadChecks) {
  datagram_view v;
  EXPECT_EQ(check_messageh_head(u8(bytes({0x0A, 0x00})), 2, &v), jt_p2p_udp_recv_error);
  // The length says 5 but only four octets follow. A datagram cannot be continued by a later one,
  // so this is an error and not a wait.
  const std::string over = bytes({0x0A, 0x05, 0x00, 1, 2, 3, 4});
  EXPECT_EQ(check_messageh_head(u8(over), over.size(), &v), jt_p2p_extend_size_error);
  // The head check leaves the tag to its caller: an unlisted type passes and is merely reported.
  const std::string unknown = bytes({0x07, 0x00, 0x00, 1});
  ASSERT_EQ(check_messageh_head(u8(unknown), unknown.size(), &v), 0);
  EXPECT_EQ(v.tag, 7);

  std::vector<datagram_view> views;
  // One bad datagram rejects the whole batch, and the views of the good ones before it are not
  // handed out.
  EXPECT_EQ(check_batch({bytes({0x0A, 0x00, 0x00}), over, bytes({0x10, 0x00, 0x00})}, &views),
            jt_p2p_extend_size_error);
  EXPECT_TRUE(views.empty());
  ASSERT_EQ(check_batch({bytes({0x0A, 0x00, 0x00}), unknown}, &views), 0);
  EXPECT_EQ(views.size(), 2u);
}

TEST(Datagram, StunReplies) {
  client_stun::Stun2Client body;
  body.mutable_candidate()->set_uuid("abc");
  // Four address octets in order, then the port low octet first: 0x50 0x1F is 0x1F50, or 8016.
  body.mutable_candidate()->add_endpoint(bytes({0x0A, 0, 0, 1, 0x50, 0x1F}));
  const std::string b = body.SerializeAsString();
  // The length is passed separately so that a row can state one that does not fit its body.
  auto header = [&](std::vector<std::string> via, uint32_t len) {
    client_stun::Header h;
    for (auto& e : via) h.add_via(e);
    h.set_body_length(len);
    return h.SerializeAsString();
  };
  struct row {
    const char* what;
    std::string datagram;
    int rc;
    uint32_t route;
  };
  // The route is the last `via` entry, where the IoT reader takes the first. Its first four octets
  // are read little-endian, so {2, 0, 0, 0, 9} gives 2, and an entry of two octets gives 0 without
  // an error. With no header the body runs to the end of the datagram; with one, `body_length`
  // ends it and the 900 extra octets are ignored. 0x0F has wire type 7, which protobuf does not
  // define.
  const std::vector<row> rows = {
      {"no header", hand_frame(10, "", b), 0, 0},
      {"header, no via", hand_frame(10, header({}, b.size()), b), 0, 0},
      {"last via entry", hand_frame(10, header({bytes({1, 0, 0, 0}), bytes({2, 0, 0, 0, 9})}, b.size()), b), 0, 2},
      {"short via entry", hand_frame(10, header({bytes({2, 0})}, b.size()), b), 0, 0},
      {"padding ignored", hand_frame(10, header({}, b.size()), b + std::string(900, '\xEE')), 0, 0},
      {"body_length one over", hand_frame(10, header({}, b.size() + 1), b), jt_p2p_frame_head_size_incorrect, 0},
      {"header not protobuf", hand_frame(10, bytes({0x0F}), b), jt_p2p_proto_parse_fail, 0},
      {"body not protobuf", hand_frame(10, "", bytes({0x0A, 0x40})), jt_p2p_proto_parse_fail, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    datagram_view v;
    ASSERT_EQ(check_messageh_head(u8(r.datagram), r.datagram.size(), &v), 0);
    stun_reply out;
    ASSERT_EQ(read_stun_reply(v, &out), r.rc);
    if (r.rc != 0) continue;
    EXPECT_EQ(out.route_id, r.route);
    ASSERT_TRUE(out.body.has_candidate());
    std::string ip;
    uint16_t port = 0;
    ASSERT_TRUE(decode_stun_endpoint(out.body.candidate().endpoint(0), &ip, &port));
    EXPECT_EQ(ip, "10.0.0.1");
    EXPECT_EQ(port, 8016);
  }
  std::string ip;
  uint16_t port;
  // An endpoint needs six octets; an empty or five-octet one is refused, so the outputs are not
  // read here.
  EXPECT_FALSE(decode_stun_endpoint("", &ip, &port));
  EXPECT_FALSE(decode_stun_endpoint(bytes({1, 2, 3, 4, 5}), &ip, &port));
}

TEST(Datagram, DeviceReplies) {
  client_device::Header h;
  h.set_uuid("abc");
  h.add_via(bytes({3, 0, 0, 0}));
  client_device::Device2Client syn_ack;
  syn_ack.mutable_syn_ack()->add_support_protocol("https");
  std::string d;
  // Pads to 200 octets; the reader can still find the end of the body because packing also wrote
  // `body_length`.
  ASSERT_EQ(packer_msg(d, kFrameDeviceDown, h, syn_ack, 200), 0);
  datagram_view v;
  ASSERT_EQ(check_messageh_head(u8(d), d.size(), &v), 0);
  device_reply out;
  ASSERT_EQ(read_device_reply(v, &out), 0);
  EXPECT_EQ(out.uuid, "abc");
  EXPECT_EQ(out.route_id, 3u);
  EXPECT_EQ(out.body.syn_ack().support_protocol(0), "https");

  // No header: an empty uuid, which the session then drops as foreign.
  const std::string bare = hand_frame(15, "", syn_ack.SerializeAsString());
  ASSERT_EQ(check_messageh_head(u8(bare), bare.size(), &v), 0);
  device_reply nohead;
  ASSERT_EQ(read_device_reply(v, &nohead), 0);
  EXPECT_TRUE(nohead.uuid.empty());

  // Field 2 announces five octets but holds one.
  const std::string bad = hand_frame(15, bytes({0x12, 0x05, 0x61}), "");
  ASSERT_EQ(check_messageh_head(u8(bad), bad.size(), &v), 0);
  EXPECT_EQ(read_device_reply(v, &nohead), jt_p2p_proto_parse_fail);
}

TEST(Protocols, ChoiceFollowsTheRequest) {
  struct row {
    std::vector<std::string> offered;
    std::string requested;
    int rc;
    std::string chosen;
  };
  // "auto" goes by a fixed preference, not by the order offered: https before http before media.
  // It does not settle for a name outside these, though asking for telnet by name works. Names are
  // compared with case. On failure the output is the literal word "empty", not an empty string.
  const std::vector<row> rows = {
      {{"http", "https"}, "auto", 0, "https"},
      {{"media", "http"}, "auto", 0, "http"},
      {{"media"}, "auto", 0, "media"},
      {{"telnet"}, "auto", jt_p2p_protocol_not_find, "empty"},
      {{"telnet"}, "telnet", 0, "telnet"},
      {{"TELNET"}, "telnet", jt_p2p_protocol_not_find, "empty"},
      {{"https"}, "http", jt_p2p_protocol_not_find, "empty"},
      {{""}, "auto", jt_p2p_protocol_empty, "empty"},
      {{}, "http", jt_p2p_protocol_empty, "empty"},
  };
  for (const auto& r : rows) {
    google::protobuf::RepeatedPtrField<std::string> list;
    for (const auto& p : r.offered) *list.Add() = p;
    std::string chosen;
    EXPECT_EQ(choose_protocol(list, r.requested, &chosen), r.rc) << r.requested;
    EXPECT_EQ(chosen, r.chosen) << r.requested;
  }
}

TEST(Multicast, MagicPrefixedDatagrams) {
  multicast_iot::MulticastIot keep_alive;
  keep_alive.add_search_id(bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  keep_alive.add_search_id(std::string(32, 'd'));
  keep_alive.mutable_request()->set_salt(std::string(32, 's'));
  keep_alive.mutable_request()->set_hash_iot(std::string(32, 'd'));
  std::string d;
  ASSERT_EQ(pack_multicast(d, keep_alive), 0);
  EXPECT_EQ(d.substr(0, 2), bytes({0x22, 0xBB}));
  EXPECT_EQ(d.substr(2), keep_alive.SerializeAsString());

  multicast_iot::MulticastIot back;
  ASSERT_TRUE(unpack_multicast(u8(d), d.size(), true, &back));
  ASSERT_EQ(back.search_id_size(), 2);
  EXPECT_EQ(back.search_id(0).size(), 4u);
  EXPECT_EQ(back.search_id(1).size(), 32u);
  EXPECT_FALSE(unpack_multicast(u8(d), d.size(), false, &back));   // IPv6 sender
  // The magic alone is refused, although no octets at all would parse as an empty message.
  EXPECT_FALSE(unpack_multicast(u8(d), 2, true, &back));           // magic only
  const std::string wrong = bytes({0xBB, 0x22}) + d.substr(2);
  EXPECT_FALSE(unpack_multicast(u8(wrong), wrong.size(), true, &back));
  // Right magic, but field 1 promises 127 octets that never come, so the protobuf parse fails.
  const std::string junk = bytes({0x22, 0xBB, 0x0A, 0x7F});
  EXPECT_FALSE(unpack_multicast(u8(junk), junk.size(), true, &back));
}

}  // namespace
