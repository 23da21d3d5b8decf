// The microphone behind the recording audio object: ALSA capture on this platform, a null input
// and a WAV-file input for tests. Captured 16-bit little-endian PCM goes to the sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace jtplay {

using PcmSink = std::function<void(const uint8_t* pcm, size_t n)>;

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Starts capturing into the sink; 0, or -1 when the device cannot be opened.
    virtual int Open(int sample_rate, int channels, int bits, PcmSink sink) = 0;
    virtual void Close() = 0;
};

using AudioInputFactory = std::function<std::unique_ptr<AudioInput>()>;

class AudioInputs {
public:
    // The microphone new recording objects get; without one installed: ALSA's "default" device.
    static void Install(AudioInputFactory factory);
    static std::unique_ptr<AudioInput> Create();
};

// Captures nothing.
class NullAudioInput : public AudioInput {
public:
    int Open(int, int, int, PcmSink) override { return 0; }
    void Close() override {}
};

// Plays a WAV file's PCM into the sink in 960-byte blocks, as fast as the sink takes them.
class WavAudioInput : public AudioInput {
public:
    explicit WavAudioInput(std::string path) : path_(std::move(path)) {}
    ~WavAudioInput() override { Close(); }
    int Open(int sample_rate, int channels, int bits, PcmSink sink) override;
    void Close() override;

private:
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// ALSA capture (snd_pcm_readi, S16_LE) on a thread of its own.
class AlsaAudioInput : public AudioInput {
public:
    explicit AlsaAudioInput(std::string device = "default") : device_(std::move(device)) {}
    ~AlsaAudioInput() override { Close(); }
    int Open(int sample_rate, int channels, int bits, PcmSink sink) override;
    void Close() override;

private:
    std::string device_;
    void* pcm_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace jtplay
