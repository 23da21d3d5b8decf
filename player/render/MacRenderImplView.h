// The overlay view: draws each I420 picture with a YUV shader on the stream play's render
// thread (OpenGL 3.2 core), with the zoom as a vertex transform and the aspect mode as the
// viewport, then lets the SDK wrapper draw lines, rectangles and uploaded pictures over it.
#pragma once

#include "GLCommon.h"
#include "RenderTypes.h"
#include "ViewHost.h"
#include "picture/jt_picture.h"

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class CBaseRender;

// What to draw.
struct wz_texture {
    int32_t type_ = 3;  // 0 YUV, 1 RGBA picture, 2 solid colour, 3 none
    bool init_ = false;
    int32_t count_ = 0;
    GLuint textures_[3] = {0, 0, 0};
    float r_ = 0, g_ = 0, b_ = 0, a_ = 1;
    GLenum mode_ = GL_TRIANGLE_FAN;
    int32_t element_count_ = 0;
    int32_t element_loop_count_ = 0;
    int32_t point_count_ = 0;          // bytes of point_data_ in use
    std::vector<float> point_data_;    // grows to what one call sends
    bool vertex_changed_ = false;
    bool enable_blend_ = false;
    bool texture_rgba_uploaded_ = false;
    bool transform_changed_ = false;
    std::array<float, 16> transform_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// How to draw.
struct wz_shader {
    int32_t type_ = 3;
    GLuint vertex_buffer_ = 0, vertex_array_ = 0, program_ = 0;
    float r_ = 0, g_ = 0, b_ = 0, a_ = 1;
    std::vector<float> rgba_vertex_;
    bool reset_status_ = true;
};

class MacRenderImplView {
public:
    // Null when the host cannot give an OpenGL 3.2 core surface.
    static std::unique_ptr<MacRenderImplView> initParent(jtplay::ViewHost* parent, CBaseRender* renderer);
    ~MacRenderImplView();
    MacRenderImplView(const MacRenderImplView&) = delete;
    MacRenderImplView& operator=(const MacRenderImplView&) = delete;

    int32_t Update(const __JT_DEC_FRAME_S__* frame);
    int32_t FishSetMode(int32_t type);
    int32_t FishControl(void* request);
    bool WindowInZoomStatus() const { return false; }
    int32_t SetColor(const jt_color* color);
    int32_t DrawLine(const jt_rect* lines, int32_t count);
    int32_t DrawRect(const jt_rect* rects, int32_t count);
    int32_t DrawSolidRect(const jt_rect* rects, int32_t count, float alpha);
    int32_t DrawHollowCircle(const jt_rect*, int32_t) { return -1; }
    int32_t DrawText(const char*, const jt_rect*) { return -1; }
    int32_t UploadPictureFromMemory(const char*, int32_t) { return 0; }
    int32_t DeletePicture(int32_t slot);
    int32_t DrawPicture(int32_t slot, const jt_rect* rect, float alpha);

    jtplay::GLSurface* Surface() const { return surface_.get(); }
    // Uploads of overlay pictures so far (a picture is uploaded again only when its alpha changes).
    uint64_t PictureUploads() const { return picture_uploads_; }

    // Most primitives one overlay call may send; more are refused.
    static constexpr int32_t kMaxPrimitives = 65536;

private:
    explicit MacRenderImplView(CBaseRender* renderer);
    void reshape(int32_t width, int32_t height);
    void clearGLContext();
    void DrawFishEye();
    void SetViewportToBlit();
    bool InsideDraw() const;
    bool EnsureTextures(wz_texture& t);
    void Draw(wz_texture& t, wz_shader& s);
    bool CreateProgram(wz_shader& s);

    CBaseRender* base_render_;
    std::unique_ptr<jtplay::GLSurface> surface_;

    wz_texture texture_yuv_;
    wz_shader shader_yuv_;
    wz_texture texture_normal_;
    wz_shader shader_normal_;
    std::array<wz_texture, 24> texture_rgba_;
    wz_shader shader_rgba_;

    void* m_fish_handle = nullptr;
    std::vector<uint8_t> m_correct_fisheye_yuv_;
    bool m_fish_eye_init = false;
    int32_t m_last_fisheye_mode = 41;
    int32_t m_current_fisheye_mode = 41;
    int32_t m_frame_width = 0, m_frame_height = 0;
    // The viewport follows the aspect mode, the picture size and the view size.
    int32_t last_video_proportion_ = 0;
    int32_t last_viewport_pic_w_ = 0, last_viewport_pic_h_ = 0;
    int32_t last_viewport_view_w_ = 0, last_viewport_view_h_ = 0;
    int32_t last_clip_picture_ = 0;
    std::atomic<bool> init_over_{false};
    std::atomic<std::thread::id> drawing_thread_{};
    std::array<std::atomic<bool>, jtplay::kPictureSlots> stale_picture_{};
    uint64_t picture_uploads_ = 0;
};
