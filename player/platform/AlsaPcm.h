#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace jtplay {

// Opens an ALSA device for interleaved S16_LE at the given rate and channel count, with about a
// third of a second of latency (the 960-byte blocks arrive every 60 ms at 8 kHz). Null on failure.
inline snd_pcm_t* open_alsa_s16(const std::string& device, snd_pcm_stream_t stream, int sample_rate,
                                int channels)
{
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), stream, 0) < 0)
        return nullptr;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels),
                           unsigned(sample_rate), 1, 300000) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

}  // namespace jtplay
