/*
 * Checks how server replies in JSON become STUN and TURN settings, and how the channel helper
 * builds and takes apart its framed messages. The settings tests parse a literal body and inspect
 * the fields, including what a missing key, a wrong type or a second reply does to them. The
 * helper tests compare exact bytes and use fake_client to see what reaches the connection. The
 * file descriptor limit, the parallel count sink and the log are process-wide, so tests that
 * depend on them set them up for themselves.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/p2p_config.h"
#include "v1/common/session_p2p_util.h"

using namespace wz_p2p_v1;

namespace channel_settings_test {

namespace {

// Text that does not parse records a failure and gives a null value, so the calling test carries
// on instead of stopping here.
Json::Value body(const char *text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json::Value();
}

std::string bytes_of(const buffer &b) { return std::string(reinterpret_cast<const char *>(b.peek()), b.readable_bytes()); }

// Stands in for the application's connection: it keeps each payload handed to it and answers a
// steal with a fixed head and one buffer.
struct fake_client : app_connection {
  std::vector<std::string> sent;
  void send_in_loop(buffer b) override { sent.push_back(bytes_of(b)); }
  buffer_queue steal_first_cached_msg(std::string &head) override {
    head = "HEAD";
    buffer_queue q;
    buffer b;
    (void)b.append("first", 5);
    q.push_back(std::move(b));
    return q;
  }
};

// Captures the v1 log lines of one test.
struct log_capture {
  std::ostringstream out;
  log_capture() { log::instance().start("", 20, 3, {std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true)}); }
  std::string text() {
    // The sink refers to out, so the log is released before the text is read and before this
    // object goes away.
    log::instance().release();
    return out.str();
  }
};

}  // namespace

TEST(StunSettings, ServerListMissingOrEmptyChangesNothing) {
  log_capture cap;
  p2p_stun_config c;
  EXPECT_FALSE(c.init_iot_config("mng", body(R"({"mtu_size":1})")));
  EXPECT_FALSE(c.init_iot_config("mng", body(R"({"server_list":[],"mtu_size":1})")));
  // A list whose entries are all unusable, by an empty ip or port 0, is refused like an empty one.
  EXPECT_FALSE(c.init_iot_config("mng", body(R"({"server_list":[{"ip":"","port":1},{"ip":"a","port":0}]})")));
  // The replies carried an mtu_size of 1; the value still being 1400 shows that a refused reply
  // sets nothing.
  EXPECT_EQ(c.mtu_size, 1400u);
  EXPECT_TRUE(c.retransmit.empty());
  const std::string log = cap.text();
  EXPECT_NE(log.find("[sdk-net ] [error] [p2p_config.cpp:"), std::string::npos);
  EXPECT_NE(log.find("[mng] <init_stun_info>, but_had_no_server_list_object"), std::string::npos);
  EXPECT_NE(log.find("[mng] <init_stun_info>, but_server_list_is_empty"), std::string::npos);
}

TEST(StunSettings, ServersPortsRetransmitAndMissingKeys) {
  // Lifts the process-wide cap so that the socket_number of 5000 comes through whole.
  global_config::instance().set_max_fd_number(0xFFFFFFFF);
  p2p_stun_config c;
  // Ports keep their low 16 bits: 65536 becomes 0 and is dropped, 65537 becomes 1 and stays. The
  // -1 is dropped rather than turned into 65535.
  ASSERT_TRUE(c.init_iot_config("m", body(R"({"server_list":[{"ip":"a","port":65536},{"ip":"b","port":65537},
      {"ip":"c","port":-1},{"ip":5,"port":"7"},{"ip":"d","port":3478}],"retransmit":[0,0],"socket_number":5000,
      "uuid":"u1","random":18446744073709551615,"report_log":true})")));
  ASSERT_EQ(c.server_list.size(), 2u);
  EXPECT_EQ(c.server_list[0].ip, "b");
  EXPECT_EQ(c.server_list[0].port, 1);
  EXPECT_EQ(c.server_list[1].port, 3478);
  // Zeros are skipped, and a list left with nothing gets the single value 50.
  EXPECT_EQ(c.retransmit, std::vector<uint32_t>{50});
  EXPECT_EQ(c.mtu_size, 0u);  // missing key: 0, not the default
  EXPECT_EQ(c.socket_number, 5000u);
  EXPECT_EQ(c.uuid, "u1");
  EXPECT_EQ(c.random, 18446744073709551615ull);
  EXPECT_TRUE(c.report_log);

  // A second reply adds to the server and retransmit lists but overwrites the plain values, so 50
  // from the first reply stays in front of 100 and 200.
  ASSERT_TRUE(c.init_iot_config("m", body(R"({"server_list":[{"ip":"e","port":1}],"retransmit":[100,0,200],
      "mtu_size":"1400"})")));
  EXPECT_EQ(c.server_list.size(), 3u);  // both replies' servers
  EXPECT_EQ(c.retransmit, (std::vector<uint32_t>{50, 100, 200}));
  EXPECT_EQ(c.mtu_size, 0u);  // a text where a number belongs reads as missing
}

TEST(StunSettings, SocketNumberCappedByMaxFd) {
  log_capture cap;
  global_config::instance().set_max_fd_number(1024);
  p2p_stun_config c;
  uint32_t count = 0, interval = 0;
  // The sink is static and captures locals by reference, so it has to be removed before this test
  // returns.
  p2p_stun_config::set_parallel_count_sink([&](uint32_t a, uint32_t b) {
    count = a;
    interval = b;
  });
  ASSERT_TRUE(c.init_iot_config("m", body(R"({"server_list":[{"ip":"a","port":1}],"socket_number":5000,
      "easy_punch_count_same_time":8,"batch_punch_interval_time":30})")));
  p2p_stun_config::set_parallel_count_sink(nullptr);
  global_config::instance().set_max_fd_number(0xFFFFFFFF);
  // 5000 is cut to the limit of 1024, and the cut is logged as a warning.
  EXPECT_EQ(c.socket_number, 1024u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(interval, 30u);
  EXPECT_NE(cap.text().find("[warning] [p2p_config.cpp:"), std::string::npos);
}

TEST(TurnSettings, ServersWithTimesAndKeys) {
  p2p_turn_config c;
  EXPECT_FALSE(c.init_iot_config("t", body(R"({})")));
  ASSERT_TRUE(c.init_iot_config("t", body(R"({"server_list":[{"ip":"relay.example","port":10,"time":300},
      {"ip":"x","port":0,"time":1}],"id":"abc","free_heartbeat_time":40})")));
  // The entry with port 0 is dropped, yet the reply succeeds because one server remains.
  ASSERT_EQ(c.server_list.size(), 1u);
  EXPECT_EQ(c.server_list[0].ip, "relay.example");
  EXPECT_EQ(c.server_list[0].port, 10);
  EXPECT_EQ(c.server_list[0].time, 300u);
  EXPECT_EQ(c.id, "abc");
  EXPECT_EQ(c.free_heartbeat_time, 40u);
  EXPECT_EQ(c.create_time, 0u);
}

TEST(ChannelHelper, ProtocolMessagesExactBytes) {
  // One type byte chosen by the flag, the length 2 in four bytes, then the value in two, low byte
  // first: 0x0140 ends in 40 01. The explicit 7 keeps the zero bytes in the string.
  EXPECT_EQ(bytes_of(session_p2p_util::build_protocol(2, true)), std::string("\x67\x02\x00\x00\x00\x02\x00", 7));
  EXPECT_EQ(bytes_of(session_p2p_util::build_protocol(2, false)), std::string("\x9B\x02\x00\x00\x00\x02\x00", 7));
  EXPECT_EQ(bytes_of(session_p2p_util::build_protocol(0x0140, false)), std::string("\x9B\x02\x00\x00\x00\x40\x01", 7));
}

TEST(ChannelHelper, TurnEndAndStunChangeRequests) {
  const std::string end = bytes_of(session_p2p_util::build_turn_end_req(5, "u-1"));
  ASSERT_GT(end.size(), 5u);
  EXPECT_EQ(end[0], 11);
  const auto n = net_info::decode(reinterpret_cast<const uint8_t *>(end.data()));
  // The length in the 5-byte head counts the JSON text alone, not the head.
  EXPECT_EQ(n.length, end.size() - 5);
  auto v = json::parse(end.substr(5));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["conv"].asUInt(), 5u);
  EXPECT_EQ((*v)["uuid"].asString(), "u-1");

  session_p2p_util u;
  task_info t;
  u.init_util(t, "n", "relay-uuid");
  u.init_util(t, "n", nullptr);  // keeps the earlier uuid
  const std::string change = bytes_of(u.build_stun_change_req());
  EXPECT_EQ(change[0], 12);
  EXPECT_EQ(json::parse(change.substr(5)).value()["uuid"].asString(), "relay-uuid");
}

TEST(ChannelHelper, InputFrameHandsThePayloadToTheConnection) {
  auto client = std::make_shared<fake_client>();
  task_info t;
  t.net = client;
  t.conn_id = 9;
  t.net_raw = 0x1234;
  session_p2p_util u;
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x03\x00\x00\x00" "abc"), 8), -1);  // unbound
  u.init_util(t, "n", nullptr);
  EXPECT_EQ(u.conn_id(), 9u);
  // Only the three payload bytes are handed on. The literals are split so that the a of abc is not
  // read as a hex digit.
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x03\x00\x00\x00" "abc"), 8), 0);
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x00\x00\x00\x00"), 5), -1);   // empty
  // The head announces 9 bytes but 3 follow, so the frame is refused rather than delivered in
  // part.
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x09\x00\x00\x00" "abc"), 8), -1);  // short
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x03"), 2), -1);
  // A single entry shows that none of the refused frames reached the connection.
  EXPECT_EQ(client->sent, std::vector<std::string>{"abc"});
  std::string head;
  auto q = u.steal_first_cached_msg(head);
  EXPECT_EQ(head, "HEAD");
  EXPECT_EQ(q.size(), 1u);
  u.clear();
  // After clear() the helper is unbound again: frames are refused, and a steal returns an empty
  // queue without touching head.
  EXPECT_EQ(u.input_frame(reinterpret_cast<const uint8_t *>("\x01\x03\x00\x00\x00" "abc"), 8), -1);
  head = "keep";
  EXPECT_TRUE(u.steal_first_cached_msg(head).empty());
  EXPECT_EQ(head, "keep");
}
}  // namespace channel_settings_test
