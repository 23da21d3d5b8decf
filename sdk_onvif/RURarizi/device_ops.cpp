// wz_onvifs::device: PTZ, snapshot, record play and recording searches (the operations of the
// PTZ, snapshot and recording services).
#include "device.h"

namespace wz_onvifs {

int device::ptz_control(unsigned, PTZControlReq_t &) { return 0; }
int device::snap_shot(const JTNetDevCaptureParam *) { return 0; }
int device::play_record_by_time(const JTNetRecordPlayParamEx *) { return 0; }
int device::search_by_month(const JTNetQueryRecordFileByMonthParam *) { return 0; }
int device::search_by_day(const JTNetQueryRecordFileByDayParam *) { return 0; }

}  // namespace wz_onvifs
