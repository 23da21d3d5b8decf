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
