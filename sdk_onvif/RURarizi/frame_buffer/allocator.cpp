/*
 * Hands out frame memory from one arena that is tiled with blocks, each led by a header whose size
 * leads to the next. A cursor walks the blocks in a ring; allocate reclaims those that only the
 * arena still refers to, joins free neighbours and cuts the new block from the run. A frame
 * therefore stays reachable through weak pointers until the cursor comes round to it. A separate
 * table tracks named tokens by the use count of a shared pointer that owns no memory. Each of the
 * two has its own mutex.
 */
#include "allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "buffer_log.h"

namespace jt_buffer {

namespace {

// The bytes belong to the arena, so dropping the last reference must free nothing; the cursor
// reclaims the block later.
struct do_nothing {
  void operator()(char *) const {}
};

block_header *header_of(char *data) { return reinterpret_cast<block_header *>(data - kBlockHeaderSize); }

void write_free_header(char *at, uint64_t size) {
  auto *h = new (at) block_header{};
  h->fresh.store(0, std::memory_order_relaxed);
  h->free = 1;
  h->size = static_cast<uint32_t>(size);
  h->data = at + kBlockHeaderSize;
}

}  // namespace

allocator &allocator::instance() {
  static allocator *const a = new allocator;
  return *a;
}

allocator::~allocator() {
  if (!start_) return;
  for (char *p = start_; p < end_;) {
    auto *h = reinterpret_cast<block_header *>(p);
    // Step on first: the size is gone once the header is destroyed.
    p += h->size;
    h->~block_header();
  }
  std::free(start_);
}

bool allocator::init(unsigned long size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size == 0 || size > kMaxArenaSize || start_) return false;
  // Whole blocks only: the tail below the 8-byte grain could never be handed out.
  size &= ~7UL;
  if (size < kBlockHeaderSize) return false;
  // aligned_alloc wants a multiple of the alignment, so 100 bytes asked for become 96 usable and
  // 128 obtained. end_ follows the usable size.
  start_ = static_cast<char *>(std::aligned_alloc(64, (size + 63) & ~63UL));
  if (!start_) {
    std::fprintf(stderr, "jt_buffer: cannot obtain an arena of %lu bytes\n", size);
    std::abort();
  }
  end_ = start_ + size;
  cursor_ = start_;
  total_size_ = cur_use_size_ = static_cast<double>(size);
  cur_force_size_ = 0;
  less_limit_count_ = 0;
  min_use_size_ = 100;
  write_free_header(start_, size);
  return true;
}

void allocator::end_lap() {
  cur_use_size_ = lap_use_;
  cur_force_size_ = lap_force_;
  // Each share is cut to a whole percent before adding: 504 and 208 of 1000 give 50 + 20 = 70,
  // which still counts as a low lap.
  uint32_t figure = static_cast<uint32_t>(lap_use_ / total_size_ * 100) + static_cast<uint32_t>(lap_force_ / total_size_ * 100);
  if (figure < min_use_size_) min_use_size_ = figure;
  if (figure <= 70) ++less_limit_count_;
  lap_use_ = 0;
  lap_force_ = 0;
}

// Drops the arena's own reference and then tries to take it back. If that works, someone else
// holds the frame and it stays; if not, no weak pointer can revive it. Comparing a use count would
// leave a gap in which a reader could lock the frame.
bool allocator::is_free(block_header *h) {
  if (h->free) return true;
  h->fresh.store(0, std::memory_order_relaxed);
  boost::weak_ptr<char> w(h->count);
  h->count.reset();
  if (boost::shared_ptr<char> held = w.lock()) {
    h->count = std::move(held);
    return false;
  }
  h->free = 1;
  return true;
}

boost::shared_ptr<char> allocator::allocate(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!start_) return {};
  const uint64_t needed = block_size_for(n);
  // A block larger than the arena never fits; refusing it here keeps a hopeless request from
  // sweeping every frame out of the streams.
  if (needed > static_cast<uint64_t>(end_ - start_)) return {};

  char *const origin = cursor_;
  bool wrapped = false;
  char *run = cursor_;
  uint64_t run_size = 0;
  for (;;) {
    if (cursor_ >= end_) {
      if (wrapped) break;
      wrapped = true;
      end_lap();
      cursor_ = start_;
      // The run starts over because the last and first blocks are not adjacent in memory.
      run = start_;
      run_size = 0;
    }
    auto *h = reinterpret_cast<block_header *>(cursor_);
    const uint32_t size = h->size;
    if (!is_free(h)) {
      lap_force_ += size;
      run = cursor_ + size;
      run_size = 0;
    } else {
      if (run == cursor_) {
        run_size = size;
      } else {
        run_size += size;
        // The first header of the run takes over the joined size, so the blocks still tile the
        // arena if the search fails.
        reinterpret_cast<block_header *>(run)->size = static_cast<uint32_t>(run_size);
        h->~block_header();
      }
      if (run_size >= needed) {
        // A remainder too small for a header of its own stays with the block: a header written
        // there would run into the next block or past the arena.
        const uint64_t take = run_size - needed < kBlockHeaderSize ? run_size : needed;
        cursor_ = run + take;
        if (run_size > take) write_free_header(cursor_, run_size - take);
        auto *r = reinterpret_cast<block_header *>(run);
        r->fresh.store(1, std::memory_order_relaxed);
        r->free = 0;
        r->size = static_cast<uint32_t>(take);
        r->data = run + kBlockHeaderSize;
        lap_use_ += static_cast<double>(take);
        // The header keeps one reference and the caller gets another.
        r->count = boost::shared_ptr<char>(r->data, do_nothing(), pool_alloc());
        return r->count;
      }
    }
    cursor_ += size;
    // Merged runs may hide the origin's header, so compare positions rather than look for it.
    if (wrapped && cursor_ >= origin) break;
  }
  return {};
}

bool allocator::is_fresh(const boost::weak_ptr<char> &frame) {
  boost::shared_ptr<char> p = frame.lock();
  if (!p) return false;
  return header_of(p.get())->fresh.load(std::memory_order_relaxed) != 0;
}

// The use and force figures are those of the last finished lap, not of the one under way.
allocator::counters allocator::get_counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters c;
  c.total_size = static_cast<uint64_t>(total_size_);
  c.cur_use_size = static_cast<uint64_t>(cur_use_size_);
  c.cur_force_size = static_cast<uint64_t>(cur_force_size_);
  c.min_use_size = min_use_size_;
  c.less_limit_count = less_limit_count_;
  return c;
}

uint64_t allocator::total_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint64_t>(total_size_);
}

// total must be at least the sum of the view sizes, because the copy loop does not check against
// it.
std::pair<boost::shared_ptr<char>, uint64_t> alloc_and_copy(allocator &a, const hl::buffer_view *views, size_t count,
                                                             uint64_t total) {
  boost::shared_ptr<char> block = a.allocate(total);
  if (!block) {
    buffer_log("alloc_and_copy", 110, "buffer no free!!!");
    return {};
  }
  char *out = block.get();
  for (size_t i = 0; i < count; ++i) {
    if (views[i].size == 0) continue;
    std::memcpy(out, views[i].data, views[i].size);
    out += views[i].size;
  }
  return {std::move(block), total};
}

force_shared_manager &force_shared_manager::instance() {
  static force_shared_manager *const m = new force_shared_manager;
  return *m;
}

// The token points to null and tests as false; only its use count matters. An empty name marks a
// reusable slot, so a token added under one is not listed.
boost::shared_ptr<char> force_shared_manager::add(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t serial = next_serial_++;
  boost::shared_ptr<char> token(static_cast<char *>(nullptr), token_deleter{this, serial}, pool_alloc());
  for (auto &e : entries_) {
    if (e.name.empty()) {
      e.name = name;
      e.token = token;
      e.serial = serial;
      return token;
    }
  }
  entries_.push_back(force_entry{name, token, serial});
  return token;
}

void force_shared_manager::remove(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &e : entries_) {
    if (e.serial == serial && !e.name.empty()) {
      e.name.clear();
      return;
    }
  }
}

std::vector<std::pair<std::string, long>> force_shared_manager::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, long>> out;
  // The count is read from the weak pointer without locking it: a locked copy could become the
  // last one, and its deleter would then wait for the mutex held here.
  for (auto &e : entries_)
    if (!e.name.empty()) out.emplace_back(e.name, e.token.use_count());
  return out;
}

}  // namespace jt_buffer
