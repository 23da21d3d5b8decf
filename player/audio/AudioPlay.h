// The playing audio object: decodes audio frames into PCM and hands the device 960-byte blocks
// once two are buffered.
#pragma once

#include "audio/AudioDecoder.h"
#include "audio/WZAudioBuffer.h"
#include "core/CallbackGate.h"
#include "platform/AudioOutput.h"
#include "render/callback_block.h"

#include <memory>
#include <mutex>
#include <vector>

namespace jtplay {

class AudioPlay {
public:
    static constexpr size_t kBlock = 960;
    static constexpr size_t kPrime = 1920;

    AudioPlay() = default;
    ~AudioPlay() { Stop(); }

    void Start();
    void Stop();
    // One audio frame (head and payload, payload_len bytes present): 0, or -1 when it could not
    // be decoded or played.
    int UpdateInside(const __JT_FRAME_S__* frame, size_t payload_len);
    int SetVolume(int v);
    int GetVolume() const { return volume_; }
    int SetMute(bool m);
    bool GetMute() const { return mute_; }
    void SetCallbacks(const CallbackBlock& block)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_ = block;
    }
    // The gate the callbacks pass (that of the play instance).
    void SetGate(CallbackGate* gate)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_ = gate;
    }

private:
    // One pack through the caller's decoder, called without the lock: 0 with its PCM appended,
    // -1 when it failed, 1 when the object was stopped meanwhile.
    int DecodeExternally(std::unique_lock<std::mutex>& lock, jt_audio_decode_callback callback,
                         const __JT_FRAME_S__* frame, const uint8_t* data, size_t n, size_t room);
    // The buffered PCM to the caller, called without the lock: 0 taken, 1 play it, -1 failed.
    int HandOver(std::unique_lock<std::mutex>& lock, jt_decoded_audio_callback callback,
                 const __JT_FRAME_S__* frame);
    int Open();
    int Write(const uint8_t* data, size_t n);
    void ApplyVolume();

    std::mutex mutex_;
    bool running_ = true;
    int channels_ = 0, bits_ = 0, sample_rate_ = 0;
    AudioDecoder decoder_;
    int codec_ = 0;
    bool codec_ok_ = false;
    WZAudioBuffer play_;
    bool priming_ = true;
    std::unique_ptr<AudioOutput> output_;
    bool open_ = false;
    int volume_ = 50;
    bool mute_ = false;
    CallbackBlock callbacks_;
    CallbackGate* gate_ = nullptr;
    std::vector<uint8_t> decode_in_, decode_out_, pcm_frame_;  // scratch, grown on demand
};

// The sound holder of a play instance: one playing object, recreated on a format change, and the
// volume and mute kept while none exists.
class AudioRenderWrapper {
public:
    int Update(const __JT_FRAME_S__* frame, size_t payload_len);
    int Start();
    int Stop();
    int SetVolume(int v);
    int GetVolume();
    int SetMute(bool m);
    bool GetMute();
    void SetCallbacks(const CallbackBlock& block);
    void SetGate(CallbackGate* gate);

private:
    std::mutex mutex_;
    // Shared with a running Update, which may be in the caller's callbacks while Stop goes on.
    std::shared_ptr<AudioPlay> play_;
    int channels_ = 0, bits_ = 0, sample_rate_ = 0;
    int volume_ = 50;
    bool mute_ = false;
    CallbackBlock callbacks_;
    CallbackGate* gate_ = nullptr;
};

}  // namespace jtplay
