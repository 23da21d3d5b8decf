// The fish-eye view: draws each I420 picture on the stream play's render thread in an OpenGL 3.2
// core surface, either through the fish-eye correction or, without a correction object, as one
// YUV quad filling the whole view.
#pragma once

#include "GLCommon.h"
#include "ViewHost.h"
#include "picture/jt_picture.h"

#include <memory>
#include <mutex>

class CBaseRender;

class FishEyeAppleRenderImplView {
public:
    // Null when the host gives no OpenGL 3.2 core surface or the GL set-up fails.
    static std::unique_ptr<FishEyeAppleRenderImplView> initParent(jtplay::ViewHost* parent, CBaseRender* renderer);
    ~FishEyeAppleRenderImplView();
    FishEyeAppleRenderImplView(const FishEyeAppleRenderImplView&) = delete;
    FishEyeAppleRenderImplView& operator=(const FishEyeAppleRenderImplView&) = delete;

    int32_t Update(const __JT_DEC_FRAME_S__* frame) { return drawFrame(frame); }
    // Null frame: draw the last picture again (exposure).
    int32_t drawFrame(const __JT_DEC_FRAME_S__* frame);
    int32_t FishSetMode(int32_t type);
    // 1 handled, 0 not handled, -1 without a correction object.
    int32_t FishControl(void* request);
    jtplay::GLSurface* Surface() const { return surface_.get(); }
    bool HasCorrection() const { return m_pFishEyeHandle != nullptr; }

private:
    explicit FishEyeAppleRenderImplView(CBaseRender* renderer) : m_pBaseRender(renderer) {}
    bool InitOpenGL_();
    bool Init_(int32_t width, int32_t height);
    void drawPlane(GLint location, int unit, const uint8_t* data, int32_t width, int32_t height, int32_t stride);
    void reshape(int32_t width, int32_t height);
    void UnInit_();

    CBaseRender* m_pBaseRender;
    std::unique_ptr<jtplay::GLSurface> surface_;
    bool m_bIsInitialized = false;
    bool m_bHasFrameRecevied = false;
    GLuint m_nProgram = 0;
    GLint m_YSampler = -1, m_USampler = -1, m_VSampler = -1;
    GLuint m_nTextureYUV[3] = {0, 0, 0};
    GLuint VAO = 0, VBO = 0;
    int32_t m_nPicWidth = 0, m_nPicHeight = 0;
    void* m_pFishEyeHandle = nullptr;
    int32_t m_preFishEyeType = 41, m_curFishEyeType = 41;
    float m_fWidth = 0, m_fHeight = 0;
};
