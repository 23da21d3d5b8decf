/*
 * Implements the player's C entry points on top of two handle tables, one of play instances and
 * one of record files. Most calls go through with_instance, which turns the handle into a shared
 * pointer, runs one CPlayInstance method under it and replaces a failed lookup or an exception
 * with the entry point's failure value. Creating adds to a table and destroying takes out, so a
 * running call may be the last holder of its instance; the release helpers exist for that case.
 * Library-wide calls need no handle and write to process-wide settings instead.
 */
#include "JTPlay.h"

#include "core/InstanceTasks.h"
#include "core/PlayLog.h"
#include "core/global_config.h"
#include "decoder/FFmpegDecoderBase.h"
#include "file/LocalFilePlay.h"
#include "hl/handle_table.h"
#include "jt_frame.h"
#include "png/wz_png.h"
#include "record/PlayRecordFile.h"
#include "recording/RecordRequests.h"
#include "sl_task.h"
#include "stream/AlignedFrame.h"
#include "stream/DecodePlay.h"
#include "stream/FrameDecipher.h"
#include "stream/NetFilePlay.h"
#include "stream/NetStreamPlay.h"
#include "sync/SyncPlay.h"
#include "talk/DualTalk.h"
#include "thumb/LocalFileThumbnail.h"
#include "timer/SysMMTimerMngr.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

using Instances = hl::handle_table<CPlayInstance>;

// A record file behind a handle: one caller at a time.
struct RecordFileHandle {
    // Held around each frame written and around the close, so a file is not closed in the middle
    // of a write.
    std::mutex mutex;
    // Set before the handle is given out and reset under the mutex on destroy. An input call that
    // looked the handle up before the destroy but gets the mutex after it finds null here.
    std::unique_ptr<CBaseRecordFile> file;
};
using RecordFiles = hl::handle_table<RecordFileHandle>;

// Lets an instance go on a pool thread: let go from a callback made on a thread that is not one
// of its tasks (a view's paint), it must not be freed under that callback's caller, which still
// runs inside the view. Freeing it waits for the paint to end.
void release_on_pool(std::shared_ptr<CPlayInstance> p)
{
    // The task carries a single void*, so the shared pointer moves into a heap holder; the
    // instance stays counted until that holder is deleted.
    auto* held = new std::shared_ptr<CPlayInstance>(std::move(p));
    // Captures nothing, so it converts to a plain function pointer. Deleting the holder drops the
    // reference, and if it was the last one the instance's destructor runs on the pool thread.
    const auto release = [](void* h) -> void* {
        delete static_cast<std::shared_ptr<CPlayInstance>*>(h);
        return nullptr;
    };
    // A nonzero answer is taken to mean that the task will not run, so the holder is deleted here
    // instead of leaking; the reference is then dropped on the calling thread.
    if (sl_task_add(release, held) != 0)
        delete held;
}

// The one prologue of every forwarding entry point: look the handle up, hold the instance for
// the call, and keep exceptions inside.
template <typename R, typename F>
R with_instance(JTPLAY_HANDLE h, R fail, F&& f)
{
    // Covers the lookup, the call and the release, since an exception must not leave through the
    // extern "C" functions that call this.
    try {
        // This reference keeps the instance in memory while f runs, even if
        // JTPlayDestroyPlayInstance takes the handle out of the table meanwhile.
        std::shared_ptr<CPlayInstance> p = Instances::instance().find(h);
        if (!p)
            return fail;
        // Stored before the release below, which may empty p. The value keeps the method's own
        // type here and is converted to R, the type of the fail argument, on return.
        auto r = f(*p);
        // Called from a callback on a thread that is none of the instance's tasks (a view's
        // paint) while another thread destroys it, this call may be its last holder.
        if (p->InsideCallback() && !jtplay::InstanceTasks::Inside(p.get()))
            release_on_pool(std::move(p));
        return r;
    } catch (...) {
        return fail;
    }
}

// Makes a new instance on each call, or null for a kind without a case. The caller hands the
// result to the handle table as it is, null included.
std::shared_ptr<CPlayInstance> create_instance(int kind)
{
    switch (kind) {
    case JT_PLAY_LOCAL_FILE: return std::make_shared<CLocalFilePlay>();
    case JT_PLAY_NET_FILE: return std::make_shared<CNetFilePlay>();
    case JT_PLAY_NET_STREAM: return std::make_shared<CNetStreamPlay>();
    case JT_PLAY_DECODE: return std::make_shared<CDecodePlay>();
    case JT_PLAY_DUAL_TALK: return std::make_shared<CDualTalk>();
    case JT_PLAY_THUMBNAIL: return std::make_shared<CLocalFileThumbnail>();
    case JT_PLAY_SYNC: return std::make_shared<CSyncPlay>();
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

// Stores the two drawing settings process-wide and then loads the helper libraries. The third
// argument is ignored: each loader is given null in place of a path. The answer is 0 and tells
// nothing about how the loading went.
int JTPlayInitPlayLib(int render_type, int draw_type, const char*)
{
    auto& c = jtplay::global_config::instance();
    c.render_type = render_type;
    c.flag2 = 0;
    CNetStreamPlay::s_nDrawType = draw_type;
    wz_png::load_dll(nullptr);
    CFFmpegDecoderBase::LoadDll(nullptr);
    ffmpeg_load::LoadDll(nullptr);
    return 0;
}

// Unloads what JTPlayInitPlayLib loaded and ends the timer manager. Neither handle table is
// touched, so instances and record files still open are not ended by this call.
int JTPlayDeinitPlayLib()
{
    wz_png::unload_dll();
    jtplay::CSysMMTimerMngr::Destroy();
    CFFmpegDecoderBase::UnLoadDll();
    ffmpeg_load::UnLoadDll();
    // Comes last, so that whatever the steps above may log is written before the log closes.
    jtplay::PlayLog::Close();
    return 0;
}

void JTPlayInitLog(const char* path)
{
    jtplay::PlayLog::Open(path);
}

void JTPlayRegisterPlayInfo(const JTPlayPlayInfo* info)
{
    if (info == nullptr)
        return;
    auto& c = jtplay::global_config::instance();
    // The three model texts count only as a set. With model_key null, for example, the earlier
    // texts and the earlier near_volume stay in force even if both files are given.
    if (info->model_file1 != nullptr && info->model_file2 != nullptr && info->model_key != nullptr) {
        c.aec_model1 = info->model_file1;
        c.aec_model2 = info->model_file2;
        c.aec_key = info->model_key;
        c.near_volume = info->near_volume;
    }
    // Outside the condition, so it is taken over from every record, with or without models.
    c.hardware_render = info->hardware_render;
}

void JTPlayInitMoreInfo(const JTPlayMoreInfo* info)
{
    // A null text leaves the earlier one in place, while an empty one replaces it.
    if (info != nullptr && info->text != nullptr)
        jtplay::global_config::instance().more_info = info->text;
}

JTPLAY_HANDLE JTPlayCreatePlayInstance(unsigned int kind)
{
    try {
        // Numbers above 7 are folded into -1 before the conversion to int, so 4000000000 does not
        // reach the switch as some other negative number.
        return Instances::instance().add(create_instance(kind > 7 ? -1 : int(kind)));
    } catch (...) {
        // Reached when an allocation, a constructor or the table throws; the caller then sees a
        // null handle.
        return nullptr;
    }
}

JTPLAY_HANDLE JTPlayCreatePlayInstanceEx(int kind)
{
    // A negative kind is sent on as 8, the first number the other function refuses: -3 becomes 8
    // here and -1 there.
    return JTPlayCreatePlayInstance(kind < 0 ? 8u : unsigned(kind));
}

int JTPlayDestroyPlayInstance(JTPLAY_HANDLE handle)
{
    try {
        // Taking the handle out first means that later calls no longer find the instance, and that
        // a second destroy of the same handle gets null and does nothing.
        std::shared_ptr<CPlayInstance> p = Instances::instance().take(handle);
        // The instance ends now, whoever still holds it: calls still running hold it until done,
        // and so does a task of its own from whose callback it is destroyed; none of them calls
        // back any more.
        if (p) {
            // Has to run before p is given away below. Dropping p need not run the destructor, as
            // other calls may hold the instance, so the end is made explicit.
            p->End();
            // Three outcomes: a task of the instance keeps it until that task ends; failing that,
            // inside a callback, the pool lets it go; otherwise p is dropped at the end of this
            // block and the destructor may run right here on the caller's thread.
            if (!jtplay::InstanceTasks::KeepUntilTaskEnds(p.get(), p) && p->InsideCallback())
                release_on_pool(std::move(p));
        }
    } catch (...) {
    }
    // 0 also for a handle that was not found and after an exception.
    return 0;
}

int JTPlayGetSDKVesion(char* buffer)
{
    if (buffer == nullptr)
        return -1;
    static const char kVersion[] = "1.UV_VERSION_MINOR.2.48";
    // sizeof counts the closing zero, so 24 bytes are written. The buffer's size is not passed in,
    // so the caller must provide at least that much room.
    std::memcpy(buffer, kVersion, sizeof kVersion);
    return 0;
}

int JTPlayClearFlag(int flags)
{
    // Only bit 0 is looked at: flags 1 and 3 clear both marks, 0 and 2 only the one below.
    if (flags & 1)
        CNetStreamPlay::s_lack_resource = 0;
    // Guards s_has_send_to_app, which is cleared whatever the flags are; s_lack_resource above is
    // written without this lock.
    std::lock_guard<std::mutex> lock(CNetStreamPlay::s_mutex_has_send_to_app);
    CNetStreamPlay::s_has_send_to_app = false;
    return 0;
}

int JTPlayFreeFrame(__JT_PICTURE_S__* picture)
{
    jtplay::WZFreePicture(picture);
    return 0;
}

int JTPlayGetFileInfo(JTPlayGetFileInfoParam* param)
{
    // This call has no instance and so bypasses with_instance; it needs its own barrier against
    // exceptions.
    try {
        return CLocalFilePlay::GetFileInfo(param);
    } catch (...) {
        return -1;
    }
}

int JTPlaySetMaxHardwareDecodeNumber(int number)
{
    CFFmpegDecoderBase::SetMaxHardwareDecodeNumber(number);
    return 0;
}

// Expands to the whole return statement and expects a handle named h in scope. Capturing by
// reference is fine because the lambda has run by the time with_instance returns. The type of fail
// also fixes the result type, so it must match what the entry point returns. Inside the call p
// means the instance, so no forwarded argument may bear that name.
#define JT_FORWARD(fail, call) return with_instance(h, fail, [&](CPlayInstance& p) { return p.call; })

int JTPlaySetNetPlayBufNum(JTPLAY_HANDLE h, int n) { JT_FORWARD(-1, SetNetPlayBufNum(n)); }
int JTPlayGetNetPlayBufNum(JTPLAY_HANDLE h) { JT_FORWARD(-1, GetNetPlayBufNum()); }
int JTPlaySetPlayWnd(JTPLAY_HANDLE h, void* view) { JT_FORWARD(-1, SetPlayWnd(view)); }
int JTPlaySetPlayWndEx(JTPLAY_HANDLE h, void* view, _SetPlayWndParam_* param) { JT_FORWARD(-1, SetPlayWndEx(view, param)); }
int JTPlayGetPlayPicSize(JTPLAY_HANDLE h, int* width, int* height) { JT_FORWARD(-1, GetPlayPicSize(width, height)); }
// The plain form passes null and 0 for the method's two further arguments.
int JTPlayOpenPlayFile(JTPLAY_HANDLE h, const char* path) { JT_FORWARD(-1, OpenPlayFile(path, nullptr, 0)); }
int JTPlayOpenPlayFileListEx(JTPLAY_HANDLE h, const char* list, uint64_t count) { JT_FORWARD(-1, OpenPlayFileList(list, count)); }
int JTPlayNewOpenPlayFileListEx(JTPLAY_HANDLE h, JTPlayNewOpenPlayFileListExParam* param) { JT_FORWARD(-1, OpenPlayFileList(param)); }
int JTPlayNewOpenPlayFileListExV1(JTPLAY_HANDLE h, JTPlayNewOpenPlayFileListExParamV1* param) { JT_FORWARD(-1, OpenPlayFileList(param)); }
int JTPlayClosePlayFile(JTPLAY_HANDLE h) { JT_FORWARD(-1, ClosePlayFile()); }
// The failure value is cast because it sets R: with a plain 0, R would be int and times above
// 2147483647 would be cut on the way out.
uint64_t JTPlayGetCurPlayedTime(JTPLAY_HANDLE h) { JT_FORWARD(uint64_t(0), GetCurPlayedTime()); }
int JTPlaySetCurPlayedTime(JTPLAY_HANDLE h, uint64_t time) { JT_FORWARD(-1, SetCurPlayedTime(time)); }
int JTPlaySetCurPlayedTimeEX(JTPLAY_HANDLE h, uint64_t time) { JT_FORWARD(-1, SetCurPlayedTimeEx(time)); }
int JTPlayGetPlayFileTimeRange(JTPLAY_HANDLE h, uint64_t* begin, uint64_t* end)
{
    // Cleared before the lookup, so a caller with an unknown handle reads 0 and not whatever its
    // variables held.
    if (begin)
        *begin = 0;
    if (end)
        *end = 0;
    return with_instance(h, -1, [&](CPlayInstance& p) {
        // The method takes references, so locals stand in for them and either pointer may be null.
        uint64_t b = 0, e = 0;
        const int r = p.GetPlayFileTimeRange(b, e);
        // Copied whatever r is, so after a failure the caller gets what the method left in b and
        // e.
        if (begin)
            *begin = b;
        if (end)
            *end = e;
        return r;
    });
}
// An unknown handle answers 0 here, which looks the same as a file with no key frames.
int JTPlayGetKeyFrameCount(JTPLAY_HANDLE h) { JT_FORWARD(0, GetKeyFrameCount()); }
int JTPlaySeekByKeyFrameIndex(JTPLAY_HANDLE h, int index) { JT_FORWARD(-1, SeekByKeyFrameIndex(index)); }
int JTPlayGetPosImage(JTPLAY_HANDLE h, void* param) { JT_FORWARD(-1, GetPosImage(param)); }
int JTPlayGetFrameRate(JTPLAY_HANDLE h) { JT_FORWARD(-1, GetFrameRate()); }
int JTPlayGetBitRate(JTPLAY_HANDLE h) { JT_FORWARD(-1, GetBitRate()); }
int JTPlayGetFrameInfo(JTPLAY_HANDLE h, _PlayFrameInfo_* info)
{
    // Tested before the lookup, so a null record gives -1 for every handle and the method is not
    // called with one.
    if (info == nullptr)
        return -1;
    JT_FORWARD(-1, GetFrameInfo(info));
}
int JTPlayGetNetFrameInfo(JTPLAY_HANDLE h, _PlayFrameInfo_* info)
{
    if (info == nullptr)
        return -1;
    JT_FORWARD(-1, GetNetFrameInfo(info));
}
int JTPlayStartPlay(JTPLAY_HANDLE h) { JT_FORWARD(-1, StartPlay()); }
int JTPlayStopPlay(JTPLAY_HANDLE h) { JT_FORWARD(-1, StopPlay()); }
// The same method as the Ex form below, with selector 0.
int JTPlaySetPlayMode(JTPLAY_HANDLE h, int mode) { JT_FORWARD(-1, SetPlayMode(mode, 0)); }
int JTPlaySetPlayModeEx(JTPLAY_HANDLE h, int mode, int selector) { JT_FORWARD(-1, SetPlayMode(mode, selector)); }
int JTPlayGetPlayMode(JTPLAY_HANDLE h) { JT_FORWARD(-1, GetPlayMode()); }
int JTPlayInputNetFrame(JTPLAY_HANDLE h, __JT_FRAME_S__* frame, int size)
{
    // Frames straight out of a receive buffer sit at any address, and the head's fields are read
    // in place: such a frame is moved to storage aligned for the head first. A size the instance
    // refuses unread (negative, or short of a head) is passed on as it is.
    jtplay::AlignedFrame aligned;
    // Size 0 is let through as a frame whose length is not given: only the head is moved, and size
    // goes on as 0. The cast to int matters, since an unsigned comparison would turn -1 into a
    // huge size and let it pass.
    if (frame != nullptr && (size == 0 || size >= int(wznet::kJtFrameHeadSize))) {
        // aligned lives until the forwarded call has returned, so a frame that now points into its
        // storage stays valid for InputNetFrame, but not beyond this function.
        frame = aligned.align(frame, size == 0 ? wznet::kJtFrameHeadSize : size_t(size));
        // Without an aligned copy the frame is dropped here and does not reach the instance.
        if (frame == nullptr)
            return -1;
    }
    JT_FORWARD(-1, InputNetFrame(frame, size));
}
int JTPlaySetCushionRange(JTPLAY_HANDLE h, int8_t on, int range) { JT_FORWARD(-1, SetCushionRange(on, range)); }
int JTPlayClearFrameBuffer(JTPLAY_HANDLE h) { JT_FORWARD(-1, ClearFrameBuffer()); }
int JTPlayClearTime(JTPLAY_HANDLE h) { JT_FORWARD(-1, ClearTime()); }
void JTPlayClearFlagEx(JTPLAY_HANDLE h, int flag)
{
    // The 0 only gives with_instance a result type; the outcome is thrown away, so a call on an
    // unknown handle passes silently.
    with_instance(h, 0, [&](CPlayInstance& p) { return p.ClearFlag(flag); });
}
int JTPlayLostPlay(JTPLAY_HANDLE h, _LostPlayParam_* param) { JT_FORWARD(-1, LostPlay(param)); }
int JTPlayResetPlay(JTPLAY_HANDLE h, _ResetPlayParam_* param) { JT_FORWARD(-1, ResetPlay(param)); }
int JTPlaySetCallbackMessage(JTPLAY_HANDLE h, void* target, unsigned int number, void* user) { JT_FORWARD(-1, SetCallbackMessage(target, number, user)); }
int JTPlaySetCallbackMessageEx(JTPLAY_HANDLE h, jt_message_callback callback, void* user) { JT_FORWARD(-1, SetCallbackMessageEx(callback, user)); }
int JTPlaySetCrossDayCallbackMessageEx(JTPLAY_HANDLE h, jt_message_callback callback, void* user) { JT_FORWARD(-1, SetCrossDayCallbackMessageEx(callback, user)); }
int JTPlayRegisterManyCallbacks(JTPLAY_HANDLE h, const void* block) { JT_FORWARD(-1, RegisterManyCallbacks(block)); }
int JTPlayRegisterPictureCallback(JTPLAY_HANDLE h, PictureCallbackParam* param) { JT_FORWARD(-1, RegisterPictureCallback(param)); }
int JTPlayRegisterBeforeRenderCallback(JTPLAY_HANDLE h, jt_before_render_callback callback, void* user) { JT_FORWARD(-1, RegisterBeforeRenderCallback(callback, user)); }
int JTPlayRegisterDrawFun(JTPLAY_HANDLE h, jt_draw_callback callback, void* user) { JT_FORWARD(-1, RegisterDrawFun(callback, user, nullptr)); }
int JTPlayRegisterDrawFun_s(JTPLAY_HANDLE h, jt_draw_callback callback, void* user, void* user2) { JT_FORWARD(-1, RegisterDrawFun(callback, user, user2)); }
int JTPlayRegisterSdkwrapperDrawCallback(JTPLAY_HANDLE h, void* callback, void* user) { JT_FORWARD(-1, RegisterSdkwrapperDrawCallback(callback, user)); }
int JTPlaySetZoomCallback(JTPLAY_HANDLE h, JTPlayZoomCallbackParam* param)
{
    if (param == nullptr)
        return -1;
    JT_FORWARD(-1, SetZoomCallback(param));
}
int JTPlayRegisterSetAudioDbCallback(JTPLAY_HANDLE h, jt_audio_db_callback callback, void* user)
{
    // Both must be given, the user pointer too, so passing null here cannot take back an earlier
    // registration.
    if (callback == nullptr || user == nullptr)
        return -1;
    JT_FORWARD(-1, RegisterSetAudioDbCallback(callback, user));
}
// The order changes on the way: format comes second here and last in the method.
int JTPlaySetCapturePictureCallback(JTPLAY_HANDLE h, int format, jt_capture_picture_callback callback, void* user) { JT_FORWARD(-1, SetCapturePictureCallback(callback, user, format)); }
int JTPlayOpenSound(JTPLAY_HANDLE h) { JT_FORWARD(-1, OpenSound()); }
int JTPlayCloseSound(JTPLAY_HANDLE h) { JT_FORWARD(-1, CloseSound()); }
int JTPlaySetPlayVolume_s(JTPLAY_HANDLE h, int volume) { JT_FORWARD(-1, SetPlayVolume(volume)); }
int JTPlayGetPlayVolume_s(JTPLAY_HANDLE h) { JT_FORWARD(-1, GetPlayVolume()); }
// Only the low byte counts: 1 and -1 mute, while 256 has a low byte of 0 and unmutes.
int JTPlaySetMute_s(JTPLAY_HANDLE h, int flag) { JT_FORWARD(-1, SetMute((flag & 0xFF) != 0)); }
int JTPlayGetMute_s(JTPLAY_HANDLE h) { JT_FORWARD(0, GetMute()); }
int JTPlaySetOsdString(JTPLAY_HANDLE h, int index, const __osd_info_t* info)
{
    if (info == nullptr)
        return -1;
    // The method takes a reference, which is why a null info has to be turned away above.
    JT_FORWARD(-1, SetOsdString(index, *info));
}
int JTPlayRemoveOsdstring(JTPLAY_HANDLE h, int index) { JT_FORWARD(-1, RemoveOsdstring(index)); }
int JTPlayGetAllOsdstring(JTPLAY_HANDLE h, __osd_info_t* infos, bool* flags) { JT_FORWARD(-1, GetAllOsdstring(infos, flags)); }
int JTPlayAdjustViewArea(JTPLAY_HANDLE h, int left, int top, int right, int bottom) { JT_FORWARD(-1, AdjustViewArea(left, top, right, bottom)); }
void JTPlayRenderActualProportion(JTPLAY_HANDLE h, int flag)
{
    with_instance(h, 0, [&](CPlayInstance& p) { return p.RenderActualProportion(flag); });
}
int JTPlayWindowInZoomStatus(JTPLAY_HANDLE h) { JT_FORWARD(0, WindowInZoomStatus() ? 1 : 0); }
int JTPlaySetColor(JTPLAY_HANDLE h, const jt_color* color) { JT_FORWARD(-1, SetColor(color)); }
int JTPlayDrawLine(JTPLAY_HANDLE h, const jt_rect* rect, int width) { JT_FORWARD(-1, DrawLine(rect, width)); }
int JTPlayDrawRect(JTPLAY_HANDLE h, const jt_rect* rect, int width) { JT_FORWARD(-1, DrawRect(rect, width)); }
int JTPlayDrawSolidRect(JTPLAY_HANDLE h, const jt_rect* rect, int width, float alpha) { JT_FORWARD(-1, DrawSolidRect(rect, width, alpha)); }
int JTPlayDrawHollowCircle(JTPLAY_HANDLE h, const jt_rect* rect, int width) { JT_FORWARD(-1, DrawHollowCircle(rect, width)); }
int JTPlayDrawText(JTPLAY_HANDLE h, const char* text, const jt_rect* rect) { JT_FORWARD(-1, DrawText(text, rect)); }
int JTPlayUploadPictureFromMemory(JTPLAY_HANDLE h, const char* data, int size) { JT_FORWARD(-1, UploadPictureFromMemory(data, size)); }
int JTPlayDeletePicture(JTPLAY_HANDLE h, int number) { JT_FORWARD(-1, DeletePicture(number)); }
int JTPlayDrawPicture(JTPLAY_HANDLE h, int number, const jt_rect* rect, float alpha) { JT_FORWARD(-1, DrawPicture(number, rect, alpha)); }
int JTPlayVideoMouseEvent(JTPLAY_HANDLE h, int event, float a, float b, float c) { JT_FORWARD(-1, VideoMouseEvent(event, a, b, c)); }
int JTPlayFishSetMode(JTPLAY_HANDLE h, int mode) { JT_FORWARD(-1, FishSetMode(mode)); }
int JTPlayFishControl(JTPLAY_HANDLE h, _FISH_CONTROL_REQ_S_* req) { JT_FORWARD(-1, FishControl(req)); }
int JTPlayCapturePicture(JTPLAY_HANDLE h, const char* path) { JT_FORWARD(-1, CapturePicture(path)); }
int JTPlayCapturePictureToBuf(JTPLAY_HANDLE h, jt_capture_buf_callback callback, void* user, int format) { JT_FORWARD(-1, CapturePictureBuf(callback, user, format)); }
int JTPlayCapturePictureEx(JTPLAY_HANDLE h, _CapturePictureParamEx_* param) { JT_FORWARD(-1, CapturePictureEx(param)); }
int JTPlayStartlocalrecord(JTPLAY_HANDLE h, const char* path, int value, int record_at_output)
{
    // Zeroed first, so the fields not set below reach the method as 0. The record lives on this
    // stack and is gone once the call returns.
    JTFILE_INFO info{};
    info.record_path = path;
    // A negative value keeps its bits: -1 is stored as 4294967295.
    info.value24 = static_cast<uint32_t>(value);
    info.record_at_output = record_at_output;
    JT_FORWARD(-1, StartlocalrecordFile(&info));
}
int JTPlayStartlocalrecordFile(JTPLAY_HANDLE h, JTFILE_INFO* info)
{
    if (info == nullptr)
        return -1;
    JT_FORWARD(-1, StartlocalrecordFile(info));
}
int JTPlayStartlocalrecordFileEx(JTPLAY_HANDLE h, JTFILE_INFO_EX* info)
{
    if (info == nullptr)
        return -1;
    JT_FORWARD(-1, StartlocalrecordFileEx(info));
}
int JTPlayStoplocalrecord(JTPLAY_HANDLE h, uint64_t* begin, uint64_t* end)
{
    // begin and end are written only once the method has returned. With an unknown handle or an
    // exception they keep the caller's values, unlike in JTPlayGetPlayFileTimeRange, which clears
    // them first.
    return with_instance(h, -1, [&](CPlayInstance& p) {
        uint64_t b = 0, e = 0;
        const int r = p.StopLocalRecord(b, e);
        if (begin)
            *begin = b;
        if (end)
            *end = e;
        return r;
    });
}
int JTPlaySwitchRecordFile(JTPLAY_HANDLE h, const char* path, int value8, int value12)
{
    // Built here from three values with the rest zero; the V1 form below passes the caller's own
    // record instead.
    _SwitchRecordFileParam_ param{};
    param.next_path = path;
    param.value8 = static_cast<uint32_t>(value8);
    param.value12 = static_cast<uint32_t>(value12);
    JT_FORWARD(-1, SwitchRecordFile(&param));
}
int JTPlaySwitchRecordFileV1(JTPLAY_HANDLE h, _SwitchRecordFileParam_* param) { JT_FORWARD(-1, SwitchRecordFile(param)); }
int JTPlayCreatePicbylocalFile(JTPLAY_HANDLE h, JTFILE_INFOEx* info)
{
    if (info == nullptr)
        return -1;
    JT_FORWARD(-1, CreatePicbylocalFile(info));
}
int JTPlayConvertFileStart(JTPLAY_HANDLE h, const char* src, const char* dst, void* user, jt_convert_progress_callback callback) { JT_FORWARD(-1, PlayConvertFileStart(src, dst, user, callback)); }
int JTPlayConvertFileStop(JTPLAY_HANDLE h) { JT_FORWARD(-1, PlayConvertFileStop()); }
// Same conversion call as JTPlayConvertFileStart, and the two stop functions share one method too,
// so either stop ends a conversion begun through either start.
int JTPlay264ToAviStart(JTPLAY_HANDLE h, const char* src, const char* dst, void* user, jt_convert_progress_callback callback) { JT_FORWARD(-1, PlayConvertFileStart(src, dst, user, callback)); }
int JTPlay264ToAviStop(JTPLAY_HANDLE h) { JT_FORWARD(-1, PlayConvertFileStop()); }
int JTPlayStartDualTalk_V1(JTPLAY_HANDLE h, AudioTalkConfig_Ex* config) { JT_FORWARD(-1, StartDualTalk(config)); }
int JTPlayStartDualTalk(JTPLAY_HANDLE h, const void* config16)
{
    if (config16 == nullptr)
        return -1;
    AudioTalkConfig_Ex config{};
    // Only the first 16 bytes come from the caller, who must supply that many; the rest of the
    // larger record stays 0. JTPlayStartDualTalk_V1 passes a full record instead.
    std::memcpy(&config, config16, 16);
    JT_FORWARD(-1, StartDualTalk(&config));
}
int JTPlaySendDualTalkData(JTPLAY_HANDLE h, const uint8_t* data, int length) { JT_FORWARD(-1, SendDualTalkData(data, length)); }
int JTPlayStopDualTalk(JTPLAY_HANDLE h) { JT_FORWARD(-1, StopDualTalk()); }
int JTPlayRegisterSetDualCallback(JTPLAY_HANDLE h, jt_dual_callback callback, void* user) { JT_FORWARD(-1, RegisterSetDualCallback(callback, user)); }
// Only h is resolved here. The member's handle travels on as a number, so its lookup is left to
// the method.
int JTPlayAddSyncPlayInstance(JTPLAY_HANDLE h, JTPLAY_HANDLE member) { JT_FORWARD(-1, AddSyncPlayInstance(reinterpret_cast<uintptr_t>(member))); }
int JTPlayDelSyncPlayInstance(JTPLAY_HANDLE h, JTPLAY_HANDLE member) { JT_FORWARD(-1, DelSyncPlayInstance(reinterpret_cast<uintptr_t>(member))); }

// This function and the four after it give fixed answers and do not look at the handle, so a null
// or stale one gets the same result.
int JTPlayDelPlayWnd(JTPLAY_HANDLE) { return -1; }
int JTPlayRefreshImage(JTPLAY_HANDLE) { return -1; }
int JTPlayGetMute(JTPLAY_HANDLE) { return 0; }
int JTPlayNSynchroRePaint(JTPLAY_HANDLE) { return 1; }
int JTPlayGetLastError(JTPLAY_HANDLE) { return -1; }

void* JTPlayCreateRecordFile(const char* path)
{
    return JTPlayCreateRecordFileV1(path, nullptr);
}

void* JTPlayCreateRecordFileV1(const char* path, const char* key_base64)
{
    try {
        if (path == nullptr)
            return nullptr;
        auto handle = std::make_shared<RecordFileHandle>();
        // Opened before the handle enters the table: a failure leaves no entry behind, and a
        // handle that was given out starts with an open file.
        handle->file = OpenRecordFile(path, false, nullptr, true, nullptr, false, 0);
        if (!handle->file)
            return nullptr;
        // Set before the handle is given out, so no frame can be written ahead of the key. A null
        // key skips this step, whereas an empty text is still decoded.
        if (key_base64 != nullptr)
            handle->file->SetStreamKey(jtplay::decode_stream_key(key_base64));
        return RecordFiles::instance().add(std::move(handle));
    } catch (...) {
        // After an exception the local handle has already been dropped, and with it a file that
        // was opened but not published.
        return nullptr;
    }
}

int JTPlayInputRecordFile(void* file, __JT_FRAME_S__* frame, int size)
{
    try {
        // Size 0 is refused here, unlike in JTPlayInputNetFrame, where it stands for a frame of
        // unstated length.
        if (frame == nullptr || size <= 0)
            return -1;
        // The reference keeps the mutex in memory for this call even if the file is destroyed
        // meanwhile.
        auto handle = RecordFiles::instance().find(file);
        if (!handle)
            return -1;
        // One lock per file: writers of the same file take turns, while different files can be
        // written at the same time.
        std::lock_guard<std::mutex> lock(handle->mutex);
        const int r = jtplay::InputRecordFileFrame(handle->file.get(), frame, size);
        return (r == 0 || r == 2) ? 0 : -1;  // 2: written, and a new day began
    } catch (...) {
        return -1;
    }
}

int JTPlayDestroyRecordFile(void* file)
{
    try {
        // Taken out before locking, so no new input call can find the file; the lock below then
        // waits for the one still writing.
        auto handle = RecordFiles::instance().take(file);
        if (handle) {
            std::lock_guard<std::mutex> lock(handle->mutex);
            handle->file->Close();
            // Freed now and not with the last holder, because an input call waiting for the mutex
            // may keep the RecordFileHandle itself for longer.
            handle->file.reset();
        }
    } catch (...) {
    }
    // 0 also for an unknown handle and when closing threw, so a failed close is not reported.
    return 0;
}

}  // extern "C"
