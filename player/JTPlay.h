// Flat API of the player. Handles come from JTPlayCreatePlayInstance / JTPlayCreateRecordFile
// and are looked up on every call: a null, stale or foreign handle gets the failure result.
// 0 is success, -1 failure, unless an entry point says otherwise.
#pragma once

#include "core/play_types.h"
#include "file/file_list.h"

#include <cstdint>

// Record files come back as a plain void*, so the compiler cannot tell the two kinds of handle
// apart. They live in separate tables, and each must be passed only to its own functions.
typedef void* JTPLAY_HANDLE;

// JTPlayRegisterPlayInfo's record.
struct JTPlayPlayInfo {
    // Taken over only when this text, model_file2 and model_key are all given; otherwise the
    // earlier set stays.
    const char* model_file1;
    const char* model_file2;
    const char* model_key;
    // Goes with the three texts above: ignored when one of them is null.
    int32_t near_volume;
    // Taken over on each call with a record, even when the model texts are missing.
    uint8_t hardware_render;
};

// JTPlayInitMoreInfo's record: its first field is a text.
struct JTPlayMoreInfo {
    // Null leaves the text set earlier unchanged.
    const char* text;
};

extern "C" {

// Settings made here hold for the whole process. lib_path is not used.
int JTPlayInitPlayLib(int render_type, int draw_type, const char* lib_path);
// Does not end instances or record files; destroy those through their own calls.
int JTPlayDeinitPlayLib();
void JTPlayInitLog(const char* path);
void JTPlayRegisterPlayInfo(const JTPlayPlayInfo* info);
void JTPlayInitMoreInfo(const JTPlayMoreInfo* info);
// kind is one of the JT_PLAY_ numbers; anything above 7 is treated as unknown. Null comes back
// when creation throws. Each handle must be given back through JTPlayDestroyPlayInstance.
JTPLAY_HANDLE JTPlayCreatePlayInstance(unsigned int kind);
// The same with a signed number; a negative one is treated as unknown.
JTPLAY_HANDLE JTPlayCreatePlayInstanceEx(int kind);
// Answers 0 for any handle, known or not. It may be called from inside a callback of the instance:
// the instance ends at once, but its memory is released later, when the callback's thread no
// longer needs it.
int JTPlayDestroyPlayInstance(JTPLAY_HANDLE handle);
// buffer needs room for 24 bytes, the closing zero included; -1 if it is null.
int JTPlayGetSDKVesion(char* buffer);
// Acts on marks shared by all network streams. Bit 0 clears one of them; the other is cleared
// whatever flags holds.
int JTPlayClearFlag(int flags);
int JTPlayFreeFrame(__JT_PICTURE_S__* picture);
int JTPlaySetMaxHardwareDecodeNumber(int number);
int JTPlayGetFileInfo(JTPlayGetFileInfoParam* param);

int JTPlaySetNetPlayBufNum(JTPLAY_HANDLE h, int n);
int JTPlayGetNetPlayBufNum(JTPLAY_HANDLE h);
int JTPlaySetPlayWnd(JTPLAY_HANDLE h, void* view);
int JTPlaySetPlayWndEx(JTPLAY_HANDLE h, void* view, _SetPlayWndParam_* param);
int JTPlayGetPlayPicSize(JTPLAY_HANDLE h, int* width, int* height);
int JTPlayOpenPlayFile(JTPLAY_HANDLE h, const char* path);
int JTPlayOpenPlayFileListEx(JTPLAY_HANDLE h, const char* list, uint64_t count);
int JTPlayNewOpenPlayFileListEx(JTPLAY_HANDLE h, JTPlayNewOpenPlayFileListExParam* param);
int JTPlayNewOpenPlayFileListExV1(JTPLAY_HANDLE h, JTPlayNewOpenPlayFileListExParamV1* param);
int JTPlayClosePlayFile(JTPLAY_HANDLE h);
// Returns the time itself, and 0 for an unknown handle.
uint64_t JTPlayGetCurPlayedTime(JTPLAY_HANDLE h);
int JTPlaySetCurPlayedTime(JTPLAY_HANDLE h, uint64_t time);
int JTPlaySetCurPlayedTimeEX(JTPLAY_HANDLE h, uint64_t time);
// Either pointer may be null. Both values are set to 0 first, so they read 0 if the handle is
// unknown.
int JTPlayGetPlayFileTimeRange(JTPLAY_HANDLE h, uint64_t* begin, uint64_t* end);
// 0, not -1, for an unknown handle.
int JTPlayGetKeyFrameCount(JTPLAY_HANDLE h);
int JTPlaySeekByKeyFrameIndex(JTPLAY_HANDLE h, int index);
int JTPlayGetPosImage(JTPLAY_HANDLE h, void* param);
int JTPlayGetFrameRate(JTPLAY_HANDLE h);
int JTPlayGetBitRate(JTPLAY_HANDLE h);
// info must not be null, here and in the next call; otherwise -1.
int JTPlayGetFrameInfo(JTPLAY_HANDLE h, _PlayFrameInfo_* info);
int JTPlayGetNetFrameInfo(JTPLAY_HANDLE h, _PlayFrameInfo_* info);
int JTPlayStartPlay(JTPLAY_HANDLE h);
int JTPlayStopPlay(JTPLAY_HANDLE h);
// Equals JTPlaySetPlayModeEx with selector 0.
int JTPlaySetPlayMode(JTPLAY_HANDLE h, int mode);
int JTPlaySetPlayModeEx(JTPLAY_HANDLE h, int mode, int selector);
int JTPlayGetPlayMode(JTPLAY_HANDLE h);
// frame may sit at any address, since it is moved to aligned storage when needed. Size 0 means
// that the length is not stated, and then at least a whole head must be readable.
int JTPlayInputNetFrame(JTPLAY_HANDLE h, __JT_FRAME_S__* frame, int size);
int JTPlaySetCushionRange(JTPLAY_HANDLE h, int8_t on, int range);
int JTPlayClearFrameBuffer(JTPLAY_HANDLE h);
int JTPlayClearTime(JTPLAY_HANDLE h);
// Returns nothing, so an unknown handle goes unnoticed.
void JTPlayClearFlagEx(JTPLAY_HANDLE h, int flag);
int JTPlayLostPlay(JTPLAY_HANDLE h, _LostPlayParam_* param);
int JTPlayResetPlay(JTPLAY_HANDLE h, _ResetPlayParam_* param);
int JTPlaySetCallbackMessage(JTPLAY_HANDLE h, void* target, unsigned int number, void* user);
int JTPlaySetCallbackMessageEx(JTPLAY_HANDLE h, jt_message_callback callback, void* user);
int JTPlaySetCrossDayCallbackMessageEx(JTPLAY_HANDLE h, jt_message_callback callback, void* user);
int JTPlayRegisterManyCallbacks(JTPLAY_HANDLE h, const void* block);
int JTPlayRegisterPictureCallback(JTPLAY_HANDLE h, PictureCallbackParam* param);
int JTPlayRegisterBeforeRenderCallback(JTPLAY_HANDLE h, jt_before_render_callback callback, void* user);
// Equals the _s form below with a null user2.
int JTPlayRegisterDrawFun(JTPLAY_HANDLE h, jt_draw_callback callback, void* user);
int JTPlayRegisterDrawFun_s(JTPLAY_HANDLE h, jt_draw_callback callback, void* user, void* user2);
int JTPlayRegisterSdkwrapperDrawCallback(JTPLAY_HANDLE h, void* callback, void* user);
int JTPlaySetZoomCallback(JTPLAY_HANDLE h, JTPlayZoomCallbackParam* param);
// Neither callback nor user may be null; otherwise -1 and nothing changes.
int JTPlayRegisterSetAudioDbCallback(JTPLAY_HANDLE h, jt_audio_db_callback callback, void* user);
int JTPlaySetCapturePictureCallback(JTPLAY_HANDLE h, int format, jt_capture_picture_callback callback, void* user);
int JTPlayOpenSound(JTPLAY_HANDLE h);
int JTPlayCloseSound(JTPLAY_HANDLE h);
int JTPlaySetPlayVolume_s(JTPLAY_HANDLE h, int volume);
int JTPlayGetPlayVolume_s(JTPLAY_HANDLE h);
// Only the low byte of flag is read, so 256 counts as 0 and unmutes.
int JTPlaySetMute_s(JTPLAY_HANDLE h, int flag);
// 0 for an unknown handle, the same answer as for one that is not muted.
int JTPlayGetMute_s(JTPLAY_HANDLE h);
int JTPlaySetOsdString(JTPLAY_HANDLE h, int index, const __osd_info_t* info);
int JTPlayRemoveOsdstring(JTPLAY_HANDLE h, int index);
int JTPlayGetAllOsdstring(JTPLAY_HANDLE h, __osd_info_t* infos, bool* flags);
int JTPlayAdjustViewArea(JTPLAY_HANDLE h, int left, int top, int right, int bottom);
void JTPlayRenderActualProportion(JTPLAY_HANDLE h, int flag);
// 1 while zoomed, otherwise 0, also for an unknown handle.
int JTPlayWindowInZoomStatus(JTPLAY_HANDLE h);
int JTPlaySetColor(JTPLAY_HANDLE h, const jt_color* color);
int JTPlayDrawLine(JTPLAY_HANDLE h, const jt_rect* rect, int width);
int JTPlayDrawRect(JTPLAY_HANDLE h, const jt_rect* rect, int width);
int JTPlayDrawSolidRect(JTPLAY_HANDLE h, const jt_rect* rect, int width, float alpha);
int JTPlayDrawHollowCircle(JTPLAY_HANDLE h, const jt_rect* rect, int width);
int JTPlayDrawText(JTPLAY_HANDLE h, const char* text, const jt_rect* rect);
int JTPlayUploadPictureFromMemory(JTPLAY_HANDLE h, const char* data, int size);
int JTPlayDeletePicture(JTPLAY_HANDLE h, int number);
int JTPlayDrawPicture(JTPLAY_HANDLE h, int number, const jt_rect* rect, float alpha);
int JTPlayVideoMouseEvent(JTPLAY_HANDLE h, int event, float a, float b, float c);
int JTPlayFishSetMode(JTPLAY_HANDLE h, int mode);
int JTPlayFishControl(JTPLAY_HANDLE h, _FISH_CONTROL_REQ_S_* req);
int JTPlayCapturePicture(JTPLAY_HANDLE h, const char* path);
int JTPlayCapturePictureToBuf(JTPLAY_HANDLE h, jt_capture_buf_callback callback, void* user, int format);
int JTPlayCapturePictureEx(JTPLAY_HANDLE h, _CapturePictureParamEx_* param);
// Builds the zeroed 48-byte JTFILE_INFO from the path, the int at offset 24 and the flag.
int JTPlayStartlocalrecord(JTPLAY_HANDLE h, const char* path, int value, int record_at_output);
// info must not be null, here and in the Ex form; otherwise -1.
int JTPlayStartlocalrecordFile(JTPLAY_HANDLE h, JTFILE_INFO* info);
int JTPlayStartlocalrecordFileEx(JTPLAY_HANDLE h, JTFILE_INFO_EX* info);
// Either pointer may be null. With an unknown handle the values are left as the caller had them,
// so set them beforehand if they are read after a failure.
int JTPlayStoplocalrecord(JTPLAY_HANDLE h, uint64_t* begin, uint64_t* end);
// Builds the zeroed 280-byte _SwitchRecordFileParam_ from the path and the ints at 8 and 12.
int JTPlaySwitchRecordFile(JTPLAY_HANDLE h, const char* path, int value8, int value12);
// Passes the caller's whole record on, where the form above fills in only three fields.
int JTPlaySwitchRecordFileV1(JTPLAY_HANDLE h, _SwitchRecordFileParam_* param);
int JTPlayCreatePicbylocalFile(JTPLAY_HANDLE h, JTFILE_INFOEx* info);
int JTPlayConvertFileStart(JTPLAY_HANDLE h, const char* src, const char* dst, void* user,
                           jt_convert_progress_callback callback);
int JTPlayConvertFileStop(JTPLAY_HANDLE h);
// Does the same as JTPlayConvertFileStart, whatever the kind of file its name suggests.
int JTPlay264ToAviStart(JTPLAY_HANDLE h, const char* src, const char* dst, void* user,
                        jt_convert_progress_callback callback);
int JTPlay264ToAviStop(JTPLAY_HANDLE h);
// Reads exactly 16 bytes from config16 and takes the rest of the configuration as 0; -1 if it is
// null.
int JTPlayStartDualTalk(JTPLAY_HANDLE h, const void* config16);
int JTPlayStartDualTalk_V1(JTPLAY_HANDLE h, AudioTalkConfig_Ex* config);
int JTPlaySendDualTalkData(JTPLAY_HANDLE h, const uint8_t* data, int length);
int JTPlayStopDualTalk(JTPLAY_HANDLE h);
int JTPlayRegisterSetDualCallback(JTPLAY_HANDLE h, jt_dual_callback callback, void* user);
// h is the synchronising instance and member the one to join it; both are handles from
// JTPlayCreatePlayInstance.
int JTPlayAddSyncPlayInstance(JTPLAY_HANDLE h, JTPLAY_HANDLE member);
int JTPlayDelSyncPlayInstance(JTPLAY_HANDLE h, JTPLAY_HANDLE member);

// Entry points without an operation behind them.
int JTPlayDelPlayWnd(JTPLAY_HANDLE h);
int JTPlayRefreshImage(JTPLAY_HANDLE h);
// Answers 0 whatever the state; JTPlayGetMute_s asks the instance.
int JTPlayGetMute(JTPLAY_HANDLE h);
// Answers 1, an exception to the 0 and -1 used elsewhere.
int JTPlayNSynchroRePaint(JTPLAY_HANDLE h);
// A fixed -1 that says nothing about an earlier call.
int JTPlayGetLastError(JTPLAY_HANDLE h);
// Answer -1.
int JTPlayHardwareStretch(JTPLAY_HANDLE h, int on);
int JTPlaySetPlayVolume(int volume);  // the process-wide pair: no instance
int JTPlayGetPlayVolume();
int JTPlaySetMute(JTPLAY_HANDLE h, int flag);
int JTPlaySetPlayVolume_bysoft(JTPLAY_HANDLE h, int volume);
int JTPlayRegisterDecCallback(JTPLAY_HANDLE h, void* callback, void* user);
int JTPlayImageCallback(JTPLAY_HANDLE h, void* callback, void* user);
int JTPlaySetRenderEffect(JTPLAY_HANDLE h, int effect);
int JTPlayGetAudioCaptureInfo(void* info);
int JTPlaySetHardWareDecode(JTPLAY_HANDLE h, int on);
int JTPlayFishGetChnNums(JTPLAY_HANDLE h);
// Answer 0.
int JTShowWaterMark(JTPLAY_HANDLE h, int on);
int JTPlayRePaint(JTPLAY_HANDLE h);
// No result.
void JTUseWaterMarkDecorder(int on);
void JTPlaySetRenderStatus(JTPLAY_HANDLE h, int status);
// No behaviour: answer -1 like the unsupported ones.
int JTPlaySetPlayPicSize(JTPLAY_HANDLE h, int width, int height);
int JTPlayGetPlayWnd(JTPLAY_HANDLE h);
int JTPlayOpenPlayFileList(JTPLAY_HANDLE h, const char* list, int count);
int JTPlayGetImageiBpp(JTPLAY_HANDLE h);
int JTPlayGetTotalFrames(JTPLAY_HANDLE h);
int JTPlayGetListFrameNum(JTPLAY_HANDLE h);
int JTPlaySetMicPlayVolume(JTPLAY_HANDLE h, int volume);
int JTPlayGetMicPlayVolume(JTPLAY_HANDLE h);
int JTPlaySetMicMute(JTPLAY_HANDLE h, int flag);
int JTPlayGetMicMute(JTPLAY_HANDLE h);
int JTPlayCapturePictureBuf(JTPLAY_HANDLE h, uint8_t* buffer, int size, int format);
int JTPlayCapturePictureCallUser(JTPLAY_HANDLE h, void* callback, void* user);
int JTPlayGetCurrentFrameNo(JTPLAY_HANDLE h);

// Record files without a play instance.
void* JTPlayCreateRecordFile(const char* path);
// A null key_base64 sets no stream key. Null comes back when path is null, the file cannot be
// opened or the key cannot be taken in.
void* JTPlayCreateRecordFileV1(const char* path, const char* key_base64);
// size must be above 0. Calls on one file take turns, and a frame that starts a new day also
// counts as success.
int JTPlayInputRecordFile(void* file, __JT_FRAME_S__* frame, int size);
// Waits for a frame being written, then closes the file. Answers 0 in every case, so a problem
// while closing does not show.
int JTPlayDestroyRecordFile(void* file);

}  // extern "C"
