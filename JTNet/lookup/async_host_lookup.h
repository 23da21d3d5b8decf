// A name lookup for an I/O context's loop (the HTTP client's I/O-thread road, the device sessions,
// the stream clients, the RTSP client): the system's resolver on a thread of its own
// (system_lookup), whose end the context's reactor watches, so lookups run side by side and none
// waits for another. An address literal is handed on as it is, without a lookup. cancel ends one
// at once: its handler is told operation_aborted and getaddrinfo is left to end on its thread. A
// pool that stops ends the lookups still running on its contexts the same way, so a held lookup
// holds neither the pool's stop nor the process's exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wz {

class io_context;
class system_lookup;

class async_host_lookup : public std::enable_shared_from_this<async_host_lookup> {
public:
    using endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using handler_type = std::function<void(boost::system::error_code, endpoints)>;

    // On the context's thread: looks host up for port. The handler runs there once, never inside
    // start or cancel. A port outside 0-65535 fails the lookup with service_not_found. The pool's
    // stop ends the lookup.
    static std::shared_ptr<async_host_lookup> start(io_context& ioc, const std::string& host, int64_t port,
                                                    handler_type handler);
    // The same in ex (a strand's): the handler runs there, and only cancel ends the lookup.
    static std::shared_ptr<async_host_lookup> start(const boost::asio::any_io_executor& ex, const std::string& host,
                                                    int64_t port, handler_type handler);
    ~async_host_lookup();
    async_host_lookup(const async_host_lookup&) = delete;
    async_host_lookup& operator=(const async_host_lookup&) = delete;

    // In the lookup's executor: ends the lookup; its handler gets operation_aborted.
    void cancel();

private:
    async_host_lookup(const boost::asio::any_io_executor& ex, handler_type handler);
    void begin(const std::string& host, int64_t port);
    void arm();
    void complete();
    void finish(boost::system::error_code ec, endpoints found);
    void let_go();

    boost::asio::any_io_executor ex_;
    handler_type handler_;
    boost::asio::posix::stream_descriptor watch_;  // the lookup's descriptor, never owned
    std::shared_ptr<system_lookup> lookup_;
    std::shared_ptr<void> ender_;  // the pool's stop ends the lookup while this is held
    bool ended_ = false;
};

}  // namespace wz
