// CNetStreamPlay: local recording into record files and capture of the picture on screen.
#include "stream/NetStreamPlay.h"

#include "capture/PictureCapture.h"
#include "record/PlayRecordFile.h"
#include "recording/RecordRequests.h"
#include "stream/VideoDecodeHolder.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kCrossDay = -1;  // a recorder message that stands for the cross-day callback

// A frame as one owned block (head and payload), for decoding outside the caller's buffer.
std::vector<uint8_t> CopyOf(const __JT_FRAME_S__* f)
{
    // The head counts as 40 bytes, so a FrameSize of 1000 copies 1040 bytes. Head and payload must
    // lie in one piece behind the pointer, and FrameSize must be the true payload length, or the
    // copy reads past the frame.
    const auto* p = reinterpret_cast<const uint8_t*>(f);
    return std::vector<uint8_t>(p, p + 40 + size_t(f->FrameSize));
}

// Decodes (access-unit form) the key frame first when given, then the frame, and saves the
// frame's picture as a file. A decoder that holds pictures back (streams with B-frames) gives
// the picture of a lone key frame only when drained, so the decoder is drained at the end.
bool SaveSnapshot(const __JT_FRAME_S__* key, const __JT_FRAME_S__* frame, const std::string& path)
{
    // This decoder lives only for this call, so a snapshot does not disturb the reference pictures
    // of the decoder that plays the stream.
    jtplay::VideoDecodeHolder holder;
    holder.SetHardwareDecode(false);
    jtplay::PictureCapture::Block last;
    size_t size = 0;
    // Each picture goes through the I420 copy the player shows, so 4:2:2 and full-range
    // pictures are saved as they are shown.
    auto keep = [&](const __JT_DEC_FRAME_S__& dec) {
        // Each picture that converts replaces the one in last, so after the key frame, the frame
        // and the drain it is the latest picture that is saved. A failed conversion leaves the
        // earlier picture in place.
        CNetStreamPlay::PicturePtr pic(jtplay::picture_alloc(dec.width, dec.height));
        if (dec.y != nullptr && pic && holder.CopyPicture(dec, pic.get()))
            last = jtplay::PictureCapture::CopyFrame(pic->dec, size);
    };
    __JT_DEC_FRAME_S__ dec{};
    if (key != nullptr) {
        auto k = CopyOf(key);
        auto* kh = reinterpret_cast<__JT_FRAME_S__*>(k.data());
        // A key frame that gives no picture is no reason to stop: the frame still follows, and the
        // drain may bring the held-back picture.
        if (holder.Decode(kh, kh->FrameSize, &dec, true) == 0)
            keep(dec);
    }
    auto f = CopyOf(frame);
    auto* fh = reinterpret_cast<__JT_FRAME_S__*>(f.data());
    // The description is cleared before each decode so that plane pointers and sizes of the
    // picture before cannot pass for a new one.
    dec = __JT_DEC_FRAME_S__{};
    if (holder.Decode(fh, fh->FrameSize, &dec, true) == 0)
        keep(dec);
    if (CFFmpegDecoder* decoder = holder.Current()) {
        for (;;) {
            dec = __JT_DEC_FRAME_S__{};
            // Drain hands out one held-back picture per call; the first result other than 0 ends
            // the loop.
            if (decoder->Drain(&dec) != 0)
                break;
            keep(dec);
        }
    }
    if (!last)
        return false;
    // The time is that of the frame asked for, even when the saved picture came from the key
    // frame.
    _CAPTURE_CALLBACK_PARAM_ param{3, const_cast<char*>(path.c_str()), nullptr, 0, frame->time};
    return jtplay::PictureCapture::Save(reinterpret_cast<__JT_DEC_FRAME_S__*>(last.get()), param);
}

}  // namespace

// The message and cross-day events only queue a code, because the recorder runs here with m_main
// held and the application must not be called under it. The queue has no lock of its own, so
// whoever drives the recorder has to hold m_main. SendRecorderMessages later delivers what was
// queued.
jtplay::LocalRecorder::Events CNetStreamPlay::RecorderEvents()
{
    jtplay::LocalRecorder::Events ev;
    ev.message = [this](int code) { m_recorderMessages.push_back(code); };
    ev.cross_day = [this] { m_recorderMessages.push_back(kCrossDay); };
    ev.snapshot = SaveSnapshot;
    ev.write = [](CBaseRecordFile* file, __JT_FRAME_S__* frame, int& size) {
        return jtplay::InputRecordFileFrame(file, frame, size);
    };
    return ev;
}

// Call this without m_main: it takes that mutex itself, and a std::mutex cannot be taken twice by
// one thread. The codes go out in the order they were queued.
void CNetStreamPlay::SendRecorderMessages()
{
    std::vector<int> codes;
    {
        std::lock_guard<std::mutex> lock(m_main);
        // The swap empties the queue in one step, so the callbacks run with m_main free and may
        // call into the instance. Codes queued meanwhile wait for the next call.
        codes.swap(m_recorderMessages);
    }
    // A recording goes on while stopped: its messages pass until the instance's end.
    for (int code : codes) {
        // kCrossDay has to be caught before the cast, which would turn -1 into message 4294967295.
        // Without a cross-day callback the mark is dropped.
        if (code != kCrossDay)
            SendMsgToPlayWnd(unsigned(code), jtplay::CallbackGate::Kind::UntilEnd);
        else if (m_crossDayCallback != nullptr)
            jtplay::CallbackGate::Call(&m_gate, jtplay::CallbackGate::Kind::UntilEnd,
                                       [&] { m_crossDayCallback(0, m_crossDayUser); });
    }
}

// The caller holds m_main. While recording, exactly one of this and RecordingAtOutputWithoutLock
// is true, so a frame is recorded at one place only; both are false when no recording runs.
bool CNetStreamPlay::RecordingOnInputWithoutLock() const
{
    return m_recorder.Recording() && !m_recorder.RecordAtOutput();
}

bool CNetStreamPlay::RecordingAtOutputWithoutLock() const
{
    return m_recorder.Recording() && m_recorder.RecordAtOutput();
}

// The caller holds m_main, which keeps m_lastKey and the recorder steady during the call. The key
// is null as long as no key frame is kept.
void CNetStreamPlay::RecordWithoutLock(__JT_FRAME_S__* frame)
{
    const __JT_FRAME_S__* key = m_lastKey ? reinterpret_cast<const __JT_FRAME_S__*>(m_lastKey.get()) : nullptr;
    m_recorder.Record(frame, key);
}

int CNetStreamPlay::StartlocalrecordFile(JTFILE_INFO* info)
{
    // The inner call has released m_main when it returns, so the messages can go out now. They are
    // sent after a failed start as well, since the recorder may have queued some by then.
    const int rc = StartRecordingWithoutMessages(info);
    SendRecorderMessages();
    return rc;
}

int CNetStreamPlay::StartlocalrecordFileEx(JTFILE_INFO_EX* info)
{
    const int rc = StartRecordingWithoutMessages(info);
    SendRecorderMessages();
    return rc;
}

// Returns 0 on success and -1 for a null info or a failed start. Messages are only queued here;
// the public method sends them after the lock is gone.
int CNetStreamPlay::StartRecordingWithoutMessages(JTFILE_INFO* info)
{
    if (info == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_main);
    // This is read before Start, which changes the answer. A start during a running recording must
    // not write the waiting frames a second time.
    const bool was_recording = m_recorder.Recording();
    // The events are set before Start so that a message raised while it opens the file already
    // reaches the queue.
    m_recorder.SetEvents(RecorderEvents());
    if (m_recorder.Start(info->record_path, info->picture_path, info->record_at_output) != 0)
        return -1;
    if (was_recording || info->record_at_output != 0)
        return 0;
    // Frames already waiting go into the file; without a view they were kept only for this.
    for (auto& f : m_input) {
        // An empty slot ends the walk; entries behind it are not written.
        if (!f)
            break;
        RecordWithoutLock(reinterpret_cast<__JT_FRAME_S__*>(f.get()));
    }
    // The queue and its byte count are reset together, or the count would go on including frames
    // that are gone. WantsPictures takes no lock, so it may be asked with m_main held.
    if (!m_renderHolder.WantsPictures()) {
        m_input.clear();
        m_cachedBytes = 0;
    }
    return 0;
}

// Works like the other overload, with a size limit, backup and password for the file. There is no
// record-at-output choice here, so a fresh start always writes the waiting frames.
int CNetStreamPlay::StartRecordingWithoutMessages(JTFILE_INFO_EX* info)
{
    if (info == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_main);
    const bool was_recording = m_recorder.Recording();
    m_recorder.SetEvents(RecorderEvents());
    if (m_recorder.StartEx(info->record_path, info->picture_path, info->size_limit_mib, info->backup,
                           info->password) != 0)
        return -1;
    if (was_recording)
        return 0;
    for (auto& f : m_input) {
        if (!f)
            break;
        RecordWithoutLock(reinterpret_cast<__JT_FRAME_S__*>(f.get()));
    }
    if (!m_renderHolder.WantsPictures()) {
        m_input.clear();
        m_cachedBytes = 0;
    }
    return 0;
}

int CNetStreamPlay::StopLocalRecord(uint64_t& begin, uint64_t& end)
{
    std::lock_guard<std::mutex> lock(m_main);
    // Recording() has to be asked before Stop ends the recording. Frames waiting while nothing
    // plays were kept for the file alone, so they are dropped; during play they stay for decoding.
    if (m_recorder.Recording() && !m_playing) {
        m_input.clear();
        m_cachedBytes = 0;
    }
    return m_recorder.Stop(begin, end);
}

int CNetStreamPlay::SwitchRecordFile(_SwitchRecordFileParam_* param)
{
    if (param == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_main);
    return m_recorder.Switch(param->next_path, param->next_password);
}

int CNetStreamPlay::GetPlayFileTimeRange(uint64_t& begin, uint64_t& end)
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_recorder.GetPlayFileTimeRange(begin, end);
}

// Copies the picture on screen and saves it under the path. m_main and the picture lock are taken
// one after the other, never together, and the file is written with neither held, so slow storage
// does not hold up playing.
int CNetStreamPlay::CapturePicture(const char* path)
{
    if (path == nullptr)
        return -1;
    size_t size = 0;
    jtplay::PictureCapture::Block copy;
    {
        std::lock_guard<std::mutex> lock(m_main);
        if (!m_playing || !m_firstPictureDecoded)
            return -1;
    }
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        // The state may have changed since m_main was released, so the picture is checked again
        // under its own lock. The default picture does not count as a captured one.
        if (m_current == nullptr || m_current == m_default)
            return -1;
        copy = jtplay::PictureCapture::CopyFrame(m_current.load()->dec, size);
        if (!copy) {
            ++s_lack_resource;
            std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] capture new fail, size:%d\n", Tag(),
                        m_channel, static_cast<void*>(this), int(size));
            return -1;
        }
    }
    _CAPTURE_CALLBACK_PARAM_ param{3, const_cast<char*>(path), nullptr, 0, 0};
    return jtplay::PictureCapture::Save(reinterpret_cast<__JT_DEC_FRAME_S__*>(copy.get()), param) ? 0 : -1;
}

int CNetStreamPlay::CapturePictureBuf(jt_capture_buf_callback callback, void* user, int format)
{
    if (callback == nullptr)
        return -1;
    size_t size = 0;
    jtplay::PictureCapture::Block copy;
    uint64_t time = 0;
    {
        std::lock_guard<std::mutex> lock(m_main);
        if (!m_playing || !m_firstPictureDecoded)
            return -1;
    }
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        if (m_current == nullptr || m_current == m_default)
            return -1;
        // Time and pixels are read under one lock so that both belong to the same picture.
        time = m_current.load()->head.time;
        copy = jtplay::PictureCapture::CopyFrame(m_current.load()->dec, size);
        if (!copy) {
            ++s_lack_resource;
            std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] capture to buffer new fail, size:%d\n", Tag(),
                        m_channel, static_cast<void*>(this), int(size));
            return -1;
        }
    }
    // The buffer callback takes (data, int length, int format, user); the result callback of the
    // writer carries the format as its third value.
    struct Relay {
        jt_capture_buf_callback cb;
        void* user;
        static void Call(const uint8_t* data, uint32_t length, uint64_t value, void* self)
        {
            auto* r = static_cast<Relay*>(self);
            r->cb(data, int(length), int(value), r->user);
        }
    } relay{callback, user};
    // The relay and the copy are locals, so Save has to finish with the callback before it
    // returns. The data pointer given to the callback is therefore good only during the call.
    _CAPTURE_CALLBACK_PARAM_ param{1, reinterpret_cast<void*>(&Relay::Call), &relay, uint32_t(format), time};
    return jtplay::PictureCapture::Save(reinterpret_cast<__JT_DEC_FRAME_S__*>(copy.get()), param) ? 0 : -1;
}

// The three values change together under m_captureMutex, so a delivery never pairs one callback
// with the user pointer of another. A null callback turns delivery off.
int CNetStreamPlay::SetCapturePictureCallback(jt_capture_picture_callback callback, void* user, int format)
{
    std::lock_guard<std::mutex> lock(m_captureMutex);
    m_captureCallback = callback;
    m_captureUser = user;
    m_captureFormat = format;
    return 0;
}

// Returns false only when no callback is set. True means that one was set, even if the gate held
// it back or the save failed.
bool CNetStreamPlay::DeliverToCaptureCallback(const __JT_DEC_FRAME_S__& dec, uint64_t time)
{
    jt_capture_picture_callback cb;
    void* user;
    int format;
    {
        // The values are copied and the lock released before the call, so the callback may itself
        // call SetCapturePictureCallback. A delivery already past this point still uses the old
        // callback.
        std::lock_guard<std::mutex> lock(m_captureMutex);
        cb = m_captureCallback;
        user = m_captureUser;
        format = m_captureFormat;
    }
    if (cb == nullptr)
        return false;
    struct Relay {
        jt_capture_picture_callback cb;
        void* user;
        static void Call(const uint8_t* data, uint32_t length, uint64_t value, void* self)
        {
            auto* r = static_cast<Relay*>(self);
            r->cb(data, int(length), value, r->user);
        }
    } relay{cb, user};
    _CAPTURE_CALLBACK_PARAM_ param{2, reinterpret_cast<void*>(&Relay::Call), &relay, uint32_t(format), time};
    jtplay::CallbackGate::Call(&m_gate, jtplay::CallbackGate::Kind::Play,
                               [&] { (void)jtplay::PictureCapture::Save(&dec, param); });
    return true;
}
