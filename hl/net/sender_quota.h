// Admission to a table that peers fill from the network (the devices a search found, the replies
// it keeps): each sender address gets a share, and the table a cap. One sender answering with one
// made-up device after another then fills its share only, and a device at any other address
// still gets in.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "hl/net/sender_address.h"

namespace hl {

// Not thread-safe: one owner, or the lock of the table it guards.
class sender_quota {
 public:
  // Entries one sender address may add. A device answers for itself (once per interface it hears
  // the request on), a recorder for the cameras behind it, and new devices out of the box all
  // answer from one factory default address: a batch of them is found whole. Far above any such
  // batch on one LAN, yet a small part of the table.
  static constexpr size_t kPerSender = 1024;
  // Entries of all senders together: the memory bound of the table.
  static constexpr size_t kTotal = 1 << 16;

  explicit sender_quota(size_t per_sender = kPerSender, size_t total = kTotal)
      : per_sender_(per_sender), total_(total) {}

  // Counts one entry of `from` when its share and the table have room; otherwise counts a refusal.
  [[nodiscard]] bool admit(const sender_address& from) {
    if (!has_room(from)) {
      ++refused_;
      return false;
    }
    ++counts_[from];
    ++admitted_;
    return true;
  }

  // Whether admit(from) would count an entry now, without counting anything: lets a costly step
  // that only may yield an entry be skipped for a sender that could add none.
  bool has_room(const sender_address& from) const { return admitted_ < total_ && admitted_from(from) < per_sender_; }

  // Entries `from` added so far.
  size_t admitted_from(const sender_address& from) const {
    const auto it = counts_.find(from);
    return it == counts_.end() ? 0 : it->second;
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
