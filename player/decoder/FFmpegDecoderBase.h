// Process-wide state of the libavcodec decoders: the started flag, the codec-open lock, the
// hardware-decoder count and the helpers that free or copy decoder frames.
#pragma once

#include "picture/jt_picture.h"

#include <cstdint>
#include <mutex>

class CFFmpegDecoderBase {
public:
    static int LoadDll(const char* path);
    static int UnLoadDll();
    static void AndroidSetJVM(void*) {}
    static void SetMaxHardwareDecodeNumber(int32_t n);
    static void WZFreeAVFrame(uint8_t* frame);
    // A plain I420 copy of a picture that carries a hardware frame; the picture itself when it
    // carries none; null when memory is short. The caller frees a new picture.
    static __JT_PICTURE_S__* GetSwPicture(__JT_PICTURE_S__* pic);

    static bool s_ffmpeg_init_success;
    static std::mutex s_ffmpeg_mutex;
    static int32_t s_ffmpeg_cur_hardware_decode_num;
    static int32_t s_ffmpeg_max_hardware_decode_num;
};
