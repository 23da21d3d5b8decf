// wz_ptcp::ack_buffer: a pool of head-sized blocks for pure acknowledgements. A released block
// goes back to the pool; the pool's state outlives the engine while any block is still held.
#pragma once

#include <hl/shared_buffer.h>

#include <cstdint>
#include <memory>

namespace wz_ptcp {

class ack_buffer {
 public:
  ack_buffer(uint32_t conv, uint32_t head_size);
  ~ack_buffer();  // closes the pool: blocks released later are freed
  ack_buffer(const ack_buffer&) = delete;
  ack_buffer& operator=(const ack_buffer&) = delete;

  void set_head_size(uint32_t head_size);
  uint32_t block_size() const;
  // An empty buffer only when the allocation fails.
  hl::shared_buffer get();
  size_t free_count() const;
  size_t handed_out() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace wz_ptcp
