// The host's IPv4 interface addresses.
#pragma once

#include <netinet/in.h>
#include <vector>

namespace wznet {

// Every IPv4 address of an interface that is up, except 127.0.0.1, in the system's order
// (network byte order; an address on two interfaces is listed twice). Found with getifaddrs:
// resolving the host name may give a loopback alias instead.
std::vector<in_addr_t> get_local_interfaces();

struct local_address {
    in_addr_t addr;    // network order
    unsigned if_index; // 0 when the system names no index for it
};
// The same list with the index of the interface holding each address.
std::vector<local_address> get_local_addresses();

}  // namespace wznet
