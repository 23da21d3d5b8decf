/*
 * Exposes the correction objects through opaque handles. Nearly all calls go through WithObject,
 * which looks the handle up, runs a lambda on the object and turns an unknown handle or an
 * exception into false. Settings are mostly forwarded to CFishCorrect, while captures and previews
 * are requested by reading the attribute record, changing a flag and writing the record back.
 * fishEyeUIControl translates one request record into PTZ or mouse events for the controller, or
 * into one of the other calls here.
 */
#include "fishEye.h"

#include "FishCorrect.h"
#include "FishEyeCtrl.h"
#include "FishGLDrawer.h"
#include "FishModelTable.h"
#include "hl/handle_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {
using Table = hl::handle_table<CFishCorrect>;

// No exception leaves the API: a failure is the call's false.
template <typename Fn>
bool WithObject(FISHEYE_HANDLE h, Fn&& fn) {
    // This shared reference keeps the object alive until fn returns, even if fishEyeRealese takes
    // the handle out of the table meanwhile.
    std::shared_ptr<CFishCorrect> obj = Table::instance().find(h);
    if (!obj)
        return false;
    try {
        return fn(*obj);
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

FISHEYE_HANDLE fishEyeCreate() {
    try {
        return Table::instance().add(std::make_shared<CFishCorrect>(std::make_unique<FishGLDrawer>()));
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool fishEyeRealese(FISHEYE_HANDLE* handle, jtFISHEYE_ATTR_S* out) {
    if (!handle)
        return false;
    // Taken out of the table before the attributes are read, so new calls with this handle no
    // longer find the object.
    std::shared_ptr<CFishCorrect> obj = Table::instance().take(*handle);
    if (!obj)
        return false;
    if (out)
        obj->fishGetAttrAll(out);
    *handle = nullptr;
    // Drops this reference; the object is destroyed here unless a call still in progress holds its
    // own.
    obj.reset();
    return true;
}

bool fishEyeInit(FISHEYE_HANDLE h, const jtFISH_INTRIC_PARA_S* para, const jtFISHEYE_ATTR_S* attr, int type) {
    // Both pointers are optional, and the attributes are applied before the lens parameters. The
    // result is true once the object is found and nothing throws.
    return WithObject(h, [&](CFishCorrect& o) {
        if (attr)
            o.fishSetAttrAll(attr, type);
        if (para)
            o.fishCorrectInit(para, type);
        return true;
    });
}

bool fishEyeSetMode(FISHEYE_HANDLE h, int type) {
    return WithObject(h, [&](CFishCorrect& o) {
        // Happens before the switch, and stays done even if fishSetMode then refuses the type.
        o.Ctrl()->mouseSpeedClear();
        return o.fishSetMode(type);
    });
}

bool fishEyeGetParam(FISHEYE_HANDLE h, jtFISHEYE_ATTR_S* out) {
    return WithObject(h, [&](CFishCorrect& o) { return o.fishGetParam(out); });
}

bool fishEyeSetParam(FISHEYE_HANDLE h, const jtFISHEYE_ATTR_S* in) {
    return WithObject(h, [&](CFishCorrect& o) { return o.fishSetParam(in); });
}

bool fishEyeCorrect(FISHEYE_HANDLE h, jtIMAGE_S* image, jtFISH_OUT_INFO_S* out, const jtFISH_RENDER_RANGE_S* range) {
    return WithObject(h, [&](CFishCorrect& o) { return o.fishCorrect(image, out, range); });
}

int fishEyeGetChn(int type) { return fishGetChn(type); }

bool fishGetImage(FISHEYE_HANDLE h, jtIMAGE_S*) {
    return WithObject(h, [](CFishCorrect&) { return true; });
}

bool fishSetInitAngle(FISHEYE_HANDLE h, const jtFISHEYE_INITANGLE_S* angle) {
    return WithObject(h, [&](CFishCorrect& o) {
        if (angle)
            std::printf("InitAngle state=%d\n", angle->u8State);
        return o.fishSetInitAngle(angle);
    });
}

bool fishGetInitAngle(FISHEYE_HANDLE h, jtFISHEYE_INITANGLE_S* angle) {
    return WithObject(h, [&](CFishCorrect& o) {
        if (!angle)
            return false;
        o.fishGetInitAngle(angle);
        return true;
    });
}

bool ChnSelectEvent(FISHEYE_HANDLE h, uint8_t* out) {
    return WithObject(h, [&](CFishCorrect& o) {
        if (!out)
            return false;
        *out = static_cast<uint8_t>(o.Ctrl()->SelectedView());
        return true;
    });
}

bool SnapShotEvent(FISHEYE_HANDLE h, int view, const char* path, int type) {
    return WithObject(h, [&](CFishCorrect& o) {
        // A view outside the nine capture slots is refused (not folded into them).
        if (view < 0 || view >= fisheye::kMaxViews || !path)
            return false;
        // Nothing is captured here. The whole record is read, the view's slot is marked, and the
        // record is written back for a later capture.
        jtFISHEYE_ATTR_S a{};
        if (!o.fishGetParam(&a))
            return false;
        jtFISH_SNAP_S& s = a.stSnap[view];
        s.eSnapType = static_cast<uint32_t>(type);
        s.bSnapReq = 1;
        // Clearing first and copying at most 255 characters keeps the path terminated; a longer
        // path is cut.
        std::memset(s.szPath, 0, sizeof s.szPath);
        std::strncpy(s.szPath, path, sizeof s.szPath - 1);
        return o.fishSetParam(&a);
    });
}

bool PreivewControlEvent(FISHEYE_HANDLE h, int, bool) {
    return WithObject(h, [&](CFishCorrect& o) {
        jtFISHEYE_ATTR_S a{};
        // stSnap has nine slots, so a current view of 9 or more must be refused before it is used
        // as an index.
        if (!o.fishGetParam(&a) || a.u8CurView >= fisheye::kMaxViews)
            return false;
        a.stSnap[a.u8CurView].bPreview = a.stSnap[a.u8CurView].bPreview ? 0 : 1;
        return o.fishSetParam(&a);
    });
}

bool fishEyeUIControl(FISHEYE_HANDLE h, _FISH_CONTROL_REQ_S_* req) {
    if (!req)
        return false;
    return WithObject(h, [&](CFishCorrect& o) {
        // fX and fY sit at offsets 20 and 24 in every form.
        req->mouse.fX = std::min(req->mouse.fX, 1.0f);
        req->mouse.fY = std::min(req->mouse.fY, 1.0f);
        FishDrawArea area{};
        o.fishGetEglInfo(&area);
        // The size is handed back for every kind of request. An empty area is reported but does
        // not stop the request.
        req->s32WinW = area.width;
        req->s32WinH = area.height;
        if (area.width <= 0 || area.height <= 0)
            std::printf("Render Windows (width,height)->(%f,%f),Error!\n", static_cast<double>(area.width),
                        static_cast<double>(area.height));
        CFishEyeCtrl* ctrl = o.Ctrl();
        // These sub-commands return false whatever happens; the selected view comes back in
        // u8SelView.
        if (req->s32Kind == 2) {
            if (req->other.s32Sub == 2) {
                req->other.u8SelView = static_cast<uint8_t>(ctrl->SelectedView());
            } else if (req->other.s32Sub == 1) {
                PreivewControlEvent(h, req->s32Chn, false);
            } else if (req->other.s32Sub == 0) {
                // Copied and terminated locally, because the request's buffer may be filled to its
                // last byte.
                char path[256];
                std::memcpy(path, req->other.szPath, sizeof path);
                path[sizeof path - 1] = '\0';
                SnapShotEvent(h, req->s32Chn, path, req->other.s32SnapType);
            }
            return false;
        }
        if (req->s32Kind == 0) {
            jtFISH_MOVE_S m{};
            m.u32Cmd = static_cast<uint32_t>(req->ptz.s32Cmd);
            m.fZoomStep = req->ptz.fZoomK;
            // A tenth of the speed: 0.5 gives a step of 0.05, and the cap above limits the step to
            // 0.1.
            m.fStep = 0.1f * req->ptz.fSpeed;
            m.u8CruiseView = 0;
            m.u8PtzView = req->ptz.bActive ? 9 : 0;
            ctrl->ptzEvent(m);
            return true;
        }
        if (req->s32Kind != 1)
            return false;
        // A running cruise is put to sleep by every mouse request, plain moves included, before
        // the event is handled.
        if (o.fishGetCruise())
            o.fishSetSleep();
        wzFISHEYE_CTRL_INFO_S e{};
        e.fWinW = static_cast<float>(area.width);
        e.fWinH = static_cast<float>(area.height);
        // Turns a fraction of the size into pixels from the area's origin: fX = 0.5 with width 800
        // and x = 100 gives 300.
        e.fX = req->mouse.fX * e.fWinW - static_cast<float>(area.x);
        e.fY = req->mouse.fY * e.fWinH - static_cast<float>(area.y);
        e.s32View = req->s32Chn;
        // Wheel, press and touch also call TouchLayoutSwitchTime; move, release and double-click
        // do not.
        switch (req->mouse.s32Event) {
        case 0: ctrl->mouseMoveEvent(e); return true;
        case 1:
            o.TouchLayoutSwitchTime();
            e.fWheel = req->mouse.fWheel;
            ctrl->wheelEvent(e);
            return true;
        case 2:
            o.TouchLayoutSwitchTime();
            e.bPressed = 1;
            ctrl->mousePressEvent(e);
            return true;
        case 3: ctrl->mouseReleaseEvent(e); return true;
        case 4:
            e.bDoubleClick = 1;
            ctrl->mouseDoubleClickEvent(e);
            return true;
        case 5: o.TouchLayoutSwitchTime(); return true;
        default: return false;
        }
    });
}

bool fishEyeSetSource(FISHEYE_HANDLE h, unsigned y, unsigned u, unsigned v, unsigned read_fbo) {
    return WithObject(h, [&](CFishCorrect& o) {
        o.SetSource(y, u, v, read_fbo);
        return true;
    });
}
