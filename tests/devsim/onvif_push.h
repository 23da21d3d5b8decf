// Pushed notifications of the simulated ONVIF device: scripted events POSTed to the consumer
// address of each live push subscription.
#pragma once

#include <string>

#include "onvif_device.h"

namespace devsim {

// Sends every scripted event a push subscription has not had yet to its consumer, one POST per
// event in script order, each read by the consumer before the next goes. `prefix` is the one the
// body gives the WS-BaseNotification namespace ("" for a default namespace). Returns the number
// of POSTs the consumers took.
int push_events(OnvifDevice &d, const std::string &prefix = "wsnt");

}  // namespace devsim
