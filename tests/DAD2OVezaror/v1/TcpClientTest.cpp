#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "v1/common/client_net_tcp.h"
#include "v1/common/global_config.h"
#include "v1/common/log.h"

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
  int heartbeat_result = 0;

 protected:
  int packer(buffer &out) override { return out.append("HELLO", 5); }
  int packer_heart_beat(buffer &out) override { return heartbeat_result != 0 ? heartbeat_result : out.append("HB", 2); }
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
  peer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), sock_(io_) {
    acceptor_.async_accept(sock_, [this](const boost::system::error_code &ec) {
      if (!ec) read();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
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
  void send(std::string text) {
    boost::asio::post(io_, [this, text = std::make_shared<std::string>(std::move(text))] {
      boost::asio::async_write(sock_, boost::asio::buffer(*text), [text](auto, auto) {});
    });
  }

 private:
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
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  char buf_[4096];
  std::mutex m_;
  std::string got_;
  std::thread thread_;
};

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
    work_.emplace(boost::asio::make_work_guard(ctx_.ctx));
    thread_ = std::thread([this] { ctx_.ctx.run(); });
  }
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
  template <typename F>
  void on_loop(F f) {
    std::promise<void> done;
    ctx_.post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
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
  auto p = make();
  p->set_record_local_address(true);
  global_config::instance().set_local_address("unset");
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; })) << srv.got();
  EXPECT_EQ(global_config::instance().local_address(), "127.0.0.1");
  srv.send("reply-1");
  ASSERT_TRUE(eventually([&] { return p->received() == "reply-1"; }));
  EXPECT_TRUE(p->connected());
  p->stop("done", {}, 0, true);  // the close handling may finish after the return
  EXPECT_TRUE(eventually([&] { return p->statuses().size() == 3; }));
  EXPECT_EQ(p->statuses(), (std::vector<uint32_t>{client_status::connecting, client_status::success, client_status::close}));
}

TEST_F(TcpClient, ResolvesAHostName) {
  peer srv;
  auto p = make();
  p->set_host("localhost", srv.port());
  p->start("test", 0);
  EXPECT_TRUE(eventually([&] { return srv.got() == "HELLO"; })) << srv.got();
  p->stop("done", {}, 0, true);
}

TEST_F(TcpClient, SilenceEndsWithRecvTimeoutAfterHeartbeats) {
  peer srv;
  auto p = make(10ms);
  p->heartbeat_ms = 5000;  // every fifth tick
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  EXPECT_NE(log_text().find("<stop>, msg:recv_time_out"), std::string::npos);
  const std::string got = srv.got();
  EXPECT_EQ(got.rfind("HELLO", 0), 0u);
  size_t beats = 0;
  for (size_t i = got.find("HB"); i != std::string::npos; i = got.find("HB", i + 1)) ++beats;
  EXPECT_GE(beats, 4u);  // 26 silent ticks carry five beats at most
  EXPECT_LE(beats, 6u);
}

TEST_F(TcpClient, LiveReceiptsKeepTheConnection) {
  peer srv;
  auto p = make(15ms);
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; }));
  for (int i = 0; i < 60; ++i) {  // 600 ms > 26 ticks of 15 ms, with a receipt every 10 ms
    srv.send("x");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(p->is_stopped());
  p->stop("done", {}, 0, true);
}

TEST_F(TcpClient, FailingHeartbeatBuilderStops) {
  peer srv;
  auto p = make(10ms);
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
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLO"; }));
  srv.send("BAD");
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  EXPECT_NE(log_text().find("<stop>, msg:<unpacker> err, ec:null, ret:-47"), std::string::npos);
}

TEST_F(TcpClient, RefusedConnectStops) {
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
  EXPECT_NE(log_text().find("<stop>, msg:<async_connect> err, ec:"), std::string::npos);
}

TEST_F(TcpClient, SendsGoOutInOrderAndUnconnectedSendsAreDropped) {
  peer srv;
  auto p = make(1000ms);
  p->set_endpoint({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
  on_loop([&] {
    send_item early;
    (void)early.buf.append("EARLY", 5);
    p->send_in_loop(std::move(early));  // not running: dropped
    EXPECT_EQ(p->queued(), 0u);
  });
  p->start("test", 0);
  ASSERT_TRUE(eventually([&] { return p->connected(); }));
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
  ASSERT_TRUE(eventually([&] { return srv.got() == "HELLOone,two,three"; })) << srv.got();
  p->stop("done", {}, 0, true);
  const std::string log = log_text();
  for (const char *t : {"label-one,", "label-two,", "label-three"}) {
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
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p->received(), "");
  const std::string log = log_text();
  EXPECT_EQ(log.find("<start_session> err"), std::string::npos);
  EXPECT_EQ(log.find("<handle_timer> err"), std::string::npos);
}
