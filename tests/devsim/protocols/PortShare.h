// One TCP port for a device's HTTP API and its JSON media streams, as real devices have it:
// a connection whose first bytes are a media message ("MPTg", or a relay preamble "WZP2...")
// goes to the media side, any other is relayed to the web side's own port. Runs on the caller's
// I/O context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace devsim {

class PortShare : public std::enable_shared_from_this<PortShare> {
public:
    using media_taker = std::function<void(boost::asio::ip::tcp::socket)>;
    PortShare(boost::asio::io_context& io, uint16_t web_port, media_taker media);

    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    // Safe from any thread.
    void stop();
    uint16_t port() const { return port_; }

private:
    void accept();
    void route(std::shared_ptr<boost::asio::ip::tcp::socket> s);

    boost::asio::io_context& io_;
    uint16_t web_port_;
    media_taker media_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
};

}  // namespace devsim
