// A name lookup on an I/O context's own loop (the HTTP client's I/O-thread road, the device
// sessions, the stream clients): c-ares's sockets are watched by the context's reactor and its
// timeouts by a timer of the context, so lookups of one context run side by side and none waits
// for another. An address literal is handed on as it is, without a lookup. cancel ends one at
// once: its sockets close and its handler is told operation_aborted. A pool that stops ends the
// lookups still running on its contexts the same way, so a silent name server holds neither the
// pool's stop nor the process's exit.
#pragma once

#include "dns_lookup.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wz {

class io_context;

class async_host_lookup : public std::enable_shared_from_this<async_host_lookup> {
public:
    using endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using handler_type = std::function<void(boost::system::error_code, endpoints)>;

    // On the context's thread: looks host up for port. The handler runs there once, never inside
    // start or cancel. A port outside 0-65535 fails the lookup with service_not_found.
    static std::shared_ptr<async_host_lookup> start(io_context& ioc, const std::string& host, int64_t port,
                                                    handler_type handler);
    ~async_host_lookup();
    async_host_lookup(const async_host_lookup&) = delete;
    async_host_lookup& operator=(const async_host_lookup&) = delete;

    // On the context's thread: ends the lookup; its handler gets operation_aborted.
    void cancel();

private:
    struct watched;

    async_host_lookup(io_context& ioc, handler_type handler);
    static void on_watch(void* self, int fd, bool read, bool write);
    void arm(const std::shared_ptr<watched>& w);
    void on_ready(const std::shared_ptr<watched>& w, bool read, boost::system::error_code ec);
    // After every step of c-ares: the waits it wants, or the result handed on once done.
    void advance();
    void finish(boost::system::error_code ec, endpoints found);

    io_context& ioc_;
    handler_type handler_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<void> ender_;  // the pool's stop ends the lookup while this is held
    bool ended_ = false;
    std::vector<std::shared_ptr<watched>> sockets_;
    std::optional<dns_lookup> lookup_;  // after sockets_: its end reports its closes there
};

}  // namespace wz
