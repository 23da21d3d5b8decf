// The addresses of a device's host for a thread that waits for them (the HTTP client's
// caller-thread road): an address literal at once, without a lookup; a name through Asio's
// asynchronous resolver on the client's I/O context, the wait ended at once by a wake-up. A lookup
// given up that way is cancelled; the resolver's own thread may still sit in the system's lookup
// until that ends, but nobody waits for it and nothing of it is used.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wz {

class io_context;
class wake_signal;

// TCP endpoints of host:port in the resolver's order. On failure ec holds the resolver's error,
// or operation_aborted after a wake-up (or when the context went away first).
std::vector<boost::asio::ip::tcp::endpoint> lookup_host(io_context& ioc, const std::string& host, int32_t port,
                                                        const wake_signal& wake, boost::system::error_code& ec);

}  // namespace wz
