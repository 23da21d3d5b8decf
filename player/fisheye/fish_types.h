// Records of the fish-eye correction: the attribute record stored per combination type (and byte
// for byte in the overlay view's layout file), its view, move and capture records, the init angle
// and the intrinsic parameters.
#pragma once

#include <cstddef>
#include <cstdint>

enum jtFISHEYE_COMB_TYPE_E : uint32_t { FISHEYE_COMB_TYPE_NONE = 41 };
enum jtFISHEYE_MOUNT_MODE_E : uint32_t { FISHEYE_MOUNT_INVALID = 4 };

namespace fisheye {
// Types are numbered from 0, so the count 41 is also the first value that names no layout.
constexpr int kCombTypes = 41;   // 0 to 40 name a layout
constexpr int kCombNone = 41;    // no layout
constexpr int kModels = 11;      // display models 0 to 10
// Sizes both stView and stSnap; changing it moves the offsets checked below and breaks records
// already stored.
constexpr int kMaxViews = 9;
constexpr uint32_t kMountInvalid = 4;
// One past the last model, 10; likewise kNoOverviewView is one past the last view index, 8.
constexpr uint32_t kNoOverviewModel = 11;
constexpr uint8_t kNoOverviewView = 9;
}  // namespace fisheye

#pragma pack(push, 1)

// Pose, projection and placement of one view. The same record also serves as the start and end of
// an animation in stFrom and stTo. The reserved members keep the other offsets fixed.
struct jtFISHEYE_VIEW_S {
    uint32_t eModel;
    float fPan;
    // For model 3 outside an animation, tilt also sets the unrolling: 0 is the start shape and -40
    // the end.
    float fTilt;
    float fZoom;
    // The first view with this set is the only one drawn.
    uint8_t bFull;
    uint8_t bCruise;
    uint8_t reserved0[2];
    float reserved1;
    float fRectX;
    float fRectY;
    float fRectW;
    float fRectH;
    float reserved2;
    // Left, right, bottom, top.
    float fOrtho[4];
    // Near, then far; replaced by -10 and 100 while a blend sets the box.
    float fNearFar[2];
    float fBaseAngle;
    float reserved3;
};
static_assert(sizeof(jtFISHEYE_VIEW_S) == 76);
static_assert(offsetof(jtFISHEYE_VIEW_S, fRectX) == 24);
static_assert(offsetof(jtFISHEYE_VIEW_S, fOrtho) == 44);
static_assert(offsetof(jtFISHEYE_VIEW_S, fBaseAngle) == 68);

struct jtFISH_MOVE_S {
    uint32_t u32Cmd;
    uint8_t reserved0[8];
    float fZoomStep;
    float fStep;
    uint8_t reserved1[12];
    uint8_t u8CruiseView;
    uint8_t u8PtzView;
    uint8_t bPressed;
    uint8_t reserved2;
};
static_assert(sizeof(jtFISH_MOVE_S) == 36);
static_assert(offsetof(jtFISH_MOVE_S, u8CruiseView) == 32);

// Fixed-width members, so the record is 16 bytes whatever the platform's timeval looks like.
struct jtFISH_TIME_S {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t pad;
};
static_assert(sizeof(jtFISH_TIME_S) == 16);

struct jtFISH_SNAP_S {
    // Room for 255 characters and the terminator.
    char szPath[256];
    uint32_t eSnapType;
    uint8_t bSnapReq;
    uint8_t bPreview;
    uint8_t reserved[2];
};
static_assert(sizeof(jtFISH_SNAP_S) == 264);

// Sizes add up without padding: nine views of 76 bytes take 12 to 696, nine capture slots of 264
// bytes take 936 to 3312, and the 32 reserved bytes end at 3344. A new member has to come out of a
// reserved field to keep stored records readable.
struct jtFISHEYE_ATTR_S {
    uint32_t eMountMode;
    uint32_t eCombType;
    // fishFramePass treats values above nine as nine.
    uint8_t u8ViewNum;
    uint8_t u8CurView;
    uint8_t reserved0[2];
    jtFISHEYE_VIEW_S stView[fisheye::kMaxViews];
    jtFISH_MOVE_S stMove;
    uint8_t reserved1[4];
    uint32_t u32RangeProgram;
    uint8_t bRangeShow;
    uint8_t reserved2[3];
    uint32_t eOverviewModel;
    uint8_t reserved3[4];
    jtFISH_TIME_S stLastTouch;
    uint8_t bOverview;
    uint8_t u8SelView;
    uint8_t u8OverviewView;
    uint8_t reserved4[5];
    // Valid for the view being processed: fishMorphStep reloads both ends for each view unless an
    // animation is running.
    jtFISHEYE_VIEW_S stFrom;
    jtFISHEYE_VIEW_S stTo;
    // 0 is stFrom, 1 is stTo. Model 3 also writes it from the tilt.
    float fMorph;
    uint8_t bMorphStart;
    // While set, poses are blended and fMorph advances; cleared together with bMorphStart when the
    // blend passes 1.
    uint8_t bMorphRun;
    uint8_t reserved5[2];
    jtFISH_SNAP_S stSnap[fisheye::kMaxViews];
    uint8_t reserved6[32];
};
static_assert(sizeof(jtFISHEYE_ATTR_S) == 3344);
static_assert(offsetof(jtFISHEYE_ATTR_S, stView) == 12);
static_assert(offsetof(jtFISHEYE_ATTR_S, stMove) == 696);
static_assert(offsetof(jtFISHEYE_ATTR_S, u32RangeProgram) == 736);
static_assert(offsetof(jtFISHEYE_ATTR_S, bRangeShow) == 740);
static_assert(offsetof(jtFISHEYE_ATTR_S, eOverviewModel) == 744);
static_assert(offsetof(jtFISHEYE_ATTR_S, stLastTouch) == 752);
static_assert(offsetof(jtFISHEYE_ATTR_S, bOverview) == 768);
static_assert(offsetof(jtFISHEYE_ATTR_S, stFrom) == 776);
static_assert(offsetof(jtFISHEYE_ATTR_S, stTo) == 852);
static_assert(offsetof(jtFISHEYE_ATTR_S, fMorph) == 928);
static_assert(offsetof(jtFISHEYE_ATTR_S, stSnap) == 936);

struct jtFISH_INTRIC_PARA_S {
    float f[4];  // the fourth is the lens rotation in degrees
    int32_t s32;
};
static_assert(sizeof(jtFISH_INTRIC_PARA_S) == 20);

struct jtFISHEYE_INITANGLE_S {
    uint8_t u8State;
    uint8_t reserved[3];
    float fX, fY, fW, fH;
    float fAngle;
    uint32_t eMountMode;
};
static_assert(sizeof(jtFISHEYE_INITANGLE_S) == 28);

#pragma pack(pop)

// From here on natural alignment applies, as the packing has ended.
struct jtFISH_RENDER_RANGE_S {
    float x, y, width, height;
};

// Contains pointers, so its size depends on the platform and it cannot be stored like the packed
// records above.
struct jtIMAGE_S {
    int ePixFormat;
    int eFrameFormat;
    void* pDataAddr[3];
    uint32_t u32PhyAddr[3];
    int width[3];
    int height[3];
    int stride[3];
    int timeRef;
    void* pPrivate;
    uint8_t resvd[4];
};

struct jtFISH_OUT_INFO_S {
    int imgNum;
    jtIMAGE_S stFishImgOut[fisheye::kMaxViews];
    bool bSnap;
    uint8_t resvd[3];
};

// Mouse event handed to the controller.
struct wzFISHEYE_CTRL_INFO_S {
    float fWinW, fWinH;
    // Pixels measured from the drawing area's origin, not the 0 to 1 fractions of the request.
    float fX, fY;
    float fWheel;
    int s32View;
    uint8_t bPressed;
    uint8_t bDoubleClick;
    uint32_t u32CombType;
    jtFISHEYE_INITANGLE_S stInitAngle;
    uint8_t reserved[16];
};

// Control request of the flat API (layout given by the API).
struct _FISH_CONTROL_REQ_S_ {
    int32_t s32Chn;
    int32_t s32Kind;  // 0 PTZ, 1 mouse, 2 other
    int32_t s32WinW;
    int32_t s32WinH;
    // s32Kind tells which form is valid. The union starts at offset 16, and each form begins with
    // a 4-byte selector, so fX and fY share their bytes with fSpeed and fZoomK.
    union {
        struct {
            int32_t s32Cmd;
            float fSpeed;
            float fZoomK;
            bool bActive;
        } ptz;
        struct {
            int32_t s32Event;  // 0 move, 1 wheel, 2 press, 3 release, 4 double-click, 5 touch
            float fX;
            float fY;
            float fWheel;
        } mouse;
        struct {
            int32_t s32Sub;  // 0 capture, 1 preview switch, 2 read the selected view
            bool bFlag;
            int32_t s32SnapType;
            char szPath[256];
            // Written by the API for sub-command 2; the caller reads it after the call.
            uint8_t u8SelView;
        } other;
    };
};
static_assert(offsetof(_FISH_CONTROL_REQ_S_, ptz.fSpeed) == 20);
static_assert(offsetof(_FISH_CONTROL_REQ_S_, mouse.fWheel) == 28);
static_assert(offsetof(_FISH_CONTROL_REQ_S_, other.szPath) == 28);
static_assert(offsetof(_FISH_CONTROL_REQ_S_, other.u8SelView) == 284);
