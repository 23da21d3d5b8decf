/*
 * Pipes address commands into the ip tool and reads interface data through getifaddrs. add() fills
 * added_ from the device table and applies it in one batch. remove() replays the same list as
 * deletions and empties it, so a second call, or the destructor after it, runs nothing.
 */
#include "AddressSetup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>

namespace devsim {

bool AddressSetup::runBatch(const std::string& verb, std::string* error) {
  if (added_.empty()) return true;
  // With -force, ip goes on past a failing line but still exits non-zero, so pclose tells whether
  // the whole batch worked.
  FILE* p = popen("ip -force -batch - >/dev/null 2>&1", "w");
  if (!p) {
    if (error) *error = "cannot run ip";
    return false;
  }
  for (const auto& a : added_)
    std::fprintf(p, "address %s %s/%u dev %s\n", verb.c_str(), a.c_str(), prefix_, iface_.c_str());
  int rc = pclose(p);
  if (rc != 0 && error) *error = "ip -batch address " + verb + " failed";
  return rc == 0;
}

bool AddressSetup::add(const DeviceTable& devices, std::string* error) {
  added_.clear();
  for (const auto& d : devices.snapshot()) added_.push_back(d.net.ip);
  // "replace" so that addresses left by an earlier run in the same bed do not fail the batch.
  if (!runBatch("replace", error)) {
    // A failed batch may have added some of the addresses, so the whole list is deleted again.
    remove();
    return false;
  }
  return true;
}

void AddressSetup::remove() {
  runBatch("del", nullptr);
  added_.clear();
}

std::string AddressSetup::defaultInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    name = i->ifa_name;
    break;
  }
  freeifaddrs(list);
  return name;
}

std::string AddressSetup::linkLocal6(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string text;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null, so it is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || iface != i->ifa_name) continue;
    auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) text = buf;
    break;
  }
  freeifaddrs(list);
  return text;
}

}  // namespace devsim
