// Admission to a table that peers fill from the network (the devices a search found, the replies
// it keeps): each sender address gets a share, and the table a cap. One sender answering with one
// made-up device after another then fills its share only, and a device at any other address
// still gets in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace hl {

// The address a datagram came from, without its port: the unit of a share.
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

// Not thread-safe: one owner, or the lock of the table it guards.
class sender_quota {
 public:
  // Entries one sender address may add: a device answers for itself (once per interface it
  // hears the request on); a recorder may answer for the cameras behind it.
  static constexpr size_t kPerSender = 256;
  // Entries of all senders together: the memory bound of the table.
  static constexpr size_t kTotal = 1 << 16;

  explicit sender_quota(size_t per_sender = kPerSender, size_t total = kTotal)
      : per_sender_(per_sender), total_(total) {}

  // Counts one entry of `from` when its share and the table have room; otherwise counts a refusal.
  [[nodiscard]] bool admit(const sender_address& from) {
    if (admitted_ >= total_) {
      ++refused_;
      return false;
    }
    size_t& mine = counts_[from];
    if (mine >= per_sender_) {
      ++refused_;
      return false;
    }
    ++mine;
    ++admitted_;
    return true;
  }

  size_t admitted() const { return admitted_; }
  // Entries refused so far, by a full share or a full table.
  size_t refused() const { return refused_; }
  size_t per_sender() const { return per_sender_; }
  size_t total() const { return total_; }

 private:
  size_t per_sender_;
  size_t total_;
  size_t admitted_ = 0;
  size_t refused_ = 0;
  // A sender appears here only with an entry admitted, so the map is bounded by the table's cap.
  std::unordered_map<sender_address, size_t, sender_address_hash> counts_;
};

}  // namespace hl
