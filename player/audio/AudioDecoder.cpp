/*
 * Holds at most one spandsp decoder state, chosen by Prepare, and appends what Decode makes with
 * it to the caller's buffer as 16-bit PCM; Prepare has to succeed before Decode can give anything
 * but -1.
 */
#include "audio/AudioDecoder.h"

#include <spandsp.h>

namespace jtplay {

AudioDecoder::~AudioDecoder()
{
    Release();
}

void AudioDecoder::Release()
{
    if (g711_ != nullptr)
        g711_free(g711_);
    if (g726_ != nullptr)
        g726_free(g726_);
    g711_ = nullptr;
    g726_ = nullptr;
    codec_ = 0;
}

bool AudioDecoder::Prepare(int codec)
{
    // Frees the former state first, so that g711_ and g726_ are never both set and a repeated
    // codec starts afresh.
    Release();
    codec_ = codec;
    if (codec == kAudioG711A || codec == kAudioG711U) {
        g711_ = g711_init(nullptr, codec == kAudioG711A ? G711_ALAW : G711_ULAW);
        return g711_ != nullptr;
    }
    if (codec >= kAudioG726_16 && codec <= kAudioG726_40) {
        g726_ = g726_init(nullptr, G726BitRate(codec), G726_ENCODING_LINEAR, kG726Packing);
        return g726_ != nullptr;
    }
    return false;
}

int AudioDecoder::Decode(const uint8_t* data, size_t n, WZAudioBuffer& out)
{
    if (data == nullptr || n == 0 || n > 0x100000)
        return -1;
    // G.726 at 16 kbit/s gives four samples of two bytes per input byte.
    out.ensureWritableBytes(n * 8);
    auto* pcm = reinterpret_cast<int16_t*>(out.beginWrite());
    int samples = -1;
    if (g711_ != nullptr)
        samples = g711_decode(g711_, pcm, data, int(n));
    else if (g726_ != nullptr)
        samples = g726_decode(g726_, pcm, data, int(n));
    if (samples < 1)
        return -1;
    // The decoders count samples, the buffer bytes: 160 bytes of G.711 give 160 samples, so 320
    // bytes are committed.
    out.hasWritten(size_t(samples) * 2);
    return samples * 2;
}

}  // namespace jtplay
