// The device SDK's PTZ commands as the ONVIF client's PTZ command record.
#pragma once

#include "nvc_api.h"
#include "param_records.h"

namespace wz_onvifs {

// The record the first client call of `command` gets (the preset set and clear steps send a
// second one of their own).
WZNet_Ptz_Ctl_s ptz_command_record(unsigned command, const PTZControlReq_t &req);

}  // namespace wz_onvifs
