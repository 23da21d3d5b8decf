// wz_ptcp_v0::ptcp_state: a v0 channel's state as the punch session sees it. The values, names and
// labels are those of the v1 channel state, so both generations share that one definition.
#pragma once

#include "shared/ptcp/ptcp_state.h"

namespace wz_ptcp_v0 {

using ptcp_state = wz_ptcp::ptcp_state;
using wz_ptcp::short_text;

}  // namespace wz_ptcp_v0
