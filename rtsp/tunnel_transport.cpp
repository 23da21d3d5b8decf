#include "rtsp/connection.h"

namespace rtsp::client {

// The tunnel (connection_http) plugs in here.
boost::shared_ptr<tunnel_transport> make_tunnel_transport() { return {}; }

}  // namespace rtsp::client
