// Two-way talk: the microphone (or PCM the caller hands in) goes out as encoded audio frames
// through the talk callback; the device's audio given to InputNetFrame is played.
#pragma once

#include "audio/AudioPlay.h"
#include "audio/AudioRecord.h"
#include "core/PlayInstance.h"

#include <memory>
#include <mutex>

struct AudioTalkConfig_Ex {
    int32_t sample_rate;
    int32_t bits;
    int32_t codec;
    int32_t reserved0;
    int32_t reserved1;
    int32_t external_source;
    int32_t talk_mode;
    int32_t echo_selector;
    uint8_t reserved[248];
};
static_assert(sizeof(AudioTalkConfig_Ex) == 280, "AudioTalkConfig_Ex is 280 bytes");

class CDualTalk : public CPlayInstance {
public:
    CDualTalk();
    ~CDualTalk() override;

    void End() override;

    int InputNetFrame(__JT_FRAME_S__* frame, int size) override;
    int SetPlayVolume(int v) override { return m_player.SetVolume(v); }
    int GetPlayVolume() override { return m_player.GetVolume(); }
    int SetMute(bool m) override { return m_player.SetMute(m); }
    int GetMute() override { return m_player.GetMute() ? 1 : 0; }
    int StartDualTalk(AudioTalkConfig_Ex* config) override;
    int StopDualTalk() override;
    int RegisterSetDualCallback(jt_dual_callback callback, void* user) override;
    int SendDualTalkData(const uint8_t* data, int length) override;
    int RegisterSetAudioDbCallback(jt_audio_db_callback callback, void* user) override;
    int RegisterManyCallbacks(const void* block) override;

private:
    jtplay::AudioRecord* MakeRecordWithoutLock();
    // Stops recording and playing; the gate is closed first.
    void StopTalk();

    // The settings below. Never held while the recording or the player waits: their callbacks
    // call in.
    std::mutex m_mutex;
    jtplay::AudioRenderWrapper m_player;
    std::unique_ptr<jtplay::AudioRecord> m_record;
    int m_talkMode = 0;
    int m_codec = 1;
    jt_audio_db_callback m_levelCallback = nullptr;
    void* m_levelUser = nullptr;
};
