/*
 * Takes connections on one listening port and sorts each by a peek at its first bytes. The peek
 * leaves those bytes unread, so whoever gets the socket sees the stream from its start: the media
 * taker is handed the socket itself, while other connections are joined by a Relay to a new
 * connection to the web port on 127.0.0.1. Pending handlers hold shared pointers to their objects,
 * so a PortShare or Relay must be owned by a shared_ptr and lives as long as it has work
 * outstanding.
 */
#include "PortShare.h"

#include "TcpListen.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

namespace devsim {

using boost::asio::ip::tcp;

namespace {

// Copies one direction until either side closes; then closes both.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b) : a_(std::move(a)), b_(std::move(b)) {}
    // Both directions run at the same time, so each has its own buffer.
    void start() { pipe(a_, b_, buf_ab_); pipe(b_, a_, buf_ba_); }

private:
    using buffer = std::array<uint8_t, 65536>;
    void pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, buffer& buf)
    {
        from->async_read_some(boost::asio::buffer(buf), [self = shared_from_this(), from, to, &buf](
                                                            const boost::system::error_code& ec, size_t n) {
            if (ec) {
                self->close();
                return;
            }
            // The next read into `buf` starts only once all n bytes are written; reading earlier
            // would overwrite data still being sent.
            boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                     [self, from, to, &buf](const boost::system::error_code& e, size_t) {
                                         if (e)
                                             self->close();
                                         else
                                             self->pipe(from, to, buf);
                                     });
        });
    }
    void close()
    {
        // Closing both sockets also ends the other direction's pending operation, which then calls
        // this again; the error_code overloads keep that second close from throwing.
        boost::system::error_code ig;
        a_->close(ig);
        b_->close(ig);
    }

    std::shared_ptr<tcp::socket> a_, b_;
    buffer buf_ab_{}, buf_ba_{};
};

}  // namespace

PortShare::PortShare(boost::asio::io_context& io, uint16_t web_port, media_taker media)
    : io_(io), web_port_(web_port), media_(std::move(media)), acceptor_(io)
{
}

bool PortShare::start(const std::string& host, uint16_t port)
{
    // The port is kept as returned, and 0 means that listening failed.
    port_ = listen_tcp(acceptor_, host, port);
    if (port_ == 0)
        return false;
    accept();
    return true;
}

void PortShare::stop()
{
    // The close is posted, so the acceptor is not touched from the calling thread. Relays already
    // running hold their own sockets and go on.
    boost::asio::post(io_, [self = shared_from_this()] {
        boost::system::error_code ig;
        self->acceptor_.close(ig);
    });
}

void PortShare::accept()
{
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
        // Closing the acceptor completes the pending accept with an error, which ends the chain
        // and lets go of `self`.
        if (ec)
            return;
        self->route(std::make_shared<tcp::socket>(std::move(s)));
        self->accept();
    });
}

void PortShare::route(std::shared_ptr<tcp::socket> s)
{
    auto first = std::make_shared<std::array<char, 4>>();
    s->async_receive(boost::asio::buffer(*first), tcp::socket::message_peek,
                     [self = shared_from_this(), s, first](const boost::system::error_code& ec, size_t n) {
                         if (ec)
                             return;
                         if (n >= 4 && (std::memcmp(first->data(), "MPTg", 4) == 0 ||
                                        std::memcmp(first->data(), "WZP2", 4) == 0)) {
                             self->media_(std::move(*s));
                             return;
                         }
                         auto web = std::make_shared<tcp::socket>(self->io_);
                         web->async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), self->web_port_),
                                            [s, web](const boost::system::error_code& e) {
                                                if (e)
                                                    return;
                                                // The relay starts only after the web side is
                                                // connected; until then the client's bytes wait in
                                                // its socket. On a failed connect the handler drops
                                                // the last references, which closes both.
                                                std::make_shared<Relay>(s, web)->start();
                                            });
                     });
}

}  // namespace devsim
