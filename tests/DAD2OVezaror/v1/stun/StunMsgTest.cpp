// Datagrams of the punched path against hand-built bytes, and decoders against short input.
#include <gtest/gtest.h>

#include "v1/stun/stun_msg.h"
#include "v1/turn/turn_msg.h"

using namespace wz_p2p_v1;

namespace stun_msg_test {
using bytes = std::vector<uint8_t>;

namespace {
// Dereferences the parse result unchecked, so ip has to be a valid IPv4 literal.
stun_msg::endpoint4 ep(const char *ip, uint16_t port) { return {*stun_msg::parse_ipv4(ip), port}; }
}  // namespace

// The length of 10 covers descriptor, address and port. Numbers go low byte first, 5000 = 0x1388
// as 88 13, while the address keeps its written order.
TEST(StunMsg, SynFromDescriptor7IsByteExact) {
  EXPECT_EQ(stun_msg::syn(7, ep("10.0.0.1", 5000), ""),
            (bytes{0x98, 0x0A, 0, 0, 0, 0x07, 0, 0, 0, 0x0A, 0, 0, 0x01, 0x88, 0x13}));
  const auto with_uuid = stun_msg::syn(7, ep("10.0.0.1", 5000), "ab");
  // 5 bytes of head, 10 fixed and 2 of uuid make 17. The length field leaves out the head and
  // reads 12, and the uuid starts at index 5 + 10 = 15.
  ASSERT_EQ(with_uuid.size(), 17u);
  EXPECT_EQ(with_uuid[1], 12);
  EXPECT_EQ(with_uuid[15], 'a');
  auto back = stun_msg::read_syn(with_uuid.data(), with_uuid.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fd, 7u);
  EXPECT_EQ(back->dst, ep("10.0.0.1", 5000));
  EXPECT_EQ(back->uuid, "ab");
}

TEST(StunMsg, HeartbeatVerifyAndCandidateAckAreByteExact) {
  // The length of 17 is one byte, two 32-bit numbers and the 64-bit random: 1 + 4 + 4 + 8. The
  // candidate ack below has only the byte and the random, hence 9.
  EXPECT_EQ(stun_msg::heartbeat(), (bytes{0x96, 0, 0, 0, 0}));
  EXPECT_EQ(stun_msg::verify_code(100, 5000, 0x0102030405060708ull),
            (bytes{0xC9, 17, 0, 0, 0, 0x43, 100, 0, 0, 0, 0x88, 0x13, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(stun_msg::candidate_ack(0x1122334455667788ull),
            (bytes{0xCC, 9, 0, 0, 0, 0x43, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(StunMsg, CandidateAndSynackLayouts) {
  // Both addresses come first and then both ports, not address and port in pairs. The ports are
  // low byte first, so 0x0102 is sent as 02 01.
  const auto c = stun_msg::candidate(ep("1.2.3.4", 0x0102), ep("5.6.7.8", 0x0304));
  EXPECT_EQ(c, (bytes{0xCB, 12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x01, 0x04, 0x03}));
  auto f = stun_msg::read_candidate(c.data(), c.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, ep("1.2.3.4", 0x0102));
  EXPECT_EQ(f->cand, ep("5.6.7.8", 0x0304));
  const auto s = stun_msg::synack(9, ep("9.8.7.6", 40000), 0x0011);
  EXPECT_EQ(s, (bytes{0x99, 12, 0, 0, 0, 9, 0, 0, 0, 9, 8, 7, 6, 0x40, 0x9C, 0x11, 0x00}));
}

TEST(StunMsg, ShortMessagesAreNeverReadPastTheirEnd) {
  const auto c = stun_msg::candidate(ep("1.2.3.4", 1), ep("5.6.7.8", 2));
  const auto s = stun_msg::synack(1, ep("1.2.3.4", 1), 1);
  // Both messages are 5 + 12 = 17 bytes long, so one loop over c.size() tries every shortened
  // length of each.
  for (size_t n = 0; n < c.size(); ++n) {
    EXPECT_FALSE(stun_msg::read_candidate(c.data(), n)) << n;
    EXPECT_FALSE(stun_msg::read_synack(s.data(), n)) << n;
  }
  // A syn whose declared length is below its fixed part is refused.
  bytes bad{0x98, 3, 0, 0, 0, 1, 2, 3};
  // The message is complete at 5 + 3 = 8 bytes, so it is the declared length that gets it refused,
  // not missing data.
  EXPECT_FALSE(stun_msg::read_syn(bad.data(), bad.size()));
}

// A null or synack proves it belongs to the punch only by the exact uuid after its fixed fields.
TEST(StunMsg, NullAndSynackCarryTheUuidAfterTheirFixedFields) {
  // A null has no fixed fields, so its uuid follows the head directly. The synack's follows 12
  // fixed bytes, which makes its length 14.
  EXPECT_EQ(stun_msg::null_msg("ab"), (bytes{0x97, 2, 0, 0, 0, 'a', 'b'}));
  EXPECT_EQ(stun_msg::synack(9, ep("9.8.7.6", 40000), 0x0011, "ab"),
            (bytes{0x99, 14, 0, 0, 0, 9, 0, 0, 0, 9, 8, 7, 6, 0x40, 0x9C, 0x11, 0x00, 'a', 'b'}));
  // Shortens the bytes but leaves the length field alone. The null with "uuid-1" is 11 bytes, so
  // cut to 8 it declares 6 bytes of uuid and holds 3.
  auto cut = [](bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char *name;
    bytes msg;
    const char *uuid;
    bool carries;
  };
  // The match must be exact in both directions: "uuid-12" and "uuid" both fail against "uuid-1".
  // An empty session uuid matches nothing, otherwise a plain null would pass for it.
  const Case cases[] = {
      {"null with the uuid", stun_msg::null_msg("uuid-1"), "uuid-1", true},
      {"synack with the uuid", stun_msg::synack(3, ep("1.2.3.4", 5), 1, "uuid-1"), "uuid-1", true},
      {"plain null", stun_msg::null_msg(), "uuid-1", false},
      {"plain synack", stun_msg::synack(3, ep("1.2.3.4", 5), 1), "uuid-1", false},
      {"another uuid", stun_msg::null_msg("uuid-2"), "uuid-1", false},
      {"uuid as a prefix", stun_msg::null_msg("uuid-12"), "uuid-1", false},
      {"part of the uuid", stun_msg::synack(3, ep("1.2.3.4", 5), 1, "uuid"), "uuid-1", false},
      {"empty uuid of the session", stun_msg::null_msg(), "", false},
      {"a syn carries it but is no answer", stun_msg::syn(3, ep("1.2.3.4", 5), "uuid-1"), "uuid-1", false},
      {"cut short", cut(stun_msg::null_msg("uuid-1"), 8), "uuid-1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stun_msg::carries_uuid(c.msg.data(), c.msg.size(), c.uuid), c.carries) << c.name;
}

TEST(StunMsg, InspectSortsDatagramsByLength) {
  struct Case {
    bytes in;
    stun_msg::check want;
  };
  // The largest total accepted is one below 2^24: a length of 16777210 plus the head gives
  // 16777215 and is merely truncated, one more is too big. In 32 bits 0xFFFFFFFF + 5 would wrap to
  // 4 and look like a small message.
  const std::vector<Case> cases = {
      {{0x96, 0, 0, 0}, stun_msg::check::too_short},
      {{0x96, 0, 0, 0, 0}, stun_msg::check::ok},
      {{0x96, 20, 0, 0, 0, 1, 2, 3, 4, 5}, stun_msg::check::truncated},
      {{0x96, 0xFB, 0xFF, 0xFF, 0x00}, stun_msg::check::too_big},  // 16777211 + 5
      {{0x96, 0xFA, 0xFF, 0xFF, 0x00}, stun_msg::check::truncated},
      // A length near 2^32 must not wrap into a small total.
      {{0x96, 0xFF, 0xFF, 0xFF, 0xFF}, stun_msg::check::too_big},
  };
  for (const auto &c : cases) {
    stun_msg::head h;
    EXPECT_EQ(stun_msg::inspect(c.in.data(), c.in.size(), h), c.want);
  }
}

TEST(StunMsg, KeysAndHostTexts) {
  EXPECT_EQ(stun_msg::candidate_key("10.0.0.1", 5000), 0x00001388'0100000Aull);
  EXPECT_EQ(stun_msg::candidate_key("10.0.0.1", 0), 0u);
  EXPECT_EQ(stun_msg::candidate_key("fe80::1", 5000), 0u);
  EXPECT_EQ(stun_msg::candidate_key("host.example", 5000), 0u);
  // Only the first and last parts of the host are kept. A host with no separator has no such parts
  // and becomes "null".
  EXPECT_EQ(stun_msg::mask_host("192.168.1.20", 5000), "192***20_5000");
  EXPECT_EQ(stun_msg::mask_host("fe80::1", 80), "fe80***1_80");
  EXPECT_EQ(stun_msg::mask_host("local", 80), "null_80");
  EXPECT_EQ(stun_msg::ipv4_text(*stun_msg::parse_ipv4("203.0.113.9")), "203.0.113.9");
}

TEST(TurnMsg, VerifyRequestLengthFieldEqualsBytesSent) {
  turn_msg::verify_values v{5000, 4000, 0x0807060504030201ull, 60000};
  const auto b = turn_msg::verify_request(v);
  // The length of 23 plus the 5-byte head gives 28. Of the 23, one leading byte, three 32-bit
  // values and the 64-bit random take 21, and two zero bytes end the message.
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(b, (bytes{101, 23, 0, 0, 0, 67, 0x88, 0x13, 0, 0, 0xA0, 0x0F, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                      0x60, 0xEA, 0, 0, 0, 0}));
  turn_msg::verify_values back;
  ASSERT_TRUE(turn_msg::read_verify_request(b.data(), b.size(), back));
  EXPECT_EQ(back.random, v.random);
  EXPECT_EQ(back.free_heartbeat_timeout, 60000u);
  EXPECT_FALSE(turn_msg::read_verify_request(b.data(), b.size() - 1, back));
}

TEST(TurnMsg, VerifyAnswerFlagsAndStreamFraming) {
  const auto ack = turn_msg::verify_ack(0x0203);
  EXPECT_EQ(turn_msg::read_verify_ack(ack.data(), ack.size()), 0x0203);
  // The length field is honest here, but one byte can't hold the 16-bit answer, so it reads as 0.
  const bytes short_ack{102, 1, 0, 0, 0, 7};
  EXPECT_EQ(turn_msg::read_verify_ack(short_ack.data(), short_ack.size()), 0);
  // A length field of 2 with only one byte present reads as 0, not past the end.
  const bytes lying{102, 2, 0, 0, 0, 7};
  EXPECT_EQ(turn_msg::read_verify_ack(lying.data(), lying.size()), 0);

  // Two messages back to back, 5 and 7 bytes, as a stream may deliver them. total gives the size
  // of the first frame only, so the reader moves on by that much.
  bytes stream = turn_msg::heartbeat();
  const uint8_t payload[] = {'h', 'i'};
  const auto d = turn_msg::data(payload, 2);
  stream.insert(stream.end(), d.begin(), d.end());
  size_t total = 0;
  ASSERT_EQ(turn_msg::next_frame(stream.data(), stream.size(), total), turn_msg::frame::complete);
  EXPECT_EQ(total, 5u);
  // One byte short of the 7-byte data frame: the reader has to keep what it has and call again
  // when more arrives.
  EXPECT_EQ(turn_msg::next_frame(stream.data() + 5, 6, total), turn_msg::frame::need_more);
  ASSERT_EQ(turn_msg::next_frame(stream.data() + 5, 7, total), turn_msg::frame::complete);
  EXPECT_EQ(total, 7u);
  const bytes huge{1, 0xFF, 0xFF, 0xFF, 0xFF};
  // Refused from the head alone. Answering need_more would leave the reader collecting bytes for a
  // frame of about 4 GiB.
  EXPECT_EQ(turn_msg::next_frame(huge.data(), huge.size(), total), turn_msg::frame::too_big);
}
}  // namespace stun_msg_test
