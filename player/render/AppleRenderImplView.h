// The picture view: converts each I420 picture to RGB on the render thread and draws it on the
// main thread as one textured quad (fixed-function OpenGL), placed by the aspect rules, zoomed by
// the projection, followed by the application's draw callback and the 36 OSD labels.
#pragma once

#include "CBaseRender.h"
#include "GLCommon.h"
#include "ViewHost.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class AppleRenderImplView {
public:
    static std::unique_ptr<AppleRenderImplView> initParent(jtplay::ViewHost* parent, CBaseRender* renderer);
    ~AppleRenderImplView();
    AppleRenderImplView(const AppleRenderImplView&) = delete;
    AppleRenderImplView& operator=(const AppleRenderImplView&) = delete;

    int32_t Update(const __JT_DEC_FRAME_S__* frame);
    int32_t FishSetMode(int32_t) { return -1; }
    int32_t FishControl(void*) { return -1; }
    // True when the labels differ from the renderer's OSD table.
    bool CheckForText();

    jtplay::GLSurface* Surface() const { return surface_.get(); }

private:
    explicit AppleRenderImplView(CBaseRender* renderer);
    bool InitOpenGL_();
    bool Init_(int32_t width, int32_t height);
    void UnInit_();
    void reshape(int32_t width, int32_t height);
    void drawRect();
    void DrawPicture(const CBaseRender::Snapshot& s);
    void DrawQuad(int32_t x, int32_t y);
    void DrawUserCallback(const CBaseRender::Snapshot& s, int32_t x, int32_t y);
    void DrawText(const CBaseRender::Snapshot& s);
    void setViewPort();
    void removeAllOsd();

    CBaseRender* m_pBaseRender;
    std::unique_ptr<jtplay::GLSurface> surface_;
    bool m_bIsInitialized = false;
    std::atomic<bool> m_bHasFrameRecevied{false};
    GLuint m_nTexture = 0;
    // Written under m_Mutex on the render thread, read by the main thread's projection too.
    std::atomic<int32_t> m_nPicWidth{0}, m_nPicHeight{0};
    std::mutex m_Mutex;  // the pixel buffer, between the render thread and the main thread
    std::vector<uint8_t> m_pPixels;  // RGB, rows top first
    int32_t m_curWidth = -1, m_curHeight = -1;
    RECT m_rectAdjustPic{0, 0, 0, 0};
    std::array<bool, jtplay::kOsdSlots> m_nTextHasAddtoSuper{};
    std::array<std::pair<int32_t, int32_t>, jtplay::kOsdSlots> m_nTextPrePoint{};
};
