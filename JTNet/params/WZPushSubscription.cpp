#include "WZPushSubscription.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageWizard = 720, kPagePush = 728, kRegistryPlanIPC = 160825, kDevicePlan = 520;
constexpr uint32_t kWizardSize = 184, kPushSize = 620, kPlanSize = 2268;
constexpr size_t kCity = 56, kCityWidth = 128;

layout push_layout()
{
    layout l{num("intellect", 10, ftype::u8), num("hddPush", 11, ftype::u8), num("hddPushSub", 12, ftype::u32)};
    const char* const kinds[] = {"motionAlarm", "pirAlarm", "videoLoss", "ioAlarm", "lowPower", "smartAlarm", "personAlarm"};
    for (uint32_t k = 0; k < 7; ++k)
        l.push_back(arr(kinds[k], 76 + 32 * k, ftype::s32, 8));
    return l;
}

}  // namespace

WZPushSubscription::WZPushSubscription() : RecordPage(kPagePush, kPushSize, push_layout()) {}

}  // namespace jtparam
