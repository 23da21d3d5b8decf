#pragma once
// Round-trip time estimator (RFC 6298 smoothing over the echoed timestamp), shared by both
// engine generations. The state stays in the engine's own members.
#include <cstdint>

namespace wz_ptcp {

struct rto_bounds {
  uint32_t min_rto;
  uint32_t max_rto;
};

// Takes the sample now - tsecr: the first sets srtt and rttvar = srtt / 2, later ones smooth
// them (rttvar by 1/4, srtt by 1/8); rto becomes srtt + 4 rttvar (srtt + 1 while rttvar is 0)
// within the bounds. A zero echo or an echo from the future gives no sample: false, nothing set.
[[nodiscard]] bool rtt_sample(uint32_t now, uint32_t tsecr, rto_bounds bounds, uint32_t& srtt, uint32_t& rttvar,
                              uint32_t& rto);

}  // namespace wz_ptcp
