// The fish-eye flat API: an opaque handle per correction object, looked up on every call.
#pragma once

#include "fish_types.h"

typedef void* FISHEYE_HANDLE;

FISHEYE_HANDLE fishEyeCreate();
bool fishEyeRealese(FISHEYE_HANDLE* handle, jtFISHEYE_ATTR_S* out);
bool fishEyeInit(FISHEYE_HANDLE h, const jtFISH_INTRIC_PARA_S* para, const jtFISHEYE_ATTR_S* attr, int type);
bool fishEyeSetMode(FISHEYE_HANDLE h, int type);
bool fishEyeGetParam(FISHEYE_HANDLE h, jtFISHEYE_ATTR_S* out);
bool fishEyeSetParam(FISHEYE_HANDLE h, const jtFISHEYE_ATTR_S* in);
bool fishEyeCorrect(FISHEYE_HANDLE h, jtIMAGE_S* image, jtFISH_OUT_INFO_S* out, const jtFISH_RENDER_RANGE_S* range);
int fishEyeGetChn(int type);
bool fishGetImage(FISHEYE_HANDLE h, jtIMAGE_S* image);
bool fishSetInitAngle(FISHEYE_HANDLE h, const jtFISHEYE_INITANGLE_S* angle);
bool fishGetInitAngle(FISHEYE_HANDLE h, jtFISHEYE_INITANGLE_S* angle);
bool ChnSelectEvent(FISHEYE_HANDLE h, uint8_t* out);
// view must index one of the nine views.
bool SnapShotEvent(FISHEYE_HANDLE h, int view, const char* path, int type);
bool PreivewControlEvent(FISHEYE_HANDLE h, int view, bool flag);
bool fishEyeUIControl(FISHEYE_HANDLE h, _FISH_CONTROL_REQ_S_* request);
// The caller's Y, U and V plane textures and the framebuffer captures read (the views name
// their own textures rather than relying on the names 1, 2 and 3).
bool fishEyeSetSource(FISHEYE_HANDLE h, unsigned y, unsigned u, unsigned v, unsigned read_fbo);
