// The v0 TLS context against openssl s_server on loopback, with the test CA as the configured
// trust anchor.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http_peers.h"
#include "v0/net/ssl_context_manager.h"

using wz_p2p::ssl_context_manager;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

httptest::Peer s_server(const std::string& cert, const std::string& key, const std::string& out) {
  return httptest::start_on_free_port(
      [&](uint16_t port) {
        return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", cert, "-key", key, "-quiet"};
      },
      out);
}

// One handshake to 127.0.0.1:port with a context set up for host; true when it completes.
bool handshake(uint16_t port, const std::string& host, bool* configured = nullptr) {
  boost::asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  const bool ok = ssl_context_manager::init_ssl_context(ctx, host);
  if (configured) *configured = ok;
  ssl::stream<tcp::socket> s(io, ctx);
  boost::system::error_code ec;
  s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  s.handshake(ssl::stream_base::client, ec);
  return !ec;
}

class TlsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(httptest::certs().ok);
    ssl_context_manager::instance().set_ca_file(httptest::certs().ca_cert);
  }
  void TearDown() override { ssl_context_manager::instance().set_ca_file({}); }
  httptest::TempDir dir_;
};

}  // namespace

TEST_F(TlsContext, NamedServerPassesAndOtherNamesFail) {
  const auto& c = httptest::certs();
  struct Case {
    std::string cert, key, host;
    bool passes;
  } cases[] = {
      {c.named_cert, c.named_key, "localhost", true},
      {c.named_cert, c.named_key, "elsewhere.invalid", false},
      {c.wrong_name_cert, c.wrong_name_key, "localhost", false},
      {c.named_cert, c.named_key, "127.0.0.1", false},  // an address is checked against IP SANs only
  };
  int i = 0;
  for (const auto& k : cases) {
    auto srv = s_server(k.cert, k.key, dir_.file("s" + std::to_string(i++) + ".out"));
    ASSERT_TRUE(srv.ok()) << srv.error;
    EXPECT_EQ(handshake(srv.port, k.host), k.passes) << k.host;
  }
}

TEST_F(TlsContext, AddressLiteralMatchesTheIpSan) {
  const auto& c = httptest::certs();
  ssl_context_manager::instance().set_ca_file(c.device_cert);  // self-signed, IP:127.0.0.1
  auto srv = s_server(c.device_cert, c.device_key, dir_.file("ip.out"));
  ASSERT_TRUE(srv.ok()) << srv.error;
  EXPECT_TRUE(handshake(srv.port, "127.0.0.1"));
}

// Passing any chained certificate for an empty host, or any certificate at all without a
// trust store, would be no check: both refuse here.
TEST_F(TlsContext, NoHostOrNoTrustRefusesEveryPeer) {
  const auto& c = httptest::certs();
  auto srv = s_server(c.named_cert, c.named_key, dir_.file("e.out"));
  ASSERT_TRUE(srv.ok()) << srv.error;
  bool configured = true;
  EXPECT_FALSE(handshake(srv.port, "", &configured));
  EXPECT_FALSE(configured);

  ssl_context_manager::instance().set_ca_file(dir_.file("missing.pem"));
  auto srv2 = s_server(c.named_cert, c.named_key, dir_.file("m.out"));
  ASSERT_TRUE(srv2.ok()) << srv2.error;
  EXPECT_FALSE(handshake(srv2.port, "localhost", &configured));
  EXPECT_FALSE(configured);

  // No CA file: the system store, which does not know the test CA.
  ssl_context_manager::instance().set_ca_file({});
  auto srv3 = s_server(c.named_cert, c.named_key, dir_.file("n.out"));
  ASSERT_TRUE(srv3.ok()) << srv3.error;
  EXPECT_FALSE(handshake(srv3.port, "localhost", &configured));
  EXPECT_TRUE(configured);
}
