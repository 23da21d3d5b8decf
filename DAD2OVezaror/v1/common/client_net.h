#pragma once
// The v1 network client over one transport; the TCP form lives in client_net_tcp.h.

namespace wz_p2p_v1 {

template <typename Protocol>
class client_net;

}  // namespace wz_p2p_v1
