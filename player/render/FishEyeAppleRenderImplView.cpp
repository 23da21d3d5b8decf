/*
 * Draws I420 frames in an OpenGL surface, either through the fish-eye library or, until
 * FishSetMode has created its handle, as a plain full-view picture. initParent creates the
 * surface, sets up the GL objects under its lock and only then attaches it. Each frame goes
 * through drawFrame, which uploads three textures, draws and swaps; a repaint passes null and
 * reuses the textures. A process-wide mutex keeps the views from drawing at the same time, and it
 * is taken before the surface lock.
 */
#include "FishEyeAppleRenderImplView.h"

#include "CBaseRender.h"
#include "fisheye/fishEye.h"

#include <mutex>

namespace {
// Serialises the drawing of every fish-eye view of the process.
std::mutex g_fisheye_draw_mutex;

const char* kVertex = R"(#version 150
in vec2 position;
in vec2 texcoord;
out vec2 v_texcoord;
void main() {
    gl_Position = vec4(position.x, position.y, 0.0, 1.0);
    v_texcoord = texcoord;
}
)";

// Chroma is stored around 0.5, hence the subtraction; luma is used unscaled. With y 0.5, u 0.5 and
// v 0.75, red is 0.5 + 1.403 * 0.25 = 0.851, while neutral chroma gives plain grey.
const char* kFragment = R"(#version 150
in vec2 v_texcoord;
uniform sampler2D s_textureY;
uniform sampler2D s_textureU;
uniform sampler2D s_textureV;
out vec4 fragColor;
void main() {
    float y = texture(s_textureY, v_texcoord).r;
    float u = texture(s_textureU, v_texcoord).r - 0.5;
    float v = texture(s_textureV, v_texcoord).r - 0.5;
    fragColor = vec4(y + 1.403 * v, y - 0.344 * u - 0.714 * v, y + 1.770 * u, 1.0);
}
)";

// Four corners of x, y, s, t in fan order. The first uploaded row is the top of the picture and
// lies at t = 0, so the lower corners carry t = 1; otherwise the picture would stand on its head.
const float kQuad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};

// Returns 0 if the shader does not compile, which GL never uses as a shader name, so callers can
// test the result directly.
GLuint Stage(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(s);
        return 0;
    }
    return s;
}
}  // namespace

std::unique_ptr<FishEyeAppleRenderImplView> FishEyeAppleRenderImplView::initParent(jtplay::ViewHost* parent,
                                                                                    CBaseRender* renderer) {
    if (!parent || !renderer)
        return nullptr;
    std::unique_ptr<FishEyeAppleRenderImplView> view(new FishEyeAppleRenderImplView(renderer));
    // The events capture the raw pointer. The object is on the heap, so its address stays the same
    // when the unique_ptr is returned, and the destructor resets the surface before the object is
    // gone.
    FishEyeAppleRenderImplView* self = view.get();
    jtplay::SurfaceEvents events;
    events.reshape = [self](int32_t w, int32_t h) { self->reshape(w, h); };
    events.paint = [self] {
        // Before the first frame the textures hold no picture, so there is nothing to repaint.
        if (self->m_bHasFrameRecevied)
            self->drawFrame(nullptr);
    };
    events.release = [self] { self->UnInit_(); };
    view->surface_ = parent->CreateSurface(jtplay::GLProfile::Core32, std::move(events));
    if (!view->surface_)
        return nullptr;
    {
        jtplay::SurfaceLock lock(view->surface_.get());
        if (!lock || !view->InitOpenGL_())
            return nullptr;
    }
    view->surface_->Attach();
    return view;
}

FishEyeAppleRenderImplView::~FishEyeAppleRenderImplView() {
    // Must come before the surface is reset, because UnInit_ needs the surface lock to delete GL
    // objects.
    UnInit_();
    surface_.reset();
}

bool FishEyeAppleRenderImplView::InitOpenGL_() {
    glDisable(GL_DITHER);
    GLuint v = Stage(GL_VERTEX_SHADER, kVertex), f = Stage(GL_FRAGMENT_SHADER, kFragment);
    if (v && f) {
        m_nProgram = glCreateProgram();
        glAttachShader(m_nProgram, v);
        glAttachShader(m_nProgram, f);
        // The output binding only takes effect at the next link, so it has to precede
        // glLinkProgram.
        glBindFragDataLocation(m_nProgram, 0, "fragColor");
        glLinkProgram(m_nProgram);
        GLint ok = 0;
        glGetProgramiv(m_nProgram, GL_LINK_STATUS, &ok);
        if (!ok) {
            glDeleteProgram(m_nProgram);
            m_nProgram = 0;
        }
    }
    // An attached shader is only marked for deletion, so the linked program keeps working.
    if (v)
        glDeleteShader(v);
    if (f)
        glDeleteShader(f);
    if (!m_nProgram)
        return false;
    const GLint pos = glGetAttribLocation(m_nProgram, "position"), tex = glGetAttribLocation(m_nProgram, "texcoord");
    m_YSampler = glGetUniformLocation(m_nProgram, "s_textureY");
    m_USampler = glGetUniformLocation(m_nProgram, "s_textureU");
    m_VSampler = glGetUniformLocation(m_nProgram, "s_textureV");
    // GL reports -1 for a name that is not active in the linked program.
    if (pos < 0 || tex < 0 || m_YSampler < 0 || m_USampler < 0 || m_VSampler < 0)
        return false;
    for (int i = 0; i < 3; ++i)
        m_nTextureYUV[i] = WZ_COMMON_CreateTexture(GL_TEXTURE0 + GLenum(i), GL_TEXTURE_2D, GL_CLAMP_TO_EDGE, GL_LINEAR);
    // The core profile has no default vertex array, so one must be bound before the attribute
    // pointers are set; it then remembers them for drawFrame.
    glGenVertexArrays(1, &VAO);
    glBindVertexArray(VAO);
    glGenBuffers(1, &VBO);
    if (!VBO) {
        glDeleteVertexArrays(1, &VAO);
        VAO = 0;
        return false;
    }
    glBindBuffer(GL_ARRAY_BUFFER, VBO);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_DYNAMIC_DRAW);
    // Each vertex is 16 bytes: two floats of position, then two of texture coordinate starting at
    // byte 8.
    glVertexAttribPointer(GLuint(pos), 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(GLuint(pos));
    glVertexAttribPointer(GLuint(tex), 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(GLuint(tex));
    glBindVertexArray(0);
    glUseProgram(m_nProgram);
    // Rows may have any length. With the default alignment of 4, GL would expect a 541 byte row to
    // take 544 and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    m_bIsInitialized = true;
    return true;
}

void FishEyeAppleRenderImplView::reshape(int32_t width, int32_t height) {
    jtplay::SurfaceLock lock(surface_.get());
    if (!lock)
        return;
    glViewport(0, 0, width, height);
    // Kept for drawFrame, which uses the size as viewport or as the library's output range.
    m_fWidth = float(width);
    m_fHeight = float(height);
}

bool FishEyeAppleRenderImplView::Init_(int32_t width, int32_t height) {
    if (width == m_nPicWidth && height == m_nPicHeight && m_curFishEyeType == m_preFishEyeType)
        return true;
    // A new size reallocates the three textures, the chroma ones at half size: 1080x1080 luma goes
    // with 540x540.
    if (width != m_nPicWidth || height != m_nPicHeight) {
        m_nPicWidth = width;
        m_nPicHeight = height;
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + GLenum(i));
            glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[i]);
            const int32_t w = i ? width / 2 : width, h = i ? height / 2 : height;
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        }
    }
    // A mode waits here until the handle exists; the previous type is updated only after the
    // library has been told, so the change is not lost.
    if (m_curFishEyeType != m_preFishEyeType && m_pFishEyeHandle) {
        fishEyeSetMode(m_pFishEyeHandle, m_curFishEyeType);
        m_preFishEyeType = m_curFishEyeType;
    }
    return true;
}

void FishEyeAppleRenderImplView::drawPlane(GLint location, int unit, const uint8_t* data, int32_t width,
                                           int32_t height, int32_t stride) {
    glUseProgram(m_nProgram);
    glUniform1i(location, unit);
    glActiveTexture(GL_TEXTURE0 + GLenum(unit));
    glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[unit]);
    // With width 1080 and stride 1088, the row length makes GL skip 8 bytes after each row. It is
    // set back to 0 afterwards, since a later plane without padding does not set it.
    if (stride != width)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, data);
    if (stride != width)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

int32_t FishEyeAppleRenderImplView::drawFrame(const __JT_DEC_FRAME_S__* f) {
    // A null frame is a valid repaint request; a frame with a missing plane, an empty size or rows
    // shorter than the picture is refused before any lock is taken.
    if (f && (!f->y || !f->u || !f->v || f->width <= 0 || f->height <= 0 || f->y_stride < f->width ||
              f->uv_stride < f->width / 2))
        return -1;
    // Same order as in FishSetMode, draw mutex before surface lock; reversing it in one place
    // could deadlock the two.
    std::lock_guard<std::mutex> draw(g_fisheye_draw_mutex);
    jtplay::SurfaceLock lock(surface_.get());
    if (!lock || !m_bIsInitialized)
        return -1;
    glBindFramebuffer(GL_FRAMEBUFFER, surface_->DefaultFramebuffer());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (f) {
        if (!Init_(f->width, f->height))
            return -1;
        m_bHasFrameRecevied = true;
        drawPlane(m_YSampler, 0, f->y, f->width, f->height, f->y_stride);
        drawPlane(m_USampler, 1, f->u, f->width / 2, f->height / 2, f->uv_stride);
        drawPlane(m_VSampler, 2, f->v, f->width / 2, f->height / 2, f->uv_stride);
    }
    glBindVertexArray(VAO);
    if (m_pFishEyeHandle) {
        fishEyeSetSource(m_pFishEyeHandle, m_nTextureYUV[0], m_nTextureYUV[1], m_nTextureYUV[2],
                         surface_->DefaultFramebuffer());
        jtIMAGE_S in{};
        jtFISH_OUT_INFO_S out{};
        const jtFISH_RENDER_RANGE_S range{0, 0, m_fWidth, m_fHeight};
        fishEyeCorrect(m_pFishEyeHandle, &in, &out, &range);
    } else {
        // The program, viewport and texture bindings are set anew, as a repaint has not gone
        // through drawPlane. The sampler units stay stored in the program from the last upload.
        glUseProgram(m_nProgram);
        glViewport(0, 0, GLsizei(m_fWidth), GLsizei(m_fHeight));
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + GLenum(i));
            glBindTexture(GL_TEXTURE_2D, m_nTextureYUV[i]);
        }
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    }
    glBindVertexArray(0);
    surface_->Swap();
    return 0;
}

int32_t FishEyeAppleRenderImplView::FishSetMode(int32_t type) {
    // The handle is created at the first call, under the surface lock, and starts with the type in
    // force so far.
    if (!m_pFishEyeHandle) {
        std::lock_guard<std::mutex> draw(g_fisheye_draw_mutex);
        jtplay::SurfaceLock lock(surface_.get());
        if (lock && m_bIsInitialized) {
            m_pFishEyeHandle = fishEyeCreate();
            const jtFISH_INTRIC_PARA_S para{{1.0f, 1.0f, 1.0f, 0.0f}, 0};
            if (m_pFishEyeHandle)
                fishEyeInit(m_pFishEyeHandle, &para, nullptr, m_curFishEyeType);
        }
    }
    // Only recorded here: Init_ passes it to the library with the next frame, and a repaint does
    // not apply it.
    m_curFishEyeType = type;
    return 0;
}

int32_t FishEyeAppleRenderImplView::FishControl(void* request) {
    // Needs a handle from an earlier FishSetMode. The library's answer is reduced to 1 or 0, so -1
    // means there was none.
    if (!m_pFishEyeHandle)
        return -1;
    return fishEyeUIControl(m_pFishEyeHandle, static_cast<_FISH_CONTROL_REQ_S_*>(request)) ? 1 : 0;
}

void FishEyeAppleRenderImplView::UnInit_() {
    // Both the release event and the destructor lead here; whichever comes second finds the flag
    // cleared and does nothing.
    if (!m_bIsInitialized)
        return;
    jtplay::SurfaceLock lock(surface_.get());
    // Without the lock nothing is deleted and the flag stays set, so a later call can still do the
    // work.
    if (!lock)
        return;
    if (m_pFishEyeHandle)
        fishEyeRealese(&m_pFishEyeHandle, nullptr);
    m_pFishEyeHandle = nullptr;
    if (m_nProgram)
        glDeleteProgram(m_nProgram);
    for (GLuint& t : m_nTextureYUV) {
        WZ_COMMON_DestroyTexture(t);
        t = 0;
    }
    if (VBO)
        glDeleteBuffers(1, &VBO);
    if (VAO)
        glDeleteVertexArrays(1, &VAO);
    m_nProgram = VBO = VAO = 0;
    m_bHasFrameRecevied = false;
    m_bIsInitialized = false;
    // Equal values mean that Init_ sees no mode change waiting.
    m_preFishEyeType = m_curFishEyeType = 41;
}
