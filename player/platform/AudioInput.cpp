/*
 * Feeds 16-bit PCM to a sink from either an ALSA capture device or a file read into memory. Each
 * Open starts a thread that calls the sink, and Close sets a shared stop flag and joins that
 * thread. The sink therefore runs off the caller's thread and must not call Close itself, as a
 * thread cannot join itself.
 */
#include "platform/AudioInput.h"

#include "le_bytes.h"
#include "platform/AlsaPcm.h"
#include "platform/FactorySlot.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace jtplay {

void AudioInputs::Install(AudioInputFactory factory)
{
    FactorySlot<AudioInput, AlsaAudioInput>::Install(std::move(factory));
}

std::unique_ptr<AudioInput> AudioInputs::Create()
{
    return FactorySlot<AudioInput, AlsaAudioInput>::Create();
}

int WavAudioInput::Open(int, int, int, PcmSink sink)
{
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr)
        return -1;
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.insert(all.end(), buf, buf + n);
    std::fclose(f);
    // The PCM of the "data" chunk; a file without one is taken as raw PCM.
    size_t at = 12, data = 0, len = all.size();
    while (all.size() >= 12 && at + 8 <= all.size()) {
        const uint32_t size = wznet::load_le32(all.data() + at + 4);
        if (std::memcmp(all.data() + at, "data", 4) == 0) {
            data = at + 8;
            // A declared size beyond the end of the file is cut to the bytes present.
            len = std::min<size_t>(size, all.size() - data);
            break;
        }
        if (size > all.size() - at - 8)
            break;
        // RIFF chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    if (data == 0)
        len = all.size();
    stop_ = false;
    // The thread owns the bytes. Only full blocks are sent: 2000 bytes give two blocks, and the
    // last 80 are left out.
    thread_ = std::thread([this, sink, all = std::move(all), data, len] {
        for (size_t off = 0; off + 960 <= len && !stop_.load(); off += 960)
            sink(all.data() + data + off, 960);
    });
    return 0;
}

void WavAudioInput::Close()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

int AlsaAudioInput::Open(int sample_rate, int channels, int bits, PcmSink sink)
{
    if (pcm_ != nullptr)
        return 0;
    if (sample_rate <= 0 || channels <= 0 || bits != 16)
        return -1;
    snd_pcm_t* pcm = open_alsa_s16(device_, SND_PCM_STREAM_CAPTURE, sample_rate, channels);
    if (pcm == nullptr)
        return -1;
    pcm_ = pcm;
    stop_ = false;
    thread_ = std::thread([this, pcm, channels, sink] {
        std::vector<int16_t> block(size_t(480) * size_t(channels));
        while (!stop_.load()) {
            snd_pcm_sframes_t got = snd_pcm_readi(pcm, block.data(), 480);
            if (got < 0) {
                // Recovery covers overruns, interrupts and suspends; another error ends the
                // capture thread.
                if (snd_pcm_recover(pcm, int(got), 1) < 0)
                    break;
                continue;
            }
            // A read may return fewer than 480 frames, so the length follows got.
            sink(reinterpret_cast<const uint8_t*>(block.data()), size_t(got) * size_t(channels) * 2);
        }
    });
    return 0;
}

void AlsaAudioInput::Close()
{
    stop_ = true;
    // Dropping the stream keeps the thread from waiting on further capture. The handle is closed
    // only after the join, because the thread uses its own copy of the pointer.
    if (pcm_ != nullptr)
        snd_pcm_drop(static_cast<snd_pcm_t*>(pcm_));
    if (thread_.joinable())
        thread_.join();
    if (pcm_ != nullptr)
        snd_pcm_close(static_cast<snd_pcm_t*>(pcm_));
    pcm_ = nullptr;
}

}  // namespace jtplay
