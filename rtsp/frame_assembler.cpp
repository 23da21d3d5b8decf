/*
 * Turns the received RTSP byte stream into frames, at most one per call of assemble. Its loop
 * takes one interleaved unit at next_ or skips a reply, read_rtp_header narrows unit_start_ and
 * unit_end_ to the payload, and video goes to the depacketiser of the current codec. These record
 * payload in units_ as offsets into the receive buffer until a picture is complete and emit_video
 * lists its pieces; audio goes out at once through emit_audio. Buffer bytes move only in
 * need_more, which keeps everything from committed_ on and shifts the offsets to match.
 */
#include "rtsp/frame_assembler.h"

#include "rtsp/jpeg_header.h"
#include "rtsp/sps.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace rtsp {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Fewer than four bytes count as no start code, so emit_video then puts one in front.
bool starts_with_start_code(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Local wall-clock time in microseconds.
uint64_t local_time_us() {
  // gmtime_r gives UTC fields that mktime reads as local time, so as_local is off by the zone
  // offset, and 2 * now - as_local shifts now by the same amount the other way. At UTC+8, as_local
  // is now - 28800 and the result is now + 28800 seconds.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const time_t now = tv.tv_sec;
  tm utc{};
  gmtime_r(&now, &utc);
  const time_t as_local = mktime(&utc);
  return static_cast<uint64_t>(2 * static_cast<int64_t>(now) - static_cast<int64_t>(as_local)) * 1000000u +
         static_cast<uint64_t>(tv.tv_usec);
}

// Picture types of H.265 (RFC 7798 / H.265 table 7-1): the VCL types end a picture.
bool h265_is_vcl(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }
// These types make the frame an 'I' frame; the other VCL types make it 'P'.
bool h265_is_irap(uint32_t type) { return type >= 16 && type <= 21; }

}  // namespace

// The low byte goes first whatever the host's byte order: 0x1234 is stored as 0x34, 0x12. Offsets
// are not checked, so at + 1 must stay below size.
void JTFrameHead::put16(size_t at, uint16_t v) {
  bytes[at] = static_cast<uint8_t>(v);
  bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}
void JTFrameHead::put32(size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void JTFrameHead::put64(size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t JTFrameHead::get16(size_t at) const { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
uint32_t JTFrameHead::get32(size_t at) const {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
  return v;
}
uint64_t JTFrameHead::get64(size_t at) const {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

frame_assembler::frame_assembler() = default;

void frame_assembler::prime(const client::session_fields& f, bool audio_enabled) {
  // Set before the SPS is read, because sps_picture_size is told by it which syntax to expect. A
  // name other than JPEG or H265 selects h264.
  codec_kind_ = f.video_codec == "JPEG" ? jpeg : f.video_codec == "H265" ? h265 : h264;
  // A set missing from the description leaves the one already held in place.
  if (!f.sps.empty()) sps_ = f.sps;
  if (!f.pps.empty()) pps_ = f.pps;
  if (!f.vps.empty()) vps_ = f.vps;
  if (!f.sps.empty()) {
    uint16_t w = 0, h = 0;
    if (sps_picture_size(reinterpret_cast<const uint8_t*>(f.sps.data()), f.sps.size(), codec_kind_ != h264, w, h)) {
      width_ = w;
      height_ = h;
    }
  }
  audio_rate_ = f.audio_rate;
  audio_bits_ = static_cast<uint8_t>(f.audio_bits);
  audio_codec_ = static_cast<uint8_t>(f.audio_codec);
  audio_enabled_ = audio_enabled;
}

// Drops the finished part of the buffer and returns how many bytes remain at its start. With size_
// 1000, committed_ 700 and next_ 900, 300 bytes move to the front and next_ becomes 200.
int32_t frame_assembler::need_more() {
  // Nothing of the frame in progress lies before its first unit, so everything up to there goes.
  if (units_.empty() && next_ <= size_) committed_ = next_;
  if (committed_ == 0) return static_cast<int32_t>(size_);
  const size_t keep = committed_ < size_ ? size_ - committed_ : 0;
  // memmove, because the kept part can overlap its new place.
  if (keep) std::memmove(data_, data_ + committed_, keep);
  // Entries of the unfinished picture must follow their bytes, or emit_video would list the wrong
  // data.
  for (auto& e : units_) e.offset -= static_cast<uint32_t>(committed_);
  next_ -= committed_;
  committed_ = 0;
  return static_cast<int32_t>(keep);
}

int32_t frame_assembler::assemble(uint8_t* data, size_t size, std::vector<hl::buffer_view>& pieces, bool& frame_taken,
                                  bool& info_changed) {
  data_ = data;
  size_ = size;
  pieces.clear();
  if (frame_taken) {
    // Video units gathered before an audio frame went out still belong to their picture.
    if (last_was_video_) {
      // The picture in units_ has been delivered, so its entries go and the next slice may choose
      // the frame type anew.
      type_pending_ = true;
      units_.clear();
      frame_length_ = 0;
      jpeg_header_in_frame_ = false;
    }
    frame_taken = false;
  }
  for (;;) {
    // Five bytes are enough to read the '$' prefix with its length, or to compare with "RTSP".
    if (next_ >= size_ || size_ - next_ < 5) return need_more();
    const uint8_t* u = data_ + next_;
    uint8_t channel;
    if (u[0] == '$') {
      channel = u[1];
      const size_t len = be16(u + 2);
      // A unit is taken only when all of it has arrived. next_ has not moved yet, so the next call
      // reads the unit again from its '$'.
      if (size_ - next_ < 4 + len) return need_more();
      unit_start_ = next_ + 4;
      unit_end_ = unit_start_ + len;
      next_ = unit_end_;
    } else if (std::memcmp(u, "RTSP", 4) == 0) {
      // A reply in the stream (to a keep-alive): skipped with its body, unread.
      const void* end = memmem(u, size_ - next_, "\r\n\r\n", 4);
      if (!end) return need_more();
      const size_t head_len = static_cast<const uint8_t*>(end) - u + 4;
      size_t body = 0;
      // The copy gives find and strtoul a terminated string that ends with the reply's head.
      const std::string head(reinterpret_cast<const char*>(u), head_len);
      for (const char* name : {"Content-Length:", "content-length:", "CONTENT-LENGTH:"}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) {
          body = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
          break;
        }
      }
      // A body no receive buffer could hold is no reply.
      if (body > (2u << 20)) return unexpected_data;
      // The body may not have arrived yet, so next_ can pass size_. The check at the top of the
      // loop then waits, and need_more leaves committed_ alone until the buffer reaches next_.
      next_ += head_len + body;
      continue;
    } else {
      return unexpected_data;
    }

    // Channel 0 carries video and 2 audio; units on 1 and 3 are dropped unread.
    if (channel == 1 || channel == 3) continue;
    if (channel != 0 && channel != 2) return other_channel;
    if (!read_rtp_header()) return bad_rtp_header;
    if (channel == 2) {
      if (!audio_enabled_) continue;
      if (header_only_ || unit_end_ <= unit_start_) return bad_payload;
      emit_audio(pieces);
      // With video units still waiting, committed_ must stay before them, or need_more would
      // discard bytes that units_ refers to.
      if (units_.empty()) committed_ = next_;
      return 0;
    }
    // A packet that ends right after its RTP extension has no payload to depacketise and counts as
    // the end of the picture.
    bool complete = header_only_;
    if (!header_only_) {
      const bool ok = codec_kind_ == jpeg   ? depacketise_jpeg(complete, info_changed)
                      : codec_kind_ == h265 ? depacketise_h265(complete, info_changed)
                                            : depacketise_h264(complete, info_changed);
      if (!ok) return bad_payload;
    }
    if (!complete) continue;
    if (codec_kind_ == jpeg && !jpeg_header_in_frame_) {
      // Its first fragment was lost: a JPEG without its header cannot be decoded.
      units_.clear();
      frame_length_ = 0;
      type_pending_ = true;
      continue;
    }
    emit_video(pieces);
    // Everything up to here belongs to the frame just listed. The bytes stay where they are until
    // a later call reaches need_more.
    committed_ = next_;
    return 0;
  }
}

// Checks the header and cuts CSRC list, extension and padding off the unit; the members change
// only on success. For a 40-byte unit at 0 with first byte 0xB1, last byte 4 and an extension of 2
// words, the end drops to 36 and the start goes 12, 16, 28, leaving 8 payload bytes.
bool frame_assembler::read_rtp_header() {
  header_only_ = false;
  if (unit_end_ > size_ || unit_end_ < unit_start_ || unit_end_ - unit_start_ < 13) return false;
  const uint8_t* p = data_ + unit_start_;
  if ((p[0] >> 6) != 2) return false;
  size_t start = unit_start_ + 12;
  size_t end = unit_end_;
  if (p[0] & 0x20) {
    // The last byte counts the padding including itself; a count that would leave nothing after
    // the fixed header is refused.
    const size_t pad = data_[end - 1];
    if (pad >= end - start) return false;
    end -= pad;
  }
  start += 4u * (p[0] & 0x0f);
  if (start >= end) return false;
  if (p[0] & 0x10) {
    if (end - start < 4) return false;
    // The extension's length field counts 32-bit words after its own 4-byte header.
    start += 4 + 4u * be16(data_ + start + 2);
    if (start > end) return false;
    header_only_ = start == end;
  }
  marker_ = (p[1] & 0x80) != 0;
  timestamp_ = be32(p + 4);
  unit_start_ = start;
  unit_end_ = end;
  return true;
}

// Records a run of payload by offset, so nothing but the rebuilt NAL header is copied. Empty runs
// leave no entry. Flags 1 or 2 make emit_video write a start code and the header first, which is
// why 100 bytes of H.264 then count as 105.
void frame_assembler::add_entry(uint8_t flags, size_t offset, size_t length, const uint8_t* header,
                                size_t header_size) {
  if (length == 0) return;
  nal_entry e;
  e.flags = flags;
  e.offset = static_cast<uint32_t>(offset);
  e.length = static_cast<uint32_t>(length);
  if (header) std::memcpy(e.nal_header.data(), header, header_size);
  units_.push_back(e);
  frame_length_ += length + ((flags & 3) ? 4 + header_size : 0);
}

// Copies the set, header byte included, since the buffer bytes will move. Several sets of one kind
// before a picture are joined with start codes between them, and emit_video makes them current.
void frame_assembler::store_parameter_set(std::string& inband, size_t offset, size_t length) {
  const std::string nal(reinterpret_cast<const char*>(data_ + offset), length);
  if (replace_sets_ || inband.empty()) {
    inband = nal;
    replace_sets_ = false;
  } else {
    inband.append(reinterpret_cast<const char*>(start_code_.data()), start_code_.size());
    inband += nal;
  }
}

// The first slice decides the type of the whole frame; later calls do nothing until assemble sets
// type_pending_ again.
void frame_assembler::set_type(char type) {
  if (!type_pending_) return;
  frame_type_ = type;
  type_pending_ = false;
}

void frame_assembler::update_size(uint16_t w, uint16_t h, bool& info_changed) {
  // A zero dimension does not count as a change by itself.
  if ((w != 0 && w != width_) || (h != 0 && h != height_)) {
    width_ = w;
    height_ = h;
    info_changed = true;
  }
}

bool frame_assembler::depacketise_h264(bool& complete, bool& info_changed) {
  const uint8_t nal = data_[unit_start_];
  // A unit with the forbidden bit set is skipped without failing the stream.
  if (nal & 0x80) return true;
  const uint32_t type = nal & 0x1f;
  if (type >= 1 && type <= 23) {
    const size_t body = unit_start_ + 1;
    const size_t len = unit_end_ - body;
    if (type == 7) {
      uint16_t w = 0, h = 0;
      if (!h264_sps_size(data_ + body, len, w, h)) return false;
      update_size(w, h, info_changed);
      store_parameter_set(inband_sps_, unit_start_, unit_end_ - unit_start_);
    } else if (type == 8) {
      store_parameter_set(inband_pps_, unit_start_, unit_end_ - unit_start_);
    } else {
      // The header byte is kept in the entry and the body referenced without it. Units such as SEI
      // wait in units_ until a slice, type 1 or 5, completes the picture.
      add_entry(1, body, len, &nal, 1);
      if (type == 1 || type == 5) {
        set_type(type == 5 ? 'I' : 'P');
        complete = true;
      }
    }
    return true;
  }
  if (type != 28) return false;  // aggregation packets and FU-B are not taken
  if (unit_end_ - unit_start_ < 2) return false;
  const uint8_t fu = data_[unit_start_ + 1];
  if (fu & 0x20) return false;
  const uint32_t fu_type = fu & 0x1f;
  // The original NAL header is rebuilt from the top three bits of the indicator and the type in
  // the FU header: 0x7c and 0x85 give 0x65, an IDR slice.
  const uint8_t header = static_cast<uint8_t>((nal & 0xe0) | fu_type);
  const bool picture = fu_type == 1 || fu_type == 5;
  if (picture) set_type(fu_type == 5 ? 'I' : 'P');
  // Later fragments get flags 0, so emit_video appends their bytes directly to the first fragment.
  add_entry((fu & 0x80) ? 2 : 0, unit_start_ + 2, unit_end_ - unit_start_ - 2, &header, 1);
  // Only the last fragment of a slice ends a picture; a fragmented SEI or other unit does not.
  if ((fu & 0x40) && picture) complete = true;
  return true;
}

// Works like the H.264 path, but with a two-byte NAL header whose type sits in bits 1 to 6 of the
// first byte: 0x42 gives 33, an SPS.
bool frame_assembler::depacketise_h265(bool& complete, bool& info_changed) {
  if (unit_end_ - unit_start_ < 2) return false;
  const uint8_t h0 = data_[unit_start_];
  const uint8_t h1 = data_[unit_start_ + 1];
  if (h0 & 0x80) return true;
  const uint32_t type = (h0 >> 1) & 0x3f;
  if (type <= 47) {
    const size_t body = unit_start_ + 2;
    const size_t len = unit_end_ - body;
    if (type == 33) {
      uint16_t w = 0, h = 0;
      if (!h265_sps_size(data_ + body, len, w, h)) return false;
      update_size(w, h, info_changed);
      store_parameter_set(inband_sps_, unit_start_, unit_end_ - unit_start_);
    } else if (type == 32) {
      store_parameter_set(inband_vps_, unit_start_, unit_end_ - unit_start_);
    } else if (type == 34) {
      store_parameter_set(inband_pps_, unit_start_, unit_end_ - unit_start_);
    } else {
      const uint8_t header[2] = {h0, h1};
      add_entry(1, body, len, header, 2);
      if (h265_is_vcl(type)) {
        set_type(h265_is_irap(type) ? 'I' : 'P');
        complete = true;
      }
    }
    return true;
  }
  if (type != 49) return false;  // aggregation packets and unknown types are not taken
  if (unit_end_ - unit_start_ < 3) return false;
  const uint8_t fu = data_[unit_start_ + 2];
  const uint32_t fu_type = fu & 0x3f;
  // The type is replaced while the forbidden bit, the layer id and the second byte are kept: 0x62
  // with FU header 0x93 gives 0x26, type 19.
  const uint8_t header[2] = {static_cast<uint8_t>((h0 & 0x81) | (fu_type << 1)), h1};
  const bool picture = h265_is_vcl(fu_type);
  if (picture) set_type(h265_is_irap(fu_type) ? 'I' : 'P');
  add_entry((fu & 0x80) ? 2 : 0, unit_start_ + 3, unit_end_ - unit_start_ - 3, header, 2);
  if ((fu & 0x40) && picture) complete = true;
  return true;
}

// Collects fragments until the RTP marker bit. The fragment at offset 0 supplies the JPEG header,
// which is held outside the receive buffer.
bool frame_assembler::depacketise_jpeg(bool& complete, bool& info_changed) {
  jpeg_packet jp;
  if (!read_jpeg_packet(data_, unit_end_, unit_start_, jp)) return false;
  if (jp.fragment_offset == 0) {
    if (!jp.jpeg_header) return false;
    if (jpeg_header_in_frame_) {
      // A new picture began before the last one ended: that one is incomplete.
      units_.clear();
      frame_length_ = 0;
    }
    jpeg_header_ = jp.jpeg_header;
    jpeg_header_length_ = jp.jpeg_header_length;
    jpeg_header_in_frame_ = true;
    frame_length_ += jpeg_header_length_;
  }
  if (jp.payload_offset >= unit_end_) return false;
  add_entry(0, jp.payload_offset, unit_end_ - jp.payload_offset, nullptr, 0);
  if (marker_) {
    // Every JPEG picture is complete in itself, so the type is set directly.
    frame_type_ = 'I';
    type_pending_ = false;
    update_size(jp.width, jp.height, info_changed);
    complete = true;
  }
  return true;
}

void frame_assembler::fill_common_head(uint64_t pts) {
  std::memcpy(head_.bytes.data(), "WZFm", 4);
  // Keeps only the top bit of the channel byte.
  head_.bytes[JTFrameHead::Channel] &= 0x80;
  head_.put64(JTFrameHead::Time, local_time_us());
  head_.put64(JTFrameHead::Pts, pts);
}

// Lists the head, any parameter sets and the gathered units in stream order, then fills in the
// head. timestamp_ is that of the packet that completed the picture.
void frame_assembler::emit_video(std::vector<hl::buffer_view>& pieces) {
  // Sets received in the stream replace the current ones here, before an 'I' frame lists them.
  for (auto [inband, current] : {std::pair{&inband_vps_, &vps_}, {&inband_sps_, &sps_}, {&inband_pps_, &pps_}}) {
    if (inband->empty()) continue;
    *current = std::move(*inband);
    inband->clear();
  }
  replace_sets_ = true;
  last_was_video_ = true;
  pieces.emplace_back(head_.bytes.data(), JTFrameHead::size);
  if (codec_kind_ == jpeg) pieces.emplace_back(jpeg_header_.get(), jpeg_header_length_);
  // Each H.264 or H.265 'I' frame carries its parameter sets in front, so decoding can begin
  // there.
  if (frame_type_ == 'I' && codec_kind_ != jpeg) {
    for (const std::string* set : {&vps_, &sps_, &pps_}) {
      if (set->empty()) continue;
      if (!starts_with_start_code(reinterpret_cast<const uint8_t*>(set->data()), set->size()))
        pieces.emplace_back(start_code_.data(), start_code_.size());
      pieces.emplace_back(set->data(), set->size());
    }
  }
  const size_t header_size = codec_kind_ == h265 ? 2 : 1;
  for (const nal_entry& e : units_) {
    if (e.flags & 3) {
      if (!starts_with_start_code(data_ + e.offset, e.length)) pieces.emplace_back(start_code_.data(), start_code_.size());
      pieces.emplace_back(e.nal_header.data(), header_size);
    }
    pieces.emplace_back(data_ + e.offset, e.length);
  }
  // The size is what the pieces hold, whatever was counted on the way.
  uint64_t total = 0;
  // Starts at 1 because the size leaves out the head, which is piece 0.
  for (size_t i = 1; i < pieces.size(); ++i) total += pieces[i].size;
  // Converts 90 kHz ticks to microseconds: 90000 becomes 1000000. It is widened first because the
  // product can exceed 32 bits.
  fill_common_head(uint64_t{timestamp_} * 1000 / 90);
  head_.put8(JTFrameHead::FrameType, static_cast<uint8_t>(frame_type_));
  head_.put8(JTFrameHead::EncodeType, codec_kind_ == jpeg ? 5 : codec_kind_ == h265 ? 8 : 2);
  head_.put32(JTFrameHead::FrameNo, static_cast<uint32_t>(video_count_++));
  head_.put32(JTFrameHead::FrameSize, static_cast<uint32_t>(total));
  head_.put16(JTFrameHead::Width, width_);
  head_.put16(JTFrameHead::Height, height_);
  head_.put8(JTFrameHead::BitsPerSample, 1);
  head_.put16(JTFrameHead::PackLen, 0);
}

// Sends one packet as one frame, with a 4-byte prefix holding half the payload length, low byte
// first: 600 bytes give 300, stored as 0x2c, 0x01. units_ is left alone, and last_was_video_ tells
// assemble to keep it.
void frame_assembler::emit_audio(std::vector<hl::buffer_view>& pieces) {
  const size_t len = unit_end_ - unit_start_;
  audio_prefix_[0] = 0;
  audio_prefix_[1] = 1;
  audio_prefix_[2] = static_cast<uint8_t>((len / 2) & 0xff);
  audio_prefix_[3] = static_cast<uint8_t>((len / 2) >> 8);
  last_was_video_ = false;
  // One tick counts as 125 microseconds, so 8000 ticks make a second.
  fill_common_head(uint64_t{timestamp_} * 125);
  head_.put8(JTFrameHead::FrameType, 'A');
  head_.put8(JTFrameHead::EncodeType, audio_codec_);
  head_.put32(JTFrameHead::FrameNo, static_cast<uint32_t>(audio_count_++));
  head_.put32(JTFrameHead::FrameSize, static_cast<uint32_t>(len + 4));
  // These four bytes share their place with Width and Height, so each kind of frame must write its
  // own values into the reused head.
  head_.put32(JTFrameHead::SampleRate, audio_rate_);
  head_.put8(JTFrameHead::AudioChannels, 1);
  head_.put8(JTFrameHead::BitsPerSample, audio_bits_);
  head_.put16(JTFrameHead::PackLen, static_cast<uint16_t>(len + 4));
  pieces.emplace_back(head_.bytes.data(), JTFrameHead::size);
  pieces.emplace_back(audio_prefix_.data(), audio_prefix_.size());
  pieces.emplace_back(data_ + unit_start_, len);
}

}  // namespace rtsp
