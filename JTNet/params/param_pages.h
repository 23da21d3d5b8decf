// Page numbers and record sizes that several parameter pages read or write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jtparam {

// Alarm inputs and motion detection.
constexpr uint32_t kPageIO = 518, kPageIOType4 = 531, kPageNewIO = 808, kPageMotion = 516;
constexpr uint32_t kIOSize = 136, kNewIOSize = 3632, kMotionSize = 440;

// Start-up wizard, push settings and the camera's record plan.
constexpr uint32_t kPageWizard = 720, kPageWzPush = 728, kRegistryPlanIPC = 160825, kDevicePlan = 520;
constexpr uint32_t kWizardSize = 184, kWzPushSize = 620, kPlanSize = 2268;
constexpr size_t kCity = 56, kCityWidth = 128;

// Live view: per channel and the device's own.
constexpr uint32_t kPageChLive = 573, kPageLive = 715;
constexpr uint32_t kChLiveSize = 1696, kLiveSize = 64;

// Record configuration and plan.
constexpr uint32_t kPageRecConfig = 519, kPageRecPlan = 520;
constexpr uint32_t kRecConfigSize = 116, kRecPlanHeadSize = 8, kRecPlanSize = 2268;
constexpr size_t kSmartEnable = 136, kScheduleMode = 137;

// Disks, record state, cloud storage and daylight saving.
constexpr uint32_t kPageHdd = 503, kPageRecInfo = 702, kPageCloud = 805, kPageDst = 524;
constexpr uint32_t kHddHead = 912, kDiskSize = 48, kRecInfoSize = 32, kCloudHead = 196, kDriveSize = 164,
                   kDstSize = 292;

}  // namespace jtparam
