// Records shared by the renderers, the views and the stream play's forwarding calls.
#pragma once

#include <cstddef>
#include <cstdint>

// One OSD text as the application fills it (180 bytes).
struct __osd_info_t {
    char font_name[24];   // platform font name, NUL-terminated
    int32_t font_size;    // points
    uint8_t reserved0[4];
    uint8_t red, green, blue;
    uint8_t reserved1;
    int32_t left, top, right, bottom;  // text box in view points, origin at the lower left
    char text[128];       // UTF-8, NUL-terminated
};
static_assert(sizeof(__osd_info_t) == 180, "an OSD record is 180 bytes");
static_assert(offsetof(__osd_info_t, font_size) == 24);
static_assert(offsetof(__osd_info_t, red) == 32);
static_assert(offsetof(__osd_info_t, left) == 36);
static_assert(offsetof(__osd_info_t, text) == 52);

// Overlay geometry as fractions of the drawing area, origin at the top left.
struct jt_rect {
    float left, top, right, bottom;
};
struct jt_color {
    float red, green, blue;  // 0.0 to 1.0
};

struct RECT {
    int32_t left, top, right, bottom;
};
inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator!=(const RECT& a, const RECT& b) { return !(a == b); }

// The application's draw callback: (GL context, width, height, user, x, y).
using JTDrawFun = void (*)(void* gl_context, uint32_t width, uint32_t height, void* user, uint32_t x,
                           uint32_t y);
// The SDK wrapper's draw callback, called after every picture of the overlay view.
using JTSdkwrapperDrawFun = void (*)(void* context, void* user);

struct JTPlayZoomCallbackParam {
    void* callback;
    void* user;
};

// How a saved picture is delivered (filled by the stream play's capture).
struct _CAPTURE_CALLBACK_PARAM_ {
    uint32_t mode;  // 1 buffer callback, 2 capture callback, 3 file
    void* target;   // file path (UTF-8) in mode 3, else the result callback
    void* user;
    uint32_t type;  // 0 bmp, 1 png, 2 other image type (JPEG 2000), 3 raw rgb24, 4 raw yuv420
    uint64_t time;
};
// Result callback: (data, length, picture type in mode 1 or the time in mode 2, user).
using JTCaptureResultFun = void (*)(const uint8_t* data, uint32_t length, uint64_t value, void* user);

namespace jtplay {

constexpr int kOsdSlots = 36;
constexpr int kPictureSlots = 24;  // slot 0 is never used

// Aspect modes of RenderActualProportion.
enum AspectMode : int32_t { kAspectStretch = 0, kAspectPicture = 1, kAspect4x3 = 2, kAspect16x9 = 3 };

}  // namespace jtplay
