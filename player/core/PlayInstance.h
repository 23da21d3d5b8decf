// The root of every play instance: one virtual operation per flat entry point, each answering
// "not supported" until a kind provides it.
#pragma once

#include "core/CallbackGate.h"
#include "core/play_types.h"

#include <cstdint>

// The values are explicit and 5 is not assigned, so a kind cannot be used as a dense table index
// without allowing for the gap.
enum JTPlayKind : int32_t {
    JT_PLAY_LOCAL_FILE = 0,
    JT_PLAY_NET_FILE = 1,
    JT_PLAY_NET_STREAM = 2,
    JT_PLAY_DUAL_TALK = 3,
    JT_PLAY_SYNC = 4,
    JT_PLAY_DECODE = 6,
    JT_PLAY_THUMBNAIL = 7,
};

// Callers hold a pointer to this class and reach the kind's own code through the virtual calls; an
// operation that a kind does not override falls back to the answer here. The gate holds a mutex,
// which is one reason an instance cannot be copied.
class CPlayInstance {
public:
    CPlayInstance() = default;
    // Virtual, so that deleting through a base pointer runs the kind's destructor. It does not
    // call End: from here StopPlay would reach only the version of this class, so End has to come
    // before destruction. The gate must also outlive each Pass, which keeps a plain pointer to it.
    virtual ~CPlayInstance() = default;
    CPlayInstance(const CPlayInstance&) = delete;
    CPlayInstance& operator=(const CPlayInstance&) = delete;

    int32_t Kind() const { return m_nPlayKind; }

    // The end of the instance at its destroy, while calls of other threads may still hold it: no
    // callback starts any more, none is under way once this returns (but the caller's own, when
    // called from one), and the instance cannot be started again.
    virtual void End()
    {
        // The gate is ended before the stop, so a start racing with this call can no longer open
        // it, and callbacks of other threads have returned by the time StopPlay runs. No lock that
        // such a callback might take may be held here, or the wait would not end.
        m_gate.End();
        // Reaches the kind's override. The result is dropped, since a kind without a StopPlay of
        // its own answers -1 and the end goes ahead regardless.
        StopPlay();
    }
    // The calling thread is inside a callback of the instance.
    bool InsideCallback() const { return m_gate.Inside(); }

    virtual int SetNetPlayBufNum(int) { return -1; }
    virtual int SetPlayWnd(void*) { return -1; }
    virtual int StartPlay() { return -1; }
    virtual int StopPlay() { return -1; }
    virtual int InputNetFrame(__JT_FRAME_S__*, int) { return -1; }
    virtual int SetCushionRange(int8_t, int) { return -1; }
    virtual int SetCallbackMessage(void*, unsigned int, void*) { return -1; }
    virtual int SetCallbackMessageEx(jt_message_callback, void*) { return -1; }
    virtual int SetCrossDayCallbackMessageEx(jt_message_callback, void*) { return -1; }
    virtual int SetPlayMode(int, int) { return -1; }
    virtual int GetPlayMode() { return -1; }
    virtual int GetPlayPicSize(int*, int*) { return -1; }
    virtual int CapturePicture(const char*) { return -1; }
    virtual int CapturePictureBuf(jt_capture_buf_callback, void*, int) { return -1; }
    virtual int CapturePictureEx(_CapturePictureParamEx_*) { return -1; }
    // The result is unsigned, so "not supported" is 0 here; -1 would turn into the largest 64-bit
    // time. A caller cannot tell it from a position of 0.
    virtual uint64_t GetCurPlayedTime() { return 0; }
    virtual int SetCurPlayedTime(uint64_t) { return -1; }
    virtual int SetCurPlayedTimeEx(uint64_t) { return -1; }
    virtual void ReservedA() {}
    virtual int OpenSound() { return -1; }
    virtual int CloseSound() { return -1; }
    virtual int SetPlayVolume(int) { return -1; }
    // Check for a negative result before using it as a volume.
    virtual int GetPlayVolume() { return -1; }
    virtual int SetMute(bool) { return -1; }
    // The -1 is non-zero, so a caller testing the result as a plain truth value would take an
    // unsupported kind for a muted one.
    virtual int GetMute() { return -1; }
    virtual int OpenPlayFile(const char*, const char*, int) { return -1; }
    // A kind that overrides one of these three overloads hides the other two for calls made
    // through its own type, unless it adds a using declaration. Calls through this class see all
    // three. A bare nullptr as the single argument is ambiguous between the two struct versions.
    virtual int OpenPlayFileList(const char*, uint64_t) { return -1; }
    virtual int OpenPlayFileList(JTPlayNewOpenPlayFileListExParam*) { return -1; }
    virtual int OpenPlayFileList(JTPlayNewOpenPlayFileListExParamV1*) { return -1; }
    virtual int ClosePlayFile() { return -1; }
    // Both references stay untouched when this answers -1, so the caller must initialise them or
    // look at the result first.
    virtual int GetPlayFileTimeRange(uint64_t&, uint64_t&) { return -1; }
    virtual int StartDualTalk(AudioTalkConfig_Ex*) { return -1; }
    virtual int StopDualTalk() { return -1; }
    virtual int RegisterSetDualCallback(jt_dual_callback, void*) { return -1; }
    virtual int SendDualTalkData(const uint8_t*, int) { return -1; }
    virtual int AddSyncPlayInstance(uint64_t) { return -1; }
    virtual int DelSyncPlayInstance(uint64_t) { return -1; }
    virtual int SetOsdString(int, const __osd_info_t&) { return -1; }
    virtual int RemoveOsdstring(int) { return -1; }
    virtual int GetAllOsdstring(__osd_info_t*, bool*) { return -1; }
    virtual int RegisterDrawFun(jt_draw_callback, void*, void*) { return -1; }
    virtual int AdjustViewArea(int, int, int, int) { return -1; }
    virtual int ReservedB() { return -1; }
    virtual int RenderActualProportion(int) { return -1; }
    // Unlike most defaults this answers 0, so a caller that checks for a negative result sees no
    // failure.
    virtual int ReservedC() { return 0; }
    virtual int ReservedD() { return 0; }
    virtual int StartlocalrecordFile(JTFILE_INFO*) { return -1; }
    virtual int StartlocalrecordFileEx(JTFILE_INFO_EX*) { return -1; }
    virtual int CreatePicbylocalFile(JTFILE_INFOEx*) { return -1; }
    // As with the file time range, the two outputs are not written by this default.
    virtual int StopLocalRecord(uint64_t&, uint64_t&) { return -1; }
    virtual int SwitchRecordFile(_SwitchRecordFileParam_*) { return -1; }
    virtual int GetPosImage(void*) { return -1; }
    virtual int PlayConvertFileStart(const char*, const char*, void*, jt_convert_progress_callback) { return -1; }
    virtual int PlayConvertFileStop() { return -1; }
    virtual int SetCapturePictureCallback(jt_capture_picture_callback, void*, int) { return -1; }
    virtual int GetFrameRate() { return -1; }
    virtual int GetBitRate() { return -1; }
    virtual int FishSetMode(int) { return -1; }
    virtual int FishControl(_FISH_CONTROL_REQ_S_*) { return -1; }
    virtual int ClearFrameBuffer() { return -1; }
    virtual int ClearTime() { return -1; }
    virtual int ClearFlag(int) { return -1; }
    virtual int RegisterBeforeRenderCallback(jt_before_render_callback, void*) { return -1; }
    virtual bool WindowInZoomStatus() { return false; }
    // Zero rather than -1, so a loop over the key frames simply makes no pass, and
    // SeekByKeyFrameIndex is not reached with an index that cannot exist.
    virtual int GetKeyFrameCount() { return 0; }
    virtual int SeekByKeyFrameIndex(int) { return -1; }
    virtual int RegisterSdkwrapperDrawCallback(void*, void*) { return -1; }
    virtual int UploadPictureFromMemory(const char*, int) { return -1; }
    virtual int DeletePicture(int) { return -1; }
    virtual int SetColor(const jt_color*) { return -1; }
    virtual int DrawLine(const jt_rect*, int) { return -1; }
    virtual int DrawRect(const jt_rect*, int) { return -1; }
    virtual int DrawSolidRect(const jt_rect*, int, float) { return -1; }
    virtual int DrawHollowCircle(const jt_rect*, int) { return -1; }
    virtual int DrawText(const char*, const jt_rect*) { return -1; }
    virtual int DrawPicture(int, const jt_rect*, float) { return -1; }
    virtual int RegisterPictureCallback(PictureCallbackParam*) { return -1; }
    virtual int SetZoomCallback(JTPlayZoomCallbackParam*) { return -1; }
    virtual int RegisterSetAudioDbCallback(jt_audio_db_callback, void*) { return -1; }
    virtual int GetFrameInfo(_PlayFrameInfo_*) { return -1; }
    virtual int GetNetFrameInfo(_PlayFrameInfo_*) { return -1; }
    virtual int RegisterManyCallbacks(const void*) { return -1; }
    virtual int SetPlayWndEx(void*, _SetPlayWndParam_*) { return -1; }
    virtual int GetNetPlayBufNum() { return -1; }
    virtual void ForwardRenderReservedA(int) {}
    virtual int LostPlay(_LostPlayParam_*) { return -1; }
    virtual int ResetPlay(_ResetPlayParam_*) { return -1; }
    virtual int ForwardRenderReservedB(int) { return -1; }
    virtual int ForwardRenderReservedC(int) { return -1; }
    virtual int VideoMouseEvent(int, float, float, float) { return -1; }

protected:
    // Matches no JTPlayKind value until a derived class sets it, so Kind answers -1 for an
    // instance whose class leaves it alone.
    int32_t m_nPlayKind = -1;
    // Every callback of the instance into the caller's code passes it.
    jtplay::CallbackGate m_gate;
};
