// The audio decoders of the player: G.711 A-law and mu-law, G.726 at 16 to 40 kbit/s (spandsp),
// into 16-bit linear PCM.
#pragma once

#include "audio/WZAudioBuffer.h"

#include <cstddef>
#include <cstdint>

struct g711_state_s;
struct g726_state_s;

namespace jtplay {

// Codec numbers of audio frames.
constexpr int kAudioG711A = 1;
constexpr int kAudioG711U = 2;
constexpr int kAudioAac = 10;
constexpr int kAudioG726_16 = 36;
constexpr int kAudioG726_40 = 39;
constexpr int kAudioPassThrough = 200;

// G.726 code words packed as the devices pack them: spandsp's "left" packing, which is the bit
// order of ffmpeg's big-endian "g726" format (pinned by a test).
constexpr int kG726Packing = 1;  // G726_PACKING_LEFT

class AudioDecoder {
public:
    AudioDecoder() = default;
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Prepares the decoder of a codec; false for a codec that cannot be decoded.
    bool Prepare(int codec);
    int Codec() const { return codec_; }
    // Decodes n bytes and appends the PCM to out: the PCM bytes appended, or -1 on failure.
    int Decode(const uint8_t* data, size_t n, WZAudioBuffer& out);
    static int G726BitRate(int codec) { return codec >= 36 && codec <= 39 ? (codec - 34) * 8000 : 0; }

private:
    void Release();

    int codec_ = 0;
    g711_state_s* g711_ = nullptr;
    g726_state_s* g726_ = nullptr;
};

}  // namespace jtplay
