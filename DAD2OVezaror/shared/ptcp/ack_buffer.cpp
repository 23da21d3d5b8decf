/*
 * Recycles fixed-size memory blocks under one mutex. get takes a block from the free list or the
 * heap and ties it to a deleter that remembers its size. When the last reference drops, release
 * compares that size with the current one and either keeps the block or frees it.
 */
#include "ack_buffer.h"

#include <mutex>
#include <new>
#include <vector>

#include "ptcp_log.h"
#include "segment_head.h"

namespace wz_ptcp {

struct ack_buffer::state {
  std::mutex mutex;
  uint32_t conv = 0;
  uint32_t block = HEADER_SIZE;
  std::vector<char*> free_list;
  size_t out = 0;
  bool closed = false;

  ~state() {
    for (char* p : free_list) delete[] p;
  }
  // size is the block size at hand-out. A block taken before set_head_size(8) no longer equals
  // HEADER_SIZE + 8 and is freed, since get would otherwise pass it on as a longer one.
  void release(char* p, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    --out;
    if (size != block) {
      delete[] p;
      return;
    }
    if (closed) {
      const uint32_t conv_ = conv;
      PTCP_ELOG("!!!omg{}, {}", free_list.size(), out);
      delete[] p;
      return;
    }
    free_list.push_back(p);
  }
};

ack_buffer::ack_buffer(uint32_t conv, uint32_t head_size) : state_(std::make_shared<state>()) {
  state_->conv = conv;
  state_->block = head_size + HEADER_SIZE;
}

ack_buffer::~ack_buffer() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closed = true;
  for (char* p : state_->free_list) delete[] p;
  // Clearing keeps ~state, which may run much later, from deleting the same blocks again.
  state_->free_list.clear();
}

void ack_buffer::set_head_size(uint32_t head_size) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Blocks of the old size are dropped now, those still out when they come back.
  for (char* p : state_->free_list) delete[] p;
  state_->free_list.clear();
  state_->block = head_size + HEADER_SIZE;
}

uint32_t ack_buffer::block_size() const { return state_->block; }

hl::shared_buffer ack_buffer::get() {
  char* p = nullptr;
  uint32_t size = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size = state_->block;
    if (!state_->free_list.empty()) {
      p = state_->free_list.back();
      state_->free_list.pop_back();
    } else {
      p = new (std::nothrow) char[size];
      // Leaves before the count rises, so out covers only blocks that release will count down.
      if (p == nullptr) return {};
    }
    ++state_->out;
  }
  std::shared_ptr<state> st = state_;
  try {
    return hl::shared_buffer(boost::shared_ptr<char>(p, [st, size](char* q) { st->release(q, size); }), size);
  } catch (...) {
    st->release(p, size);
    return {};
  }
}

size_t ack_buffer::free_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->free_list.size();
}

size_t ack_buffer::handed_out() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->out;
}

}  // namespace wz_ptcp
