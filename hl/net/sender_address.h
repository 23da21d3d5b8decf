// The address a datagram came from, without its port: whom a share of a table belongs to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hl {

struct sender_address {
  std::array<uint8_t, 16> bytes{};
  sa_family_t family = AF_UNSPEC;

  static sender_address ipv4(in_addr_t net_order) {
    sender_address a;
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &net_order, sizeof net_order);
    return a;
  }
  // AF_UNSPEC for anything but an IPv4 or IPv6 address of `len` bytes. An IPv4 sender heard on
  // an IPv6 socket (::ffff:a.b.c.d) is the same sender as on an IPv4 one.
  static sender_address of(const sockaddr_storage& from, socklen_t len) {
    sender_address a;
    if (from.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
      in_addr_t ip;
      std::memcpy(&ip, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, sizeof ip);
      return ipv4(ip);
    }
    if (from.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&six)) {
        in_addr_t ip;
        std::memcpy(&ip, six.s6_addr + 12, sizeof ip);
        return ipv4(ip);
      }
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), six.s6_addr, a.bytes.size());
    }
    return a;
  }
  bool operator==(const sender_address& o) const { return family == o.family && bytes == o.bytes; }
};

struct sender_address_hash {
  size_t operator()(const sender_address& a) const {
    uint64_t lo, hi;
    std::memcpy(&lo, a.bytes.data(), sizeof lo);
    std::memcpy(&hi, a.bytes.data() + 8, sizeof hi);
    return static_cast<size_t>((lo * 0x9E3779B97F4A7C15ull) ^ (hi + a.family) * 0xC2B2AE3D27D4EB4Full);
  }
};

}  // namespace hl
