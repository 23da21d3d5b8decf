// The addresses of a device's host for a thread that waits for them (the HTTP client's
// caller-thread road, the blocking sockets of the workers): an address literal at once, without a
// lookup; a name through the system's resolver on a thread of its own (system_lookup), whose wait
// a wake-up ends at once. A lookup given up that way is left to end on its thread and reaches
// nobody; no other lookup ever waits for it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wz {

class wake_signal;

// host as an IP address literal, with port; nothing when it is a name. A literal needs no lookup.
std::optional<boost::asio::ip::tcp::endpoint> address_literal(const std::string& host, uint16_t port);

// A port given as decimal text, as a lookup takes it: none (empty text) is 0, anything but
// digits -1, which fails the lookup with service_not_found.
int64_t port_number(const std::string& text);

// Whether port can be looked up; service_not_found in ec otherwise.
bool port_in_range(int32_t port, boost::system::error_code& ec);

// TCP endpoints of host:port in the resolver's order. On failure ec holds the resolver's error,
// or operation_aborted after a wake-up.
std::vector<boost::asio::ip::tcp::endpoint> lookup_host(const std::string& host, int32_t port, const wake_signal& wake,
                                                        boost::system::error_code& ec);

}  // namespace wz
