// Draws the fish-eye layouts with OpenGL 3.2 core: one hemisphere mesh de-warped per display
// model in the vertex shader, outlines of the PTZ views on an overview, the plain picture and the
// init-angle view. Runs on the thread that owns the current context.
#pragma once

#include "FishDrawer.h"
#include "FishTransform.h"
#include "render/GLCommon.h"

#include <vector>

class FishGLDrawer : public FishDrawer {
public:
    FishGLDrawer() = default;
    ~FishGLDrawer() override;
    FishGLDrawer(const FishGLDrawer&) = delete;
    FishGLDrawer& operator=(const FishGLDrawer&) = delete;

    bool Build(const jtFISH_INTRIC_PARA_S& para) override;
    void Render(const FishDrawArea& area, const timeval& now, jtFISHEYE_ATTR_S& attr, const jtFISHEYE_INITANGLE_S& init,
                jtFISH_OUT_INFO_S* out) override;
    void Flip(const FishDrawArea& area, const jtFISHEYE_ATTR_S& attr, jtFISH_OUT_INFO_S* out) override;
    void SetSourceTextures(unsigned y, unsigned u, unsigned v) override;
    void SetReadFramebuffer(unsigned fbo) override { read_fbo_ = fbo; }

private:
    struct Mesh {
        GLuint vao = 0, vbo = 0, ibo = 0;
    };
    static constexpr int kPrograms = 6;  // 0 views, 1-4 outlines and frame, 5 plain picture
    void Release();
    void BindSources();
    void DrawView(const FishViewPass& vp, const FishDrawArea& area, const jtFISHEYE_ATTR_S& a);
    void DrawInitAngle(const FishDrawArea& area, const jtFISHEYE_INITANGLE_S& init);
    void Capture(const FishDrawArea& area, jtFISH_OUT_INFO_S* out);
    GLint Loc(int program, const char* name) const;

    bool built_ = false;
    GLuint programs_[kPrograms] = {};
    Mesh hemisphere_, range_, rect_, quad_;
    GLuint sources_[3] = {1, 2, 3};
    GLuint read_fbo_ = 0;
    std::vector<uint8_t> capture_;
};
