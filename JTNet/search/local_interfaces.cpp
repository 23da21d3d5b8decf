/*
 * Lists the host's usable IPv4 addresses from one walk over the getifaddrs list. The plain list is
 * derived from the indexed one, so both share filter and order. A failed query gives an empty
 * list, the same as having no usable interface.
 */
#include "local_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace wznet {

std::vector<in_addr_t> get_local_interfaces()
{
    std::vector<in_addr_t> out;
    for (const auto& a : get_local_addresses())
        out.push_back(a.addr);
    return out;
}

std::vector<local_address> get_local_addresses()
{
    std::vector<local_address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null, so it is tested before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        const in_addr_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (a == htonl(INADDR_LOOPBACK))
            continue;
        out.push_back({a, i->ifa_name ? if_nametoindex(i->ifa_name) : 0u});
    }
    freeifaddrs(list);
    return out;
}

}  // namespace wznet
