// Which name sources nsswitch.conf's "hosts" line names. c-ares reads only "files" and "dns" of
// it; a name that only another source knows (an mDNS ".local" name, a WINS name, a machine of
// systemd's) is found only by the system's own resolver, getaddrinfo.
#pragma once

#include <string>

namespace wz {

struct host_sources {
    // The line names a source besides "files" and "dns".
    bool others = false;
};

// The text of an nsswitch.conf. Without a "hosts" line glibc asks dns and files only.
host_sources parse_host_sources(const std::string& nsswitch);
// /etc/nsswitch.conf now.
host_sources system_host_sources();

// host is a name of the mDNS domain "local" (RFC 6762): such names go to the system's resolver
// when it has sources besides files and dns, and are never asked of the name servers.
bool is_local_domain(const std::string& host);

}  // namespace wz
