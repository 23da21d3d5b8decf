// Start-code search and the H.264/H.265 decoder configuration records built from a key frame.
#pragma once

#include "frame_payload.h"

#include <cstddef>
#include <cstdint>

// First 00 00 00 01 in [begin, end), or end.
const uint8_t* kmp_avc_find_startcode(const uint8_t* begin, const uint8_t* end);
// AVCDecoderConfigurationRecord / HEVCDecoderConfigurationRecord from an Annex B key frame.
// *buffer_size: room in, record length out (0 when none could be built).
void wz_extra_data_h264(const uint8_t* data, int32_t size, uint8_t* buffer, int32_t* buffer_size);
void wz_extra_data_h265(const uint8_t* data, int32_t size, uint8_t* buffer, int32_t* buffer_size);
// The two-byte AudioSpecificConfig of an ADTS header: 2, or 0 when the header is not valid.
int convert_adts_to_raw(const uint8_t* adts, int length, uint8_t out[2]);
// Rewrites 4-byte big-endian length prefixes into 00 00 00 01 start codes in place: the number of
// bytes that were whole units (n when the lengths fill the data exactly).
size_t wz_write_mp4_to_annexb(uint8_t* data, size_t n);
// The reverse, in place: each 00 00 00 01 start code becomes the big-endian length of the unit
// behind it (up to the next 4-byte start code or the end). n when done; 0, with the data
// untouched, when the payload does not begin with a 4-byte start code.
size_t wz_write_annexb_to_mp4(uint8_t* data, size_t n);
