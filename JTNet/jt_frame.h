// The 40-byte head in front of every media frame block (head, then payload), shared by the
// stream clients, record files, frame buffer, RTSP live path and player. One definition only.
#pragma once

#include "le_bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// In-memory form. The byte form is little-endian; read and write it with jt_frame_head_decode /
// jt_frame_head_encode, never by casting a buffer.
struct __JT_FRAME_S__ {
    char magic[4];       // "WZFm"; "WZFe" while a private record file keeps the payload enciphered
    uint8_t type;        // frame type letter (JT_FRAME_TYPE_*)
    uint8_t codec;       // codec number of the payload
    uint8_t channel;     // 0-based
    uint8_t flags;       // bit 0: decode only
    uint32_t frame_no;   // running number per stream; the control code in a control frame
    uint32_t FrameSize;  // payload bytes after the head; 0 in a control frame
    uint64_t time;       // microseconds, device wall clock counted as if it were UTC
    uint64_t pts;        // microseconds; equals time where the producer has no separate clock
    union {
        struct {
            uint16_t width;
            uint16_t height;
            uint8_t fps;
            uint8_t reserved[3];
        } video;
        struct {
            uint32_t sample_rate;
            uint8_t channels;
            uint8_t bits;
            uint16_t PackLen;  // block length: the payload is a whole number of such blocks
        } AudioHead;
    };
};
static_assert(sizeof(__JT_FRAME_S__) == 40, "the frame head is 40 bytes");

namespace wznet {

constexpr size_t kJtFrameHeadSize = 40;
constexpr uint8_t kJtFrameDecodeOnly = 0x01;

enum JT_FRAME_TYPE : uint8_t {
    JT_FRAME_TYPE_I = 'I',
    JT_FRAME_TYPE_P = 'P',
    JT_FRAME_TYPE_V = 'V',
    JT_FRAME_TYPE_A = 'A',
    JT_FRAME_TYPE_J = 'J',  // key frame, AES-128 enciphered
    JT_FRAME_TYPE_K = 'K',  // key frame, AES-256 enciphered
    JT_FRAME_TYPE_B = 'B',  // audio, AES-128 enciphered
    JT_FRAME_TYPE_C = 'C',  // audio, AES-256 enciphered
};

// Codec numbers producers of this system write.
constexpr uint8_t kJtCodecH264 = 2;
constexpr uint8_t kJtCodecH265 = 8;
constexpr uint8_t kJtCodecMjpegMp4 = 4;
constexpr uint8_t kJtCodecMjpegRtsp = 5;
constexpr uint8_t kJtAudioG711A = 1;
constexpr uint8_t kJtAudioG711U = 2;
constexpr uint8_t kJtAudioAac = 10;
constexpr uint8_t kJtAudioG726_16 = 36;
constexpr uint8_t kJtAudioG726_24 = 37;
constexpr uint8_t kJtAudioG726_32 = 38;
constexpr uint8_t kJtAudioG726_40 = 39;
constexpr uint8_t kJtAudioPassThrough = 200;

// Payload length limits of the two checking readers.
constexpr uint32_t kJtPlayerMaxPayload = 0xFFFFFF;
constexpr uint32_t kJtStreamMaxPayload = 0x1000000;

enum class JtVideoCodec { none, h264, h265, mjpeg };

inline JtVideoCodec jt_video_codec(uint8_t codec)
{
    switch (codec) {
    case 1: case 2: case 9: return JtVideoCodec::h264;
    case 7: case 8: case 10: return JtVideoCodec::h265;
    case 4: case 5: return JtVideoCodec::mjpeg;
    default: return JtVideoCodec::none;
    }
}

inline bool jt_is_video_type(uint8_t t)
{
    return t == 'I' || t == 'P' || t == 'V' || t == 'J' || t == 'K';
}
inline bool jt_is_audio_type(uint8_t t) { return t == 'A' || t == 'B' || t == 'C'; }
inline bool jt_is_key_type(uint8_t t) { return t == 'I' || t == 'J' || t == 'K'; }
inline bool jt_is_enciphered_type(uint8_t t) { return t == 'J' || t == 'K' || t == 'B' || t == 'C'; }
// AES key length of an enciphered type: 16 for 'J'/'B', 32 for 'K'/'C', 0 otherwise.
inline size_t jt_cipher_key_len(uint8_t t)
{
    return (t == 'J' || t == 'B') ? 16 : (t == 'K' || t == 'C') ? 32 : 0;
}
// The plain type a deciphered frame takes.
inline uint8_t jt_plain_type(uint8_t t)
{
    return (t == 'J' || t == 'K') ? 'I' : (t == 'B' || t == 'C') ? 'A' : t;
}

inline bool jt_magic_is(const char magic[4], const char* want) { return std::memcmp(magic, want, 4) == 0; }
// Strict readers (stream clients, live stream, decoder, AVI) accept only "WZFm".
inline bool jt_magic_plain(const char magic[4]) { return jt_magic_is(magic, "WZFm"); }
// The record-file base accepts "WZFm" and "WZFe": bit 3 of the fourth byte forced on.
inline bool jt_magic_record(const char magic[4])
{
    return magic[0] == 'W' && magic[1] == 'Z' && magic[2] == 'F' && (static_cast<uint8_t>(magic[3]) | 0x08) == 'm';
}

// Enciphered region of a payload of length len: [offset, offset + size).
struct JtCipherRegion {
    size_t offset = 0;
    size_t size = 0;
};
inline JtCipherRegion jt_cipher_region(uint8_t type, size_t len)
{
    if (jt_is_key_type(type) && len >= 256)
        return {0, 256};
    return {len % 16, len - len % 16};
}

inline void jt_frame_head_encode(const __JT_FRAME_S__& h, uint8_t out[kJtFrameHeadSize])
{
    std::memcpy(out, h.magic, 4);
    out[4] = h.type;
    out[5] = h.codec;
    out[6] = h.channel;
    out[7] = h.flags;
    store_le32(out + 8, h.frame_no);
    store_le32(out + 12, h.FrameSize);
    store_le64(out + 16, h.time);
    store_le64(out + 24, h.pts);
    if (jt_is_audio_type(h.type)) {
        store_le32(out + 32, h.AudioHead.sample_rate);
        out[36] = h.AudioHead.channels;
        out[37] = h.AudioHead.bits;
        store_le16(out + 38, h.AudioHead.PackLen);
    } else {
        store_le16(out + 32, h.video.width);
        store_le16(out + 34, h.video.height);
        out[36] = h.video.fps;
        std::memcpy(out + 37, h.video.reserved, 3);
    }
}

// Reads a head from len bytes; false when fewer than 40 are present. Does not judge the magic.
[[nodiscard]] inline bool jt_frame_head_decode(const uint8_t* in, size_t len, __JT_FRAME_S__& h)
{
    if (in == nullptr || len < kJtFrameHeadSize)
        return false;
    std::memcpy(h.magic, in, 4);
    h.type = in[4];
    h.codec = in[5];
    h.channel = in[6];
    h.flags = in[7];
    h.frame_no = load_le32(in + 8);
    h.FrameSize = load_le32(in + 12);
    h.time = load_le64(in + 16);
    h.pts = load_le64(in + 24);
    if (jt_is_audio_type(h.type)) {
        h.AudioHead.sample_rate = load_le32(in + 32);
        h.AudioHead.channels = in[36];
        h.AudioHead.bits = in[37];
        h.AudioHead.PackLen = load_le16(in + 38);
    } else {
        h.video.width = load_le16(in + 32);
        h.video.height = load_le16(in + 34);
        h.video.fps = in[36];
        std::memcpy(h.video.reserved, in + 37, 3);
    }
    return true;
}

// A head with the magic and everything else zero.
inline __JT_FRAME_S__ jt_frame_head_new()
{
    __JT_FRAME_S__ h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "WZFm", 4);
    return h;
}

// Control frame (payload length 0): code 0 and 1 may announce a frame, copying its magic, type,
// codec and channel and bits 0 and 7 of its flags; other control frames are zero but the code.
inline __JT_FRAME_S__ jt_control_frame(uint32_t code, const __JT_FRAME_S__* announced = nullptr)
{
    __JT_FRAME_S__ h;
    std::memset(&h, 0, sizeof h);
    if (announced != nullptr && code <= 1) {
        std::memcpy(h.magic, announced->magic, 4);
        h.type = announced->type;
        h.codec = announced->codec;
        h.channel = announced->channel;
        h.flags = announced->flags & 0x81u;
    }
    h.frame_no = code;
    return h;
}

// Rounding of the microsecond time to seconds and milliseconds.
inline uint64_t jt_time_seconds(uint64_t us) { return (us + 500000) / 1000000; }
inline uint64_t jt_time_millis(uint64_t us) { return (us + 500) / 1000; }

}  // namespace wznet
