/*
 * Joins the system's resolver, which works on its own thread, to an Asio executor. start builds
 * the object, and begin either settles the request at once (bad port, address literal, lookup not
 * started) or has arm wait until the lookup's descriptor is readable. Success, failure and cancel
 * all end in finish, which drops the watch, the lookup and the pool's ender and posts the handler.
 * The members carry no lock, so begin, complete and cancel have to run in the lookup's executor.
 */
#include "async_host_lookup.h"

#include "host_lookup.h"
#include "io_context_pool.h"
#include "system_lookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace wz {

async_host_lookup::async_host_lookup(const boost::asio::any_io_executor& ex, handler_type handler)
    : ex_(ex), handler_(std::move(handler)), watch_(ex)
{
}

async_host_lookup::~async_host_lookup() { let_go(); }

std::shared_ptr<async_host_lookup> async_host_lookup::start(io_context& ioc, const std::string& host, int64_t port,
                                                            handler_type handler)
{
    std::shared_ptr<async_host_lookup> self(new async_host_lookup(ioc.get_executor(), std::move(handler)));
    // The ender holds a weak pointer, so it does not keep the lookup alive; the post brings cancel
    // onto the context, where the members may be touched.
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
    self->begin(host, port);
    return self;
}

std::shared_ptr<async_host_lookup> async_host_lookup::start(const boost::asio::any_io_executor& ex,
                                                            const std::string& host, int64_t port, handler_type handler)
{
    std::shared_ptr<async_host_lookup> self(new async_host_lookup(ex, std::move(handler)));
    self->begin(host, port);
    return self;
}

void async_host_lookup::begin(const std::string& host, int64_t port_number)
{
    // Tested before the cast, which would turn 65536 into port 0.
    if (port_number < 0 || port_number > 0xFFFF)
        return finish(boost::asio::error::service_not_found, {});
    const auto port = static_cast<uint16_t>(port_number);
    if (auto literal = address_literal(host, port))
        return finish({}, {*literal});
    boost::system::error_code ec;
    lookup_ = system_lookup::start(host, port, ec);
    if (!lookup_)
        return finish(ec, {});
    watch_.assign(lookup_->fd(), ec);
    if (ec)
        return finish(ec, {});
    arm();
}

void async_host_lookup::arm()
{
    // The captured pointer keeps the object alive while the wait is pending, even if the caller
    // drops its own.
    watch_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](boost::system::error_code ec) {
                          if (self->ended_ || ec == boost::asio::error::operation_aborted)
                              return;
                          if (!self->lookup_->done())
                              return self->arm();
                          self->complete();
                      });
    // A context run by several threads may have seen the descriptor ready before the wait was
    // queued, and that edge is not seen again: the lookup's own state tells.
    if (lookup_->done())
        boost::asio::post(ex_, [self = shared_from_this()] { self->complete(); });
}

void async_host_lookup::complete()
{
    // The wait and the post in arm can both get here; by the second call lookup_ is already null.
    if (ended_)
        return;
    boost::system::error_code ec;
    auto found = lookup_->take(ec);
    finish(ec, std::move(found));
}

void async_host_lookup::cancel()
{
    if (!ended_)
        finish(boost::asio::error::operation_aborted, {});
}

// Run by finish and again by the destructor; the second pass finds nothing left to release.
void async_host_lookup::let_go()
{
    if (watch_.is_open()) {
        boost::system::error_code ignored;
        watch_.cancel(ignored);
        watch_.release();  // off the reactor before the lookup's end closes it
    }
    if (lookup_) {
        lookup_->abandon();
        lookup_.reset();
    }
    ender_.reset();
}

void async_host_lookup::finish(boost::system::error_code ec, endpoints found)
{
    // Set first: a wait that has already succeeded can no longer be cancelled, and its queued
    // handler must see that the lookup is over.
    ended_ = true;
    let_go();
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (!handler)
        return;
    try {
        boost::asio::post(ex_, [handler = std::move(handler), ec, found = std::move(found)]() mutable {
            handler(ec, std::move(found));
        });
    } catch (...) {
    }
}

}  // namespace wz
