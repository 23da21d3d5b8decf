/*
 * Supplies the page number, record size and field layout; RecordPage does the rest.
 */
#include "WZPushSubscription.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

layout push_layout()
{
    layout l{num("intellect", 10, ftype::u8), num("hddPush", 11, ftype::u8), num("hddPushSub", 12, ftype::u32)};
    const char* const kinds[] = {"motionAlarm", "pirAlarm", "videoLoss", "ioAlarm", "lowPower", "smartAlarm", "personAlarm"};
    // The order of the names fixes their offsets, 32 bytes apart: videoLoss, at index 2, starts at
    // byte 140.
    for (uint32_t k = 0; k < 7; ++k)
        l.push_back(arr(kinds[k], 76 + 32 * k, ftype::s32, 8));
    return l;
}

}  // namespace

WZPushSubscription::WZPushSubscription() : RecordPage(kPageWzPush, kWzPushSize, push_layout()) {}

}  // namespace jtparam
