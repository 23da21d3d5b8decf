// The device SDK's alarm record (616 bytes) as the ONVIF device layer fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wz_onvifs {

#pragma pack(push, 1)
struct alarm_record {
  int32_t channel;
  uint32_t state;  // 1: the data item's value is "true"
  uint16_t year;
  uint8_t month, day, hour, minute, second;
  uint8_t rest[601];
};
#pragma pack(pop)
static_assert(sizeof(alarm_record) == 616, "alarm record");
static_assert(offsetof(alarm_record, year) == 8 && offsetof(alarm_record, second) == 14, "alarm record offsets");

// SDK alarm type of a notification topic; 0 for a topic outside the table.
int alarm_type_of(std::string_view topic);
// Fills the record from a notification message; false when its UtcTime is missing or malformed.
bool build_alarm_record(std::string_view message, alarm_record &out);

}  // namespace wz_onvifs
