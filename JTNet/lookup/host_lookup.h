// The addresses of a device's host for a thread that waits for them (the HTTP client's
// caller-thread road, the blocking sockets of the workers): an address literal at once, without a
// lookup; a name through a lookup of its own (dns_lookup) run on the calling thread, which a
// wake-up ends at once. A lookup given up that way closes its sockets; nothing of it runs on, and
// no other lookup ever waits for it.
#pragma once

#include "dns_lookup.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wz {

class wake_signal;

// Whether port can be looked up; service_not_found in ec otherwise.
bool port_in_range(int32_t port, boost::system::error_code& ec);

// TCP endpoints of host:port in the resolver's order. On failure ec holds the resolver's error,
// or operation_aborted after a wake-up.
std::vector<boost::asio::ip::tcp::endpoint> lookup_host(const std::string& host, int32_t port, const wake_signal& wake,
                                                        boost::system::error_code& ec);

}  // namespace wz
