// The stream pipeline: frames come in through InputNetFrame, wait in the input list, are decoded
// into pictures by decode tasks and shown by render tasks paced on the player clock.
#pragma once

#include "core/InstanceTasks.h"
#include "core/PlayInstance.h"
#include "audio/AudioPlay.h"
#include "recording/LocalRecorder.h"
#include "render/callback_block.h"
#include "stream/RenderHolder.h"
#include "stream/RenderPacer.h"
#include "stream/VideoDecodeHolder.h"
#include "timer/SysMMTimerMngr.h"
#include "wz_event.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CNetStreamPlay : public CPlayInstance {
public:
    CNetStreamPlay();
    ~CNetStreamPlay() override;

    int SetNetPlayBufNum(int n) override;
    int GetNetPlayBufNum() override;
    int SetPlayWnd(void* view) override;
    int SetPlayWndEx(void* view, _SetPlayWndParam_* param) override;
    int StartPlay() override;
    int StopPlay() override;
    int InputNetFrame(__JT_FRAME_S__* frame, int size) override;
    int SetCushionRange(int8_t on, int range) override;
    int SetCallbackMessage(void* target, unsigned int number, void* user) override;
    int SetCallbackMessageEx(jt_message_callback callback, void* user) override;
    int SetCrossDayCallbackMessageEx(jt_message_callback callback, void* user) override;
    int SetPlayMode(int mode, int selector) override;
    int GetPlayMode() override;
    int GetPlayPicSize(int* width, int* height) override;
    int CapturePictureEx(_CapturePictureParamEx_*) override { return -1; }
    uint64_t GetCurPlayedTime() override;
    int OpenSound() override;
    int CloseSound() override;
    int SetPlayVolume(int v) override;
    int GetPlayVolume() override;
    int SetMute(bool mute) override;
    int GetMute() override;
    int GetPlayFileTimeRange(uint64_t& begin, uint64_t& end) override;
    int GetFrameRate() override;
    int GetBitRate() override;
    int ClearFrameBuffer() override;
    int ClearTime() override;
    int ClearFlag(int) override { return 0; }
    int RegisterPictureCallback(PictureCallbackParam* param) override;
    int GetFrameInfo(_PlayFrameInfo_* info) override;
    int GetNetFrameInfo(_PlayFrameInfo_* info) override;
    int RegisterManyCallbacks(const void* block) override;
    int LostPlay(_LostPlayParam_*) override;
    int ResetPlay(_ResetPlayParam_*) override;

    // Local recording and capture (NetStreamPlayRecord.cpp).
    int StartlocalrecordFile(JTFILE_INFO* info) override;
    int StartlocalrecordFileEx(JTFILE_INFO_EX* info) override;
    int StopLocalRecord(uint64_t& begin, uint64_t& end) override;
    int SwitchRecordFile(_SwitchRecordFileParam_* param) override;
    int CapturePicture(const char* path) override;
    int CapturePictureBuf(jt_capture_buf_callback callback, void* user, int format) override;
    int SetCapturePictureCallback(jt_capture_picture_callback callback, void* user, int format) override;

    // Calls passed on to the renderer (NetStreamPlayRender.cpp).
    int SetOsdString(int index, const __osd_info_t& info) override;
    int RemoveOsdstring(int index) override;
    int GetAllOsdstring(__osd_info_t* infos, bool* flags) override;
    int RegisterDrawFun(jt_draw_callback callback, void* user, void* user2) override;
    int AdjustViewArea(int left, int top, int right, int bottom) override;
    int RenderActualProportion(int flag) override;
    int RegisterBeforeRenderCallback(jt_before_render_callback callback, void* user) override;
    int RegisterSdkwrapperDrawCallback(void* callback, void* user) override;
    int SetZoomCallback(JTPlayZoomCallbackParam* param) override;
    bool WindowInZoomStatus() override;
    int UploadPictureFromMemory(const char* data, int size) override;
    int DeletePicture(int number) override;
    int SetColor(const jt_color* color) override;
    int DrawLine(const jt_rect* rect, int width) override;
    int DrawRect(const jt_rect* rect, int width) override;
    int DrawSolidRect(const jt_rect* rect, int width, float alpha) override;
    int DrawHollowCircle(const jt_rect* rect, int width) override;
    int DrawText(const char* text, const jt_rect* rect) override;
    int DrawPicture(int number, const jt_rect* rect, float alpha) override;
    int VideoMouseEvent(int event, float x, float y, float z) override;
    void ForwardRenderReservedA(int value) override;
    int ForwardRenderReservedB(int value) override;
    int ForwardRenderReservedC(int value) override;
    int FishSetMode(int mode) override;
    int FishControl(_FISH_CONTROL_REQ_S_* request) override;

    // Process-wide counters of stream play.
    static std::atomic<int> s_lack_resource;
    static std::atomic<int> s_total_player;
    static bool s_has_send_to_app;
    static std::mutex s_mutex_has_send_to_app;
    static int s_nDrawType;

    // For tests on virtual time: no decode task runs and no render task is queued (a render that
    // waits on a timer counts as settled).
    virtual bool IsSettled();
    size_t PicturesWaiting();
    struct QueuedFrame {
        bool end_marker;
        uint8_t type;
        uint32_t number;
        uint8_t flags;
        uint32_t size;
        uint64_t time;
    };
    std::vector<QueuedFrame> InputSnapshot();

    // What the synchronised player drives (a member renders only when told).
    void SetSyncGroup(void* group);
    bool InSyncGroup();
    wz_event* SyncEvent() { return &m_syncEvent; }
    void ResetSyncEvent() { wz_event_reset(&m_syncEvent); }
    // The time and key flag of the next picture (time all ones: none left).
    void SyncNext(uint64_t& time, bool& key);
    enum class SyncRender { Next, Current, Black };
    // Marks a render pending when none is (false when one is); then PostClaimedRender runs it.
    bool TryClaimRender();
    void PostClaimedRender(SyncRender what);
    bool RenderPending();
    void SendMessage(unsigned int code) { SendMsgToPlayWnd(code); }
    size_t CachedBytes();

    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    using FramePtr = std::unique_ptr<uint8_t, FreeDeleter>;
    struct PictureDeleter {
        void operator()(__JT_PICTURE_S__* p) const;
    };
    using PicturePtr = std::unique_ptr<__JT_PICTURE_S__, PictureDeleter>;

protected:
    // The instance's identity for its tasks: the address a flat-API handle holds.
    const void* Owner() const { return static_cast<const CPlayInstance*>(this); }
    // For the destructor of a derived kind: the tasks end while the instance is still whole.
    void EndTasks()
    {
        StopPlay();
        m_tasks.WaitIdle();
    }
    // Posts fn(this) as a task of this instance; false when the pool refused it. Every work item
    // runs its body through RunTask.
    bool PostTask(void* (*fn)(void*));
    // on_destroy: how the body is told to end when the instance is destroyed from inside it (for
    // tasks that a stop of the play does not end).
    void RunTask(const std::function<void()>& body, const std::function<void()>& on_destroy = {})
    {
        m_tasks.Run(Owner(), body, on_destroy);
    }
    // From a callback on one of this instance's tasks: f is deferred until that task has ended
    // (always, or only while a stop asked from a callback is owed) and true is returned.
    bool DeferFromCallback(std::function<void()> f, bool always);
    // The stop waits for these after the decode and render tasks (a file source's reader).
    virtual void WaitSourceTasks() {}

    jtplay::InstanceTasks m_tasks;

    // Takes the next frame for decoding (null when none waits); end is set when an end-of-stream
    // marker was met. The room report is due when the result says so.
    virtual bool GetFrame(FramePtr& frame, bool& end);

    // Resets the lists and flags of a play; keep_input: frames given since a stop from a callback
    // stay for the next start.
    void Tidy(bool keep_input = false);
    void TidyInputWithoutLock();
    // Play messages pass the gate while playing; those of work a stop does not end, until the end.
    void SendMsgToPlayWnd(unsigned int code, jtplay::CallbackGate::Kind kind = jtplay::CallbackGate::Kind::Play);
    // With the main mutex held: a recording runs and takes frames as they arrive / leave.
    bool RecordingOnInputWithoutLock() const;
    bool RecordingAtOutputWithoutLock() const;
    void RecordWithoutLock(__JT_FRAME_S__* frame);
    // The capture callback, when one is set, takes a decoded frame instead of the picture list.
    bool DeliverToCaptureCallback(const __JT_DEC_FRAME_S__& dec, uint64_t time);
    jtplay::LocalRecorder::Events RecorderEvents();
    // The recorder reports under the main mutex; its messages go out once the mutex is let go.
    void SendRecorderMessages();
    int StartRecordingWithoutMessages(JTFILE_INFO* info);
    int StartRecordingWithoutMessages(JTFILE_INFO_EX* info);
    bool IsPlaying();
    bool IsSoundOpen();
    // The play mode with its two key-frame flags, kept across a stop and start.
    struct ModeState {
        int mode = 1;
        bool key_only = false;
        bool key_only_used = false;
    };
    ModeState GetModeState();
    void SetModeState(const ModeState& state);
    // One frame through the instance's decoder; the decoder's result, and the picture when one
    // came out (result 0). flush: a frame the codec holds back (a key frame of a stream with
    // B-frames) is drained out at once, for a single picture at a seek.
    int DecodeOne(__JT_FRAME_S__* frame, PicturePtr* picture, bool flush = false);

    size_t m_pictureLimit = 2;
    size_t m_inputLimit = 250;
    bool m_bRealTime = true;

private:
    struct Stats {
        uint64_t base_ms = 0;
        uint32_t count = 0;
        uint64_t bytes = 0;
        int32_t frame_rate = 0;
        int32_t bit_rate = 0;
        int32_t width = 0, height = 0, codec = 0, v_flag = 0;
        uint32_t last_no = 0;
        bool has_last = false;
        uint8_t key_types[2] = {0, 0};
    };

    static void* DecodeWorkItem(void* self);
    static void* RenderWorkItem(void* self);
    static void* RenderDropWorkItem(void* self);
    static void* RenderCurrentWorkItem(void* self);
    static void* RenderBlackWorkItem(void* self);
    void RenderPlaceholder(bool black);
    void PublishSyncWithoutLock();
    static int TimelineCallback(void* self);

    int InputFrame(__JT_FRAME_S__* frame, int size);
    // owed_only: finishes a stop asked from a callback, if still owed, and nothing else.
    int Stop(bool owed_only);
    void Decode();
    void Render(bool drop);
    // With the main mutex held.
    int TriggerRenderWithoutLock();
    void PostDecodeIfRoomWithoutLock();
    void AddTimerWithoutLock(uint64_t at_ms, bool recheck);
    void Overflow();
    void ReportShortage(const char* what, int a, int b, int c);
    void SendShortageMessageOnce();
    PicturePtr MakePicture(const __JT_FRAME_S__& head, const __JT_DEC_FRAME_S__& dec);
    void DrainDecoder(CFFmpegDecoder& decoder, std::vector<PicturePtr>& made);
    void AppendPictureWithoutLock(PicturePtr pic);
    void UpdateInputStats(const __JT_FRAME_S__* f);
    void UpdateCushion(const __JT_FRAME_S__* f);
    void WaitTasks();
    void FreeCurrentPicture();
    // The picture mutex, once no picture is on show on another thread.
    std::unique_lock<std::mutex> LockPictures();
    // Shows p (the current, default or black picture) with the picture mutex let go for Show's
    // callbacks; plock holds it again on return. Show's result.
    int ShowWithoutPictureLock(std::unique_lock<std::mutex>& plock, __JT_PICTURE_S__* p, int channel);
    // With the picture mutex held: frees p, or leaves that to the end of its show.
    void FreePictureWithLock(__JT_PICTURE_S__* p);
    uint64_t ReferenceTime();
    const char* Tag() const { return "null"; }

    std::mutex m_main;
    std::deque<FramePtr> m_input;  // a null entry is an end-of-stream marker
    std::deque<PicturePtr> m_pictures;
    size_t m_cachedBytes = 0;
    bool m_playing = false;
    bool m_stopOwed = false;  // stopped from a callback: the tidy part runs once the task has ended
    bool m_lost = false;
    bool m_soundOpen = false;
    int m_prevMode = 1;
    int m_mode = 1;
    bool m_keyOnly = false;
    bool m_keyOnlyUsed = false;
    bool m_decodeActive = false;
    bool m_renderScheduled = false;
    bool m_renderTimerPending = false;
    std::atomic<bool> m_waitingTimer{false};
    bool m_firstPictureDecoded = false;
    bool m_roomReportWanted = false;
    bool m_endMarkerReached = false;
    bool m_discardNext = false;
    bool m_stepOne = false;
    bool m_firstPictureMsgSent = false;
    bool m_reverse = false;
    bool m_dropStale = false;
    int m_renderDrops = 0;
    uint32_t m_lastVideoNo = 0;
    int m_channel = -1;
    int m_cushionMs = 100;
    jtplay::RenderPacer m_pacer;
    std::shared_ptr<jtplay::CSysMMTimerMngr> m_timer;  // held while the instance lives

    std::mutex m_timeMutex;
    uint64_t m_playedTime = 0;
    Stats m_outStats;
    Stats m_inStats;

    // Guards the pictures below; never taken while m_main is held. The two pointers are atomic so
    // that a test for null needs no lock; they change, and are read beyond null, only under the
    // mutex. Show runs without it (its callbacks call in, and an owner that keeps the picture may
    // free it at once): other threads wait for the show to end before they touch a picture, the
    // show's own thread does not, and a picture on show that is to be freed goes at its end.
    std::mutex m_picMutex;
    std::condition_variable m_showEnded;
    __JT_PICTURE_S__* m_onShow = nullptr;
    std::thread::id m_showThread;
    bool m_freeAfterShow = false;
    std::atomic<__JT_PICTURE_S__*> m_current{nullptr};
    bool m_ownerKeptPicture = false;  // the render callback kept the last picture shown
    std::atomic<__JT_PICTURE_S__*> m_default{nullptr};
    PicturePtr m_black;

    FramePtr m_lastKey;
    // Decode task only: the head of the last frame decoded and the pts step before it.
    __JT_FRAME_S__ m_lastHead{};
    bool m_hasLastHead = false;
    uint64_t m_lastPtsStep = 40000;

    void* m_msgTarget = nullptr;
    unsigned int m_msgNumber = 0;
    void* m_msgUser = nullptr;
    jt_message_callback m_msgCallback = nullptr;
    jt_message_callback m_crossDayCallback = nullptr;
    void* m_crossDayUser = nullptr;

    // Cushion estimator (milliseconds).
    uint64_t m_lastArrival = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_smoothGap = 0;
    uint64_t m_windowLargest = 0;


    void* m_view = nullptr;
    bool m_hasWndParam = false;
    _SetPlayWndParam_ m_wndParam{};
    std::string m_wndText;
    std::string m_wndKeyText;
    std::string m_streamKey;

    jtplay::CallbackBlock m_callbacks;

    // Local recording (main mutex) and the capture callback.
    jtplay::LocalRecorder m_recorder;
    std::vector<int> m_recorderMessages;  // main mutex; kCrossDay for the cross-day callback
    // Synchronised play, under the main mutex.
    void* m_pSyncPlayInstance = nullptr;
    bool m_renderClaimed = false;  // the group holds a render pending it has not posted yet
    wz_event m_syncEvent{};
    uint64_t m_syncNextTime = UINT64_MAX;
    bool m_syncNextKey = false;
    bool m_syncReady = false;
    std::mutex m_captureMutex;
    jt_capture_picture_callback m_captureCallback = nullptr;
    void* m_captureUser = nullptr;
    int m_captureFormat = 0;
    int m_requestedFishMode = 41;
    int m_currentFishMode = 41;
    jtplay::VideoDecodeHolder m_decodeHolder;
    jtplay::RenderHolder m_renderHolder;
    jtplay::AudioRenderWrapper m_audio;
    std::vector<FramePtr> m_audioTaken;  // decode task only: audio frames GetFrame took
};
