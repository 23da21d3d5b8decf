// Field access of the device SDK's live and playback requests as the ONVIF side reads them, and
// the rewriting of a recorder's replay address to the asked time range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "JTNet.h"

namespace wz_onvifs {

struct preview_fields {
  int32_t channel = 0;
  uint8_t stream_type = 0;  // index of the channel's media profile
  uint64_t frame_callback = 0;
  uint64_t user = 0;
  uint64_t frame_callback2 = 0;
};

preview_fields read_preview(const JTNetPreviewParam &p);
void write_preview(JTNetPreviewParam &p, const preview_fields &f);

struct record_time {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Start and end of a playback request: the two date-times after the channel.
void read_play_range(const JTNetRecordPlayParamEx &p, record_time &start, record_time &end);
void write_play_range(JTNetRecordPlayParamEx &p, const record_time &start, const record_time &end);

// The replay address with its "&starttime=" and "&endtime=" parameters set to the range; empty
// when the address carries no readable range. The device's times are read as whole numbers and
// the new ones written with every field in full, as xs:dateTime has them (2024-05-03T08:00:00Z).
std::optional<std::string> replay_address(const std::string &uri, const record_time &start, const record_time &end);

}  // namespace wz_onvifs
