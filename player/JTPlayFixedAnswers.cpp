// Entry points of the flat API with no operation behind them: each answers its fixed result and
// touches nothing, whatever the handle.
#include "JTPlay.h"

extern "C" {

// The parameters have no names and go unread, so a null handle gets the same -1 as a live one, and
// a caller cannot tell a bad argument from a call with no operation.
int JTPlayHardwareStretch(JTPLAY_HANDLE, int) { return -1; }
int JTPlaySetPlayVolume(int) { return -1; }
// Not a level: a caller has to test for a negative result before using the answer as a volume.
int JTPlayGetPlayVolume() { return -1; }
int JTPlaySetMute(JTPLAY_HANDLE, int) { return -1; }
int JTPlaySetPlayVolume_bysoft(JTPLAY_HANDLE, int) { return -1; }
int JTPlayRegisterDecCallback(JTPLAY_HANDLE, void*, void*) { return -1; }
int JTPlayImageCallback(JTPLAY_HANDLE, void*, void*) { return -1; }
int JTPlaySetRenderEffect(JTPLAY_HANDLE, int) { return -1; }
int JTPlayGetAudioCaptureInfo(void*) { return -1; }
int JTPlaySetHardWareDecode(JTPLAY_HANDLE, int) { return -1; }
int JTPlayFishGetChnNums(JTPLAY_HANDLE) { return -1; }

// These two answer 0, so a caller that tests for a negative result carries on.
int JTShowWaterMark(JTPLAY_HANDLE, int) { return 0; }
int JTPlayRePaint(JTPLAY_HANDLE) { return 0; }

void JTUseWaterMarkDecorder(int) {}
void JTPlaySetRenderStatus(JTPLAY_HANDLE, int) {}

int JTPlaySetPlayPicSize(JTPLAY_HANDLE, int, int) { return -1; }
int JTPlayGetPlayWnd(JTPLAY_HANDLE) { return -1; }
int JTPlayOpenPlayFileList(JTPLAY_HANDLE, const char*, int) { return -1; }
int JTPlayGetImageiBpp(JTPLAY_HANDLE) { return -1; }
int JTPlayGetTotalFrames(JTPLAY_HANDLE) { return -1; }
int JTPlayGetListFrameNum(JTPLAY_HANDLE) { return -1; }
int JTPlaySetMicPlayVolume(JTPLAY_HANDLE, int) { return -1; }
int JTPlayGetMicPlayVolume(JTPLAY_HANDLE) { return -1; }
int JTPlaySetMicMute(JTPLAY_HANDLE, int) { return -1; }
int JTPlayGetMicMute(JTPLAY_HANDLE) { return -1; }
// The buffer is left unwritten and still holds whatever the caller had in it.
int JTPlayCapturePictureBuf(JTPLAY_HANDLE, uint8_t*, int, int) { return -1; }
int JTPlayCapturePictureCallUser(JTPLAY_HANDLE, void*, void*) { return -1; }
int JTPlayGetCurrentFrameNo(JTPLAY_HANDLE) { return -1; }

}  // extern "C"
