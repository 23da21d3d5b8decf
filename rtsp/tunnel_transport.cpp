/*
 * Lets the RTSP connection run through an HTTP tunnel. Each call of the transport interface is
 * forwarded to one connection_http object with its completion handler moved along, and the factory
 * hands the adapter out as the interface type.
 */
#include "rtsp/connection.h"
#include "rtsp/connection_http.h"

#include <boost/make_shared.hpp>

namespace rtsp::client {

namespace {

// The connection's view of connection_http.
class http_tunnel : public tunnel_transport {
 public:
  void connect(const std::string& host, const std::string& port, const std::string& path, bool tls,
               connect_handler done) override {
    http_->connect(host, port, path, tls, std::move(done));
  }
  void async_write(boost::asio::const_buffer bytes, io_handler done) override {
    http_->async_send(bytes, std::move(done));
  }
  void async_read_some(boost::asio::mutable_buffer bytes, io_handler done) override {
    http_->async_receive(bytes, std::move(done));
  }
  void stop() override { http_->stop(); }

 private:
  // Made together with the adapter, so the pointer is set before any call can be forwarded.
  boost::shared_ptr<connection_http> http_ = boost::make_shared<connection_http>();
};

}  // namespace

boost::shared_ptr<tunnel_transport> make_tunnel_transport() { return boost::make_shared<http_tunnel>(); }

}  // namespace rtsp::client
