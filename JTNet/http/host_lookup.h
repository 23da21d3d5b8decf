// The addresses of a device's host for a thread that waits for them (the HTTP client's
// caller-thread road): an address literal at once, without a lookup; a name through glibc's
// asynchronous getaddrinfo_a, the wait ended at once by a wake-up. A lookup given up that way goes
// on in glibc's own thread until the resolver ends it; its state goes with glibc's notification,
// and nobody waits for it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wz {

class wake_signal;

// TCP endpoints of host:port in the resolver's order. On failure ec holds the resolver's error
// as Asio's resolver names it, or operation_aborted after a wake-up.
std::vector<boost::asio::ip::tcp::endpoint> lookup_host(const std::string& host, int32_t port, const wake_signal& wake,
                                                        boost::system::error_code& ec);

}  // namespace wz
