// Opens a TCP listener on host:port (0: any free port) for the device sides of the protocols.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace devsim {

// The bound port, or 0 when the listener could not be opened.
inline uint16_t listen_tcp(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, uint16_t port)
{
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(host, ec);
    if (ec)
        return 0;
    const tcp::endpoint ep(addr, port);
    acceptor.open(ep.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ep, ec);
    if (!ec)
        acceptor.listen(1024, ec);
    const uint16_t bound = ec ? 0 : acceptor.local_endpoint(ec).port();
    return ec ? 0 : bound;
}

}  // namespace devsim
