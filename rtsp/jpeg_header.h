// JPEG over RTP (RFC 2435): the per-packet headers, and the JFIF header the receiver rebuilds
// in front of a picture's scan data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtsp {

// A big-endian 16-bit field of a payload header.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

struct jpeg_packet {
  std::shared_ptr<uint8_t[]> jpeg_header;  // 1024 bytes, only for a first fragment
  uint32_t jpeg_header_length = 0;
  uint16_t width = 0;   // pixels
  uint16_t height = 0;  // pixels
  size_t payload_offset = 0;  // scan data start within the packet buffer
  uint32_t fragment_offset = 0;
};

constexpr size_t kJpegHeaderCapacity = 1024;

// buf/len: the packet buffer; offset: where the RTP payload starts. False for a malformed
// packet or a type this receiver cannot lay out.
[[nodiscard]] bool read_jpeg_packet(const uint8_t* buf, size_t len, size_t offset, jpeg_packet& out);

// Writes SOI, the tables, DRI when restart_interval is not 0, SOF0, DHT and SOS into out
// (kJpegHeaderCapacity bytes); returns the length written.
size_t make_jpeg_header(uint8_t* out, uint8_t type, uint8_t width8, uint8_t height8, const uint8_t* qtables,
                        int table_count, uint16_t restart_interval);

// The two quantisation tables of RFC 2435 for Q 1 to 99, in the zigzag order DQT carries.
void make_quant_tables(int q, uint8_t luma[64], uint8_t chroma[64]);

}  // namespace rtsp
