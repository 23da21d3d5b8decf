// The frame arena (one block of memory reused as a ring) and the token table that counts what
// each reader still holds.
#pragma once

#include <boost/container/vector.hpp>
#include <boost/pool/pool_alloc.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hl/buffer_view.h"

namespace jt_buffer {

// Reference-count control blocks come from fixed-size pools instead of the general heap.
using pool_alloc = boost::fast_pool_allocator<char>;

// Every block of the arena starts with this header; the data follows it.
struct block_header {
  // Allocated and not examined by the cursor since. Atomic so that streams can ask without the
  // allocator lock (the header outlives the question: its block is held while it is asked).
  std::atomic<uint8_t> fresh;
  uint8_t free;                   // 1 when the block is free
  uint32_t size;                  // whole block, header included
  char *data;                     // header + 32
  boost::shared_ptr<char> count;  // the block's own strong reference to its data
};
static_assert(sizeof(block_header) == 32, "a block header takes 32 bytes");

constexpr size_t kBlockHeaderSize = sizeof(block_header);
constexpr unsigned long kMaxArenaSize = 1UL << 30;

// Bytes a block for n data bytes takes: n + header, rounded up to 8.
inline uint64_t block_size_for(uint64_t n) { return (n + kBlockHeaderSize + 7) & ~uint64_t(7); }

class allocator {
 public:
  struct counters {
    uint64_t total_size = 0;
    uint64_t cur_use_size = 0;
    uint64_t cur_force_size = 0;
    uint64_t min_use_size = 0;
    uint64_t less_limit_count = 0;
  };

  // The process-wide arena. Never destroyed: frames may be dropped from any thread until exit.
  static allocator &instance();

  allocator() = default;
  ~allocator();
  allocator(const allocator &) = delete;
  allocator &operator=(const allocator &) = delete;

  // Creates the arena once, for 1 byte to 1 GiB; later calls change nothing. False when no arena
  // was made by this call.
  bool init(unsigned long size);
  // A strong reference to n fresh bytes; empty when nothing fits (or n can never fit).
  boost::shared_ptr<char> allocate(uint64_t n);
  // The frame can still be taken and the cursor has not examined its block since it was made.
  bool is_fresh(const boost::weak_ptr<char> &frame);
  counters get_counters();
  uint64_t total_size();

 private:
  bool is_free(block_header *h);
  void end_lap();

  std::mutex mutex_;
  double total_size_ = 0;
  double cur_use_size_ = 0;
  double cur_force_size_ = 0;
  uint32_t min_use_size_ = 0;
  uint64_t less_limit_count_ = 0;
  double lap_use_ = 0;
  double lap_force_ = 0;
  char *start_ = nullptr;
  char *end_ = nullptr;
  char *cursor_ = nullptr;
};

// One block holding the concatenation of the views, and its size. Empty (with the message
// printed) when no block could be had.
std::pair<boost::shared_ptr<char>, uint64_t> alloc_and_copy(allocator &a, const hl::buffer_view *views, size_t count,
                                                             uint64_t total);

// The token table: one entry per live token name, so a report can show what each reader holds.
class force_shared_manager {
 public:
  static force_shared_manager &instance();

  force_shared_manager() { entries_.reserve(128); }
  force_shared_manager(const force_shared_manager &) = delete;
  force_shared_manager &operator=(const force_shared_manager &) = delete;

  // A token under name; its last copy clears its entry.
  boost::shared_ptr<char> add(const std::string &name);
  // (name, use count of its token) per named entry, in table order.
  std::vector<std::pair<std::string, long>> snapshot();

 private:
  struct force_entry {
    std::string name;
    boost::weak_ptr<char> token;
    uint64_t serial = 0;
  };
  struct token_deleter {
    force_shared_manager *table;
    uint64_t serial;
    void operator()(char *) const { table->remove(serial); }
  };
  // Clears the entry of the token with this serial only: a later token of the same name keeps its
  // entry.
  void remove(uint64_t serial);

  std::mutex mutex_;
  boost::container::vector<force_entry> entries_;
  uint64_t next_serial_ = 1;
};

}  // namespace jt_buffer
