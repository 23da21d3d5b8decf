// Opens a TCP listener on host:port (0: any free port) for the device sides of the protocols.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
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

// Accepts connections until the acceptor closes, handing each socket to on_socket. on_socket must
// keep the acceptor's owner alive (it holds the owner's shared pointer).
template <typename OnSocket>
void accept_each(boost::asio::ip::tcp::acceptor& acceptor, OnSocket on_socket)
{
    acceptor.async_accept(
        [&acceptor, on_socket](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) mutable {
            if (ec)
                return;
            on_socket(std::move(s));
            accept_each(acceptor, std::move(on_socket));
        });
}

// Empties the session set under its lock and closes the sessions outside it.
template <typename Session>
void close_sessions(std::mutex& mu, std::set<std::shared_ptr<Session>>& sessions)
{
    std::set<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(mu);
        all.swap(sessions);
    }
    for (const auto& s : all)
        s->close();
}

}  // namespace devsim
