/*
 * Serves small JSON documents over HTTPS, one request per connection. start() loads the
 * certificate and key, opens the listening socket and begins accepting; each accepted socket
 * becomes a Connection that does the TLS handshake, reads one request, takes the body from
 * document(), writes the answer and shuts TLS down. The v0 route lists can be replaced while
 * requests are served, so both sides take the mutex for them.
 */
#include "LocatorSim.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <json/json.h>

#include <algorithm>

namespace p2psim {

using tcp = boost::asio::ip::tcp;
namespace http = boost::beast::http;

class LocatorSim::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LocatorSim &sim, tcp::socket s) : sim_(sim), stream_(std::move(s), sim.tls_) {}
  void start() {
    // The pending handler holds the last reference to the connection, so each step must capture
    // self; when a step fails and starts nothing more, the object and its socket go away.
    stream_.async_handshake(boost::asio::ssl::stream_base::server, [self = shared_from_this()](auto ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](auto ec, size_t) {
      if (ec) return;
      // The target is compared as a whole, so one with a query string matches no document and gets
      // 404.
      const std::string body = self->sim_.document(std::string(self->req_.target()));
      self->res_.version(11);
      self->res_.result(body.empty() ? http::status::not_found : http::status::ok);
      self->res_.set(http::field::content_type, "application/json");
      self->res_.body() = body;
      self->res_.prepare_payload();
      http::async_write(self->stream_, self->res_, [self](auto, size_t) {
        self->stream_.async_shutdown([self](auto) {});
      });
    });
  }

  LocatorSim &sim_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

LocatorSim::LocatorSim(boost::asio::io_context &io, LocatorOptions opts)
    : io_(io), opts_(std::move(opts)), acceptor_(io) {}

void LocatorSim::set_v0_routes(std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> lock(mutex_);
  opts_.v0_routes = std::move(bodies);
}

std::string LocatorSim::document(const std::string &target) {
  Json::Value v(Json::objectValue);
  if (target == "/route.json") {
    std::lock_guard<std::mutex> lock(mutex_);
    // With two lists, requests 0, 1, 2 get lists 0, 1, 1. The counter is not reset by
    // set_v0_routes(), so after three requests a new pair of lists starts at its second one.
    const size_t n = static_cast<size_t>(route_requests_++);
    if (!opts_.v0_routes.empty()) return opts_.v0_routes[std::min(n, opts_.v0_routes.size() - 1)];
  }
  if (target == "/out" || target == "/route.json") {
    v["ip_list"].append(opts_.router_ip);
    v["port"] = opts_.router_port;
  } else if (target == "/platform/regions.json") {
    v["regions"] = Json::Value(Json::arrayValue);
    for (const auto &r : opts_.regions) v["regions"].append(r);
    v["refresh_time"] = opts_.refresh_time;
  } else {
    return {};
  }
  return Json::writeString(Json::StreamWriterBuilder(), v);
}

bool LocatorSim::start() {
  boost::system::error_code ec;
  tls_.use_certificate_chain_file(opts_.cert, ec);
  if (!ec) tls_.use_private_key_file(opts_.key, boost::asio::ssl::context::pem, ec);
  if (ec) return false;
  const tcp::endpoint ep(boost::asio::ip::make_address(opts_.listen, ec), opts_.port);
  // Checked here because acceptor_.open() would overwrite an address error in ec.
  if (ec) return false;
  if (!ec) acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) return false;
  accept();
  return true;
}

void LocatorSim::accept() {
  acceptor_.async_accept([this](const boost::system::error_code &ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(s))->start();
    accept();
  });
}

}  // namespace p2psim
