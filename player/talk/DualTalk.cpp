#include "talk/DualTalk.h"

CDualTalk::CDualTalk()
{
    m_nPlayKind = JT_PLAY_DUAL_TALK;
    m_player.SetGate(&m_gate);
}

CDualTalk::~CDualTalk()
{
    End();
}

void CDualTalk::End()
{
    m_gate.End();
    StopTalk();
}

jtplay::AudioRecord* CDualTalk::MakeRecordWithoutLock()
{
    if (!m_record) {
        m_record = std::make_unique<jtplay::AudioRecord>();
        // A talk callback that stops or destroys this instance is one of its own.
        m_record->SetOwner(static_cast<const CPlayInstance*>(this));
        m_record->SetGate(&m_gate);
    }
    return m_record.get();
}

int CDualTalk::RegisterSetDualCallback(jt_dual_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    jtplay::AudioRecord* record = MakeRecordWithoutLock();
    record->SetDefaultsIfUnset();
    // The talk callback takes (frame size, frame, user): the record object's frame callback.
    record->SetFrameCallback(reinterpret_cast<jtplay::jt_talk_frame_callback>(callback), user);
    return 0;
}

int CDualTalk::StartDualTalk(AudioTalkConfig_Ex* config)
{
    if (config == nullptr)
        return -1;
    jtplay::AudioRecord* record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codec = config->codec;
        m_talkMode = config->talk_mode;
        // No echo canceller exists here: recording always goes through the recording object.
        record = MakeRecordWithoutLock();
        record->Configure(config->bits, config->sample_rate, config->codec, config->external_source != 0);
        if (m_levelCallback != nullptr)
            record->SetLevelCallback(reinterpret_cast<jtplay::jt_level_callback>(m_levelCallback), m_levelUser);
    }
    if (config->codec == 10)
        return -4;
    // A destroyed talk does not start again.
    if (!m_gate.Open())
        return -1;
    // A microphone that cannot be opened is a failed start; so is a start from a talk callback
    // while another thread's stop is ending the talk.
    if (record->Start() != 0) {
        m_gate.Close();
        return -1;
    }
    return 0;
}

int CDualTalk::StopDualTalk()
{
    StopTalk();
    return 0;
}

void CDualTalk::StopTalk()
{
    // No callback starts from here on; from outside the talk's callbacks, none is under way
    // once the gate is closed. The recording's stop then waits for its task (unless called on
    // it), whose callbacks may call in: no lock of ours is held meanwhile.
    m_gate.Close();
    jtplay::AudioRecord* record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        record = m_record.get();
        m_talkMode = 0;
    }
    if (record != nullptr)
        record->Stop();
    m_player.Stop();
}

int CDualTalk::SendDualTalkData(const uint8_t* data, int length)
{
    if (data == nullptr || length <= 0)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_record || !m_record->External())
        return -1;
    // A busy list drops the data: the caller hears of it and may hand it in again.
    return m_record->Push(data, size_t(length)) ? 0 : -1;
}

int CDualTalk::RegisterSetAudioDbCallback(jt_audio_db_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_levelCallback = callback;
    m_levelUser = user;
    if (m_record)
        m_record->SetLevelCallback(reinterpret_cast<jtplay::jt_level_callback>(callback), user);
    return 0;
}

int CDualTalk::RegisterManyCallbacks(const void* block)
{
    if (block == nullptr)
        return -1;
    jtplay::CallbackBlock b;
    b.Assign(block);
    m_player.SetCallbacks(b);
    return 0;
}

int CDualTalk::InputNetFrame(__JT_FRAME_S__* frame, int size)
{
    if (frame == nullptr || size < int(wznet::kJtFrameHeadSize) || frame->type != 'A' ||
        uint64_t(frame->FrameSize) + 40 > uint64_t(unsigned(size)))
        return -1;
    int mode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mode = m_talkMode;
    }
    if (mode == 1)
        m_player.Update(frame, frame->FrameSize);
    return 0;
}
