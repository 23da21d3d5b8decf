/*
 * Checks the exact bytes of a router call, and the tables that translate error codes and protocol
 * names. A frame is an eight-byte head, a JSON head and a body. The expected bytes are put
 * together by hand from small little-endian helpers, so a mistake in the real encoder cannot hide
 * in the expectation. The protocol tests cover two bit numberings and the conversions between
 * them.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "jt_p2p_agent.h"
#include "v1/common/call_param.h"
#include "v1/common/protocol.h"

using namespace wz_p2p_v1;

namespace router_frame_test {

namespace {
std::string bytes_of(const buffer &b) { return std::string(reinterpret_cast<const char *>(b.peek()), b.readable_bytes()); }
// Low byte first: 0x1234 becomes 34 12.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)}; }
}  // namespace

// Samples codes from 0 down to -50, then the nearest values outside, 1 and -51. The extremes catch
// index arithmetic that overflows: INT32_MAX - 49 is the smallest value to which 50 cannot be
// added in 32 bits.
TEST(P2PErrorNames, NamesByCodeAndUnknownOutside) {
  const std::pair<int, const char *> cases[] = {
      {0, "jt_p2p_success"},        {-1, "jt_p2p_fail"},
      {-3, "jt_p2p_parse_json_err"}, {-9, "jt_p2p_encript_error"},
      {-19, "jt_p2p_protocol_not_find"}, {-34, "jt_iot_domain_not_found"},
      {-39, "jt_p2p_body_size_bigger_than_16m"}, {-49, "jt_p2p_ctx_err"},
      {-50, "jt_p2p_protocol_err"}, {1, "unknown_error"},
      {-51, "unknown_error"},       {INT32_MAX, "unknown_error"},
      {INT32_MIN, "unknown_error"}, {INT32_MAX - 49, "unknown_error"},
  };
  for (auto [code, name] : cases) EXPECT_STREQ(jt_p2p_agent_error_code_message(code), name) << code;
}

// With no sequence number and no did, both keys are left out of the JSON instead of being written
// empty. The tabs and newlines count towards the JSON length.
TEST(RouterFrame, SubscriptionWithoutSeqHasNoVia) {
  call_param c;
  c.act = "req";
  c.msg = "/usr/sub_dev_state";
  c.body = R"({"did":["AAz1234"]})";
  buffer b = c.init_buffer();
  EXPECT_EQ(b.log_text, "seq_0");
  const std::string head = "{\n\t\"act\" : \"req\",\n\t\"msg\" : \"/usr/sub_dev_state\"\n}";
  const std::string expect = le16(0) + le16(uint16_t(head.size())) + le32(uint32_t(c.body.size())) + head + c.body;
  EXPECT_EQ(bytes_of(b), expect);
}

// The keys come out in alphabetical order whatever order the fields were set in, and the sequence
// number becomes the single element of via.
TEST(RouterFrame, SeqAndDidGiveKeysInOrder) {
  call_param c;
  c.seq = 7;
  c.act = "req";
  c.msg = "/iot/p2p/punch";
  c.did = "AAz1234";
  c.body = "{}";
  buffer b = c.init_buffer();
  EXPECT_EQ(b.log_text, "seq_7");
  const std::string head =
      "{\n\t\"act\" : \"req\",\n\t\"did\" : \"AAz1234\",\n\t\"msg\" : \"/iot/p2p/punch\",\n\t\"via\" : \n\t[\n\t\t7\n\t]\n}";
  EXPECT_EQ(bytes_of(b), le16(0) + le16(uint16_t(head.size())) + le32(2) + head + "{}");
  // The head is the JSON it claims to be.
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(head, v));
  EXPECT_EQ(v["via"][0].asUInt(), 7u);
}

TEST(RouterFrame, EmptyBodyHasZeroLength) {
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  buffer b = c.init_buffer();
  const auto h = net_head::decode(b.peek());
  EXPECT_EQ(h.reserved, 0);
  EXPECT_EQ(h.body_len, 0u);
  EXPECT_EQ(b.readable_bytes(), 8u + h.json_len);
}

// A refused call gives an empty buffer, which is how the caller can tell. The first body fills the
// frame limit alone, leaving no room for the heads; the second case has a JSON head too long for
// its 16-bit length field.
TEST(RouterFrame, OversizedCallIsNotFramed) {
  call_param c;
  c.act = "req";
  c.msg = "/iot/p2p/relay";
  c.body.assign(net_head::kMaxFrame, 'x');
  EXPECT_EQ(c.init_buffer().readable_bytes(), 0u);
  c.body.clear();
  c.did.assign(70000, 'a');  // JSON head beyond 65535 bytes
  EXPECT_EQ(c.init_buffer().readable_bytes(), 0u);
}

TEST(RouterFrame, HeartbeatHeadIsEightZeroBytes) {
  uint8_t out[8];
  net_head{}.encode(out);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 8), std::string(8, '\0'));
  net_head h;
  h.json_len = 0x1234;
  h.body_len = 0x00ABCDEF;
  h.encode(out);
  // The layout is two reserved bytes, two of JSON length and four of body length. The explicit 8
  // is needed because the literal contains zero bytes, which would otherwise end the string.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 8), std::string("\x00\x00\x34\x12\xEF\xCD\xAB\x00", 8));
  EXPECT_EQ(net_head::decode(out).frame_size(), 8u + 0x1234 + 0xABCDEF);
}

TEST(RouterFrame, GlobalSeqCountsUp) {
  const uint32_t a = next_global_seq();
  EXPECT_EQ(next_global_seq(), a + 1);
}

// For "auto" the device's bits are tried in the order 2, 1, 4: 7 gives 2, 5 gives 1, 4 gives 4,
// and 8 alone gives an error. A named protocol must match exactly, including case and spaces, and
// the device must offer it.
TEST(Protocols, HandleProtocolTable) {
  struct Case {
    uint16_t dev;
    const char *app;
    int rc;
    uint16_t chosen;
  };
  const Case cases[] = {
      {0, "auto", -50, 0},  {0, "http", -50, 0},   {7, "auto", 0, 2},    {5, "auto", 0, 1},
      {4, "auto", 0, 4},    {8, "auto", -50, 0},   {1, "https", -50, 0}, {3, "HTTP", -50, 0},
      {3, "http ", -50, 0}, {3, "https", 0, 2},    {64, "ssh", 0, 64},   {127, "telnet", 0, 8},
      {16, "http_only", 0, 16},
  };
  for (const auto &c : cases) {
    // Starts at 99 to show that a failed choice writes 0 and does not leave the old value.
    uint16_t chosen = 99;
    EXPECT_EQ(handle_protocol(c.dev, c.app, chosen), c.rc) << c.dev << " " << c.app;
    EXPECT_EQ(chosen, c.chosen) << c.dev << " " << c.app;
  }
}

// The wz numbering has an extra bit, 1, for auto, which has no device counterpart: 255 becomes 127
// and 1 becomes 0. The rest is not a plain shift, since device 1 maps to 2 but wz 4 maps to 16. An
// unknown name such as "Auto" gives 0.
TEST(Protocols, Conversions) {
  EXPECT_EQ(convert_dev_protocol_to_wz_protocol(1), 2u);
  EXPECT_EQ(convert_dev_protocol_to_wz_protocol(127), 254u);
  EXPECT_EQ(convert_dev_protocol_to_wz_protocol(128), 0u);
  EXPECT_EQ(convert_wz_protocol_to_dev_protocol(1), 0);
  EXPECT_EQ(convert_wz_protocol_to_dev_protocol(255), 127);
  EXPECT_EQ(convert_wz_protocol_to_dev_protocol(4), 16);
  EXPECT_EQ(convert_dev_protocol_to_string(127),
            (std::vector<std::string>{"http", "https", "media", "telnet", "http_only", "https_only", "ssh"}));
  EXPECT_TRUE(convert_dev_protocol_to_string(0).empty());
  // 65 is 64 for media plus the auto bit, and the auto bit yields no name.
  EXPECT_EQ(convert_wz_protocol_to_string(65), std::vector<std::string>{"media"});
  EXPECT_EQ(convert_string_to_dev_protocol("auto"), 0);
  EXPECT_EQ(convert_string_to_wz_protocol("auto"), 1u);
  EXPECT_EQ(convert_string_to_wz_protocol("Auto"), 0u);
  const char *names[] = {"http", "https", "media", "telnet", "http_only", "https_only", "ssh"};
  for (const char *n : names)  // the two numberings name the same protocol
    EXPECT_EQ(convert_dev_protocol_to_wz_protocol(convert_string_to_dev_protocol(n)), convert_string_to_wz_protocol(n)) << n;
}
}  // namespace router_frame_test
