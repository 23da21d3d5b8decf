// The streaming half of the receive path: splits the received bytes into interleaved units,
// reads their RTP headers, depacketises H.264 (RFC 6184), H.265 (RFC 7798) and JPEG (RFC 2435)
// video and passes audio through, and gives one frame at a time as a list of pieces: the
// 40-byte frame head, then payload pieces that point into the receive buffer.
#pragma once

#include "hl/buffer_view.h"
#include "rtsp/rtsp_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtsp {

// The 40-byte little-endian frame head written in front of every frame.
struct JTFrameHead {
  static constexpr size_t size = 40;
  enum offsets : size_t {
    FrameTag = 0, FrameType = 4, EncodeType = 5, Channel = 6, Flags = 7, FrameNo = 8, FrameSize = 12,
    Time = 16, Pts = 24, Width = 32, SampleRate = 32, Height = 34, FrameRate = 36, AudioChannels = 36,
    BitsPerSample = 37, PackLen = 38
  };
  std::array<uint8_t, size> bytes{};

  void put8(size_t at, uint8_t v) { bytes[at] = v; }
  void put16(size_t at, uint16_t v);
  void put32(size_t at, uint32_t v);
  void put64(size_t at, uint64_t v);
  uint16_t get16(size_t at) const;
  uint32_t get32(size_t at) const;
  uint64_t get64(size_t at) const;
};

class frame_assembler {
 public:
  enum result : int32_t { unexpected_data = -1, bad_rtp_header = -2, bad_payload = -3, other_channel = -4 };
  enum codec : uint32_t { h264 = 0, h265 = 1, jpeg = 2 };

  frame_assembler();

  // Sets the codec, parameter sets, picture size and audio format from the stream description.
  void prime(const client::session_fields& fields, bool audio_enabled);

  // data/size: the valid bytes of the receive buffer. 0 with one frame in pieces, or, with
  // pieces empty, the number of bytes kept at the start of the buffer (moved there) because
  // more data is needed; negative on failure. frame_taken: a frame was delivered since the
  // last call. info_changed is set when the picture size changes.
  int32_t assemble(uint8_t* data, size_t size, std::vector<hl::buffer_view>& pieces, bool& frame_taken,
                   bool& info_changed);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  uint32_t codec_kind() const { return codec_kind_; }
  // Offset after the last unit taken from the buffer.
  size_t next() const { return next_; }

 private:
  struct nal_entry {
    uint8_t flags = 0;  // bit 0: starts a NAL unit; bit 1: first fragment of a fragmented unit
    uint32_t offset = 0;
    uint32_t length = 0;
    std::array<uint8_t, 2> nal_header{};
  };

  int32_t need_more();
  bool read_rtp_header();
  bool depacketise_h264(bool& complete, bool& info_changed);
  bool depacketise_h265(bool& complete, bool& info_changed);
  bool depacketise_jpeg(bool& complete, bool& info_changed);
  void add_entry(uint8_t flags, size_t offset, size_t length, const uint8_t* header, size_t header_size);
  void store_parameter_set(std::string& inband, size_t offset, size_t length);
  void set_type(char type);
  void update_size(uint16_t w, uint16_t h, bool& info_changed);
  void emit_video(std::vector<hl::buffer_view>& pieces);
  void emit_audio(std::vector<hl::buffer_view>& pieces);
  void fill_common_head(uint64_t pts);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<nal_entry> units_;
  size_t unit_start_ = 0;
  size_t unit_end_ = 0;
  size_t next_ = 0;
  size_t committed_ = 0;
  uint32_t codec_kind_ = h264;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint32_t timestamp_ = 0;
  int32_t video_count_ = 0;
  int32_t audio_count_ = 0;
  uint64_t frame_length_ = 0;
  char frame_type_ = 'P';
  uint32_t audio_rate_ = 0;
  uint8_t audio_bits_ = 0;
  uint8_t audio_codec_ = 0;
  JTFrameHead head_;
  std::array<uint8_t, 4> start_code_{0, 0, 0, 1};
  std::array<uint8_t, 4> audio_prefix_{0, 1, 0, 0};
  bool header_only_ = false;
  bool marker_ = false;
  std::shared_ptr<uint8_t[]> jpeg_header_;
  uint32_t jpeg_header_length_ = 0;
  bool jpeg_header_in_frame_ = false;
  bool audio_enabled_ = false;
  bool type_pending_ = false;
  bool replace_sets_ = true;
  bool last_was_video_ = true;
  std::string sps_, pps_, vps_;
  std::string inband_sps_, inband_pps_, inband_vps_;
};

}  // namespace rtsp
