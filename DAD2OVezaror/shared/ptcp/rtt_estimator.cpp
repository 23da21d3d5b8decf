/*
 * Turns one echoed timestamp into an updated time-out, in integer arithmetic that rounds down.
 */
#include "rtt_estimator.h"

#include <algorithm>

#include "segment_head.h"

namespace wz_ptcp {

bool rtt_sample(uint32_t now, uint32_t tsecr, rto_bounds bounds, uint32_t& srtt, uint32_t& rttvar, uint32_t& rto) {
  if (tsecr == 0) return false;
  const int32_t rtt = diff32(now, tsecr);
  if (rtt < 0) return false;
  const auto r = static_cast<uint32_t>(rtt);
  if (srtt == 0) {
    srtt = r;
    rttvar = r / 2;
  } else {
    // The deviation needs the old srtt, so it comes first: srtt 100, rttvar 50 and sample 60 give
    // dev 40, rttvar 47, srtt 95, estimate 283.
    const uint32_t dev = srtt > r ? srtt - r : r - srtt;
    rttvar = (3 * rttvar + dev) / 4;
    srtt = (7 * srtt + r) / 8;
  }
  const uint32_t estimate = rttvar != 0 ? srtt + 4 * rttvar : srtt + 1;
  rto = std::clamp(estimate, bounds.min_rto, bounds.max_rto);
  return true;
}

}  // namespace wz_ptcp
