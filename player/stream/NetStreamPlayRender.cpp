// CNetStreamPlay: OSD, drawing, view-area, zoom, mouse and fish-eye calls passed on to the
// renderer of the render holder. "Lock" calls hold the render mutex; the drawing calls do not
// (they run inside the SDK wrapper's draw callback, on the render task that holds it).
#include "stream/NetStreamPlay.h"

#include "render/CBaseRender.h"

namespace {

// Gives null both for no renderer and for one that is not a CBaseRender, so the callers need a
// single null test.
CBaseRender* AsBase(jtplay::PictureRenderer* r) { return dynamic_cast<CBaseRender*>(r); }

constexpr int kFishEyeOff = 41;

}  // namespace

// The macro holds the return statement, so nothing after it in a method runs. The call expression
// may use r and is evaluated only when r is not null; otherwise the fallback is the result. Call
// and fallback need a common type.
#define JT_FORWARD_RENDER(lock, fallback, call)                                              \
    return m_renderHolder.WithRenderer(lock, [&](jtplay::PictureRenderer* pr) {              \
        CBaseRender* r = AsBase(pr);                                                         \
        return r != nullptr ? (call) : (fallback);                                           \
    })

// The result is 0 even without a renderer. The text goes to the present renderer only and no copy
// is kept here, so it has no effect when no view is bound.
int CNetStreamPlay::SetOsdString(int index, const __osd_info_t& info)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->SetOsdString(index, info);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::RemoveOsdstring(int index)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->RemoveOsdstring(index);
        return 0;
    });
    return 0;
}

// Without a renderer both arrays stay untouched although the result is 0, so the caller should
// fill them with defaults first.
int CNetStreamPlay::GetAllOsdstring(__osd_info_t* infos, bool* flags)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->GetAllOsdstring(infos, flags);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::RegisterDrawFun(jt_draw_callback callback, void* user, void*)
{
    // The second user pointer is not passed on: the renderer is asked with no window.
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->RegisterDrawFun(callback, user, nullptr);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::AdjustViewArea(int left, int top, int right, int bottom)
{
    // The renderer takes left, right, top, bottom.
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        // For left 10, top 20, right 650 and bottom 380 the renderer gets 10, 650, 20, 380.
        // Passing the values in this method's own order would swap top and right.
        if (CBaseRender* r = AsBase(pr))
            r->AdjustViewArea(left, right, top, bottom);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::RenderActualProportion(int flag)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->RenderActualProportion(flag);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::RegisterBeforeRenderCallback(jt_before_render_callback callback, void* user)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        // The function pointer travels as void*, so the renderer must cast it back to exactly
        // jt_before_render_callback before calling it.
        if (CBaseRender* r = AsBase(pr))
            r->SetBeforeRenderCallback(reinterpret_cast<void*>(callback), user);
        return 0;
    });
    return 0;
}

int CNetStreamPlay::RegisterSdkwrapperDrawCallback(void* callback, void* user)
{
    // The comma expression drops whatever the setter gives and makes 0 the result; -1 tells the
    // caller that there was no renderer to take the callback.
    JT_FORWARD_RENDER(true, -1,
                      (r->SetSdkwrapperDrawCallback(reinterpret_cast<JTSdkwrapperDrawFun>(callback), user), 0));
}

int CNetStreamPlay::SetZoomCallback(JTPlayZoomCallbackParam* param)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->SetZoomCallback(param);
        return 0;
    });
    return 0;
}

// The fallback is true: without a renderer the window is reported as being in zoom status.
bool CNetStreamPlay::WindowInZoomStatus()
{
    JT_FORWARD_RENDER(true, true, r->WindowInZoomStatus());
}

// This call takes the render mutex, unlike the drawing calls below. It must not be made from
// inside the draw callback, whose thread already holds that mutex and would wait for itself.
int CNetStreamPlay::UploadPictureFromMemory(const char* data, int size)
{
    JT_FORWARD_RENDER(true, -1, r->UploadPictureFromMemory(data, size));
}

// From here to DrawPicture the calls pass false for the lock, as taking the render mutex again on
// the thread that holds it would deadlock. They depend on the callback's lock to keep the renderer
// alive, so they must not be made outside it.
int CNetStreamPlay::DeletePicture(int number) { JT_FORWARD_RENDER(false, -1, r->DeletePicture(number)); }
int CNetStreamPlay::SetColor(const jt_color* color) { JT_FORWARD_RENDER(false, -1, r->SetColor(color)); }
int CNetStreamPlay::DrawLine(const jt_rect* rect, int width) { JT_FORWARD_RENDER(false, -1, r->DrawLine(rect, width)); }
int CNetStreamPlay::DrawRect(const jt_rect* rect, int width) { JT_FORWARD_RENDER(false, -1, r->DrawRect(rect, width)); }
int CNetStreamPlay::DrawSolidRect(const jt_rect* rect, int width, float alpha)
{
    JT_FORWARD_RENDER(false, -1, r->DrawSolidRect(rect, width, alpha));
}
int CNetStreamPlay::DrawHollowCircle(const jt_rect* rect, int width)
{
    JT_FORWARD_RENDER(false, -1, r->DrawHollowCircle(rect, width));
}
int CNetStreamPlay::DrawText(const char* text, const jt_rect* rect) { JT_FORWARD_RENDER(false, -1, r->DrawText(text, rect)); }
int CNetStreamPlay::DrawPicture(int number, const jt_rect* rect, float alpha)
{
    JT_FORWARD_RENDER(false, -1, r->DrawPicture(number, rect, alpha));
}

int CNetStreamPlay::VideoMouseEvent(int event, float x, float y, float z)
{
    JT_FORWARD_RENDER(true, -1, r->VideoMouseEvent(event, x, y, z));
}

void CNetStreamPlay::ForwardRenderReservedA(int value)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        if (CBaseRender* r = AsBase(pr))
            r->ReservedRenderA(value);
        return 0;
    });
}

int CNetStreamPlay::ForwardRenderReservedB(int value) { JT_FORWARD_RENDER(true, -1, r->ReservedRenderB(value)); }
// The value is passed on as unsigned, so -1 arrives as 4294967295.
int CNetStreamPlay::ForwardRenderReservedC(int value) { JT_FORWARD_RENDER(true, -1, r->ReservedRenderC(uint32_t(value))); }

int CNetStreamPlay::FishSetMode(int mode)
{
    // The mode is kept and applied by a renderer that has a fish-eye view; replacing the
    // renderer by a fish-eye capable one belongs to the fish-eye module.
    m_requestedFishMode = mode;
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        CBaseRender* r = AsBase(pr);
        // The current mode follows the requested one only when the renderer accepts it with 0.
        // Otherwise the two differ, and the caller still gets 0.
        if (r != nullptr && r->FishSetMode(mode) == 0)
            m_currentFishMode = mode;
        return 0;
    });
    return 0;
}

int CNetStreamPlay::FishControl(_FISH_CONTROL_REQ_S_* request)
{
    m_renderHolder.WithRenderer(true, [&](jtplay::PictureRenderer* pr) {
        CBaseRender* r = AsBase(pr);
        // The mode is tested inside the lambda, under the same render mutex that guards its change
        // in FishSetMode. With mode 41, or without a renderer, the request is dropped and the
        // result is still 0.
        if (r != nullptr && m_currentFishMode != kFishEyeOff)
            r->FishControl(request);
        return 0;
    });
    return 0;
}
