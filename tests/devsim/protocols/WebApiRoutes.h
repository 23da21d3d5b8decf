// The table of further web-API paths that devsim's devices answer from their per-device state
// (WebApiDevice::state()). Pages add their paths here, one entry each; a test can replace or add
// one for a single device with WebApiDevice::set_route.
#pragma once

#include "WebApiDevice.h"

#include <map>
#include <string>

namespace devsim {

const std::map<std::string, WebRoute>& web_routes();

}  // namespace devsim
