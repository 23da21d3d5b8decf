/*
 * Stateless timing arithmetic for the engines: callers pass in their own start times and spans,
 * and deadlines are judged on signed differences, which keeps them right across the wrap of the
 * 32-bit clock.
 */
#include "retransmit_timer.h"

#include <algorithm>

#include "segment_head.h"

namespace wz_ptcp {

// Start 0xFFFFFFF0 with span 0x20 wraps to 0x10; at now 0x08 the difference is 8, so the deadline
// is still ahead.
bool deadline_passed(uint32_t start, uint32_t span, uint32_t now) { return diff32(start + span, now) <= 0; }

uint32_t backed_off(uint32_t rto, uint32_t cap) { return std::min(2 * rto, cap); }

bool window_probe_due(uint32_t front_len, uint32_t snd_wnd, uint32_t mss, uint32_t last_send, uint32_t rto,
                      uint32_t now) {
  return front_len > snd_wnd && snd_wnd < mss && deadline_passed(last_send, rto, now);
}

bool silent_for(uint32_t now, uint32_t last_recv, uint32_t silence) {
  return diff32(now, last_recv) >= static_cast<int32_t>(silence);
}

int32_t nearest_deadline(int32_t delay, const clock_deadlines& d, uint32_t now) {
  if (d.ack_since != 0) delay = std::min(delay, diff32(d.ack_since + d.ack_delay, now));
  if (d.rto_start != 0) delay = std::min(delay, diff32(d.rto_start + d.rto, now));
  if (d.snd_wnd == 0) delay = std::min(delay, diff32(d.last_send + d.rto, now));
  return delay;
}

}  // namespace wz_ptcp
