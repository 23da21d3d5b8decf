// The word tables of the playing tasks: stream and play-mode texts in, status texts out, and the
// time text of a seek.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jtapi {

// "main stream" 0, "sub stream" 1, "mobile stream" 2, "zero stream" and "zero channel stream" 4,
// "fourth stream" 6; any other text the main stream.
uint8_t stream_number(const std::string& text);

// "normal" 1 ... "16 times faster" 19; nothing for a text outside the table.
std::optional<int> play_mode_number(const std::string& text);

// A preview's device SDK status code as text; null for a code that sends nothing.
const char* preview_status_text(uint32_t code);
// A preview's player message as text ("unknown error" outside the table).
const char* preview_player_text(uint32_t code);
// A local playback's player message as text.
const char* local_playback_text(uint32_t code);
// A sync group's player message as text.
const char* sync_playback_text(uint32_t code);

// "%d-%d-%d %d:%d:%d" read as UTC, in microseconds since 1970-01-01 00:00:00; nothing for a
// text that does not hold six numbers or names no real calendar time.
std::optional<uint64_t> utc_text_to_microseconds(const char* text);

// The player's six zoom integers as the styled JSON text of a zoom report.
struct zoom_info {
    int32_t picture_width, picture_height, zoom_left, zoom_top, zoom_width, zoom_height;
};
std::string zoom_text(const zoom_info& z);

// {"status": text} in the styled form.
std::string status_json(const char* text);

}  // namespace jtapi
