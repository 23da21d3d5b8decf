/*
 * Draws decoded I420 frames and overlays in an OpenGL 3.2 core surface. Update uploads the three
 * planes as textures, then either hands them to the fish-eye correction or draws them as one quad,
 * lets the draw callback add lines, rectangles and pictures, and swaps. Quad and overlays share
 * Draw, which builds GL objects on first use and relies on change flags in the texture and shader
 * records to skip needless uploads. Nothing is drawn before the first reshape, and GL work runs
 * under the surface lock. When the context goes, clearGLContext resets names and flags so that a
 * later draw can rebuild them.
 */
#include "MacRenderImplView.h"

#include "CBaseRender.h"
#include "RenderGeometry.h"
#include "fisheye/FishLayoutStore.h"
#include "fisheye/fishEye.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <cstring>

namespace {

// The mode in which frames are drawn plain. FishSetMode creates no correction object for it.
constexpr int32_t kFishEyeOff = 41;

// Positions are already in clip space, -1 to 1, and the matrix adds the zoom.
const char* const kVertexYuv = R"(#version 150
in vec2 position;
in vec2 texcoord;
out vec2 v_texcoord;
uniform mat4 transform;
void main() {
    gl_Position = transform * vec4(position.x, position.y, 0.0, 1.0);
    v_texcoord = texcoord;
}
)";

// Chroma is stored around 0.5, so that is taken off first; luma is used as it comes, without range
// expansion. With y 0.5 and both chroma samples at 0.5 the result is mid grey, 0.5 in each
// channel.
const char* const kFragmentYuv = R"(#version 150
precision highp float;
in vec2 v_texcoord;
out vec4 fragColor;
uniform lowp sampler2D s_textureY;
uniform lowp sampler2D s_textureU;
uniform lowp sampler2D s_textureV;
void main() {
    float y = texture(s_textureY, v_texcoord).r;
    float u = texture(s_textureU, v_texcoord).r - 0.5;
    float v = texture(s_textureV, v_texcoord).r - 0.5;
    float r = y + 1.403 * v;
    float g = y - 0.344 * u - 0.714 * v;
    float b = y + 1.770 * u;
    fragColor = vec4(r, g, b, 1.0);
}
)";

// Overlay positions run from 0 to 1 with the origin at the top left, and are turned into clip
// space here: (0, 0) becomes (-1, 1) and (0.25, 0.75) becomes (-0.5, -0.5).
const char* const kVertexRgba = R"(#version 150
in vec2 position;
in vec2 texcoord;
out vec2 v_texcoord;
void main() {
    gl_Position = vec4(2.0 * position.x - 1.0, 1.0 - 2.0 * position.y, 0.0, 1.0);
    v_texcoord = texcoord;
}
)";

const char* const kFragmentRgba = R"(#version 150
in vec2 v_texcoord;
out vec4 fragColor;
uniform sampler2D s_textureY;
void main() {
    fragColor = texture(s_textureY, v_texcoord);
}
)";

// The same mapping as for overlay pictures but without a texture coordinate, so a vertex is 8
// bytes and not 16.
const char* const kVertexColour = R"(#version 150
in vec2 position;
void main() {
    gl_Position = vec4(2.0 * position.x - 1.0, 1.0 - 2.0 * position.y, 0.0, 1.0);
}
)";

// Here s_textureY is the plain colour, not a sampler; Draw sets it with glUniform4f.
const char* const kFragmentColour = R"(#version 150
out vec4 fragColor;
uniform vec4 s_textureY;
void main() {
    fragColor = s_textureY;
}
)";

// A stage that fails prints its log (at most 256 bytes) and is deleted: 0.
GLuint CompileStage(GLenum type, const char* source) {
    GLuint id = glCreateShader(type);
    if (!id)
        return 0;
    glShaderSource(id, 1, &source, nullptr);
    glCompileShader(id);
    GLint ok = 0;
    glGetShaderiv(id, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[256] = {};
        glGetShaderInfoLog(id, sizeof log, nullptr, log);
        std::printf("%s\n", log);
        glDeleteShader(id);
        return 0;
    }
    return id;
}

// Sets four corners as x, y and texture coordinates, 16 floats. point_count_ is in bytes, hence
// 64. The bottom corners take texture row 1 and the top ones row 0, because picture rows are
// stored top first.
void FanQuad(wz_texture& t) {
    t.point_data_ = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
    t.point_count_ = 64;
    t.mode_ = GL_TRIANGLE_FAN;
    t.element_count_ = 4;
    t.element_loop_count_ = 1;
    t.vertex_changed_ = true;
}

}  // namespace

// The type numbers must agree between a texture and the shader it is drawn with: 0 is three YUV
// planes, 1 one RGBA texture, 2 plain colour. They select the shader sources, the vertex layout
// and the uniforms in Draw and CreateProgram.
MacRenderImplView::MacRenderImplView(CBaseRender* renderer) : base_render_(renderer) {
    texture_yuv_.type_ = 0;
    texture_yuv_.count_ = 3;
    FanQuad(texture_yuv_);
    shader_yuv_.type_ = 0;
    texture_normal_.type_ = 2;
    shader_normal_.type_ = 2;
    for (auto& t : texture_rgba_) {
        t.type_ = 1;
        t.count_ = 1;
        FanQuad(t);
    }
    shader_rgba_.type_ = 1;
}

std::unique_ptr<MacRenderImplView> MacRenderImplView::initParent(jtplay::ViewHost* parent, CBaseRender* renderer) {
    if (!parent || !renderer)
        return nullptr;
    std::unique_ptr<MacRenderImplView> view(new MacRenderImplView(renderer));
    MacRenderImplView* self = view.get();
    jtplay::SurfaceEvents events;
    // The handlers hold a bare pointer to the view, which is why the destructor closes the events
    // before anything else.
    events.reshape = [self](int32_t w, int32_t h) { self->reshape(w, h); };
    events.release = [self] { self->clearGLContext(); };
    view->surface_ = parent->CreateSurface(jtplay::GLProfile::Core32, std::move(events));
    if (!view->surface_)
        return nullptr;
    // Attached only once surface_ is stored, since both handlers lock the surface through that
    // member.
    view->surface_->Attach();
    return view;
}

MacRenderImplView::~MacRenderImplView() {
    // A paint on the main thread may be under way while the view goes on another.
    if (surface_)
        surface_->CloseEvents();
    // The GL objects must go while the surface still exists, because deleting them needs its
    // context.
    clearGLContext();
    surface_.reset();
}

void MacRenderImplView::reshape(int32_t width, int32_t height) {
    {
        jtplay::SurfaceLock lock(surface_.get());
        if (!lock)
            return;
        m_frame_width = width;
        m_frame_height = height;
        // Before the first picture there is no shape to fit, so the viewport covers the whole
        // view.
        if (base_render_->PictureWidth() != 0 && base_render_->PictureHeight() != 0)
            SetViewportToBlit();
        else
            glViewport(0, 0, width, height);
    }
    // Opens the gate in Update. It is not reached when the lock fails, so no frame is drawn until
    // a reshape has gone through.
    init_over_ = true;
}

// Fits the viewport to the rectangle chosen by the renderer. In a view 600 high, a rectangle from
// 50 to 450 gives a viewport starting at 600 - 450 = 150 with height 400.
void MacRenderImplView::SetViewportToBlit() {
    RECT pic{}, blt{0, 0, m_frame_width, m_frame_height};
    base_render_->GetPicRectAndBltRect(pic, blt, RECT{0, 0, m_frame_width, m_frame_height});
    // Rectangles count from the top; OpenGL's viewport from the bottom.
    glViewport(blt.left, m_frame_height - blt.bottom, blt.right - blt.left, blt.bottom - blt.top);
    // Remembers what the viewport was computed from; Update compares these five values and calls
    // this method again only when one differs.
    last_video_proportion_ = base_render_->AspectMode();
    last_viewport_pic_w_ = base_render_->PictureWidth();
    last_viewport_pic_h_ = base_render_->PictureHeight();
    last_viewport_view_w_ = m_frame_width;
    last_viewport_view_h_ = m_frame_height;
}

// Runs on the surface's release event and again from the destructor. A second run finds zero names
// and no correction object, so it has nothing left to delete.
void MacRenderImplView::clearGLContext() {
    jtplay::SurfaceLock lock(surface_.get());
    if (!lock)
        return;
    auto drop_texture = [](wz_texture& t) {
        for (GLuint& id : t.textures_) {
            WZ_COMMON_DestroyTexture(id);
            id = 0;
        }
        // The flags are set as for a new texture, so the next draw creates it again and uploads
        // pixels, vertices and transform into the new context.
        t.init_ = false;
        t.texture_rgba_uploaded_ = false;
        t.vertex_changed_ = true;
        t.transform_changed_ = true;
    };
    auto drop_shader = [](wz_shader& s) {
        WZ_COMMON_DestroyProgram(s.program_);
        WZ_COMMON_DestroyBuffer(s.vertex_buffer_);
        if (s.vertex_array_)
            glDeleteVertexArrays(1, &s.vertex_array_);
        s.program_ = s.vertex_buffer_ = s.vertex_array_ = 0;
        // This copy mirrors the contents of the vertex buffer just deleted, so it must go with it;
        // otherwise Draw could take a new, empty buffer for an up-to-date one.
        s.rgba_vertex_.clear();
        s.reset_status_ = true;
    };
    drop_texture(texture_yuv_);
    drop_texture(texture_normal_);
    for (auto& t : texture_rgba_)
        drop_texture(t);
    drop_shader(shader_yuv_);
    drop_shader(shader_normal_);
    drop_shader(shader_rgba_);
    // The correction object hands back its layout as it is released, and the layout is saved by
    // device and channel so that DrawFishEye can restore it.
    if (m_fish_handle) {
        jtFISHEYE_ATTR_S rec{};
        if (fishEyeRealese(&m_fish_handle, &rec))
            FishLayoutStore::Save(base_render_->DeviceId(), base_render_->Channel(), rec);
        m_fish_handle = nullptr;
    }
    m_correct_fisheye_yuv_.clear();
    m_correct_fisheye_yuv_.shrink_to_fit();
    // A correction object made after this is initialised again, with the stored layout.
    m_fish_eye_init = false;
    // The mode falls back to plain drawing, so correction resumes only after another FishSetMode
    // call.
    m_last_fisheye_mode = m_current_fisheye_mode = kFishEyeOff;
}

// True only on the thread that is inside Update at that moment. Outside a draw the stored id is
// the default one, which equals no running thread, so overlay calls are refused.
bool MacRenderImplView::InsideDraw() const { return drawing_thread_.load() == std::this_thread::get_id(); }

bool MacRenderImplView::EnsureTextures(wz_texture& t) {
    if (t.init_)
        return true;
    // Texture i is created on unit i, the same unit on which Update fills it and the sampler reads
    // it.
    for (int i = 0; i < t.count_; ++i)
        t.textures_[i] = WZ_COMMON_CreateTexture(GL_TEXTURE0 + GLenum(i), GL_TEXTURE_2D, GL_CLAMP_TO_EDGE, GL_LINEAR);
    t.init_ = true;
    return true;
}

// Draws one frame. A call before the first reshape returns 0 without looking at the frame; a
// missing plane, a bad size, a stride shorter than its row or a failed lock gives -1.
int32_t MacRenderImplView::Update(const __JT_DEC_FRAME_S__* frame) {
    if (!init_over_)
        return 0;
    if (!frame || !frame->y || !frame->u || !frame->v || frame->width <= 0 || frame->height <= 0)
        return -1;
    const __JT_DEC_FRAME_S__* f = frame;
    // A fish-eye picture is corrected from the centred square the lens fills.
    const bool fisheye = m_current_fisheye_mode != kFishEyeOff && m_fish_handle;
    if (fisheye && frame->width != frame->height && frame->y_stride >= frame->width) {
        // Rounded down to an even side, as the chroma planes have half the resolution: 1920 x 1080
        // gives 1080, and a smaller edge of 1081 also gives 1080. The buffer holds the frame
        // header plus side x side x 3 / 2 bytes and only grows, so later frames reuse it.
        const int32_t side = std::min(frame->width, frame->height) / 2 * 2;
        const size_t need = sizeof(__JT_DEC_FRAME_S__) + size_t(side) * size_t(side) * 3 / 2;
        try {
            if (m_correct_fisheye_yuv_.size() < need)
                m_correct_fisheye_yuv_.resize(need);
        } catch (const std::bad_alloc&) {
            m_correct_fisheye_yuv_.clear();
        }
        // When the buffer could not be allocated it is empty, and the frame goes on uncropped.
        if (!m_correct_fisheye_yuv_.empty() && side > 0) {
            auto* dst = reinterpret_cast<__JT_DEC_FRAME_S__*>(m_correct_fisheye_yuv_.data());
            CBaseRender::CorrectFishEyeFrame(frame, dst);
            f = dst;
        }
    }
    const int32_t w = f->width, h = f->height;
    const int32_t cw = jtplay::chroma_width(w), ch = jtplay::chroma_height(h);
    // The planes are read through their strides, which must cover a row.
    if (f->y_stride < w || f->uv_stride < cw)
        return -1;

    // Taken after the crop, so copying the square does not hold up others who need the surface.
    jtplay::SurfaceLock lock(surface_.get());
    if (!lock)
        return -1;
    // From here until it is reset, the overlay methods accept calls from this thread.
    drawing_thread_ = std::this_thread::get_id();
    glBindFramebuffer(GL_FRAMEBUFFER, surface_->DefaultFramebuffer());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    if (!texture_yuv_.init_) {
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        EnsureTextures(texture_yuv_);
    }
    // Rows are one byte a pixel and may have any stride. With GL's default alignment of 4 a stride
    // of 962 would be read as 964, and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    struct Plane {
        const uint8_t* data;
        int32_t width, height, stride;
    } planes[3] = {{f->y, w, h, f->y_stride}, {f->u, cw, ch, f->uv_stride}, {f->v, cw, ch, f->uv_stride}};
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, texture_yuv_.textures_[i]);
        // The row length counts pixels, which equal bytes in a one-channel plane, so GL steps over
        // the padding at the end of each row.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, planes[i].stride);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, planes[i].width, planes[i].height, 0, GL_RED, GL_UNSIGNED_BYTE,
                     planes[i].data);
    }
    // Back to tightly packed rows; DrawPicture uploads without setting this and would otherwise
    // read with the chroma stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    // The corrected picture takes the whole view. This path ends here, so the fitted viewport, the
    // zoom and the draw callback apply to plain drawing only.
    if (fisheye) {
        DrawFishEye();
        surface_->Swap();
        drawing_thread_ = std::thread::id{};
        return 0;
    }
    // The first plain frame after a mode change. The attributes and uniforms of the three shaders
    // are marked to be set again.
    if (m_current_fisheye_mode != m_last_fisheye_mode) {
        shader_yuv_.reset_status_ = shader_normal_.reset_status_ = shader_rgba_.reset_status_ = true;
        glViewport(0, 0, m_frame_width, m_frame_height);
        last_viewport_view_w_ = -1;  // the correction moved the viewport: set it again below
        m_last_fisheye_mode = m_current_fisheye_mode;
    }
    // Compared before SetPictureSize stores the new size; after it the two would always be equal.
    const bool new_size = base_render_->PictureWidth() != w || base_render_->PictureHeight() != h;
    base_render_->SetPictureSize(w, h);
    // A frame with this flag does not refit the viewport; it is drawn into the one already set.
    const bool placeholder = f->flags[jtplay::kPicFlagDefault] != 0;
    if (!placeholder &&
        (last_video_proportion_ != base_render_->AspectMode() || last_viewport_pic_w_ != w ||
         last_viewport_pic_h_ != h || last_viewport_view_w_ != m_frame_width || last_viewport_view_h_ != m_frame_height))
        SetViewportToBlit();
    if (last_video_proportion_ != 0) {
        glClearColor(0, 0, 0, 1);
    }
    const jtplay::ZoomState zoom = base_render_->Zoom();
    // The matrix is worked out again only when the zoom counter has moved or the picture size,
    // which it also depends on, has changed.
    if (last_clip_picture_ != zoom.change_count || new_size) {
        texture_yuv_.transform_ = jtplay::RenderGeometry::ZoomTransform(w, h, zoom);
        texture_yuv_.transform_changed_ = true;
        last_clip_picture_ = zoom.change_count;
    }
    Draw(texture_yuv_, shader_yuv_);
    // Called after the picture and before the swap, so what it draws lies on top and appears in
    // the same frame. The drawing thread is still set, which lets the overlay methods through.
    if (JTSdkwrapperDrawFun fn = base_render_->SdkwrapperDrawCallback())
        base_render_->CallDrawCallback([&] { fn(nullptr, base_render_->SdkwrapperDrawUser()); });

    surface_->Swap();
    drawing_thread_ = std::thread::id{};
    return 0;
}

// Called by Draw when a shader record has no program. On failure the record keeps program 0, so
// the next draw tries again.
bool MacRenderImplView::CreateProgram(wz_shader& s) {
    const char* vs = s.type_ == 0 ? kVertexYuv : s.type_ == 1 ? kVertexRgba : kVertexColour;
    const char* fs = s.type_ == 0 ? kFragmentYuv : s.type_ == 1 ? kFragmentRgba : kFragmentColour;
    GLuint v = CompileStage(GL_VERTEX_SHADER, vs);
    GLuint fr = CompileStage(GL_FRAGMENT_SHADER, fs);
    if (!v || !fr) {
        WZ_COMMON_DestroyShader(v);
        WZ_COMMON_DestroyShader(fr);
        return false;
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, v);
    glAttachShader(p, fr);
    // The output location takes effect only at link time, so this must come before glLinkProgram.
    glBindFragDataLocation(p, 0, "fragColor");
    glLinkProgram(p);
    // Only marks the shaders for deletion; GL frees them together with the program.
    glDeleteShader(v);
    glDeleteShader(fr);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[256] = {};
        glGetProgramInfoLog(p, sizeof log, nullptr, log);
        std::printf("%s\n", log);
        glDeleteProgram(p);
        return false;
    }
    s.program_ = p;
    // A new program starts with default uniforms, so Draw must run its full set-up once.
    s.reset_status_ = true;
    return true;
}

// Draws one texture record with one shader record, creating the vertex array, buffer and program
// when missing. The caller must hold the surface lock and have a viewport set. reset_status_ asks
// for the full set-up, while the texture's own flags cover smaller changes.
void MacRenderImplView::Draw(wz_texture& t, wz_shader& s) {
    if (t.element_count_ <= 0)
        return;
    if (!s.vertex_buffer_) {
        glGenVertexArrays(1, &s.vertex_array_);
        glGenBuffers(1, &s.vertex_buffer_);
        if (!s.vertex_buffer_) {
            glDeleteVertexArrays(1, &s.vertex_array_);
            s.vertex_array_ = 0;
            return;
        }
        s.reset_status_ = true;
    }
    glBindVertexArray(s.vertex_array_);
    glBindBuffer(GL_ARRAY_BUFFER, s.vertex_buffer_);
    // point_count_ is a byte count: 64 bytes are 16 floats.
    const size_t floats = size_t(t.point_count_) / sizeof(float);
    if (t.type_ == 1) {
        // The picture slots share one shader record and so one vertex buffer, which may hold
        // another slot's corners. A flag on the texture could not tell, so the corners are
        // compared with those last uploaded.
        if (s.reset_status_ || s.rgba_vertex_.size() != floats ||
            std::memcmp(s.rgba_vertex_.data(), t.point_data_.data(), size_t(t.point_count_)) != 0) {
            glBufferData(GL_ARRAY_BUFFER, t.point_count_, t.point_data_.data(), GL_DYNAMIC_DRAW);
            s.rgba_vertex_.assign(t.point_data_.begin(), t.point_data_.begin() + std::ptrdiff_t(floats));
        }
    } else if (t.vertex_changed_ || s.reset_status_) {
        glBufferData(GL_ARRAY_BUFFER, t.point_count_, t.point_data_.data(), GL_DYNAMIC_DRAW);
        t.vertex_changed_ = false;
    }
    if (!s.program_ && !CreateProgram(s)) {
        glBindVertexArray(0);
        return;
    }
    glUseProgram(s.program_);
    // Used when an attribute or uniform is not found. The program is dropped so that the next draw
    // builds it again.
    auto drop_program = [&s] {
        glDeleteProgram(s.program_);
        s.program_ = 0;
        s.reset_status_ = true;
        glBindVertexArray(0);
    };
    if (s.reset_status_) {
        const GLsizei stride = s.type_ == 2 ? 8 : 16;
        const GLint pos = glGetAttribLocation(s.program_, "position");
        if (pos < 0)
            return drop_program();
        glEnableVertexAttribArray(GLuint(pos));
        // The vertex array records the buffer bound now, so the buffer must already be bound, and
        // later draws need only bind the vertex array.
        glVertexAttribPointer(GLuint(pos), 2, GL_FLOAT, GL_FALSE, stride, nullptr);
        if (s.type_ != 2) {
            const GLint tex = glGetAttribLocation(s.program_, "texcoord");
            if (tex < 0)
                return drop_program();
            glEnableVertexAttribArray(GLuint(tex));
            glVertexAttribPointer(GLuint(tex), 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(8));
        }
        const char* samplers[3] = {"s_textureY", "s_textureU", "s_textureV"};
        if (s.type_ == 0 || s.type_ == 1) {
            for (int i = 0; i < (s.type_ == 0 ? 3 : 1); ++i) {
                const GLint loc = glGetUniformLocation(s.program_, samplers[i]);
                if (loc < 0)
                    return drop_program();
                // Sampler i reads texture unit i, matching the order in which the planes are
                // uploaded and bound.
                glUniform1i(loc, i);
            }
        } else {
            const GLint loc = glGetUniformLocation(s.program_, "s_textureY");
            if (loc < 0)
                return drop_program();
            glUniform4f(loc, s.r_, s.g_, s.b_, s.a_);
        }
        if (s.type_ == 0) {
            const GLint loc = glGetUniformLocation(s.program_, "transform");
            if (loc < 0)
                return drop_program();
            glUniformMatrix4fv(loc, 1, GL_FALSE, t.transform_.data());
            t.transform_changed_ = false;
        }
        s.reset_status_ = false;
    }
    // The RGBA and colour shaders have no such uniform; for them the location is -1 and only the
    // flag is cleared.
    if (t.transform_changed_) {
        const GLint loc = glGetUniformLocation(s.program_, "transform");
        if (loc >= 0)
            glUniformMatrix4fv(loc, 1, GL_FALSE, t.transform_.data());
        t.transform_changed_ = false;
    }
    if (t.type_ == 2) {
        // A uniform keeps its value in the program, so the shader record remembers the colour last
        // sent and only a different one is uploaded.
        if (t.r_ != s.r_ || t.g_ != s.g_ || t.b_ != s.b_ || t.a_ != s.a_) {
            glUniform4f(glGetUniformLocation(s.program_, "s_textureY"), t.r_, t.g_, t.b_, t.a_);
            s.r_ = t.r_;
            s.g_ = t.g_;
            s.b_ = t.b_;
            s.a_ = t.a_;
        }
    } else {
        for (int i = 0; i < t.count_; ++i) {
            glActiveTexture(GL_TEXTURE0 + GLenum(i));
            glBindTexture(GL_TEXTURE_2D, t.textures_[i]);
        }
    }
    if (t.enable_blend_) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    // Shapes are drawn one call each, because a loop, fan or strip would otherwise join its
    // neighbour: three rectangles start at vertices 0, 4 and 8.
    for (int32_t i = 0; i < t.element_loop_count_; ++i)
        glDrawArrays(t.mode_, i * t.element_count_, t.element_count_);
    // Blending is switched off again so that the next video quad is drawn opaque.
    if (t.enable_blend_)
        glDisable(GL_BLEND);
    glBindVertexArray(0);
}

// Only stores the mode; the next Update acts on it. Turning the correction off keeps the object,
// so its state is there when it is turned on again.
int32_t MacRenderImplView::FishSetMode(int32_t type) {
    if (type != kFishEyeOff && !m_fish_handle) {
        m_fish_handle = fishEyeCreate();
        if (!m_fish_handle)
            return -1;
    }
    m_current_fisheye_mode = type;
    return 0;
}

// 0 means the request was accepted; -1 covers both a refused request and the lack of a correction
// object.
int32_t MacRenderImplView::FishControl(void* request) {
    if (!m_fish_handle)
        return -1;
    return fishEyeUIControl(m_fish_handle, static_cast<_FISH_CONTROL_REQ_S_*>(request)) ? 0 : -1;
}

// Runs inside Update, with the lock held and the planes already uploaded.
void MacRenderImplView::DrawFishEye() {
    // The correction binds its own programs, meshes and vertex arrays.
    if (!m_fish_eye_init) {
        const std::optional<jtFISHEYE_ATTR_S> stored =
            FishLayoutStore::Lookup(base_render_->DeviceId(), base_render_->Channel());
        const jtFISH_INTRIC_PARA_S para{{1.0f, 1.0f, 1.0f, 0.0f}, 0};
        // On first use a stored layout wins over the mode asked for. Both mode fields then take
        // its type, so the comparison below sees no change and does not switch it at once.
        const int type = stored ? int(stored->eCombType) : m_current_fisheye_mode;
        fishEyeInit(m_fish_handle, &para, stored ? &*stored : nullptr, type);
        if (stored)
            m_current_fisheye_mode = m_last_fisheye_mode = type;
        else
            m_last_fisheye_mode = type;
        m_fish_eye_init = true;
    }
    if (m_current_fisheye_mode != m_last_fisheye_mode) {
        fishEyeSetMode(m_fish_handle, m_current_fisheye_mode);
        m_last_fisheye_mode = m_current_fisheye_mode;
    }
    // Passes the names of the plane textures and the surface's own frame buffer, which need not be
    // 0, on every draw, since they can change when the context is made again.
    fishEyeSetSource(m_fish_handle, texture_yuv_.textures_[0], texture_yuv_.textures_[1], texture_yuv_.textures_[2],
                     surface_->DefaultFramebuffer());
    jtIMAGE_S in{};
    jtFISH_OUT_INFO_S out{};
    const jtFISH_RENDER_RANGE_S range{0, 0, float(m_frame_width), float(m_frame_height)};
    fishEyeCorrect(m_fish_handle, &in, &out, &range);
    glBindVertexArray(0);
    glUseProgram(0);
}

// Stores the colour for later lines and rectangles; Draw sends it when it differs from the last
// one. Alpha is not touched, as DrawSolidRect sets it per call.
int32_t MacRenderImplView::SetColor(const jt_color* color) {
    if (!color)
        return -1;
    texture_normal_.r_ = color->red;
    texture_normal_.g_ = color->green;
    texture_normal_.b_ = color->blue;
    return 0;
}

// Each jt_rect holds the two ends of a line, left/top and right/bottom, as fractions of the
// current viewport counted from the top left. Calls from outside the draw callback's thread and
// moment are refused.
int32_t MacRenderImplView::DrawLine(const jt_rect* lines, int32_t count) {
    if (!lines || count <= 0 || count > kMaxPrimitives || !InsideDraw())
        return -1;
    wz_texture& t = texture_normal_;
    t.enable_blend_ = false;
    t.mode_ = GL_LINES;
    t.element_count_ = 2 * count;
    t.element_loop_count_ = 1;
    t.point_data_.resize(size_t(count) * 4);
    for (int32_t i = 0; i < count; ++i) {
        float* p = &t.point_data_[size_t(i) * 4];
        p[0] = lines[i].left;
        p[1] = lines[i].top;
        p[2] = lines[i].right;
        p[3] = lines[i].bottom;
    }
    // Two points of two floats make 16 bytes a line: 3 lines are 6 vertices and 48 bytes.
    t.point_count_ = 16 * count;
    t.vertex_changed_ = true;
    Draw(t, shader_normal_);
    return 0;
}

int32_t MacRenderImplView::DrawRect(const jt_rect* rects, int32_t count) {
    if (!rects || count <= 0 || count > kMaxPrimitives || !InsideDraw())
        return -1;
    wz_texture& t = texture_normal_;
    t.enable_blend_ = false;
    t.mode_ = GL_LINE_LOOP;
    t.element_count_ = 4;
    t.element_loop_count_ = count;
    t.point_data_.resize(size_t(count) * 8);
    for (int32_t i = 0; i < count; ++i) {
        const jt_rect& r = rects[i];
        // The corners go round the outline, as a line loop joins each to the next and the last to
        // the first.
        const float v[8] = {r.left, r.top, r.right, r.top, r.right, r.bottom, r.left, r.bottom};
        std::memcpy(&t.point_data_[size_t(i) * 8], v, sizeof v);
    }
    t.point_count_ = 32 * count;
    t.vertex_changed_ = true;
    Draw(t, shader_normal_);
    return 0;
}

int32_t MacRenderImplView::DrawSolidRect(const jt_rect* rects, int32_t count, float alpha) {
    if (!rects || count <= 0 || count > kMaxPrimitives || !InsideDraw())
        return -1;
    wz_texture& t = texture_normal_;
    t.a_ = alpha;
    // At full alpha the colour simply replaces what is below, so blending is left off.
    t.enable_blend_ = alpha != 1.0f;
    t.mode_ = GL_TRIANGLE_STRIP;
    t.element_count_ = 4;
    t.element_loop_count_ = count;
    t.point_data_.resize(size_t(count) * 8);
    for (int32_t i = 0; i < count; ++i) {
        const jt_rect& r = rects[i];
        // A triangle strip needs the corners in zigzag order, top pair then bottom pair; the
        // outline order of DrawRect would leave part of the area unfilled.
        const float v[8] = {r.left, r.top, r.right, r.top, r.left, r.bottom, r.right, r.bottom};
        std::memcpy(&t.point_data_[size_t(i) * 8], v, sizeof v);
    }
    t.point_count_ = 32 * count;
    t.vertex_changed_ = true;
    Draw(t, shader_normal_);
    return 0;
}

// Makes no GL call, so it needs neither the lock nor a running draw. A slot out of range is
// ignored and still gives 0.
int32_t MacRenderImplView::DeletePicture(int32_t slot) {
    // A later upload into the same slot must not show the old texture.
    if (slot >= 1 && slot < jtplay::kPictureSlots)
        stale_picture_[size_t(slot)] = true;
    return 0;
}

// Draws the picture of a slot into a rectangle given in fractions of the viewport. Slot 0 is
// refused, as are empty slots and calls outside a draw.
int32_t MacRenderImplView::DrawPicture(int32_t slot, const jt_rect* rect, float alpha) {
    if (slot < 1 || slot >= jtplay::kPictureSlots || !rect || !InsideDraw())
        return -1;
    const jtplay::SlotImage* img = base_render_->SlotPicture(slot);
    if (!img || !img->pixels || img->width == 0 || img->height == 0)
        return -1;
    wz_texture& t = texture_rgba_[size_t(slot)];
    t.enable_blend_ = true;
    if (!t.init_) {
        glActiveTexture(GL_TEXTURE0);
        t.textures_[0] = WZ_COMMON_CreateTexture(GL_TEXTURE0, GL_TEXTURE_2D, GL_CLAMP_TO_EDGE, GL_LINEAR);
        t.init_ = true;
    }
    // The exchange reads and clears the mark in one step, so a deletion made at the same moment
    // from another thread is not lost.
    if (stale_picture_[size_t(slot)].exchange(false))
        t.texture_rgba_uploaded_ = false;
    // Alpha is worked into the pixels, not passed to the shader, so a new alpha needs a new
    // upload; with the same alpha the texture is reused from frame to frame.
    if (!t.texture_rgba_uploaded_ || alpha != t.a_) {
        // Every source layout becomes RGBA rows; the image's stride is honoured.
        const size_t w = img->width, h = img->height;
        std::vector<uint8_t> rgba(w * h * 4);
        for (size_t y = 0; y < h; ++y) {
            const uint8_t* src = img->pixels + y * img->stride;
            uint8_t* dst = &rgba[y * w * 4];
            for (size_t x = 0; x < w; ++x, dst += 4) {
                switch (img->channels) {
                case 4:
                    std::memcpy(dst, src + x * 4, 4);
                    // An alpha byte of 200 drawn at 0.5 is stored as 100.
                    if (alpha != 1.0f)
                        dst[3] = uint8_t(float(dst[3]) * alpha);
                    break;
                case 3:
                    std::memcpy(dst, src + x * 3, 3);
                    dst[3] = 255;
                    break;
                default:
                    dst[0] = dst[1] = dst[2] = src[x];
                    dst[3] = 255;
                    break;
                }
            }
        }
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, t.textures_[0]);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        t.a_ = alpha;
        t.texture_rgba_uploaded_ = true;
        ++picture_uploads_;
    }
    // The corners are set on every call without raising vertex_changed_, because for RGBA textures
    // Draw compares the values themselves.
    t.point_data_ = {rect->left, rect->top, 0, 0, rect->right, rect->top,    1, 0,
                     rect->right, rect->bottom, 1, 1, rect->left, rect->bottom, 0, 1};
    t.point_count_ = 64;
    t.mode_ = GL_TRIANGLE_FAN;
    t.element_count_ = 4;
    t.element_loop_count_ = 1;
    Draw(t, shader_rgba_);
    return 0;
}
