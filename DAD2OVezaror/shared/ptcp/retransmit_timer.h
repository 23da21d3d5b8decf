#pragma once
// Retransmission time-out back-off, window-probe timing and the next clock delay, shared by both
// engine generations. Times are 32-bit milliseconds compared on their signed difference.
#include <cstdint>

namespace wz_ptcp {

// A deadline `span` ms after `start` has come (or passed).
bool deadline_passed(uint32_t start, uint32_t span, uint32_t now);

// The time-out doubled after a retransmission or probe, at most `cap`.
uint32_t backed_off(uint32_t rto, uint32_t cap);

// A zero or too small window: the first queued segment (front_len bytes) does not fit it, the
// window is below one segment, and one rto has passed since the last send. Both engines then
// probe with a bare segment one below snd_nxt.
bool window_probe_due(uint32_t front_len, uint32_t snd_wnd, uint32_t mss, uint32_t last_send, uint32_t rto,
                      uint32_t now);

// The peer has been silent for `silence` ms or more (the probe gives up and closes).
bool silent_for(uint32_t now, uint32_t last_recv, uint32_t silence);

// The timers an engine runs; a start of 0 means not running.
struct clock_deadlines {
  uint32_t ack_since;  // delayed acknowledgement pending since
  uint32_t ack_delay;
  uint32_t rto_start;  // retransmission timer started
  uint32_t rto;
  uint32_t snd_wnd;  // 0: the probe timer runs from last_send
  uint32_t last_send;
};

// `delay` lowered to the nearest of the running deadlines (negative: overdue).
int32_t nearest_deadline(int32_t delay, const clock_deadlines& d, uint32_t now);

}  // namespace wz_ptcp
