/*
 * Plays 16-bit PCM to an ALSA device or records it into a WAV file, scaling the samples by the
 * volume first. Both outputs follow Open, Write, Close: a Write without an open target fails, and
 * a second Open keeps the current target and its format. For a WAV file, Close also completes the
 * header, whose sizes are unknown until then.
 */
#include "platform/AudioOutput.h"

#include "core/PlayClock.h"
#include "le_bytes.h"
#include "platform/AlsaPcm.h"
#include "platform/FactorySlot.h"

#include <cstdio>
#include <cstring>

namespace jtplay {

namespace {
// Software volume: the device gets the samples scaled by the 0 to 1 queue volume (1 leaves
// them as they are).
void scale(const uint8_t* pcm, size_t n, double volume, std::vector<int16_t>& out)
{
    // An odd trailing byte is dropped, since it is only half a sample.
    out.resize(n / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int16_t s = int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        // The cast truncates toward zero: -3 at volume 0.5 becomes -1. A volume within 0 to 1
        // keeps the result in the int16_t range.
        out[i] = int16_t(double(s) * volume);
    }
}
}  // namespace

void AudioOutputs::Install(AudioOutputFactory factory)
{
    FactorySlot<AudioOutput, AlsaAudioOutput>::Install(std::move(factory));
}

std::unique_ptr<AudioOutput> AudioOutputs::Create()
{
    return FactorySlot<AudioOutput, AlsaAudioOutput>::Create();
}

int WavAudioOutput::Open(int sample_rate, int channels, int bits)
{
    if (file_ != nullptr)
        return 0;
    if (sample_rate <= 0 || channels <= 0 || bits != 16)
        return -1;
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr)
        return -1;
    // The remaining bytes start as zero, so both size fields stay 0 until Close fills them in.
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    wznet::store_le32(h + 16, 16);
    wznet::store_le16(h + 20, 1);
    wznet::store_le16(h + 22, uint16_t(channels));
    wznet::store_le32(h + 24, uint32_t(sample_rate));
    // Bytes per second: 8000 Hz mono gives 16000, with 2 bytes per frame in the next field.
    wznet::store_le32(h + 28, uint32_t(sample_rate * channels * 2));
    wznet::store_le16(h + 32, uint16_t(channels * 2));
    wznet::store_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    data_bytes_ = 0;
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h ? 0 : -1;
}

int WavAudioOutput::Write(const uint8_t* pcm, size_t n)
{
    if (file_ == nullptr || pcm == nullptr)
        return -1;
    // The time is taken before the file write, so a failed write leaves an entry too.
    times_.push_back(play_now_ms());
    std::vector<int16_t> s;
    scale(pcm, n, volume_, s);
    if (std::fwrite(s.data(), 2, s.size(), file_) != s.size())
        return -1;
    data_bytes_ += uint32_t(s.size() * 2);
    return 0;
}

void WavAudioOutput::Close()
{
    if (file_ == nullptr)
        return;
    uint8_t b[4];
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. After 960 bytes
    // of PCM, offset 4 gets 996 and offset 40 gets 960.
    wznet::store_le32(b, data_bytes_ + 36);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(b, 1, 4, file_);
    wznet::store_le32(b, data_bytes_);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(b, 1, 4, file_);
    std::fclose(file_);
    file_ = nullptr;
}

int AlsaAudioOutput::Open(int sample_rate, int channels, int bits)
{
    if (pcm_ != nullptr)
        return 0;
    if (sample_rate <= 0 || channels <= 0 || bits != 16)
        return -1;
    snd_pcm_t* pcm = open_alsa_s16(device_, SND_PCM_STREAM_PLAYBACK, sample_rate, channels);
    if (pcm == nullptr)
        return -1;
    pcm_ = pcm;
    channels_ = channels;
    return 0;
}

int AlsaAudioOutput::Write(const uint8_t* data, size_t n)
{
    auto* pcm = static_cast<snd_pcm_t*>(pcm_);
    if (pcm == nullptr || data == nullptr)
        return -1;
    scale(data, n, volume_, scaled_);
    // ALSA counts frames, not samples: 960 bytes are 480 samples, or 240 frames in stereo.
    const snd_pcm_uframes_t frames = scaled_.size() / size_t(channels_);
    snd_pcm_sframes_t put = snd_pcm_writei(pcm, scaled_.data(), frames);
    // After an underrun or similar error the whole block is tried once more; if recovery fails,
    // put keeps the error.
    if (put < 0)
        put = snd_pcm_recover(pcm, int(put), 1) == 0 ? snd_pcm_writei(pcm, scaled_.data(), frames) : put;
    // A partial write also counts as failure.
    return put == snd_pcm_sframes_t(frames) ? 0 : -1;
}

void AlsaAudioOutput::Close()
{
    if (pcm_ != nullptr) {
        auto* pcm = static_cast<snd_pcm_t*>(pcm_);
        // Dropping discards samples still queued, so Close does not wait for them to play out.
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
    pcm_ = nullptr;
}

}  // namespace jtplay
