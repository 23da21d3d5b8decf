// The parameter pages a camera of the family starts with on the private road, for a
// ParamStore: the encoding of its three streams (570 main, 571 sub, 572 mobile), its clock and
// time-server block (524), its system information with the firmware version (502), the display
// of its channel (573) and a parameter set to export (415).
#pragma once

#include "ParamStore.h"

#include "../Device.h"

namespace devsim {

void put_camera_pages(ParamStore& store, const Device& d);

}  // namespace devsim
