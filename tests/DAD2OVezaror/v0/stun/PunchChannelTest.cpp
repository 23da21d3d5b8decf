// The punch session's channels over a scripted multiplexer after a punch on loopback: the
// protocol message first, one buffer per writable report, reads handed to the application,
// closes either way, and the type-14 frames of the send callback (checked with protoc).
#include <gtest/gtest.h>

#include "PunchFixture.h"
#include "protoc_tool.h"
#include "v0/local/local_tcp_server.h"
#include "v0/local/local_tcp_session_stun.h"
#include "v0/session/call_by.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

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
    if (force) {  // as the engine's multiplexer does: the callbacks (and the session they hold) go
      send_cb = nullptr;
      notify_cb = nullptr;
    }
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
  // Segments from the peer reach the multiplexer; from anyone else they are dropped. Unreadable
  // datagrams in the same batch are dropped one by one and end nothing.
  peer stranger;
  stranger.send(frame(16, "", "FROM-STRANGER"), p.local);
  stranger.send(std::string("\x0f\x09", 2), p.local);
  p.dev.send(frame(15, "\xff\xff", "zz"), p.local);
  p.dev.send(std::string("\x10\x50\x00", 3), p.local);
  p.dev.send(frame(16, "", "FROM-PEER"), p.local);
  EXPECT_TRUE(eventually([&] {
    return on_io(p.b.svc, [&] {
      return std::find(p.mux->calls.begin(), p.mux->calls.end(), "packet FROM-PEER") != p.mux->calls.end();
    });
  }));
  on_io(p.b.svc, [&] {
    EXPECT_EQ(std::find(p.mux->calls.begin(), p.mux->calls.end(), "packet FROM-STRANGER"), p.mux->calls.end());
  });
  EXPECT_EQ(p.b.session->count(), 1u);  // the success only: nothing failed the punch
  EXPECT_TRUE(on_io(p.b.svc, [&] { return p.s->connected() && p.s->has_ptcp(); }));
  // The stop stops the multiplexer with force; later channel calls fail.
  p.b.mgr->stop(0);
  EXPECT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->stopped; }); }));
  auto app = std::make_shared<app_end>(9);
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_connect_in_loop(app); }), jt_p2p_fail);
}


// Application connections accepted on a punched mapping: each opens its own channel (consecutive
// conn ids), its bytes wait until the channel opens and then follow the protocol message in
// order, the device's bytes come back on the socket, and closing the socket closes the channel.
TEST(PunchChannel, LocalConnectionsRideTheirChannels) {
  punched p;
  auto server = std::make_shared<local_tcp_server>("AB1234", p.b.session, CALL_BY_STUN,
                                                   std::vector<_ip_addr_info_>{}, p.b.svc);
  server->set_stun_manager(p.b.mgr);
  server->set_ip_and_port("127.0.0.1", 0);
  server->start();
  ASSERT_TRUE(eventually([&] { return server->local_port() != 0; }));
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket a(io), c(io);
  a.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()});
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->calls.size() == 2; }); }));
  c.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()});
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->calls.size() == 4; }); }));
  std::vector<std::string> calls = on_io(p.b.svc, [&] { return p.mux->calls; });
  const uint32_t conv_a = static_cast<uint32_t>(std::stoul(calls[0].substr(4)));
  EXPECT_EQ(calls[1], "connect " + std::to_string(conv_a));
  EXPECT_EQ(calls[2], "new " + std::to_string(conv_a + 1));
  // Bytes written before the channel opens wait, then follow the protocol message.
  boost::asio::write(a, boost::asio::buffer(std::string("GET /a HTTP/1.1\r\n\r\n")));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(on_io(p.b.svc, [&] { return p.mux->sent.empty(); }));
  on_io(p.b.svc, [&] { p.mux->notify_cb(conv_a, ptcp_opened); });
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] {
    if (p.mux->sent.size() == 1) p.mux->notify_cb(conv_a, ptcp_writeable);
    return p.mux->sent.size() >= 2;
  }); }));
  auto sent = on_io(p.b.svc, [&] { return p.mux->sent; });
  EXPECT_EQ(split(sent[0])->type, 0);
  EXPECT_EQ(sent[1], "GET /a HTTP/1.1\r\n\r\n");
  // The device's answer reaches the application.
  on_io(p.b.svc, [&] {
    p.mux->readable = "HTTP/1.1 204 No Content\r\n\r\n";
    p.mux->notify_cb(conv_a, ptcp_readable);
  });
  std::string got(27, '\0');
  boost::asio::read(a, boost::asio::buffer(got));
  EXPECT_EQ(got, "HTTP/1.1 204 No Content\r\n\r\n");
  // The application closes: its channel is closed, the other stays.
  a.close();
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->calls.back() == "close " + std::to_string(conv_a); }); }));
  EXPECT_EQ(on_io(p.b.svc, [&] { return p.s->channel_count(); }), 1u);
  // The channel fails: the application's connection is closed.
  on_io(p.b.svc, [&] { p.mux->notify_cb(conv_a + 1, ptcp_closed); });
  char x;
  boost::system::error_code ec;
  c.read_some(boost::asio::buffer(&x, 1), ec);
  EXPECT_TRUE(ec);
  server->stop(CALL_BY_STOP);
}

// A debug header in front of the request is the local end's business: the channel carries only
// the request, however the header is split over reads; a header longer than any debug text is
// refused and the connection closed.
TEST(PunchChannel, DebugHeaderNeverReachesTheChannel) {
  punched p;
  auto server = std::make_shared<local_tcp_server>("AB1234", p.b.session, CALL_BY_STUN,
                                                   std::vector<_ip_addr_info_>{}, p.b.svc);
  server->set_stun_manager(p.b.mgr);
  server->set_ip_and_port("127.0.0.1", 0);
  server->start();
  ASSERT_TRUE(eventually([&] { return server->local_port() != 0; }));
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket a(io), c(io);
  a.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()});
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] { return p.mux->calls.size() == 2; }); }));
  const uint32_t conv_a = static_cast<uint32_t>(std::stoul(on_io(p.b.svc, [&] { return p.mux->calls[0]; }).substr(4)));
  const std::string header = std::string("WZP2PMSG\x06\x00\x00\x00hello", 17) + std::string(1, '\0');
  const std::string request = "get /a HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(a, boost::asio::buffer(header.substr(0, 10)));
  std::this_thread::sleep_for(30ms);
  boost::asio::write(a, boost::asio::buffer(header.substr(10) + request));
  std::this_thread::sleep_for(100ms);
  on_io(p.b.svc, [&] { p.mux->notify_cb(conv_a, ptcp_opened); });
  ASSERT_TRUE(eventually([&] { return on_io(p.b.svc, [&] {
    if (p.mux->sent.size() == 1) p.mux->notify_cb(conv_a, ptcp_writeable);
    return p.mux->sent.size() >= 2;
  }); }));
  auto sent = on_io(p.b.svc, [&] { return p.mux->sent; });
  EXPECT_EQ(split(sent[0])->type, 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], request);

  // Length 4097: more than any debug text.
  c.connect({boost::asio::ip::make_address("127.0.0.1"), server->local_port()});
  boost::asio::write(c, boost::asio::buffer(std::string("WZP2PMSG\x01\x10\x00\x00", 12)));
  pollfd pfd{c.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the connection was neither closed nor answered";
  char x;
  boost::system::error_code ec;
  c.read_some(boost::asio::buffer(&x, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  server->stop(CALL_BY_STOP);
}

}  // namespace

// Several segments at once: each framed as a single one (empty ones skipped), all sent, and one
// completion posted after the call, with or without the PtcpSyn in front.
TEST(PunchChannel, ManySegmentsGoAsOneBatchWithOneCompletion) {
  for (bool with_syn : {false, true}) {
    punched p;
    std::atomic<int> done{0};
    on_io(p.b.svc, [&] {
      const std::vector<ptcp_mux::segment> segs = {{reinterpret_cast<const uint8_t*>("SEG1"), 4},
                                                   {nullptr, 0},
                                                   {reinterpret_cast<const uint8_t*>("SEG22"), 5}};
      p.s->send_cb_type_fun_many(segs, [&](bool ok) { done += ok ? 1 : 100; }, with_syn);
      EXPECT_EQ(done, 0);  // posted, never called inside
      p.s->send_cb_type_fun_many({}, [&](bool ok) { done += ok ? 1 : 100; }, with_syn);  // nothing to send
    });
    for (const std::string expected : {"SEG1", "SEG22"}) {
      auto d = p.dev.recv_type(14);
      ASSERT_TRUE(d) << expected;
      if (with_syn) {
        auto f = split(d->bytes);
        ASSERT_TRUE(f);
        client_device::Client2Device::PtcpSyn syn;
        ASSERT_TRUE(syn.ParseFromString(f->first));
        EXPECT_EQ(syn.uuid(), "uu");
        EXPECT_EQ(f->rest, expected);
      } else {
        EXPECT_EQ(d->bytes, std::string("\x0e\x00\x00", 3) + expected);
      }
    }
    EXPECT_FALSE(p.dev.recv_type(14, 200ms));
    on_io(p.b.svc, [] {});  // every posted completion has run
    EXPECT_EQ(done, 2);
  }
}
