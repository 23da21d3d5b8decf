// Picture size from H.264 and H.265 sequence parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtsp {

// sps: the whole NAL unit, header included. False (width and height untouched) when the set
// cannot be read or gives no sensible size.
bool sps_picture_size(const uint8_t* sps, size_t n, bool h265, uint16_t& width, uint16_t& height);
// The readers take the body after the NAL header, emulation prevention bytes still in it.
bool h264_sps_size(const uint8_t* body, size_t n, uint16_t& width, uint16_t& height);
bool h265_sps_size(const uint8_t* body, size_t n, uint16_t& width, uint16_t& height);

}  // namespace rtsp
