/*
 * Drives the v1 TCP client and the router session built on the same calls against a real loopback
 * socket, with the client's event loop on one thread, the peer's on another and the test body on a
 * third. A test sets address and tick length, starts the client, then polls shared state until the
 * awaited event shows. Recorders therefore lock around what the loop threads write. Shortened
 * ticks turn time-outs of many seconds into fractions of one. Log text serves as evidence too, and
 * is taken after the awaited event because reading it releases the log.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "v0/concurrent_stops.h"
#include "v1/common/call_param.h"
#include "v1/common/client_net_tcp.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "shared/log.h"
#include "v1/common/session_iot.h"

// Its own namespace: the helpers below share names with other test files of the program.
namespace v1_tcp_client_test {

using namespace wz_p2p_v1;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// A client whose first message is "HELLO", whose heartbeat is "HB" and whose reader takes every
// byte (and fails on "BAD").
class probe : public client_net_tcp {
 public:
  explicit probe(io_context &ctx) : client_net_tcp(ctx, "AAz1234", "probe", {}) {}
  std::string received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }
  std::vector<uint32_t> statuses() {
    std::lock_guard<std::mutex> l(m_);
    return statuses_;
  }
  // Zero appends "HB"; any other value is returned instead, with nothing appended. The loop thread
  // reads it without the mutex, so set it before start().
  int heartbeat_result = 0;

 protected:
  int packer(buffer &out) override { return out.append("HELLO", 5); }
  int packer_heart_beat(buffer &out) override { return heartbeat_result != 0 ? heartbeat_result : out.append("HB", 2); }
  // Takes all readable bytes at once and marks the connection live if there were any. The search
  // runs over everything received so far, so "BAD" is found even when it arrives split over two
  // reads, and -47 then comes back from each later call as well.
  int unpacker(buffer &in, bool &live) override {
    std::string got(reinterpret_cast<const char *>(in.peek()), in.readable_bytes());
    in.update_read_index(in.readable_bytes());
    live = !got.empty();
    std::lock_guard<std::mutex> l(m_);
    received_ += got;
    return received_.find("BAD") != std::string::npos ? -47 : 0;
  }
  int handle_net_status(uint32_t s) override {
    std::lock_guard<std::mutex> l(m_);
    statuses_.push_back(s);
    return 0;
  }

 private:
  std::mutex m_;
  std::string received_;
  std::vector<uint32_t> statuses_;
};

// One-connection loopback peer on its own thread.
class peer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so port() is valid and a client may connect at once. The accept is queued
  // before the thread starts, because run() would return immediately with no work.
  peer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), sock_(io_) {
    acceptor_.async_accept(sock_, [this](const boost::system::error_code &ec) {
      if (!ec) read();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // The sockets are closed on the loop thread, which also uses them. Closing cancels a pending
  // accept or read, whose handler returns without a new read, so run() has no work left and the
  // join ends. If the connection ended earlier, run() may have returned already; the posted
  // handler then never runs and the member destructors close the sockets.
  ~peer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      sock_.close(ignored);
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string got() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }
  // The text is held by a shared pointer that the completion handler also captures, since
  // async_write needs the bytes to stay alive until it has finished, long after this call returns.
  void send(std::string text) {
    boost::asio::post(io_, [this, text = std::make_shared<std::string>(std::move(text))] {
      boost::asio::async_write(sock_, boost::asio::buffer(*text), [text](auto, auto) {});
    });
  }

 private:
  // Queues the next read only after the bytes are copied out, so buf_ has one user at a time. An
  // error, including the client closing, ends the chain.
  void read() {
    sock_.async_read_some(boost::asio::buffer(buf_), [this](const boost::system::error_code &ec, size_t n) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> l(m_);
        got_.append(buf_, n);
      }
      read();
    });
  }
  // Declared before the acceptor and the socket, which are built on it and must be destroyed
  // before it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  char buf_[4096];
  std::mutex m_;
  std::string got_;
  std::thread thread_;
};

// Tries f every 5 ms on the calling thread. The last call after the deadline counts a condition
// that became true during the final sleep. f reads state owned by other threads, so it has to lock
// or go through the loop itself.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    log::instance().start("", 20, 3, {std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true)});
    // Without the guard, run() would return at once, as no client has queued anything yet.
    work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
    thread_ = std::thread([this] { ctx_.ctx.run(); });
  }
  // Dropping the guard lets run() return only when no handler is pending. A client left running
  // would keep its timer armed and block the join, so each test that starts one stops it or waits
  // until it has stopped.
  void TearDown() override {
    log::instance().release();
    work_.reset();
    thread_.join();
  }
  std::shared_ptr<probe> make(std::chrono::milliseconds tick = 10ms) {
    auto p = std::make_shared<probe>(ctx_);
    p->set_tick_interval(tick);
    return p;
  }
  // Blocks until f has run on the loop thread, which is why callers can capture locals by
  // reference.
  template <typename F>
  void on_loop(F f) {
    v0test::run_on(ctx_.ctx, std::move(f));
  }
  // Releases the log before reading the stream, so call it once the expected lines have been
  // written; TearDown then releases it a second time.
  std::string log_text() {
    log::instance().release();
    return out_.str();
  }
  std::ostringstream out_;
  io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace

TEST(TcpClientAddress, LogAddressIsMasked) {
  io_context ctx;
  probe p(ctx);
  p.set_endpoint({boost::asio::ip::make_address("10.0.0.1"), 443});
  EXPECT_EQ(p.log_ip, "10***1_443");
  p.set_endpoint({boost::asio::ip::make_address("192.168.1.20"), 443});
  EXPECT_EQ(p.log_ip, "192***20_443");
  p.set_endpoint({boost::asio::ip::make_address("fe80::1"), 80});
  EXPECT_EQ(p.log_ip, "fe80***1_80");
  p.set_endpoint({boost::asio::ip::make_address("::"), 80});
  EXPECT_EQ(p.log_ip, "***_80");  // first and last colon are adjacent
  p.set_endpoint({boost::asio::ip::make_address("0.0.0.0"), 0});
  EXPECT_EQ(p.log_ip, "0***0_0");
}

// With neither endpoint nor host set, the client can only wait. The clock starts before start(),
// so 16 ticks of 20 ms make 320 ms a firm lower bound; there is no upper one, as a loaded machine
// may be late. "ec:null" shows that the timer ended it, not a socket error.
TEST_F(TcpClient, NoPeerEndsWithTheConnectTimeoutOnTheSixteenthTick) {
  auto p = make(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 16 * 20ms);
  EXPECT_EQ(p->statuses(), (std::vector<uint32_t>{client_status::connecting, client_status::close}));
  EXPECT_NE(log_text().find("<stop>, msg:conn_time_out, ec:null"), std::string::npos);
}

TEST_F(TcpClient, ConnectSendsTheFirstMessageAndReadsReplies) {
  peer srv;
  // A real one-second tick: at 10 ms the receive time-out (25 ticks) could end the connection
  // while a loaded machine holds the test thread between the first message and the reply.
  auto p = make(1000ms);
  p->set_record_local_address(true);
  // The configuration is shared by the whole process, so a known wrong value keeps an address left
  // by another test from passing the check below.
  global_config::instance().set_local_address("unset");
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; })) << srv.got();
  // Checked without polling: the address has to be recorded by the time the first message reaches
  // the peer.
  EXPECT_EQ(global_config::instance().local_address(), "127.0.0.1");
  srv.send("reply-1");
  ASSERT_TRUE(eventually([&] { return p->received() == "reply-1"; }));
  EXPECT_TRUE(p->connected());
  p->stop("done", {}, 0, true);  // the close handling may finish after the return
  EXPECT_TRUE(eventually([&] { return p->statuses().size() == 3; }));
  // Comparing the whole list also rules out a second close.
  EXPECT_EQ(p->statuses(), (std::vector<uint32_t>{client_status::connecting, client_status::success, client_status::close}));
}

TEST_F(TcpClient, ResolvesAHostName) {
  peer srv;
  auto p = make(1000ms);
  // The peer listens on the IPv4 loopback address only, so the name has to lead there for "HELLO"
  // to arrive.
  p->set_host("localhost", srv.port());
  p->start("test", 0);
  EXPECT_TRUE(eventually([&] { return srv.got() == "HELLO"; })) << srv.got();
  p->stop("done", {}, 0, true);
}

TEST_F(TcpClient, SilenceEndsWithRecvTimeoutAfterHeartbeats) {
  peer srv;
  auto p = make(10ms);
  // The heartbeat period counts 1000 per tick whatever the tick's real length, so with 10 ms ticks
  // a beat goes out about every 50 ms.
  p->heartbeat_ms = 5000;  // every fifth tick
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  EXPECT_NE(log_text().find("<stop>, msg:recv_time_out"), std::string::npos);
  const std::string got = srv.got();
  EXPECT_EQ(got.rfind("HELLO", 0), 0u);
  size_t beats = 0;
  for (size_t i = got.find("HB"); i != std::string::npos; i = got.find("HB", i + 1)) ++beats;
  // 26 / 5 gives five whole beats; the bounds leave one either way.
  EXPECT_GE(beats, 4u);  // 26 silent ticks carry five beats at most
  EXPECT_LE(beats, 6u);
}

TEST_F(TcpClient, LiveReceiptsKeepTheConnection) {
  peer srv;
  auto p = make(40ms);
  // The peer's bytes alone keep this connection up: unpacker() reports any byte as live, and
  // without that the silence would end it after about 1,040 ms.
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; }));
  // 1,200 ms > 26 ticks of 40 ms, with a receipt every 10 ms: a sender held up for most of a
  // second on a loaded machine still keeps the connection.
  for (int i = 0; i < 120; ++i) {
    srv.send("x");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(p->is_stopped());
  p->stop("done", {}, 0, true);
}

TEST_F(TcpClient, FailingHeartbeatBuilderStops) {
  peer srv;
  auto p = make(10ms);
  // One tick's worth, so the failing builder is called early, before the receive time-out could
  // end the connection instead.
  p->heartbeat_ms = 1000;
  p->heartbeat_result = -1;
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  EXPECT_NE(log_text().find("<stop>, msg:packer_heart_beat error"), std::string::npos);
}

TEST_F(TcpClient, UnpackerErrorStops) {
  peer srv;
  auto p = make();
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  // "HELLO" at the peer proves that its socket is accepted, so the bytes sent next have a
  // connection to travel on.
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; }));
  srv.send("BAD");
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  // The read itself succeeded, hence "ec:null"; the cause is the -47 from unpacker().
  EXPECT_NE(log_text().find("<stop>, msg:<unpacker> err, ec:null, ret:-47"), std::string::npos);
}

TEST_F(TcpClient, RefusedConnectStops) {
  // The system hands out a free port, and the acceptor closes at the end of the block. Nobody then
  // listens there, and the connect is refused.
  uint16_t port;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto p = make();
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), port});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  // The match stops at "ec:" because the error's wording depends on the platform.
  EXPECT_NE(log_text().find("<stop>, msg:<async_connect> err, ec:"), std::string::npos);
}

TEST_F(TcpClient, SendsGoOutInOrderAndUnconnectedSendsAreDropped) {
  peer srv;
  auto p = make(1000ms);
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  // The queue is used on the loop thread only, here and below.
  on_loop([&] {
    send_item early;
    (void)early.buf.append("EARLY", 5);
    p->send_in_loop(std::move(early));  // not running: dropped
    EXPECT_EQ(p->queued(), 0u);
  });
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->connected(); }));
  // All three items are queued within one loop callback, so no write completion can run between
  // them. The later ones must wait in the queue, which is what tests their order.
  on_loop([&] {
    for (const char *t : {"one,", "two,", "three"}) {
      send_item item;
      (void)item.buf.append(t, std::strlen(t));
      item.log_text = std::string("label-") + t;
      p->send_in_loop(std::move(item));
    }
    send_item empty;
    p->send_in_loop(std::move(empty));  // nothing to write: dropped
  });
  // The exact match also proves that "EARLY" was dropped and not merely delayed.
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLOone,two,three"; })) << srv.got();
  // The peer may have every byte before the writes' completions are logged: they are once the
  // queue is empty.
  EXPECT_TRUE(eventually([&] {
    size_t left = 0;
    on_loop([&] { left = p->queued(); });
    return left == 0;
  }));
  p->stop("done", {}, 0, true);
  const std::string log = log_text();
  for (const char *t : {"label-one,", "label-two,", "label-three"}) {
    // Each label must be logged exactly once, so a repeated completion line fails just as a
    // missing one does.
    size_t n = 0;
    for (size_t i = log.find(std::string("async_write:") + t); i != std::string::npos;
         i = log.find(std::string("async_write:") + t, i + 1))
      ++n;
    EXPECT_EQ(n, 1u) << t;
  }
}

TEST_F(TcpClient, StopIsFinalAndQuiet) {
  peer srv;
  auto p = make();
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; }));
  p->stop("owner", {}, 0, true);
  srv.send("late");
  // Ten ticks of 10 ms: a timer or read that survived the stop would have time to act and leave a
  // trace in the log.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p->received(), "");
  const std::string log = log_text();
  EXPECT_EQ(log.find("<start_session> err"), std::string::npos);
  EXPECT_EQ(log.find("<handle_timer> err"), std::string::npos);
}

namespace {

// Records what the router connection reports.
struct fake_manager : iot_session_owner {
  // Guards both lists, which the loop thread fills while the test thread polls.
  std::mutex m;
  std::vector<uint32_t> statuses;
  std::vector<std::string> frames;
  int frame_result = 0;
  int handle_session_iot_net_status(const std::string &id, uint32_t, uint32_t status) override {
    std::lock_guard<std::mutex> l(m);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not
    // compile in a function returning int.
    EXPECT_EQ(id, "AAz");
    statuses.push_back(status);
    return 0;
  }
  int handle_session_iot_msg(const std::string &, uint32_t, const uint8_t *frame, size_t len) override {
    std::lock_guard<std::mutex> l(m);
    // Copies the bytes, head included, so the test can compare whole frames after the call has
    // ended.
    frames.emplace_back(reinterpret_cast<const char *>(frame), len);
    return frame_result;
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> l(m);
    return frames.size();
  }
  std::vector<uint32_t> status_list() {
    std::lock_guard<std::mutex> l(m);
    return statuses;
  }
};

// Builds a frame as the peer would send it: an 8-byte head with both lengths, then the JSON, then
// the body. For {"msg":"a"} and "body-a" that is 8 + 11 + 6 = 25 bytes. The JSON length is cast to
// 16 bits, so it must stay below 65536.
std::string frame(const std::string &head, const std::string &body) {
  uint8_t h[8];
  net_head nh;
  nh.json_len = static_cast<uint16_t>(head.size());
  nh.body_len = static_cast<uint32_t>(body.size());
  nh.encode(h);
  return std::string(reinterpret_cast<char *>(h), 8) + head + body;
}

}  // namespace

TEST_F(TcpClient, RouterConnectionSplitsFramesAndBeats) {
  peer srv;
  // The domain cache is shared by the whole process; putting the port into the name gives the test
  // an entry of its own. Filling that entry by hand below supplies the session's address.
  const std::string locator = "iot-" + std::to_string(srv.port()) + ".test/out";
  domain_search::instance().add(locator);
  ASSERT_TRUE(domain_search::instance().update_from_json(
      locator, R"({"ip_list":["127.0.0.1"],"port":)" + std::to_string(srv.port()) + "}", false));
  auto mgr = std::make_shared<fake_manager>();
  auto s = std::make_shared<session_iot>(ctx_, "AAz", mgr);
  s->set_tick_interval(10ms);
  s->heartbeat_ms = 1000;
  s->set_locator(locator);
  s->start_private("test", 0);
  ASSERT_TRUE(eventually([&] { return mgr->status_list().size() == 1; }));
  EXPECT_EQ(mgr->status_list()[0], client_status::send_ready);
  // Heartbeats: 8 zero bytes each, nothing else.
  ASSERT_TRUE(eventually([&] { return srv.got().size() >= 16; }));
  const std::string beats = srv.got();
  // A heartbeat is a bare head with both lengths zero, so the stream must consist of whole groups
  // of 8 zero bytes.
  EXPECT_EQ(beats.size() % 8, 0u);
  EXPECT_EQ(beats.find_first_not_of('\0'), std::string::npos);

  const std::string a = frame(R"({"msg":"a"})", "body-a"), b = frame(R"({"msg":"b"})", "");
  srv.send(a + b);  // two frames in one read
  ASSERT_TRUE(eventually([&] { return mgr->frame_count() == 2; }));
  const std::string c = frame(R"({"msg":"c"})", std::string(3000, 'c'));
  // Five of the 8 head bytes: the lengths are incomplete, so no frame may be reported. The pause
  // makes it likely that this part is read on its own; the other 3,014 bytes follow.
  srv.send(c.substr(0, 5));  // a head split over reads
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(mgr->frame_count(), 2u);
  srv.send(c.substr(5));
  ASSERT_TRUE(eventually([&] { return mgr->frame_count() == 3; }));
  // Read without the mutex: the third frame has been seen and no further complete frame is sent.
  EXPECT_EQ(mgr->frames[0], a);
  EXPECT_EQ(mgr->frames[1], b);
  EXPECT_EQ(mgr->frames[2], c);

  // A head claiming one byte over 16777215 ends the connection with -39.
  uint8_t big[8];
  net_head nh;
  nh.json_len = 0;
  // 16777215 - 8 + 1 = 16777208 for the body, which with the 8-byte head makes 16777216. The head
  // alone must be refused, as no body follows.
  nh.body_len = net_head::kMaxFrame - 8 + 1;
  nh.encode(big);
  srv.send(std::string(reinterpret_cast<char *>(big), 8));
  ASSERT_TRUE(eventually([&] { return s->is_stopped(); }));
  EXPECT_TRUE(eventually([&] { return mgr->status_list().size() == 2; }));
  EXPECT_EQ(mgr->status_list().back(), client_status::close);
  EXPECT_NE(log_text().find("<unpacker> err, ret:-39"), std::string::npos);
}

TEST_F(TcpClient, RouterConnectionAcceptsTheLargestFrameHead) {
  peer srv;
  const std::string locator = "iot-max-" + std::to_string(srv.port()) + ".test/out";
  domain_search::instance().add(locator);
  ASSERT_TRUE(domain_search::instance().update_from_json(
      locator, R"({"ip_list":["127.0.0.1"],"port":)" + std::to_string(srv.port()) + "}", false));
  auto mgr = std::make_shared<fake_manager>();
  auto s = std::make_shared<session_iot>(ctx_, "AAz", mgr);
  s->set_locator(locator);
  s->start_private("test", 0);
  ASSERT_TRUE(eventually([&] { return mgr->status_list().size() == 1; }));
  uint8_t h[8];
  net_head nh;
  nh.body_len = net_head::kMaxFrame - 8;  // exactly 16777215 in all: waits for the body
  nh.encode(h);
  // Only 1,000 body bytes follow, so the frame stays incomplete: the session must neither stop nor
  // report it.
  srv.send(std::string(reinterpret_cast<char *>(h), 8) + std::string(1000, 'x'));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s->is_stopped());
  EXPECT_EQ(mgr->frame_count(), 0u);
  s->stop("done", {}, 0, true);
}

TEST_F(TcpClient, RouterConnectionWithoutAddressesFailsToTheManager) {
  auto mgr = std::make_shared<fake_manager>();
  auto s = std::make_shared<session_iot>(ctx_, "AAz", mgr);
  s->set_locator("::1/out");  // not in the cache; the fetch resolves IPv4 only, locally, and fails
  s->start_private("test", 0);
  // Waits longer than the default 5 s, because the fetch has to fail before the manager hears of
  // it. The first status is then close, with no send_ready before it.
  ASSERT_TRUE(eventually([&] { return mgr->status_list().size() == 1; }, 20000ms));
  EXPECT_EQ(mgr->status_list()[0], client_status::close);
  EXPECT_NE(log_text().find("with_new_one_end, failed"), std::string::npos);
}

}  // namespace v1_tcp_client_test
