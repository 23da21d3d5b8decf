// Adapters of the parameters served by the PTZ, OSD and firmware operations.
#include "param_adapters.h"

namespace wz_onvifs {

int param_firmware_upgrade::QueryParam(const JTNetQueryParamParam &) { return 0; }
int param_firmware_upgrade::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_firmware_upgrade::SetParam(const JTNetSetParamParam &) { return 0; }
int param_ptz::QueryParam(const JTNetQueryParamParam &) { return 0; }
int param_ptz::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_ptz::SetParam(const JTNetSetParamParam &) { return 0; }
int param_live::QueryParam(const JTNetQueryParamParam &) { return 0; }
int param_live::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_live::SetParam(const JTNetSetParamParam &) { return 0; }

}  // namespace wz_onvifs
