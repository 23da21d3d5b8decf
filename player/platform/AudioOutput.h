// The sound device behind the playing audio object: ALSA on this platform, a null device and a
// WAV-file device for tests. Blocks of 16-bit little-endian PCM go in; the device plays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jtplay {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Opens the device for the format; 0, or -1 when it cannot be opened.
    virtual int Open(int sample_rate, int channels, int bits) = 0;
    // Plays one block; 0, or -1 when the device refused it.
    virtual int Write(const uint8_t* pcm, size_t n) = 0;
    virtual void Close() = 0;
    // 0.0 to 1.0.
    virtual void SetVolume(double volume) = 0;
};

using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

class AudioOutputs {
public:
    // The device new playing objects get; without one installed: ALSA's "default" device.
    static void Install(AudioOutputFactory factory);
    static std::unique_ptr<AudioOutput> Create();
};

// Takes every block and drops it.
class NullAudioOutput : public AudioOutput {
public:
    int Open(int, int, int) override { return 0; }
    int Write(const uint8_t*, size_t n) override
    {
        bytes_ += n;
        return 0;
    }
    void Close() override {}
    void SetVolume(double) override {}
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t bytes_ = 0;
};

// Writes the blocks into a WAV file (volume applied), and notes the player clock at each block,
// so tests on virtual time can see when sound was handed to the device.
class WavAudioOutput : public AudioOutput {
public:
    explicit WavAudioOutput(std::string path) : path_(std::move(path)) {}
    ~WavAudioOutput() override { Close(); }
    int Open(int sample_rate, int channels, int bits) override;
    int Write(const uint8_t* pcm, size_t n) override;
    void Close() override;
    void SetVolume(double volume) override { volume_ = volume; }
    const std::vector<uint64_t>& BlockTimesMs() const { return times_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
    uint32_t data_bytes_ = 0;
    double volume_ = 0.5;
    std::vector<uint64_t> times_;
};

// ALSA playback (snd_pcm_writei, S16_LE, interleaved) on a named device.
class AlsaAudioOutput : public AudioOutput {
public:
    explicit AlsaAudioOutput(std::string device = "default") : device_(std::move(device)) {}
    ~AlsaAudioOutput() override { Close(); }
    int Open(int sample_rate, int channels, int bits) override;
    int Write(const uint8_t* pcm, size_t n) override;
    void Close() override;
    void SetVolume(double volume) override { volume_ = volume; }

private:
    std::string device_;
    void* pcm_ = nullptr;  // snd_pcm_t
    int channels_ = 1;
    double volume_ = 0.5;
    std::vector<int16_t> scaled_;
};

}  // namespace jtplay
