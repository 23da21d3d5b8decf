// Records the flat API passes to play instances. Records of the renderer (OSD, rectangles,
// colours), of recording and of talk are owned by their own layers and only named here.
#pragma once

#include "picture/jt_picture.h"

#include <cstddef>
#include <cstdint>

struct __osd_info_t;
struct jt_rect;
struct jt_color;
struct JTFILE_INFO;
struct JTFILE_INFO_EX;
struct JTFILE_INFOEx;
struct IMAGE_INFO;
struct _SwitchRecordFileParam_;
struct _CapturePictureParamEx_;
struct AudioTalkConfig_Ex;
struct _FISH_CONTROL_REQ_S_;
struct JTPlayZoomCallbackParam;
struct JTPlayNewOpenPlayFileListExParam;
struct JTPlayNewOpenPlayFileListExParamV1;
struct _LostPlayParam_;
struct _ResetPlayParam_;
struct JTPlayGetFileInfoParam;

// SetPlayWndEx's parameter: 264 bytes, copied whole.
struct _SetPlayWndParam_ {
    uint8_t reserved0[4];
    uint8_t hardware_decode_off;  // non-zero: new decoders decode in software
    uint8_t reserved1[3];
    const char* text;             // handed to every renderer (may be null)
    int32_t value;                // handed with the text
    uint8_t reserved2[4];
    const char* key_base64;       // the stream deciphering key (may be null)
    uint8_t rest[232];
};
static_assert(sizeof(_SetPlayWndParam_) == 264, "_SetPlayWndParam_ is 264 bytes");
static_assert(offsetof(_SetPlayWndParam_, text) == 8 && offsetof(_SetPlayWndParam_, value) == 16 &&
                  offsetof(_SetPlayWndParam_, key_base64) == 24,
              "_SetPlayWndParam_ offsets");

// Six 32-bit fields: frame rate, bit rate (bits per second), width, height, codec, V flag.
struct _PlayFrameInfo_ {
    int32_t frame_rate;
    int32_t bit_rate;
    int32_t width;
    int32_t height;
    int32_t codec;
    int32_t v_flag;
};

// What a picture callback receives: a top-down 24-bit BMP of the picture and its time.
struct _PictureCallbackInfo_ {
    uint8_t* data;
    int32_t length;
    uint64_t time;
};
typedef void (*jt_picture_callback)(const _PictureCallbackInfo_* info, void* user);

struct PictureCallbackParam {
    jt_picture_callback callback;
    void* user;
    const uint8_t* bmp;  // BMP data of the default picture (may be null)
    uint32_t bmp_size;
};
static_assert(offsetof(PictureCallbackParam, bmp) == 16 && offsetof(PictureCallbackParam, bmp_size) == 24,
              "PictureCallbackParam offsets");

typedef void (*jt_message_callback)(unsigned int code, void* user);
typedef int (*jt_before_render_callback)(__JT_PICTURE_S__* picture, void* user);
typedef void (*jt_draw_callback)(void* context, unsigned int width, unsigned int height, void* user, unsigned int x,
                                 unsigned int y);
typedef void (*jt_capture_buf_callback)(const uint8_t* data, int length, int format, void* user);
typedef void (*jt_capture_picture_callback)(const uint8_t* data, int length, uint64_t time, void* user);
typedef int (*jt_convert_progress_callback)(int progress, void* user);
// The talk callback: an encoded audio frame (head and packs) of `size` bytes.
typedef int (*jt_dual_callback)(int size, const uint8_t* frame, void* user);
typedef void (*jt_audio_db_callback)(int level, int reserved, void* user);
