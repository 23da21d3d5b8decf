/*
 * Queues incoming frames, decodes them on pool tasks into a short picture list, and shows the
 * pictures at times chosen by a pacer, by arrival, or when a sync group asks. Input posts a decode
 * task; each decode pass triggers a render; each render takes a picture, which makes room for more
 * decoding, and schedules the next render. m_main guards the queues and state flags, the picture
 * mutex the picture on screen, and m_timeMutex the clock and statistics. Callbacks run with m_main
 * released, so they may call back in. A stop ends the tasks before their state is emptied.
 */
#include "stream/NetStreamPlay.h"

#include "core/PlayClock.h"
#include "core/global_config.h"
#include "picture/BmpPicture.h"
#include "picture/PictureSaver.h"
#include "sl_task.h"
#include "stream/FrameDecipher.h"
#include "stream/StartCodeNormaliser.h"
#include "timer/SysMMTimerMngr.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

using jtplay::PaceAction;
using jtplay::play_now_ms;

// Shared by all instances. While s_lack_resource is above zero, input is no longer queued and
// decoded frames give no pictures, in whichever instance the shortage arose. Stop clears it when
// the last playing instance has ended.
std::atomic<int> CNetStreamPlay::s_lack_resource{0};
std::atomic<int> CNetStreamPlay::s_total_player{0};
bool CNetStreamPlay::s_has_send_to_app = false;
std::mutex CNetStreamPlay::s_mutex_has_send_to_app;
int CNetStreamPlay::s_nDrawType = 0;

namespace {

constexpr uint32_t kMaxFrameSize = 0xFFFFFF;
constexpr size_t kMaxCachedBytes = 419430400;
// Two marks kept well apart: with 201 frames already waiting the caller is told to hold back, and
// the report that there is room comes once fewer than 100 are left. A single mark would make the
// two answers alternate with every frame.
constexpr size_t kRoomReportAt = 201;
constexpr size_t kRoomReportBelow = 100;

__JT_FRAME_S__* head_of(const CNetStreamPlay::FramePtr& f)
{
    return reinterpret_cast<__JT_FRAME_S__*>(f.get());
}

bool is_video_frame(uint8_t t)
{
    return t == 'I' || t == 'P' || t == 'V';
}

// Time of day in UTC for the log, rounded to the nearest second: 1500000 us gives "00:00:02",
// 1499999 us gives "00:00:01".
std::string clock_text(uint64_t us)
{
    const time_t s = time_t((us + 500000) / 1000000);
    tm t{};
    gmtime_r(&s, &t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

// Lets a PicturePtr hand its block back through WZFreePicture; a plain delete would not match how
// pictures are allocated.
void CNetStreamPlay::PictureDeleter::operator()(__JT_PICTURE_S__* p) const
{
    jtplay::WZFreePicture(p);
}

CNetStreamPlay::CNetStreamPlay()
    : m_renderHolder(jtplay::global_config::instance().render_type,
                     jtplay::global_config::instance().hardware_render ? 2 : 1)
{
    m_nPlayKind = JT_PLAY_NET_STREAM;
    // One gate serves the renderer, the decoder and the sound, so closing it in Stop holds back
    // the callbacks of all three.
    m_renderHolder.SetGate(&m_gate);
    m_decodeHolder.SetGate(&m_gate);
    m_audio.SetGate(&m_gate);
    wz_event_create(&m_syncEvent, 1, 0);
    // Tidy resets m_syncEvent, so the event has to be created first.
    Tidy();
    m_black.reset(jtplay::black_picture());
}

CNetStreamPlay::~CNetStreamPlay()
{
    // Tasks and timers point at this instance: stop them before anything is freed.
    StopPlay();
    // The flags StopPlay waits for are cleared by a task shortly before it returns, and a render
    // may still send a message after that. The task count covers this last stretch, in which the
    // instance is still in use.
    m_tasks.WaitIdle();
    Tidy();
    m_renderHolder.DestroyRenderer();
    FreeCurrentPicture();
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        // Freed after the current picture: FreeCurrentPicture compares m_current with m_default to
        // leave a shared block alone. With m_default already cleared it would free the same block
        // again.
        FreePictureWithLock(m_default);
        m_default = nullptr;
    }
    wz_event_destroy(&m_syncEvent);
}

// The caller holds m_main. With m_lastVideoNo back at 0, a 'P' frame is refused unless its number
// is 1, so after a reset the stream normally resumes at an 'I' or 'V' frame.
void CNetStreamPlay::TidyInputWithoutLock()
{
    m_input.clear();
    m_cachedBytes = 0;
    m_roomReportWanted = false;
    m_lastVideoNo = 0;
    m_channel = -1;
    m_dropStale = false;
}

// Brings the play back to its state before a start; no task may be running. keep_input is true
// when a stop made inside a callback is being finished: the queue was emptied at that time, and
// what it holds now is meant for the next start.
void CNetStreamPlay::Tidy(bool keep_input)
{
    {
        std::lock_guard<std::mutex> lock(m_main);
        if (!keep_input)
            TidyInputWithoutLock();
        m_lastKey.reset();
        m_pictures.clear();
        m_pictureLimit = 2;
        m_decodeActive = m_renderScheduled = m_renderTimerPending = false;
        m_firstPictureDecoded = m_endMarkerReached = m_discardNext = m_stepOne = false;
        m_soundOpen = false;
        m_pacer.Reset();
        m_mode = m_prevMode = 1;
        m_keyOnly = m_keyOnlyUsed = false;
        m_reverse = false;
        m_renderDrops = 0;
        m_recorder.Tidy();
        m_syncReady = false;
        // UINT64_MAX stands for "no next picture"; a later picture replaces it when it is
        // published.
        m_syncNextTime = UINT64_MAX;
        m_syncNextKey = false;
        wz_event_reset(&m_syncEvent);
    }
    std::lock_guard<std::mutex> lock(m_timeMutex);
    m_playedTime = 0;
    m_outStats = Stats{};
}

// The callback is used only while no message target is set. It runs inside the gate, so callers
// must not hold m_main: the receiver may call straight back into the player.
void CNetStreamPlay::SendMsgToPlayWnd(unsigned int code, jtplay::CallbackGate::Kind kind)
{
    if (m_msgTarget == nullptr && m_msgCallback != nullptr)
        jtplay::CallbackGate::Call(&m_gate, kind, [&] { m_msgCallback(code, m_msgUser); });
}

// The flag is shared by the process, so one instance sends the message and the others stay quiet
// until the last player stops. It is claimed under the mutex, but the message goes out after the
// mutex is released.
void CNetStreamPlay::SendShortageMessageOnce()
{
    bool send = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex_has_send_to_app);
        if (!s_has_send_to_app) {
            s_has_send_to_app = true;
            send = true;
        }
    }
    // The shortage is the process's, not this play's: a stopped instance still reports it.
    if (send)
        SendMsgToPlayWnd(21, jtplay::CallbackGate::Kind::UntilEnd);
}

// Only values above 250 are taken: 300 sets the limit to 300, while 250 leaves it as it was. The
// result is 0 in both cases.
int CNetStreamPlay::SetNetPlayBufNum(int n)
{
    std::lock_guard<std::mutex> lock(m_main);
    if (n > 250)
        m_inputLimit = size_t(n);
    return 0;
}

int CNetStreamPlay::GetNetPlayBufNum()
{
    std::lock_guard<std::mutex> lock(m_main);
    return static_cast<int>(m_input.size());
}

// Zero selects play by arrival, where a picture is shown as soon as it is decoded. Any other value
// selects pacing by pts, which SetPlayMode requires.
int CNetStreamPlay::SetCushionRange(int8_t on, int)
{
    std::lock_guard<std::mutex> lock(m_main);
    m_bRealTime = on == 0;
    return 0;
}

int CNetStreamPlay::SetCallbackMessage(void* target, unsigned int number, void* user)
{
    m_msgTarget = target;
    m_msgNumber = number;
    m_msgUser = user;
    return 0;
}

int CNetStreamPlay::SetCallbackMessageEx(jt_message_callback callback, void* user)
{
    m_msgCallback = callback;
    m_msgUser = user;
    m_renderHolder.SetMessageCallback(callback, user);
    return 0;
}

int CNetStreamPlay::SetCrossDayCallbackMessageEx(jt_message_callback callback, void* user)
{
    m_crossDayCallback = callback;
    m_crossDayUser = user;
    return 0;
}

uint64_t CNetStreamPlay::GetCurPlayedTime()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_playedTime;
}

// The time of the picture on screen, or the last played time when there is none or it is a
// placeholder. It may wait for a picture being shown, so it must not be called with m_main held.
// The two mutexes are taken one after the other, not nested.
uint64_t CNetStreamPlay::ReferenceTime()
{
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        const __JT_PICTURE_S__* cur = m_current;
        if (cur != nullptr && cur->dec.flags[jtplay::kPicFlagPlaceholder] == 0)
            return cur->head.time;
    }
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_playedTime;
}

// Counts over windows of a little more than a second; a window closes with the first frame after
// 1000 ms. With 25 frames and 250000 bytes in 1001 ms the frame rate becomes 25 and the bit rate
// 250000 * 8 * 1000 / 1001 = 1998001. The 40 added to each frame is its head.
void CNetStreamPlay::UpdateInputStats(const __JT_FRAME_S__* f)
{
    const uint64_t now = play_now_ms();
    std::lock_guard<std::mutex> lock(m_timeMutex);
    Stats& s = m_inStats;
    if (s.base_ms == 0)
        s.base_ms = now;
    s.bytes += uint64_t(f->FrameSize) + 40;
    ++s.count;
    const uint64_t elapsed = now - s.base_ms;
    if (elapsed > 1000) {
        s.frame_rate = int32_t(s.count);
        s.bit_rate = int32_t(s.bytes * 8 * 1000 / elapsed);
        s.count = 0;
        s.bytes = 0;
        s.base_ms = now;
    }
}

// Sets the cushion to three times the arrival gap, growing at once and shrinking slowly. With
// m_smoothGap at 200, a gap of 400 ms makes it 400 and the cushion 1200 ms. If the largest gap in
// the next five seconds is 200, the smoothed gap falls to (3 * 400 + 200) / 4 = 350 and the
// cushion to 1050 ms.
void CNetStreamPlay::UpdateCushion(const __JT_FRAME_S__*)
{
    const uint64_t now = play_now_ms();
    uint64_t gap = now - m_lastArrival;
    // Short gaps count as 150 ms, so the cushion set here is at least 450 ms.
    if (gap < 150)
        gap = 150;
    // The first frame has no gap to measure, and a silence of five seconds or more is taken as a
    // break in the stream, not as jitter. Neither changes the cushion.
    if (m_lastArrival != 0 && gap <= 4999) {
        if (gap > m_smoothGap) {
            m_smoothGap = gap;
            m_windowStart = now;
            m_windowLargest = 0;
            m_cushionMs = int(3 * gap);
        } else {
            if (gap > m_windowLargest)
                m_windowLargest = gap;
            if (now - m_windowStart > 5000) {
                m_smoothGap = (3 * m_smoothGap + m_windowLargest) / 4;
                m_windowStart = now;
                m_windowLargest = 0;
                m_cushionMs = int(3 * m_smoothGap);
            }
        }
    }
    m_lastArrival = now;
}

// Makes room by dropping the older half of the queue and then going on to the next frame that
// decoding can resume from. The caller holds m_main. With I P P P V P waiting, three frames go
// first, then the fourth 'P'; the 'I' is put back before the 'V', leaving I V P.
void CNetStreamPlay::Overflow()
{
    const size_t before = m_input.size();
    const size_t bytes_before = m_cachedBytes;
    // Rounded up, so that even a queue of one frame shrinks: 5 frames lose 3, and 1 frame loses 1.
    size_t remove = before - before / 2;
    uint64_t first_time = 0, last_time = 0;
    bool noted = false;
    auto note = [&](const __JT_FRAME_S__* h) {
        if (h->type == 'A')
            return;
        if (!noted)
            first_time = h->time;
        last_time = h->time;
        noted = true;
    };
    auto take_bytes = [&](const __JT_FRAME_S__* h) {
        const size_t n = size_t(h->FrameSize) + 40;
        // Stops at zero, because an unsigned total that wrapped would look like a full cache and
        // cause an overflow on every input.
        m_cachedBytes = m_cachedBytes > n ? m_cachedBytes - n : 0;
    };
    FramePtr kept_key;
    while (remove-- > 0 && !m_input.empty()) {
        FramePtr f = std::move(m_input.front());
        m_input.pop_front();
        if (!f)
            continue;
        note(head_of(f));
        take_bytes(head_of(f));
        if (head_of(f)->type == 'I')
            kept_key = std::move(f);
    }
    // A 'P' left at the front would refer to frames just dropped, so everything up to the next 'I'
    // or 'V' goes too, audio included. If there is no such frame the queue ends up empty.
    while (!m_input.empty()) {
        const FramePtr& f = m_input.front();
        if (f && (head_of(f)->type == 'I' || head_of(f)->type == 'V'))
            break;
        if (f)
            take_bytes(head_of(f));
        m_input.pop_front();
    }
    if (!m_input.empty())
        note(head_of(m_input.front()));
    // A 'V' at the front still needs the last dropped 'I' in the decoder. That frame returns
    // marked decode-only: Decode feeds it to the codec but makes no picture of it, so the screen
    // does not jump back. Its bytes are counted again, since they were taken off above.
    if (!m_input.empty() && head_of(m_input.front())->type == 'V' && kept_key) {
        head_of(kept_key)->flags |= wznet::kJtFrameDecodeOnly;
        m_cachedBytes += size_t(head_of(kept_key)->FrameSize) + 40;
        m_input.push_front(std::move(kept_key));
    }
    std::printf("[%s ch:%d this:%p] ===dravo drop frame channel:%d, time:(%s %s), frame_size(before, current):(%d, %d), "
                "max:%d, cache_bytes(before, current):(%d, %d), max_cache_size:%d\n",
                Tag(), m_channel, static_cast<void*>(this), m_channel, clock_text(first_time).c_str(),
                clock_text(last_time).c_str(), int(before), int(m_input.size()), int(m_inputLimit), int(bytes_before),
                int(m_cachedBytes), int(kMaxCachedBytes));
}

int CNetStreamPlay::InputNetFrame(__JT_FRAME_S__* frame, int size)
{
    const int rc = InputFrame(frame, size);
    // Sent here, after InputFrame has released its locks, because the receiver may call back into
    // this instance.
    SendRecorderMessages();
    return rc;
}

// Checks, filters and queues one frame; a null frame is queued as the end of the stream. The
// result is 0 when the frame was taken or deliberately dropped, -2 for a group member that is not
// playing, and -1 for a bad size or no memory. A long queue also gives -1, although the frame was
// then queued.
int CNetStreamPlay::InputFrame(__JT_FRAME_S__* frame, int size)
{
    const bool own_task = jtplay::InstanceTasks::Inside(Owner());
    {
        std::lock_guard<std::mutex> lock(m_main);
        // A reader of this instance still going after a stop from a callback feeds the old play.
        if (m_mode == 49 || (own_task && m_stopOwed))
            return 0;
    }
    if (frame != nullptr) {
        // The caller's size must hold the head (0: a control frame, its head alone) and the
        // payload the head announces; nothing of the head is read before that is known.
        if (size < 0 || (size > 0 && size < int(wznet::kJtFrameHeadSize)))
            return -1;
        // The sum is made in 64 bits: in 32 bits a FrameSize close to the maximum would wrap to a
        // small number and pass. A FrameSize of 1000 needs a size of at least 1040.
        if (size != 0 && frame->FrameSize != 0 && uint64_t(frame->FrameSize) + 40 > uint64_t(unsigned(size))) {
            std::printf("[%s ch:%d this:%p] ===dravo frame_size_mismatch, size:%u, given:%d, ch:%d\n", Tag(), m_channel,
                        static_cast<void*>(this), frame->FrameSize, size, frame->channel);
            return -1;
        }
        // A control frame (size 0) is its head alone: its FrameSize vouches for no payload bytes.
        if (size != 0 && !m_streamKey.empty() && frame->FrameSize != 0 && wznet::jt_is_enciphered_type(frame->type))
            jtplay::decipher_frame(m_streamKey, frame, frame->FrameSize);
        if (frame->FrameSize > kMaxFrameSize) {
            std::printf("[%s ch:%d this:%p] ===dravo frame_size_too_big, size:%d, ch:%d\n", Tag(), m_channel,
                        static_cast<void*>(this), int(frame->FrameSize), frame->channel);
            return 0;
        }
        if (frame->FrameSize == 0 || size == 0) {
            // In a control frame frame_no is a command: 0, 1 and 2 let the first-picture message
            // be sent again, 0 also starts the dropping of stale frames, and 3 asks for a room
            // report. Code 0 takes effect on stale frames only if a reference time exists.
            // ReferenceTime is called before m_main is taken, since it locks the pictures.
            const uint32_t code = frame->frame_no;
            if (code == 0 && ReferenceTime() != 0) {
                std::lock_guard<std::mutex> lock(m_main);
                m_dropStale = true;
            }
            std::lock_guard<std::mutex> lock(m_main);
            if (code == 0 || code == 1 || code == 2)
                m_firstPictureMsgSent = false;
            else if (code == 3)
                m_roomReportWanted = true;
            return 0;
        }
        const bool audio = wznet::jt_is_audio_type(frame->type);
        if (m_nPlayKind == JT_PLAY_NET_STREAM && !audio)
            UpdateInputStats(frame);
        bool drop_stale;
        {
            std::lock_guard<std::mutex> lock(m_main);
            drop_stale = m_dropStale;
        }
        if (drop_stale) {
            // After command 0, frames behind the picture on screen are dropped until one reaches
            // it. With a reference of 5000, a frame at 4900 goes, and one at 5000 is accepted and
            // ends the dropping. In reverse play the comparison is turned round.
            const uint64_t ref = ReferenceTime();
            std::lock_guard<std::mutex> lock(m_main);
            if (m_reverse ? frame->time > ref : frame->time < ref)
                return 0;
            m_dropStale = false;
        }
        if (!audio) {
            std::lock_guard<std::mutex> lock(m_main);
            // A 'P' frame must follow the last accepted video frame directly. If 7 was accepted
            // and 8 is lost, 'P' 9 and 'P' 10 are both refused, because m_lastVideoNo stays at 7,
            // and an 'I' numbered 11 is accepted. This keeps frames with missing references away
            // from the decoder.
            if (frame->type == 'P' && frame->frame_no != m_lastVideoNo + 1)
                return 0;
            m_lastVideoNo = frame->frame_no;
            m_channel = frame->channel;
        }
    }
    if (frame != nullptr) {
        // Recording without a view: the frame goes to the file only.
        std::lock_guard<std::mutex> lock(m_main);
        if (RecordingOnInputWithoutLock() && !m_renderHolder.WantsPictures()) {
            RecordWithoutLock(frame);
            return 0;
        }
    }
    // During a shortage nothing is queued and the caller gets 0, but a recording in progress still
    // receives the frame.
    if (s_lack_resource.load() != 0) {
        SendShortageMessageOnce();
        if (frame != nullptr) {
            std::lock_guard<std::mutex> lock(m_main);
            if (RecordingOnInputWithoutLock())
                RecordWithoutLock(frame);
        }
        return 0;
    }
    {
        // A synchronised member that is not playing refuses input; a null frame still ends it.
        std::lock_guard<std::mutex> lock(m_main);
        if (m_pSyncPlayInstance != nullptr && !m_playing) {
            if (frame == nullptr || size == 0) {
                if (frame == nullptr)
                    m_input.push_back(nullptr);
            }
            return -2;
        }
    }
    FramePtr copy;
    if (frame != nullptr) {
        // The copy is made before the main mutex is taken; sized for every start code rewritten.
        const size_t need = jtplay::normalised_copy_size(frame);
        copy.reset(static_cast<uint8_t*>(std::malloc(need)));
        if (!copy || jtplay::normalise_start_codes(frame, copy.get(), need, true) == nullptr) {
            ++s_lack_resource;
            std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] input net frame malloc fail, size:%d, ch:%d\n",
                        Tag(), m_channel, static_cast<void*>(this), int(need), frame->channel);
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(m_main);
    if (copy && RecordingOnInputWithoutLock())
        RecordWithoutLock(reinterpret_cast<__JT_FRAME_S__*>(copy.get()));
    // Room is made before the new frame goes in, so the newest frame is not the one dropped. The
    // count for the room report is then taken from what remained.
    if (m_input.size() >= m_inputLimit || m_cachedBytes > kMaxCachedBytes)
        Overflow();
    const size_t held = m_input.size();
    if (copy) {
        const __JT_FRAME_S__* h = head_of(copy);
        if (!m_bRealTime && m_nPlayKind == JT_PLAY_NET_STREAM && is_video_frame(h->type))
            UpdateCushion(h);
        m_cachedBytes += size_t(h->FrameSize) + 40;
    }
    // Read before the move below, which leaves copy null.
    const bool real = static_cast<bool>(copy);
    const uint64_t time = real ? head_of(copy)->time : 0;
    m_input.push_back(std::move(copy));
    if (m_renderHolder.WantsPictures() || m_nPlayKind == JT_PLAY_DECODE) {
        PostDecodeIfRoomWithoutLock();
    } else if (real) {
        // Nothing will render here, so the arriving frame's own time serves as the played time.
        // m_timeMutex may be taken under m_main, not the other way round.
        std::lock_guard<std::mutex> tlock(m_timeMutex);
        m_playedTime = time;
    }
    // The -1 asks the caller to pause and does not mean the frame was lost; sending it again would
    // queue it twice. GetFrame reports room once the queue has shrunk.
    if (held >= kRoomReportAt) {
        m_roomReportWanted = true;
        return -1;
    }
    return 0;
}

bool CNetStreamPlay::PostTask(void* (*fn)(void*))
{
    // Counted before it is posted: the task may run and finish before sl_task_add returns, and the
    // count must not drop below its true value. A failed post takes the count back.
    m_tasks.Posted();
    if (sl_task_add(fn, this) == 0)
        return true;
    m_tasks.PostFailed();
    return false;
}

// Returns true when the call was put off until the callback's task ends; the caller then returns
// at once. Without `always` this happens only while a stop is owed, so other calls from a callback
// run directly. Outside this instance's tasks it returns false.
bool CNetStreamPlay::DeferFromCallback(std::function<void()> f, bool always)
{
    if (!jtplay::InstanceTasks::Inside(Owner()))
        return false;
    if (!always) {
        std::lock_guard<std::mutex> lock(m_main);
        if (!m_stopOwed)
            return false;
    }
    jtplay::InstanceTasks::Defer(Owner(), std::move(f));
    return true;
}

// The caller holds m_main. m_decodeActive is set before posting, so a second call finds it set and
// there is one decode task at a time. That task can then use the decoder without m_main. If the
// post fails, the flag is cleared and a later input tries again.
void CNetStreamPlay::PostDecodeIfRoomWithoutLock()
{
    if (m_playing && !m_lost && m_pictures.size() < m_pictureLimit && !m_decodeActive && !m_input.empty()) {
        m_decodeActive = true;
        if (!PostTask(&CNetStreamPlay::DecodeWorkItem))
            m_decodeActive = false;
    }
}

// Takes entries off the queue up to the next frame to decode or the end marker; with neither,
// frame stays null and end false. Audio met on the way is set aside, and recording at the output
// sees each frame taken. The result says only whether a room report came due, not whether a frame
// was found.
bool CNetStreamPlay::GetFrame(FramePtr& frame, bool& end)
{
    std::unique_lock<std::mutex> lock(m_main);
    frame.reset();
    end = false;
    while (!m_input.empty()) {
        FramePtr f = std::move(m_input.front());
        m_input.pop_front();
        if (!f) {
            // End of stream: the decoder gives up what it holds before later frames go in.
            m_endMarkerReached = true;
            end = true;
            break;
        }
        const __JT_FRAME_S__* h = head_of(f);
        const size_t n = size_t(h->FrameSize) + 40;
        m_cachedBytes = m_cachedBytes > n ? m_cachedBytes - n : 0;
        if (RecordingAtOutputWithoutLock())
            RecordWithoutLock(reinterpret_cast<__JT_FRAME_S__*>(f.get()));
        // In key-only play the 'P' frames are taken off the queue and dropped here, so the decoder
        // sees just 'I' and 'V' frames.
        if (h->type == 'I' || h->type == 'V' || (h->type == 'P' && !m_keyOnly)) {
            frame = std::move(f);
            break;
        }
        // Audio is played after the lock is let go (the device may block); undeciphered frames
        // and audio while the sound is closed are dropped.
        if (h->type == 'A' && m_soundOpen && m_mode == 1)
            m_audioTaken.push_back(std::move(f));
    }
    bool room_report = false;
    if (m_roomReportWanted && m_input.size() < kRoomReportBelow) {
        m_roomReportWanted = false;
        room_report = true;
    }
    // A synchronised member publishes its end once its last picture is gone (decode and render
    // tasks); the group reports the end, not the member.
    const bool ended = m_endMarkerReached && m_pSyncPlayInstance == nullptr;
    const bool recorder_messages = !m_recorderMessages.empty();
    lock.unlock();
    if (recorder_messages)
        SendRecorderMessages();
    // m_audioTaken needs no lock here, as the single decode task is what fills and empties it.
    for (FramePtr& a : m_audioTaken)
        m_audio.Update(head_of(a), head_of(a)->FrameSize);
    m_audioTaken.clear();
    if (room_report && m_nPlayKind == JT_PLAY_NET_FILE)
        SendMsgToPlayWnd(1);
    if (ended && end)
        SendMsgToPlayWnd(11);
    return room_report;
}

// Gives each picture the codec still held a head of its own, carried on from the last decoded
// frame. With the last pts at 1000 and a step of 40, they get 1040, 1080 and so on, with rising
// frame numbers. The decode-only flag is cleared, because it belonged to the frame and not to
// these pictures.
void CNetStreamPlay::DrainDecoder(CFFmpegDecoder& decoder, std::vector<PicturePtr>& made)
{
    for (;;) {
        __JT_DEC_FRAME_S__ dec{};
        if (decoder.Drain(&dec) != 0)
            break;
        // Pictures the codec held back: they follow the last frame at its pace.
        __JT_FRAME_S__ head = m_hasLastHead ? m_lastHead : wznet::jt_frame_head_new();
        head.type = 'P';
        head.frame_no += 1;
        head.pts += m_lastPtsStep;
        head.time += m_lastPtsStep;
        head.flags &= uint8_t(~wznet::kJtFrameDecodeOnly);
        // Stored before the allocation, so a picture lost for want of memory still uses up its
        // number and its time.
        m_lastHead = head;
        PicturePtr pic(jtplay::picture_alloc(dec.width, dec.height));
        if (!pic)
            continue;
        pic->head = head;
        if (decoder.CopyLastPicture(pic.get()))
            made.push_back(std::move(pic));
    }
}

// Copies the decoder's output into a picture of its own. Null means no memory, which also raises
// the shortage count, or a failed copy; callers test for it.
CNetStreamPlay::PicturePtr CNetStreamPlay::MakePicture(const __JT_FRAME_S__& head, const __JT_DEC_FRAME_S__& dec)
{
    PicturePtr pic(jtplay::picture_alloc(dec.width, dec.height));
    if (!pic) {
        ++s_lack_resource;
        std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] after decode copy new fail, size:%d\n", Tag(),
                    m_channel, static_cast<void*>(this), int(jtplay::i420_size(dec.width, dec.height) + 104));
        return nullptr;
    }
    // The head travels with the picture: pacing, group timing and the statistics read pts, time
    // and type from it later.
    pic->head = head;
    std::memcpy(pic->dec.flags, dec.flags, sizeof pic->dec.flags);
    if (!m_decodeHolder.CopyPicture(dec, pic.get()))
        return nullptr;
    return pic;
}

// The caller holds m_main. m_discardNext is set by ClearFrameBuffer: a picture whose frame left
// the queue before the clearing must not appear after it.
void CNetStreamPlay::AppendPictureWithoutLock(PicturePtr pic)
{
    if (!pic)
        return;
    if (m_discardNext)
        return;
    m_pictures.push_back(std::move(pic));
}

void* CNetStreamPlay::DecodeWorkItem(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    me->RunTask([me] { me->Decode(); });
    return nullptr;
}

// Body of the single decode task. Each round takes one frame or end marker, decodes it without
// m_main, then appends the pictures and triggers a render or informs the group. It goes on while
// there is input and room for pictures, and ends when the play is stopped or lost.
void CNetStreamPlay::Decode()
{
    for (;;) {
        FramePtr frame;
        bool end = false;
        GetFrame(frame, end);
        if (!frame && !end) {
            std::lock_guard<std::mutex> lock(m_main);
            // The check and the clearing of m_decodeActive share one locked section. A frame
            // queued just after it finds the flag clear and posts a new task; with a gap between
            // them, that frame could wait with nobody to decode it.
            if (m_input.empty() || !m_playing || m_lost || m_pictures.size() >= m_pictureLimit) {
                m_decodeActive = false;
                return;
            }
            continue;  // a frame arrived meanwhile
        }
        std::vector<PicturePtr> made;
        bool shortage_msg = false;
        if (frame) {
            __JT_FRAME_S__* h = head_of(frame);
            {
                std::lock_guard<std::mutex> lock(m_timeMutex);
                // The first frame starts the clock. Render moves it on only when it is no longer
                // 0, so after ClearTime it stays 0 until another frame is decoded.
                if (m_playedTime == 0)
                    m_playedTime = h->time;
            }
            __JT_DEC_FRAME_S__ dec{};
            const int rc = m_decodeHolder.Decode(h, h->FrameSize, &dec, false);
            const __JT_FRAME_S__ head = *h;
            if (CFFmpegDecoder* old = m_decodeHolder.Retired()) {
                // The stream changed codec or size: the old decoder's last pictures come first.
                DrainDecoder(*old, made);
                m_decodeHolder.DropRetired();
            }
            // Learned only when pts moves forward, so a jump back or reverse play keeps the last
            // usable step: from 1000 to 1040 it becomes 40. DrainDecoder uses it to time held
            // pictures.
            if (m_hasLastHead && head.pts > m_lastHead.pts)
                m_lastPtsStep = head.pts - m_lastHead.pts;
            m_lastHead = head;
            m_hasLastHead = true;
            // Decode-only frames have done their work once the codec has them. For the others, an
            // error just leaves out the picture, and JT_DEC_RESOURCES alone counts as a shortage.
            if ((head.flags & wznet::kJtFrameDecodeOnly) == 0 && dec.flags[jtplay::kPicFlagNoPicture] == 0) {
                if (rc != 0 || s_lack_resource.load() != 0) {
                    if (rc == JT_DEC_RESOURCES) {
                        ++s_lack_resource;
                        std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] decode return -2, w:%d, h:%d, ch:%d\n",
                                    Tag(), m_channel, static_cast<void*>(this), head.video.width, head.video.height,
                                    head.channel);
                        shortage_msg = true;
                    }
                } else {
                    made.push_back(MakePicture(head, dec));
                }
            }
            std::lock_guard<std::mutex> lock(m_main);
            if (head.type == 'I')
                m_lastKey = std::move(frame);
            frame.reset();
            if (rc == 0)
                m_firstPictureDecoded = true;
        }
        if (end && m_decodeHolder.Current() != nullptr)
            DrainDecoder(*m_decodeHolder.Current(), made);
        if (shortage_msg)
            SendShortageMessageOnce();
        // With a capture callback the pictures go to it instead of the picture list.
        for (auto& p : made)
            if (p && DeliverToCaptureCallback(p->dec, p->head.time))
                p.reset();
        std::lock_guard<std::mutex> lock(m_main);
        for (auto& p : made)
            if (p)
                AppendPictureWithoutLock(std::move(p));
        // A play of its own goes on to pacing. A group member publishes its next time instead, and
        // only if nothing is published yet or the last word was "no picture"; otherwise the
        // published picture is still the first in the list.
        if (m_pSyncPlayInstance == nullptr) {
            TriggerRenderWithoutLock();
        } else if ((!m_syncReady || m_syncNextTime == UINT64_MAX) && !m_pictures.empty()) {
            PublishSyncWithoutLock();
        } else if (m_pictures.empty() && m_endMarkerReached && m_input.empty()) {
            PublishSyncWithoutLock();  // the stream ended with nothing left to show
        }
        // Cleared after one pass, so frames queued after the clearing are shown as usual.
        m_discardNext = false;
        if (!(m_playing && !m_lost && !m_input.empty() && m_pictures.size() < m_pictureLimit)) {
            m_decodeActive = false;
            return;
        }
    }
}

// The caller holds m_main. With recheck set, the render that follows redraws the current picture
// and leaves the list alone. m_waitingTimer is set before the timer is added, since the timer may
// fire on another thread at once.
void CNetStreamPlay::AddTimerWithoutLock(uint64_t at_ms, bool recheck)
{
    if (recheck)
        m_renderTimerPending = true;
    m_waitingTimer = true;
    if (!m_timer)
        m_timer = jtplay::CSysMMTimerMngr::Instance();
    m_timer->AddTimer(at_ms, &CNetStreamPlay::TimelineCallback, this);
}

int CNetStreamPlay::TimelineCallback(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    // From here the render counts as work under way for IsSettled; m_renderScheduled stays set
    // until the render itself ends.
    me->m_waitingTimer = false;
    if (!me->PostTask(&CNetStreamPlay::RenderWorkItem)) {
        // No thread for the render: let the next decode or input trigger pacing again.
        std::lock_guard<std::mutex> lock(me->m_main);
        me->m_renderScheduled = false;
    }
    return 0;
}

// Chooses when the next render runs; the caller holds m_main. m_renderScheduled allows one render
// at a time, posted or waiting on a timer, and whoever fails to post it must clear the flag or
// showing stops for good. -1 means stopped, lost or already scheduled.
int CNetStreamPlay::TriggerRenderWithoutLock()
{
    if (!m_playing || m_lost)
        return -1;
    if (m_mode == 49) {
        m_renderScheduled = true;
        if (!PostTask(&CNetStreamPlay::RenderWorkItem))
            m_renderScheduled = false;
        return 0;
    }
    if (m_renderScheduled)
        return -1;
    m_renderScheduled = true;
    m_renderTimerPending = false;
    const uint64_t now_ms = play_now_ms();
    if (m_bRealTime && !m_pictures.empty()) {
        if (!PostTask(&CNetStreamPlay::RenderWorkItem))
            m_renderScheduled = false;
        return 0;
    }
    // With nothing to show, the picture on screen is drawn again after 40 ms, provided the decoder
    // is idle. Otherwise nothing is scheduled, because the next decode pass calls this method
    // again.
    if (m_pictures.empty()) {
        if (m_current.load() != nullptr && !m_decodeActive)
            AddTimerWithoutLock(now_ms + 40, true);
        else
            m_renderScheduled = false;
        return 0;
    }
    const __JT_PICTURE_S__* first = m_pictures.front().get();
    jtplay::PaceInput in;
    in.now_us = now_ms * 1000;
    in.pts = first->head.pts;
    in.key = first->head.type == 'I' || first->head.type == 'V';
    in.kind = m_nPlayKind;
    in.mode = m_mode;
    in.reverse = m_reverse;
    in.drops_in_row = m_renderDrops;
    // Tells the pacer that too much is waiting. With the last pts at 3800000, the newest at
    // 5000000 and a cushion of 1200 ms, the distance is 1200 ms and catching up begins. The first
    // comparison keeps the unsigned subtraction from wrapping, and a null last entry is an end
    // marker without pts.
    if (m_nPlayKind == JT_PLAY_NET_STREAM && m_cushionMs != 0 && !m_input.empty() && m_input.back()) {
        const uint64_t newest = head_of(m_input.back())->pts;
        in.cushion_catch_up = newest > m_pacer.LastPts() && (newest - m_pacer.LastPts()) / 1000 >= uint64_t(m_cushionMs);
    }
    const jtplay::PaceResult r = m_pacer.Next(in);
    bool ok = true;
    // A dropped picture also goes through a task: it is taken and counted but not drawn. TimerAt
    // takes the next picture when it fires; RecheckAt only redraws and asks the pacer again.
    switch (r.action) {
    case PaceAction::RenderNow: ok = PostTask(&CNetStreamPlay::RenderWorkItem); break;
    case PaceAction::DropNow: ok = PostTask(&CNetStreamPlay::RenderDropWorkItem); break;
    case PaceAction::TimerAt: AddTimerWithoutLock(r.at_ms, false); break;
    case PaceAction::RecheckAt: AddTimerWithoutLock(r.at_ms, true); break;
    }
    if (!ok)
        m_renderScheduled = false;
    return 0;
}

void* CNetStreamPlay::RenderWorkItem(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    me->RunTask([me] { me->Render(false); });
    return nullptr;
}

void* CNetStreamPlay::RenderDropWorkItem(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    me->RunTask([me] { me->Render(true); });
    return nullptr;
}

void CNetStreamPlay::FreeCurrentPicture()
{
    std::unique_lock<std::mutex> plock = LockPictures();
    // m_current may merely point at the default or black picture, which have owners of their own
    // and must outlive it.
    if (m_current != nullptr && m_current != m_default && m_current != m_black.get())
        FreePictureWithLock(m_current);
    m_current = nullptr;
    m_ownerKeptPicture = false;
}

// Locks the pictures and waits until none is being shown, since the mutex is open during a show.
// The showing thread itself is let through: a callback made from within the show would otherwise
// wait for its own return.
std::unique_lock<std::mutex> CNetStreamPlay::LockPictures()
{
    std::unique_lock<std::mutex> plock(m_picMutex);
    m_showEnded.wait(plock, [this] { return m_onShow == nullptr || m_showThread == std::this_thread::get_id(); });
    return plock;
}

// A picture being shown is still in use further up the same thread's stack, so it is only marked
// here. ShowWithoutPictureLock frees it after the show returns.
void CNetStreamPlay::FreePictureWithLock(__JT_PICTURE_S__* p)
{
    if (p != nullptr && p == m_onShow)
        m_freeAfterShow = true;
    else
        jtplay::WZFreePicture(p);
}

// Shows a picture with the mutex released, so that a callback from the show can use methods that
// lock pictures. m_onShow keeps the block alive and other threads out meanwhile. The mutex is held
// again on return, but m_current and m_default may have changed.
int CNetStreamPlay::ShowWithoutPictureLock(std::unique_lock<std::mutex>& plock, __JT_PICTURE_S__* p, int channel)
{
    m_onShow = p;
    m_showThread = std::this_thread::get_id();
    plock.unlock();
    const int shown = m_renderHolder.Show(p, channel);
    plock.lock();
    m_onShow = nullptr;
    m_showThread = std::thread::id();
    const bool freed_meanwhile = m_freeAfterShow;
    m_freeAfterShow = false;
    if (shown == 1 && p == m_black.get()) {
        // The owner keeps (and frees) this block: a new black picture replaces it.
        (void)m_black.release();
        m_black.reset(jtplay::black_picture());
    } else if (shown == 1) {
        // The owner keeps the picture and frees it with JTPlayFreeFrame.
        if (p == m_default)
            m_default = nullptr;
        if (p == m_current)
            m_current = nullptr;
        m_ownerKeptPicture = true;
    } else if (freed_meanwhile) {
        jtplay::WZFreePicture(p);
    }
    m_showEnded.notify_all();
    return shown;
}

// Takes the next picture if one is due, makes it current, updates clock and statistics, draws it
// unless drop is set, and schedules what follows. The locks are taken one after another, so m_main
// is free while the picture is drawn.
void CNetStreamPlay::Render(bool drop)
{
    int mode;
    bool playing;
    int channel;
    {
        std::lock_guard<std::mutex> lock(m_main);
        mode = m_mode;
        playing = m_playing;
        channel = m_channel;
        // Counts the drops in a row for the pacer in modes 16 to 20; a render that draws starts
        // the count again.
        if (m_nPlayKind != JT_PLAY_NET_STREAM && mode >= 16 && mode <= 20 && drop)
            ++m_renderDrops;
        else if (!drop)
            m_renderDrops = 0;
    }
    // Idle mode keeps this one task busy, drawing black about every 30 ms. Mode and play state are
    // read again each round, so a stop or a change of mode ends the loop.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_main);
            if (m_mode != 49 || !m_playing)
                break;
        }
        const int r = m_black ? m_renderHolder.Show(m_black.get(), channel) : -1;
        if (r == 1) {
            // The owner keeps (and frees) this block: a new black picture replaces it.
            (void)m_black.release();
            m_black.reset(jtplay::black_picture());
        } else if (r == -2) {
            ++s_lack_resource;
            std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] update fail\n", Tag(), m_channel,
                        static_cast<void*>(this));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    bool paused_with_picture;
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        // A picture the owner kept counts as the one on screen, so pause holds then too.
        paused_with_picture = mode == 3 && (m_current != nullptr || m_ownerKeptPicture);
    }
    // Pause holds the screen only once there is something on it: a play paused before its first
    // picture still takes one.
    if (playing && !paused_with_picture) {
        PicturePtr taken;
        {
            std::lock_guard<std::mutex> lock(m_main);
            // After a recheck timer the list is left alone and the current picture is drawn again.
            // A single step overrides that, so it does not have to wait for the pacer.
            if ((!m_renderTimerPending || m_stepOne) && !m_pictures.empty()) {
                m_stepOne = false;
                taken = std::move(m_pictures.front());
                m_pictures.pop_front();
                PostDecodeIfRoomWithoutLock();
            }
            // Mode 48 is one step: once its picture is taken the play stands in mode 3, pause. If
            // the list was empty, the mode stays and the step is still owed.
            if (m_mode == 48 && taken)
                m_mode = 3;
        }
        if (taken) {
            std::unique_lock<std::mutex> plock = LockPictures();
            if (m_current != nullptr && m_current != m_default && m_current != m_black.get())
                FreePictureWithLock(m_current);
            m_current = taken.release();
        }
    }
    int shown = -1;
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        __JT_PICTURE_S__* cur = m_current;
        if (cur != nullptr) {
            const bool real = cur != m_default && cur->dec.flags[jtplay::kPicFlagPlaceholder] == 0;
            {
                std::lock_guard<std::mutex> tlock(m_timeMutex);
                if (real && m_playedTime != 0)
                    m_playedTime = cur->head.time;
                Stats& s = m_outStats;
                const uint64_t now = play_now_ms();
                if (s.base_ms == 0)
                    s.base_ms = now;
                // A picture drawn again keeps its frame number and is counted once, so repeats
                // during a pause do not raise the rates.
                if (real && (!s.has_last || cur->head.frame_no != s.last_no)) {
                    s.has_last = true;
                    s.last_no = cur->head.frame_no;
                    ++s.count;
                    s.bytes += uint64_t(cur->head.FrameSize) + 40;
                    if (cur->head.type == 'I' || cur->head.type == 'V') {
                        // Keeps the types of the last two key pictures. The reported flag is 1
                        // while either is 'V', so it falls back to 0 only after two 'I' pictures
                        // in a row.
                        s.key_types[0] = s.key_types[1];
                        s.key_types[1] = cur->head.type;
                    }
                }
                const uint64_t elapsed = now - s.base_ms;
                if (elapsed > 1000) {
                    s.frame_rate = int32_t(s.count);
                    s.bit_rate = int32_t(s.bytes * 8 * 1000 / elapsed);
                    s.width = cur->dec.width;
                    s.height = cur->dec.height;
                    s.codec = cur->head.codec;
                    s.v_flag = (s.key_types[0] == 'V' || s.key_types[1] == 'V') ? 1 : 0;
                    s.count = 0;
                    s.bytes = 0;
                    s.base_ms = now;
                }
            }
            if (!drop) {
                shown = ShowWithoutPictureLock(plock, cur, channel);
                if (shown == -2) {
                    ++s_lack_resource;
                    std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] update fail\n", Tag(), m_channel,
                                static_cast<void*>(this));
                }
            }
        }
    }
    bool first_msg = false;
    {
        std::lock_guard<std::mutex> lock(m_main);
        // Cleared before the next trigger, which refuses to schedule while the flag is set. It
        // also lets WaitTasks go on.
        m_renderScheduled = false;
        if ((shown == 0 || shown == 1) && !m_firstPictureMsgSent) {
            m_firstPictureMsgSent = true;
            first_msg = true;
        }
        // A member withdraws the time it had published and announces the next one at once if a
        // picture waits or the stream has ended. If decoding is still behind, Decode publishes it
        // later.
        if (m_pSyncPlayInstance != nullptr) {
            m_syncReady = false;
            if (m_playing && (!m_pictures.empty() || (m_endMarkerReached && m_input.empty() && !m_decodeActive)))
                PublishSyncWithoutLock();
        } else if (m_playing) {
            TriggerRenderWithoutLock();
        }
    }
    if (first_msg)
        SendMsgToPlayWnd(40);
}

// Announces the first waiting picture to the group, or UINT64_MAX when the stream has nothing
// left, and then sets the event. The caller holds m_main, so the time and the key flag belong to
// the same picture.
void CNetStreamPlay::PublishSyncWithoutLock()
{
    if (!m_pictures.empty()) {
        const __JT_PICTURE_S__* p = m_pictures.front().get();
        m_syncNextTime = p->head.time;
        m_syncNextKey = p->head.type == 'I' || p->head.type == 'V';
    } else {
        m_syncNextTime = UINT64_MAX;
        m_syncNextKey = false;
    }
    m_syncReady = true;
    wz_event_set(&m_syncEvent);
}

void CNetStreamPlay::SetSyncGroup(void* group)
{
    std::lock_guard<std::mutex> lock(m_main);
    m_pSyncPlayInstance = group;
}

bool CNetStreamPlay::InSyncGroup()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_pSyncPlayInstance != nullptr;
}

void CNetStreamPlay::SyncNext(uint64_t& time, bool& key)
{
    std::lock_guard<std::mutex> lock(m_main);
    time = m_syncNextTime;
    key = m_syncNextKey;
}

bool CNetStreamPlay::RenderPending()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_renderScheduled;
}

// Reserves the render slot before the group has decided what to show. A successful claim must be
// followed by PostClaimedRender, even if only to redraw: until the slot is given up, WaitTasks and
// with it a stop would not return.
bool CNetStreamPlay::TryClaimRender()
{
    std::lock_guard<std::mutex> lock(m_main);
    if (m_renderScheduled)
        return false;
    m_renderScheduled = true;
    m_renderClaimed = true;
    return true;
}

void CNetStreamPlay::PostClaimedRender(SyncRender what)
{
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_renderClaimed = false;
    }
    void* (*fn)(void*) = what == SyncRender::Next      ? &CNetStreamPlay::RenderWorkItem
                         : what == SyncRender::Current ? &CNetStreamPlay::RenderCurrentWorkItem
                                                       : &CNetStreamPlay::RenderBlackWorkItem;
    // If no task can be had, the slot is given back, so the group can claim it again.
    if (!PostTask(fn)) {
        std::lock_guard<std::mutex> lock(m_main);
        m_renderScheduled = false;
    }
}

void* CNetStreamPlay::RenderCurrentWorkItem(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    me->RunTask([me] { me->RenderPlaceholder(false); });
    return nullptr;
}

void* CNetStreamPlay::RenderBlackWorkItem(void* self)
{
    auto* me = static_cast<CNetStreamPlay*>(self);
    me->RunTask([me] { me->RenderPlaceholder(true); });
    return nullptr;
}

// Draws black, or the current picture with the default as a substitute, without taking one from
// the list. The published time stays as it is, so the group still sees the same next picture.
void CNetStreamPlay::RenderPlaceholder(bool black)
{
    int shown = -1;
    int channel;
    {
        std::lock_guard<std::mutex> lock(m_main);
        channel = m_channel;
    }
    {
        std::unique_lock<std::mutex> plock = LockPictures();
        __JT_PICTURE_S__* const cur = m_current;
        __JT_PICTURE_S__* p = black ? m_black.get() : (cur != nullptr ? cur : m_default.load());
        // A picture the owner kept is not shown again: the owner has it.
        if (p != nullptr && !(black == false && m_current == nullptr && m_ownerKeptPicture))
            shown = ShowWithoutPictureLock(plock, p, channel);
    }
    if (shown == -2) {
        ++s_lack_resource;
        std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] update fail\n", Tag(), m_channel,
                    static_cast<void*>(this));
    }
    bool first_msg = false;
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_renderScheduled = false;
        if ((shown == 0 || shown == 1) && !m_firstPictureMsgSent) {
            m_firstPictureMsgSent = true;
            first_msg = true;
        }
    }
    if (first_msg)
        SendMsgToPlayWnd(40);
}

// Waits until neither decode nor render is scheduled, looking every 3 ms. It must not be called on
// one of this instance's tasks or with m_main held, or it would wait for itself. Stop, LostPlay
// and ResetPlay first make pending timers fire, as a render waiting on one counts too.
void CNetStreamPlay::WaitTasks()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_main);
            if (!m_decodeActive && !m_renderScheduled)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

int CNetStreamPlay::StartPlay()
{
    if (DeferFromCallback([this] { StartPlay(); }, false))
        return 0;
    bool owed;
    {
        std::lock_guard<std::mutex> lock(m_main);
        owed = m_stopOwed;
    }
    if (owed)
        StopPlay();  // a stop asked from a callback finishes before the new start
    // A destroyed instance does not play again.
    if (!m_gate.Open())
        return -1;
    bool synced;
    {
        std::lock_guard<std::mutex> lock(m_main);
        // The process-wide count goes up only on the change to playing, so repeated starts count
        // once and match the single decrement in Stop.
        if (!m_playing) {
            m_playing = true;
            ++s_total_player;
        }
        // Idle mode needs only the black render; no decoding is started.
        if (m_mode == 49) {
            TriggerRenderWithoutLock();
            return 0;
        }
        synced = m_pSyncPlayInstance != nullptr;
    }
    // The picture mutex is not taken under m_main (see m_picMutex).
    bool shows_default = false;
    if (!synced && m_default.load() != nullptr) {
        std::unique_lock<std::mutex> plock = LockPictures();
        if (m_default != nullptr) {
            if (m_current != nullptr && m_current != m_default && m_current != m_black.get())
                FreePictureWithLock(m_current);
            m_current = m_default.load();
            shows_default = true;
        }
    }
    std::lock_guard<std::mutex> lock(m_main);
    if (shows_default)
        TriggerRenderWithoutLock();
    PostDecodeIfRoomWithoutLock();
    return 0;
}

int CNetStreamPlay::StopPlay()
{
    return Stop(false);
}

// Ends the play in one go, or in two halves when called from a callback. The first half stops new
// work and defers the second, which calls this again with owed_only set to wait and clean up.
// owed_only keeps that call from stopping a play started in the meantime.
int CNetStreamPlay::Stop(bool owed_only)
{
    // From a callback on one of this instance's tasks the tasks are only told to end: waiting for
    // them here would wait for the caller's own task. The rest of the stop runs once it has ended,
    // unless a start from elsewhere has finished it first.
    const bool inside = jtplay::InstanceTasks::Inside(Owner());
    // No play callback starts from here on; from outside the callbacks none is under way once
    // the gate is closed.
    if (!owed_only)
        m_gate.Close();
    bool finishing_owed;
    bool owed_already;
    std::shared_ptr<jtplay::CSysMMTimerMngr> timer;
    {
        // Nothing to do if no stop is owed and either the play is already stopped or this is the
        // deferred half, whose work a later start has done.
        std::lock_guard<std::mutex> lock(m_main);
        if (!m_stopOwed && (owed_only || !m_playing))
            return 0;
        finishing_owed = m_stopOwed;
        if (m_playing) {
            m_playing = false;
            timer = m_timer;
        }
        owed_already = inside && m_stopOwed;
        // Frames the caller gives after a stop from a callback are for the next start: the input
        // is emptied now, not when the stop finishes.
        if (inside && !owed_already)
            TidyInputWithoutLock();
        if (!owed_already)
            m_stopOwed = inside;
    }
    // Pending render timers fire now (their renders see the stop); they take the main mutex.
    if (timer)
        timer->NotifyStopPlay(this);
    if (owed_already)
        return 0;
    if (inside) {
        jtplay::InstanceTasks::Defer(Owner(), [this] { Stop(true); });
        return 0;
    }
    // All further steps touch what the tasks use, so the tasks have to be gone first.
    WaitTasks();
    WaitSourceTasks();
    // Pictures the codec still holds belong to the old position: a seek or a new start must not
    // show them.
    m_decodeHolder.Reset();
    // Before Tidy, which clears m_soundOpen without stopping the device; CloseSound would then
    // find it closed and leave the audio running.
    CloseSound();
    Tidy(finishing_owed);
    FreeCurrentPicture();
    // The last player to stop ends the shortage for the process and lets the message be sent again
    // the next time.
    if (--s_total_player <= 0) {
        s_total_player = 0;
        s_lack_resource = 0;
        std::lock_guard<std::mutex> lock(s_mutex_has_send_to_app);
        s_has_send_to_app = false;
    }
    return 0;
}

// Changes the play mode. 2 and 50 restart forwards and backwards, 49 goes idle with a black
// picture, 48 steps one picture, and other values are stored for the pacer. It returns -1 for a
// play paced by arrival, and 0 otherwise, even when the call changes nothing.
int CNetStreamPlay::SetPlayMode(int mode, int selector)
{
    {
        std::lock_guard<std::mutex> lock(m_main);
        // A live instance is paced by arrival; modes need SetCushionRange first.
        if (m_bRealTime)
            return -1;
    }
    // The direction switches and idle stop and restart: from a callback they wait for its task.
    const bool restarts = mode == 2 || mode == 49 || mode == 50;
    if (DeferFromCallback([this, mode, selector] { SetPlayMode(mode, selector); }, restarts))
        return 0;
    if (mode == 49) {
        bool playing;
        {
            std::lock_guard<std::mutex> lock(m_main);
            if (m_mode == 49)
                return 0;
            playing = m_playing;
        }
        if (playing) {
            int old;
            {
                std::lock_guard<std::mutex> lock(m_main);
                old = m_mode;
            }
            // The stop runs before the new mode is stored, because its Tidy sets m_mode and
            // m_prevMode back to 1.
            StopPlay();
            std::lock_guard<std::mutex> lock(m_main);
            m_prevMode = old;
            m_mode = 49;
        } else {
            std::lock_guard<std::mutex> lock(m_main);
            m_mode = 49;
            return 0;
        }
        StartPlay();
        return 0;
    }
    std::unique_lock<std::mutex> lock(m_main);
    if (!m_playing || mode == m_mode)
        return 0;
    // The stop resets mode, key-only flags and sound, so they are saved here and put back after
    // the start. Mode 2 needs no line for the direction, as the stop already clears m_reverse.
    // m_main is released around the calls, which lock it themselves.
    if (mode == 2 || mode == 50) {
        const bool sound = m_soundOpen;
        const int keep_mode = m_mode;
        const bool key_only = m_keyOnly, key_used = m_keyOnlyUsed;
        lock.unlock();
        const int volume = m_audio.GetVolume();
        const bool mute = m_audio.GetMute();
        StopPlay();
        lock.lock();
        // Set between stop and start, so that the first render is already paced backwards.
        if (mode == 50)
            m_reverse = true;
        lock.unlock();
        StartPlay();
        lock.lock();
        // Leaving idle this way goes to normal play, mode 1, since putting 49 back would show
        // black again.
        m_mode = keep_mode == 49 ? 1 : keep_mode;
        m_keyOnly = key_only;
        m_keyOnlyUsed = key_used;
        lock.unlock();
        if (sound) {
            OpenSound();
            SetPlayVolume(volume);
            SetMute(mute);
        }
        return 0;
    }
    if (mode == 48)
        m_stepOne = true;
    m_mode = mode;
    // The selector decides which modes use key frames only: 2 means modes 18 to 20, 1 means none,
    // and other values mean 17 to 20. Mode 17 thus decodes all frames with selector 2 but only key
    // frames with selector 0.
    if (selector == 2)
        m_keyOnly = mode >= 18 && mode <= 20;
    else if (selector == 1)
        m_keyOnly = false;
    else
        m_keyOnly = mode >= 17 && mode <= 20;
    if (m_keyOnly)
        m_keyOnlyUsed = true;
    if (m_pSyncPlayInstance == nullptr)  // a synchronised member renders when its group says
        TriggerRenderWithoutLock();
    return 0;
}

int CNetStreamPlay::GetPlayMode()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_mode;
}

int CNetStreamPlay::SetPlayWnd(void* view)
{
    m_view = view;
    m_renderHolder.Bind(view, nullptr);
    m_decodeHolder.SetView(view);
    return 0;
}

int CNetStreamPlay::SetPlayWndEx(void* view, _SetPlayWndParam_* param)
{
    // ResetPlay passes the stored parameters back in; copying them onto themselves would assign
    // the strings from their own storage, so that case only binds again.
    if (param != nullptr && param != &m_wndParam) {
        m_view = view;
        m_wndParam = *param;
        m_wndText = param->text ? param->text : "";
        m_wndKeyText = param->key_base64 ? param->key_base64 : "";
        // Points the stored parameters at this object's strings, as the caller's text may be gone
        // by the time ResetPlay uses them. It follows the assignments, which can move the strings'
        // storage.
        m_wndParam.text = m_wndText.c_str();
        m_wndParam.key_base64 = m_wndKeyText.c_str();
        m_hasWndParam = true;
        m_streamKey = jtplay::decode_stream_key(m_wndKeyText.c_str());
    }
    m_renderHolder.Bind(view, param);
    m_decodeHolder.SetView(view);
    if (param != nullptr)
        m_decodeHolder.SetHardwareDecode(param->hardware_decode_off == 0);
    return 0;
}

int CNetStreamPlay::GetPlayPicSize(int* width, int* height)
{
    m_renderHolder.PictureSize(width, height);
    return 0;
}

int CNetStreamPlay::OpenSound()
{
    std::lock_guard<std::mutex> lock(m_main);
    if (m_soundOpen)
        return 0;
    m_soundOpen = true;
    m_audio.Start();
    return 0;
}

int CNetStreamPlay::CloseSound()
{
    std::lock_guard<std::mutex> lock(m_main);
    if (m_soundOpen) {
        m_soundOpen = false;
        m_audio.Stop();
    }
    return 0;
}

int CNetStreamPlay::SetPlayVolume(int v)
{
    return m_audio.SetVolume(v);
}

int CNetStreamPlay::GetPlayVolume()
{
    return m_audio.GetVolume();
}

int CNetStreamPlay::SetMute(bool mute)
{
    return m_audio.SetMute(mute);
}

int CNetStreamPlay::GetMute()
{
    return m_audio.GetMute() ? 1 : 0;
}

// The rate of the last completed window of shown pictures; it changes only when the next window
// closes.
int CNetStreamPlay::GetFrameRate()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_outStats.frame_rate;
}

int CNetStreamPlay::GetBitRate()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_outStats.bit_rate;
}

int CNetStreamPlay::GetFrameInfo(_PlayFrameInfo_* info)
{
    if (info == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_timeMutex);
    *info = {m_outStats.frame_rate, m_outStats.bit_rate, m_outStats.width, m_outStats.height, m_outStats.codec,
             m_outStats.v_flag};
    return 0;
}

// Figures for the frames as they arrive, not as they are shown. Picture size, codec and flag are
// not gathered there and are given as 0.
int CNetStreamPlay::GetNetFrameInfo(_PlayFrameInfo_* info)
{
    if (info == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_timeMutex);
    *info = {m_inStats.frame_rate, m_inStats.bit_rate, 0, 0, 0, 0};
    return 0;
}

// Drops what waits before and after the decoder, end markers included, but leaves the picture on
// screen. A frame already in the decoder is out of reach here; m_discardNext makes its pass throw
// the result away.
int CNetStreamPlay::ClearFrameBuffer()
{
    std::lock_guard<std::mutex> lock(m_main);
    m_input.clear();
    m_cachedBytes = 0;
    m_pictures.clear();
    m_discardNext = true;
    m_roomReportWanted = false;
    return 0;
}

int CNetStreamPlay::ClearTime()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    m_playedTime = 0;
    m_outStats = Stats{};
    m_inStats = Stats{};
    return 0;
}

// Sets the picture callback and replaces the default picture. The bitmap is read before the
// picture lock is taken, to keep that lock short. A null param leaves the callback as it is but
// removes the default picture.
int CNetStreamPlay::RegisterPictureCallback(PictureCallbackParam* param)
{
    __JT_PICTURE_S__* fresh = nullptr;
    if (param != nullptr) {
        m_renderHolder.SetPictureCallback(param->callback, param->user);
        if (param->bmp != nullptr && param->bmp_size != 0)
            fresh = jtplay::picture_from_bmp(param->bmp, param->bmp_size);
    }
    std::unique_lock<std::mutex> plock = LockPictures();
    // The old default is about to be freed, so m_current must not go on pointing at it.
    if (m_current == m_default)
        m_current = nullptr;
    FreePictureWithLock(m_default);
    m_default = fresh;
    return 0;
}

int CNetStreamPlay::RegisterManyCallbacks(const void* block)
{
    if (block == nullptr)
        return -1;
    m_callbacks.Assign(block);
    m_decodeHolder.SetCallbacks(m_callbacks);
    m_renderHolder.SetCallbacks(m_callbacks);
    m_audio.SetCallbacks(m_callbacks);
    return 0;
}

// Takes the renderer and decoder down while the play itself goes on: m_playing and the input queue
// are kept, and ResetPlay resumes from there. m_lost keeps new tasks from being posted, so after
// WaitTasks nothing uses the renderer or the decoder.
int CNetStreamPlay::LostPlay(_LostPlayParam_*)
{
    if (DeferFromCallback([this] { LostPlay(nullptr); }, true))
        return 0;
    std::shared_ptr<jtplay::CSysMMTimerMngr> timer;
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_lost = true;
        timer = m_timer;
    }
    if (timer)
        timer->NotifyStopPlay(this);
    WaitTasks();
    m_renderHolder.DestroyRenderer();
    m_decodeHolder.Reset();
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_pictures.clear();
    }
    FreeCurrentPicture();
    return 0;
}

// Rebuilds renderer and decoder for the stored view and parameters, following the same order as
// LostPlay: block new tasks, fire the timers, wait, then tear down. It also serves without a
// LostPlay before it.
int CNetStreamPlay::ResetPlay(_ResetPlayParam_*)
{
    if (DeferFromCallback([this] { ResetPlay(nullptr); }, true))
        return 0;
    std::shared_ptr<jtplay::CSysMMTimerMngr> timer;
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_lost = true;
        timer = m_timer;
    }
    if (timer)
        timer->NotifyStopPlay(this);
    WaitTasks();
    m_renderHolder.DestroyRenderer();
    m_decodeHolder.Reset();
    if (m_hasWndParam)
        SetPlayWndEx(m_view, &m_wndParam);
    else
        SetPlayWnd(m_view);
    {
        std::lock_guard<std::mutex> lock(m_main);
        m_pictures.clear();
    }
    FreeCurrentPicture();  // still lost: nothing renders meanwhile
    std::lock_guard<std::mutex> lock(m_main);
    // Cleared only now, because both calls below return without doing anything while the play
    // counts as lost.
    m_lost = false;
    if (m_pSyncPlayInstance == nullptr)
        TriggerRenderWithoutLock();
    PostDecodeIfRoomWithoutLock();
    return 0;
}

// True when no work is under way. A render that only waits for its timer, or that a group has
// claimed but not yet posted, counts as settled.
bool CNetStreamPlay::IsSettled()
{
    std::lock_guard<std::mutex> lock(m_main);
    return !m_decodeActive && (!m_renderScheduled || m_waitingTimer.load() || m_renderClaimed);
}

size_t CNetStreamPlay::PicturesWaiting()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_pictures.size();
}

size_t CNetStreamPlay::CachedBytes()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_cachedBytes;
}

// Copies the head fields of the waiting frames under the lock, so the result stays valid when the
// queue moves on. An end marker appears as an entry with its first field true and zeros after it.
std::vector<CNetStreamPlay::QueuedFrame> CNetStreamPlay::InputSnapshot()
{
    std::lock_guard<std::mutex> lock(m_main);
    std::vector<QueuedFrame> out;
    for (const FramePtr& f : m_input) {
        if (!f) {
            out.push_back({true, 0, 0, 0, 0, 0});
            continue;
        }
        const __JT_FRAME_S__* h = head_of(f);
        out.push_back({false, h->type, h->frame_no, h->flags, h->FrameSize, h->time});
    }
    return out;
}

bool CNetStreamPlay::IsPlaying()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_playing;
}

bool CNetStreamPlay::IsSoundOpen()
{
    std::lock_guard<std::mutex> lock(m_main);
    return m_soundOpen;
}

CNetStreamPlay::ModeState CNetStreamPlay::GetModeState()
{
    std::lock_guard<std::mutex> lock(m_main);
    return {m_mode, m_keyOnly, m_keyOnlyUsed};
}

// Only stores the values: unlike SetPlayMode it neither restarts nor triggers a render. A stop
// sets them back, so it has to come after one to have a lasting effect.
void CNetStreamPlay::SetModeState(const ModeState& state)
{
    std::lock_guard<std::mutex> lock(m_main);
    m_mode = state.mode;
    m_keyOnly = state.key_only;
    m_keyOnlyUsed = state.key_only_used;
}

// Decodes one frame directly, past the queue and the pacer. With flush set, a frame the codec
// holds back is drained at once, and the picture still gets this frame's head. A result of 0 with
// a null picture means decoding worked but the copy could not be made.
int CNetStreamPlay::DecodeOne(__JT_FRAME_S__* frame, PicturePtr* picture, bool flush)
{
    __JT_DEC_FRAME_S__ dec{};
    int rc = m_decodeHolder.Decode(frame, frame->FrameSize, &dec, false);
    if (rc == JT_DEC_NO_PICTURE && flush && m_decodeHolder.Current() != nullptr)
        rc = m_decodeHolder.Current()->Drain(&dec);
    if (rc == 0 && picture != nullptr)
        *picture = MakePicture(*frame, dec);
    return rc;
}
