/*
 * Spends saved answers first, then falls back on one per ack_delay_, timed from the last answer
 * beyond the allowance, not from paid ones.
 */
#include "bare_answers.h"

#include <algorithm>

#include "retransmit_timer.h"

namespace wz_ptcp {

void bare_answers::payload_arrived() { saved_ = std::min(saved_ + kPerPayload, kMaxSaved); }

bool bare_answers::answer(uint32_t now) {
  if (unlimited_) return true;
  if (saved_ > 0) {
    --saved_;
    return true;
  }
  if (answered_ && !deadline_passed(answered_at_, ack_delay_, now)) return false;
  answered_ = true;
  answered_at_ = now;
  return true;
}

}  // namespace wz_ptcp
