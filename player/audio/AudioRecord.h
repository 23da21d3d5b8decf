// The recording audio object of two-way talk: captured 16-bit PCM is cut into 960-byte blocks,
// its level measured, encoded to G.711 A-law or G.726 and packed into audio frames of at most
// about 1400 bytes for the talk callback.
#pragma once

#include "audio/WZAudioBuffer.h"
#include "core/CallbackGate.h"
#include "core/InstanceTasks.h"
#include "platform/AudioInput.h"

#include "jt_frame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct g726_state_s;

namespace jtplay {

typedef int (*jt_talk_frame_callback)(int size, const uint8_t* frame, void* user);
typedef void (*jt_level_callback)(int level, int reserved, void* user);

class AudioRecord {
public:
    static constexpr size_t kBlock = 960;
    static constexpr size_t kFrameLimit = 1400;

    AudioRecord();
    ~AudioRecord();
    AudioRecord(const AudioRecord&) = delete;
    AudioRecord& operator=(const AudioRecord&) = delete;

    // Record format and codec (1 A-law; 10 AAC, not encodable; 36 to 39 G.726); anything else
    // is A-law.
    void Configure(int bits, int sample_rate, int codec, bool external);
    void SetDefaultsIfUnset();
    void SetFrameCallback(jt_talk_frame_callback cb, void* user);
    void SetLevelCallback(jt_level_callback cb, void* user);
    // Starts recording: the record task, and the microphone unless the source is external.
    // 0, or -1 when the microphone cannot be opened. From a callback on the record task after a
    // stop there, the task goes on; -1 when a stop from another thread is ending it.
    int Start();
    // Waits for the record task to end, unless called from a callback on it: the task then ends
    // once the callback has returned.
    void Stop();
    // PCM handed in by the caller (external source); false when it was dropped.
    bool Push(const uint8_t* pcm, size_t n);
    bool External() const { return external_; }
    // The play instance whose callbacks these are (its record task counts as that instance's).
    void SetOwner(const void* owner) { owner_ = owner; }
    // The gate the callbacks pass (that of the owner).
    void SetGate(CallbackGate* gate) { gate_ = gate; }
    int Codec() const { return codec_; }

    // The level of a block of 16-bit samples, 0 to 100.
    static int Level(const uint8_t* pcm, size_t n);

private:
    // A level (frame empty) or an encoded frame for the callbacks, in the order made.
    struct Output {
        int level;
        std::vector<uint8_t> frame;
    };
    static void* RecordTaskItem(void* self);
    void RecordTask();
    void Record(const uint8_t* pcm, size_t n);
    // The rest of a stop called from a callback on the record task, once that task has ended.
    void FinishOwedStop();
    // The microphone's PCM for the record task.
    void Queue(const uint8_t* pcm, size_t n);
    int EncodeBlock(const uint8_t* block, std::vector<Output>* out);
    const void* Owner() const { return owner_ != nullptr ? owner_ : this; }

    int channels_ = 1, bits_ = 16, sample_rate_ = 8000, codec_ = 1;
    bool external_ = false;
    size_t block_size_ = kBlock;
    g726_state_s* g726_ = nullptr;
    WZAudioBuffer capture_;
    std::vector<uint8_t> frame_;  // head and packs
    size_t write_pos_ = 0;        // 0: no pack pending
    uint32_t packets_ = 0;
    bool first_report_ = true;
    jt_talk_frame_callback frame_cb_ = nullptr;
    void* frame_user_ = nullptr;
    jt_level_callback level_cb_ = nullptr;
    void* level_user_ = nullptr;

    std::mutex state_mutex_;  // the recording step; running_ is set under it
    // Cleared by a stop and by a destroy from a callback: no callback follows, not even one of
    // the blocks already taken.
    std::atomic<bool> running_{false};
    std::mutex list_mutex_;
    std::condition_variable list_cv_;
    std::deque<std::vector<uint8_t>> list_;
    bool task_running_ = false;
    bool task_stop_ = false;
    bool stop_owed_ = false;  // stopped from a callback on the record task: the rest follows its end
    int stopping_ = 0;        // stops waiting for the record task
    std::unique_ptr<AudioInput> input_;  // state mutex
    const void* owner_ = nullptr;
    CallbackGate* gate_ = nullptr;
    InstanceTasks tasks_;
};

}  // namespace jtplay
