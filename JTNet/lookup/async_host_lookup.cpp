#include "async_host_lookup.h"

#include "io_context_pool.h"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace wz {

// One socket of the lookup as the reactor watches it. The descriptor never owns the socket:
// c-ares closes it, after it has been released here.
struct async_host_lookup::watched {
    watched(io_context& ioc, int f) : fd(f), descriptor(ioc, f) {}
    ~watched() { forget(); }
    void forget()
    {
        if (gone)
            return;
        gone = true;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();
    }

    int fd;
    boost::asio::posix::stream_descriptor descriptor;
    bool read = false, write = false;                  // what c-ares wants
    bool read_pending = false, write_pending = false;  // what is being waited for
    bool gone = false;
};

async_host_lookup::async_host_lookup(io_context& ioc, handler_type handler)
    : ioc_(ioc), handler_(std::move(handler)), timer_(ioc)
{
}

async_host_lookup::~async_host_lookup()
{
    lookup_.reset();
}

std::shared_ptr<async_host_lookup> async_host_lookup::start(io_context& ioc, const std::string& host, int64_t port_number,
                                                            handler_type handler)
{
    std::shared_ptr<async_host_lookup> self(new async_host_lookup(ioc, std::move(handler)));
    if (port_number < 0 || port_number > 0xFFFF) {
        self->finish(boost::asio::error::service_not_found, {});
        return self;
    }
    const auto port = static_cast<uint16_t>(port_number);
    if (auto literal = address_literal(host, port)) {
        self->finish({}, {*literal});
        return self;
    }
    self->ender_ = ioc.add_ender([weak = std::weak_ptr<async_host_lookup>(self), &ioc] {
        try {
            boost::asio::post(ioc, [weak] {
                if (auto s = weak.lock())
                    s->cancel();
            });
        } catch (...) {
            // Not posted: the drain's own limit ends the wait for it.
        }
    });
    self->lookup_.emplace(&async_host_lookup::on_watch, self.get());
    boost::system::error_code ec;
    if (!self->lookup_->start(host, port, ec)) {
        self->finish(ec, {});
        return self;
    }
    self->advance();
    return self;
}

void async_host_lookup::cancel()
{
    if (!ended_)
        finish(boost::asio::error::operation_aborted, {});
}

void async_host_lookup::on_watch(void* owner, int fd, bool read, bool write)
{
    auto* self = static_cast<async_host_lookup*>(owner);
    auto& sockets = self->sockets_;
    auto it = std::find_if(sockets.begin(), sockets.end(), [fd](const auto& w) { return w->fd == fd; });
    if (!read && !write) {
        // About to be closed by c-ares: off the reactor first.
        if (it != sockets.end()) {
            (*it)->forget();
            sockets.erase(it);
        }
        return;
    }
    if (it == sockets.end()) {
        try {
            it = sockets.insert(sockets.end(), std::make_shared<watched>(self->ioc_, fd));
        } catch (...) {
            return;  // never watched: the lookup ends on its timeout
        }
    }
    (*it)->read = read;
    (*it)->write = write;
}

void async_host_lookup::arm(const std::shared_ptr<watched>& w)
{
    using wait = boost::asio::posix::stream_descriptor::wait_type;
    auto self = shared_from_this();
    if (w->read && !w->read_pending) {
        w->read_pending = true;
        w->descriptor.async_wait(wait::wait_read, [self, w](boost::system::error_code ec) { self->on_ready(w, true, ec); });
    }
    if (w->write && !w->write_pending) {
        w->write_pending = true;
        w->descriptor.async_wait(wait::wait_write, [self, w](boost::system::error_code ec) { self->on_ready(w, false, ec); });
    }
}

void async_host_lookup::on_ready(const std::shared_ptr<watched>& w, bool read, boost::system::error_code ec)
{
    (read ? w->read_pending : w->write_pending) = false;
    if (ended_ || w->gone || ec == boost::asio::error::operation_aborted)
        return;
    lookup_->process(read ? w->fd : -1, read ? -1 : w->fd);
    advance();
}

void async_host_lookup::advance()
{
    if (ended_)
        return;
    if (lookup_->done()) {
        boost::system::error_code ec;
        auto found = lookup_->take(ec);
        return finish(ec, std::move(found));
    }
    for (const auto& w : sockets_)
        arm(w);
    const auto left = lookup_->timeout();
    boost::system::error_code ignored;
    if (left == std::chrono::milliseconds::max()) {
        timer_.cancel(ignored);
        return;
    }
    timer_.expires_after(left);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (self->ended_ || ec == boost::asio::error::operation_aborted)
            return;
        self->lookup_->process(-1, -1);
        self->advance();
    });
}

void async_host_lookup::finish(boost::system::error_code ec, endpoints found)
{
    ended_ = true;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    for (const auto& w : sockets_)
        w->forget();
    sockets_.clear();
    lookup_.reset();  // closes the sockets; a query still out is given up
    ender_.reset();
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (!handler)
        return;
    try {
        boost::asio::post(ioc_, [handler = std::move(handler), ec, found = std::move(found)]() mutable {
            handler(ec, std::move(found));
        });
    } catch (...) {
    }
}

}  // namespace wz
