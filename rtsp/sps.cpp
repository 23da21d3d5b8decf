/*
 * Finds the picture width and height in an H.264 or H.265 sequence parameter set. sps_picture_size
 * drops the NAL header and hands the rest to the reader for its codec, which removes the escape
 * bytes and walks the fields with a bit_reader. Fields have no fixed position, so even unwanted
 * ones must be read, in order, to reach the size. A failed read stays marked in the bit_reader and
 * is checked before a size is given; width and height are written only on success.
 */
#include "rtsp/sps.h"

#include <vector>

namespace rtsp {

namespace {

// Both codecs escape 00 00 0x with 00 00 03 0x inside a NAL unit; the set is read unescaped.
std::vector<uint8_t> unescape_rbsp(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    // 00 00 03 01 becomes 00 00 01. The count restarts after a dropped byte, so in 00 00 03 03 the
    // second 03 is kept as data.
    if (zeros >= 2 && p[i] == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// Most significant bit first; a read past the end yields zeros and marks the read failed.
class bit_reader {
 public:
  // Keeps a reference, so the vector must outlive the reader.
  explicit bit_reader(const std::vector<uint8_t>& b) : b_(b) {}

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  void skip(size_t n) {
    for (size_t i = 0; i < n && !failed_; ++i) bit();
  }
  // Unsigned Exp-Golomb; more than 31 leading zeros cannot be a valid code.
  uint32_t ue() {
    // A code is some zeros, a one, then as many bits as there were zeros: 00101 has two zeros and
    // the suffix 01, giving 4 - 1 + 1 = 4.
    int zeros = 0;
    while (!failed_ && bit() == 0) {
      if (++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (failed_) return 0;
    const uint64_t v = (uint64_t{1} << zeros) - 1 + bits(zeros);
    if (v > UINT32_MAX) {
      failed_ = true;
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  int32_t se() {
    const uint32_t k = ue();
    // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The high profiles whose set carries chroma_format_idc and the bit depths (H.264 7.3.2.1.1).
bool has_chroma_format(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// The values are not kept, but they decide how many codes the list holds: once next is 0, no more
// are read. From last 8, a delta of -8 does that at once.
void skip_scaling_list(bit_reader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) {
      const int32_t delta = r.se();
      if (delta < -128 || delta > 127) {
        r.fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// Leaves width and height alone unless both fit: 65535 passes, 65536 does not.
bool give(uint64_t w, uint64_t h, uint16_t& width, uint16_t& height) {
  if (w == 0 || h == 0 || w > UINT16_MAX || h > UINT16_MAX) return false;
  width = static_cast<uint16_t>(w);
  height = static_cast<uint16_t>(h);
  return true;
}

}  // namespace

bool h264_sps_size(const uint8_t* body, size_t n, uint16_t& width, uint16_t& height) {
  if (!body || n == 0) return false;
  const std::vector<uint8_t> rbsp = unescape_rbsp(body, n);
  bit_reader r(rbsp);
  const uint32_t profile_idc = r.bits(8);
  r.bits(8);  // constraint flags, reserved bits
  r.bits(8);  // level_idc
  if (r.ue() > 31) return false;  // seq_parameter_set_id
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  if (has_chroma_format(profile_idc)) {
    chroma_format_idc = r.ue();
    if (chroma_format_idc > 3) return false;
    if (chroma_format_idc == 3) separate_colour_plane = r.bit();
    if (r.ue() > 6 || r.ue() > 6) return false;  // bit depths
    r.bit();                                     // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {                               // seq_scaling_matrix_present_flag
      // The first six lists have 16 entries and the rest 64; 4:4:4 adds four of the larger kind.
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i)
        if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  if (r.ue() > 12) return false;  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  // Each type brings its own fields, and type 2 has none; leaving one unread would shift
  // everything after it.
  if (poc_type == 0) {
    if (r.ue() > 12) return false;
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  } else if (poc_type > 2) {
    return false;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t width_mbs_minus1 = r.ue();
  const uint32_t height_units_minus1 = r.ue();
  const uint32_t frame_mbs_only = r.bit();
  if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                       // direct_8x8_inference_flag
  uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (r.bit()) {
    crop_left = r.ue();
    crop_right = r.ue();
    crop_top = r.ue();
    crop_bottom = r.ue();
  }
  // Reads past the end yield plain zeros, so the failure mark has to be tested before the numbers
  // are used.
  if (r.failed() || width_mbs_minus1 == 0 || height_units_minus1 == 0) return false;

  const uint64_t field_factor = 2 - frame_mbs_only;
  // For 1920x1080, 119 gives 120 * 16 = 1920 and 67 gives 68 * 16 = 1088; a bottom crop of 4 units
  // of 2 lines leaves 1080. When frame_mbs_only is 0, the height unit and the vertical crop unit
  // both double.
  uint64_t w = (uint64_t{width_mbs_minus1} + 1) * 16;
  uint64_t h = (uint64_t{height_units_minus1} + 1) * field_factor * 16;
  // Crop units by ChromaArrayType (H.264 7.4.2.1.1): 0 for monochrome or separate planes.
  const uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
  const uint64_t unit_x = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  const uint64_t unit_y = (chroma_array_type == 1 ? 2 : 1) * field_factor;
  const uint64_t cut_w = (crop_left + crop_right) * unit_x;
  const uint64_t cut_h = (crop_top + crop_bottom) * unit_y;
  // Without this the unsigned subtraction below could wrap.
  if (cut_w >= w || cut_h >= h) return false;
  return give(w - cut_w, h - cut_h, width, height);
}

bool h265_sps_size(const uint8_t* body, size_t n, uint16_t& width, uint16_t& height) {
  if (!body || n < 20) return false;
  const std::vector<uint8_t> rbsp = unescape_rbsp(body, n);
  bit_reader r(rbsp);
  r.bits(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = r.bits(3);
  // The limit also keeps the indices below inside the two arrays of 8.
  if (max_sub_layers_minus1 > 6) return false;
  r.bit();  // sps_temporal_id_nesting_flag
  // profile_tier_level(1, sps_max_sub_layers_minus1), H.265 7.3.3
  r.skip(2 + 1 + 5 + 32 + 48);
  r.bits(8);  // general_level_idc
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.bit();
    level_present[i] = r.bit();
  }
  // With sub-layers present the flag pairs are padded to eight: for 2, two pairs are read above
  // and six here.
  if (max_sub_layers_minus1 > 0)
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) r.bits(2);
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // The same 88 bits as the general block: 2 + 1 + 5 + 32 + 48.
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.bits(8);
  }
  if (r.ue() >= 16) return false;  // sps_seq_parameter_set_id
  const uint32_t chroma_format_idc = r.ue();
  if (chroma_format_idc > 3) return false;
  bool separate_colour_plane = false;
  if (chroma_format_idc == 3) separate_colour_plane = r.bit();
  const uint64_t w = r.ue();
  const uint64_t h = r.ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.bit()) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  const uint32_t depth_luma = r.ue();
  const uint32_t depth_chroma = r.ue();
  if (r.failed() || depth_luma != depth_chroma) return false;
  // Window offsets count chroma samples: 4:2:0 doubles both directions, 4:2:2 only the horizontal.
  // A 4:2:0 height of 1088 with bottom 4 gives 1080.
  const bool sub_x = (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_colour_plane;
  const bool sub_y = chroma_format_idc == 1 && !separate_colour_plane;
  const uint64_t cut_w = (left + right) * (sub_x ? 2 : 1);
  const uint64_t cut_h = (top + bottom) * (sub_y ? 2 : 1);
  if (cut_w >= w || cut_h >= h) return false;
  return give(w - cut_w, h - cut_h, width, height);
}

// sps must begin at the NAL header, without a start code, and at least one byte must follow it.
bool sps_picture_size(const uint8_t* sps, size_t n, bool h265, uint16_t& width, uint16_t& height) {
  const size_t header = h265 ? 2 : 1;
  if (!sps || n <= header) return false;
  return h265 ? h265_sps_size(sps + header, n - header, width, height)
              : h264_sps_size(sps + header, n - header, width, height);
}

}  // namespace rtsp
