#pragma once
// Which bare segments that tell nothing new are answered, in both engine generations. Such a
// segment (no payload, no new acknowledgement, seq not rcv_nxt) says the peer has sent what has
// not arrived yet, or probes the window; the answer is the duplicate acknowledgement the peer's
// recovery counts. In a two-way transfer these answers are most of the duplicates a sender gets,
// since the acknowledgements its peer owes for out-of-order data ride on that peer's own data.
//
// Answers are paid for by payload: each segment with payload that arrives allows two at once, and
// at most kMaxSaved are kept for later. Beyond that a bare segment is answered at most once per
// ack delay, so a window or keep-alive probe is always answered. Two ends that both miss data,
// trading answers on a path that duplicates them, bring no payload and so cannot keep it going.
#include <cstdint>

namespace wz_ptcp {

class bare_answers {
 public:
  static constexpr uint32_t kPerPayload = 2;
  static constexpr uint32_t kMaxSaved = 64;

  explicit bare_answers(uint32_t ack_delay) : ack_delay_(ack_delay) {}

  void payload_arrived();
  // A bare segment without news arrived at `now`: whether it is answered at once.
  bool answer(uint32_t now);

  // Answers every such segment at once, as the engines did before the allowance. Only for
  // comparisons: on a path that duplicates, two ends answering each other this way never stop.
  void set_unlimited(bool on) { unlimited_ = on; }

 private:
  uint32_t ack_delay_;
  uint32_t saved_ = 0;
  bool unlimited_ = false;
  bool answered_ = false;  // an answer beyond the allowance has gone ...
  uint32_t answered_at_ = 0;  // ... at this time
};

}  // namespace wz_ptcp
