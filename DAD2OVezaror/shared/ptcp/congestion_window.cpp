/*
 * Stateless window arithmetic on unsigned 32-bit byte counts; the caller stores each result, so
 * the clamps here are what keeps a subtraction from wrapping.
 */
#include "congestion_window.h"

#include <algorithm>

#include "segment_head.h"

namespace wz_ptcp {

uint32_t cwnd_after_ack(uint32_t cwnd, uint32_t ssthresh, uint32_t mss, uint32_t segments) {
  if (cwnd < ssthresh) return cwnd + segments * mss;
  // With cwnd 10000, mss 1000 and one segment the window grows by 100 bytes, so about ten such
  // acknowledgements add one mss.
  return cwnd + std::max<uint32_t>(1, segments * mss * mss / cwnd);
}

uint32_t ssthresh_after_loss(uint32_t in_flight, uint32_t mss) { return std::max(in_flight / 2, 2 * mss); }

uint32_t cwnd_on_fast_retransmit(uint32_t ssthresh, uint32_t mss, uint32_t cap) {
  return std::min(ssthresh, cap) + 3 * mss;
}

uint32_t cwnd_after_partial_ack(uint32_t cwnd, uint32_t mss, uint32_t acked) {
  // Capping acked at cwnd prevents a wrap: cwnd 5000, mss 1000 and acked 8000 leave 1000.
  return cwnd + mss - std::min(acked, cwnd);
}

uint32_t cwnd_on_recovery_end(uint32_t ssthresh, uint32_t in_flight, uint32_t mss) {
  return std::min(ssthresh, in_flight + mss);
}

uint8_t next_duplicate_count(uint8_t dup_acks) { return dup_acks < 255 ? static_cast<uint8_t>(dup_acks + 1) : dup_acks; }

uint32_t cwnd_with_limited_transmit(uint32_t cwnd, uint8_t dup_acks, uint32_t mss) {
  return (dup_acks == 1 || dup_acks == 2) ? cwnd + dup_acks * mss : cwnd;
}

uint32_t mss_for_mtu(uint32_t mtu, uint32_t reserved) {
  const uint32_t mss = mtu > reserved ? mtu - reserved : 1;
  return std::min<uint32_t>(mss, MAX_PACKET - HEADER_SIZE);
}

uint32_t usable_window(uint32_t window, uint32_t in_flight) { return in_flight < window ? window - in_flight : 0; }

}  // namespace wz_ptcp
