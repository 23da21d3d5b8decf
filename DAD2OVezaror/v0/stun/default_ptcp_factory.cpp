// Until the pseudo-TCP v0 engine is linked in there is no multiplexer: channel calls then fail
// with -1 and the punch itself still works.
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

ptcp_mux_factory default_ptcp_factory() { return {}; }

}  // namespace wz_p2p
