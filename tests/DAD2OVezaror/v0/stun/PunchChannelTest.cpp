// The punch session's channels over a scripted multiplexer after a punch on loopback: the
// protocol message first, one buffer per writable report, reads handed to the application,
// closes either way, and the type-14 frames of the send callback (checked with protoc).
#include <gtest/gtest.h>

#include "PunchFixture.h"
#include "protoc_tool.h"

using namespace punchtest;
using namespace wz_p2p;

namespace {

struct scripted_mux : ptcp_mux {
  send_fn send_cb;
  notify_fn notify_cb;
  std::vector<std::string> calls;
  std::vector<std::string> sent;  // bytes of each send
  std::string readable;           // what get_data hands out
  int fail_send = 0;
  bool stopped = false;
  int new_ptcp(uint32_t conv) override {
    calls.push_back("new " + std::to_string(conv));
    return static_cast<int>(conv);
  }
  int connect(uint32_t conv) override {
    calls.push_back("connect " + std::to_string(conv));
    return 0;
  }
  int send(uint32_t, const uint8_t* d, size_t n) override {
    if (fail_send) return -1;
    sent.emplace_back(reinterpret_cast<const char*>(d), n);
    return static_cast<int>(n);
  }
  int get_data(uint32_t, uint8_t* out, size_t n) override {
    const size_t k = std::min(n, readable.size());
    std::memcpy(out, readable.data(), k);
    readable.erase(0, k);
    return static_cast<int>(k);
  }
  int close_ptcp(uint32_t conv, bool force) override {
    calls.push_back("close " + std::to_string(conv) + (force ? " force" : ""));
    return 0;
  }
  void notify_packet(const std::vector<segment>& s) override {
    for (const auto& [p, n] : s) calls.push_back("packet " + std::string(reinterpret_cast<const char*>(p), n));
  }
  void stop(bool force) override {
    stopped = true;
    calls.push_back(force ? "stop force" : "stop");
  }
};

struct app_end : channel_end {
  uint32_t id;
  std::vector<std::string> delivered;
  int ready = 0;
  std::string stopped;
  int refuse = 0;
  explicit app_end(uint32_t i) : id(i) {}
  uint32_t channel_conn_id() const override { return id; }
  void channel_ready() override { ++ready; }
  int channel_deliver(buffer&& b) override {
    if (refuse) return refuse;
    delivered.emplace_back(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes());
    return 0;
  }
  void channel_stop(std::string&& reason) override { stopped = reason; }
};

buffer bytes_of(const std::string& s) {
  buffer b;
  (void)b.append(s.data(), s.size());
  return b;
}

// A punched path with the scripted multiplexer.
struct punched {
  std::shared_ptr<scripted_mux> mux = std::make_shared<scripted_mux>();
  bench b{"auto", [this](boost::asio::io_context&, uint16_t mtu, ptcp_mux::send_fn s, ptcp_mux::notify_fn n) {
            mtu_seen = mtu;
            mux->send_cb = std::move(s);
            mux->notify_cb = std::move(n);
            return std::static_pointer_cast<ptcp_mux>(mux);
          }};
  peer dev;
  uint16_t local = 0;
  uint16_t mtu_seen = 0;
  std::shared_ptr<session_stun> s;
  punched() {
    local = b.start();
    auto rep = punch_rep("uu", {{"127.0.0.1", dev.port}}, {});
    rep.set_packet_size(1200);
    b.mgr->handle_iot_response(std::move(rep));
    dev.recv_type(13);
    dev.send(syn_ack("uu", {"https"}), local);
    b.session->wait_map();
    dev.drain();
    s = b.punch();
  }
};

TEST(PunchChannel, ProtocolMessageFirstThenOneBufferPerWritableReport) {
  punched p;
  EXPECT_EQ(p.mtu_seen, 1200);
  auto app = std::make_shared<app_end>(41);
  ASSERT_EQ(on_io(p.b.svc, [&] { return p.s->channel_connect_in_loop(app); }), 0);
  EXPECT_EQ(p.mux->calls, (std::vector<std::string>{"new 41", "connect 41"}));
  on_io(p.b.svc, [&] {
    std::queue<buffer> q1, q2;
    q1.push(bytes_of("GET / HTTP/1.1\r\n"));
    q2.push(bytes_of("Host: x\r\n\r\n"));
    EXPECT_EQ(p.s->channel_send_in_loop(std::move(q1), 41), 0);
    EXPECT_EQ(p.s->channel_send_in_loop(std::move(q2), 41), 0);
  });
  EXPECT_TRUE(p.mux->sent.empty());  // not writable yet
  on_io(p.b.svc, [&] { p.mux->notify_cb(41, ptcp_opened); });
  EXPECT_EQ(app->ready, 1);
  ASSERT_EQ(p.mux->sent.size(), 1u);
  // [0][u16 size][Client2Device{protocol{"https"}}]
  auto f = split(p.mux->sent[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 0);
  EXPECT_TRUE(f->rest.empty());
  client_device::Client2Device c;
  ASSERT_TRUE(c.ParseFromString(f->first));
  EXPECT_EQ(c.protocol().protocol(), "https");
  bool ok = false;
  EXPECT_NE(p2ptest::protoc_decode_raw(f->first, &ok).find("4 {\n  1: \"https\"\n}"), std::string::npos);
  on_io(p.b.svc, [&] { p.mux->notify_cb(41, ptcp_writeable); });
  ASSERT_EQ(p.mux->sent.size(), 2u);
  EXPECT_EQ(p.mux->sent[1], "GET / HTTP/1.1\r\n");
  // READWRITE with data both ways: the read comes first, then one buffer goes.
  p.mux->readable = "HTTP/1.1 200 OK\r\n";
  on_io(p.b.svc, [&] { p.mux->notify_cb(41, ptcp_readwrite); });
  ASSERT_EQ(app->delivered.size(), 1u);
  EXPECT_EQ(app->delivered[0], "HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(p.mux->sent.size(), 3u);
  EXPECT_EQ(p.mux->sent[2], "Host: x\r\n\r\n");
  // The application closes; a later CLOSED report finds no entry.
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_close_in_loop(41); }), 0);
  EXPECT_EQ(p.mux->calls.back(), "close 41");
  on_io(p.b.svc, [&] { p.mux->notify_cb(41, ptcp_closed); });
  EXPECT_TRUE(app->stopped.empty());
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_close_in_loop(41); }), jt_p2p_fail);
}

TEST(PunchChannel, FailedSendOrRefusedDataClosesTheChannelAndTheApplication) {
  punched p;
  auto a = std::make_shared<app_end>(7), c = std::make_shared<app_end>(8);
  on_io(p.b.svc, [&] {
    ASSERT_EQ(p.s->channel_connect_in_loop(a), 0);
    ASSERT_EQ(p.s->channel_connect_in_loop(c), 0);
    p.mux->fail_send = 1;
    std::queue<buffer> q;
    q.push(bytes_of("x"));
    EXPECT_EQ(p.s->channel_send_in_loop(std::move(q), 7), 0);
    p.mux->notify_cb(7, ptcp_opened);
  });
  EXPECT_EQ(a->stopped, "call because recv ptcp_state::CLOSING");
  EXPECT_EQ(p.mux->calls.back(), "close 7");
  c->refuse = jt_p2p_fail;
  p.mux->readable = "data";
  on_io(p.b.svc, [&] { p.mux->notify_cb(8, ptcp_readable); });
  EXPECT_EQ(c->stopped, "call because recv ptcp_state::CLOSING");
  EXPECT_EQ(p.mux->calls.back(), "close 8");
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_count(); }), 0u);
}

TEST(PunchChannel, SegmentsTravelAsType14AndDataType16ReachesTheMultiplexer) {
  punched p;
  std::atomic<int> done{0};
  on_io(p.b.svc, [&] {
    p.mux->send_cb(reinterpret_cast<const uint8_t*>("SEG1"), 4, [&](bool ok) { done += ok ? 1 : 100; }, true);
    EXPECT_EQ(done, 0);  // posted, never called inside the callback
    p.mux->send_cb(reinterpret_cast<const uint8_t*>("SEG2"), 4, [&](bool ok) { done += ok ? 1 : 100; }, false);
    p.mux->send_cb(nullptr, 0, [&](bool ok) { done += ok ? 1 : 100; }, false);  // nothing sent
  });
  auto d1 = p.dev.recv_type(14);
  auto d2 = p.dev.recv_type(14);
  ASSERT_TRUE(d1 && d2);
  auto f1 = split(d1->bytes);
  client_device::Client2Device::PtcpSyn syn;
  ASSERT_TRUE(syn.ParseFromString(f1->first));
  EXPECT_EQ(syn.uuid(), "uu");
  bool ok = false;
  EXPECT_EQ(p2ptest::protoc_decode_raw(f1->first, &ok), "1: \"uu\"\n");
  EXPECT_EQ(f1->rest, "SEG1");
  EXPECT_EQ(d2->bytes, std::string("\x0e\x00\x00SEG2", 7));
  EXPECT_FALSE(p.dev.recv_type(14, 200ms));
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  // Segments from the peer reach the multiplexer; from anyone else they are dropped.
  peer stranger;
  stranger.send(frame(16, "", "FROM-STRANGER"), p.local);
  p.dev.send(frame(16, "", "FROM-PEER"), p.local);
  EXPECT_TRUE(eventually([&] {
    return on_io(p.b.svc, [&] {
      return std::find(p.mux->calls.begin(), p.mux->calls.end(), "packet FROM-PEER") != p.mux->calls.end();
    });
  }));
  on_io(p.b.svc, [&] {
    EXPECT_EQ(std::find(p.mux->calls.begin(), p.mux->calls.end(), "packet FROM-STRANGER"), p.mux->calls.end());
  });
  // The stop stops the multiplexer with force; later channel calls fail.
  p.b.mgr->stop(0);
  EXPECT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->stopped; }); }));
  auto app = std::make_shared<app_end>(9);
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_connect_in_loop(app); }), jt_p2p_fail);
}

}  // namespace
