/*
 * Shows decoded video pictures with an optional application drawing and text labels on top. Update
 * converts a picture into an RGB buffer and asks the surface for a redraw; the paint event later
 * uploads that buffer as a texture and draws it. m_Mutex guards the buffer between the two sides,
 * and a draw takes g_draw_mutex, then the surface lock, then m_Mutex. OpenGL set-up waits for the
 * first draw, and the release event undoes it, after which a new picture and a new draw can set
 * everything up again.
 */
#include "AppleRenderImplView.h"

#include "RenderGeometry.h"

#include <libyuv/convert_argb.h>

namespace {
// Serialises the picture drawing of every picture view of the process.
std::mutex g_draw_mutex;
}  // namespace

AppleRenderImplView::AppleRenderImplView(CBaseRender* renderer) : m_pBaseRender(renderer) {}

std::unique_ptr<AppleRenderImplView> AppleRenderImplView::initParent(jtplay::ViewHost* parent, CBaseRender* renderer) {
    if (!parent || !renderer)
        return nullptr;
    std::unique_ptr<AppleRenderImplView> view(new AppleRenderImplView(renderer));
    AppleRenderImplView* self = view.get();
    jtplay::SurfaceEvents events;
    // The handlers hold a plain pointer to the view. It stays valid when the unique_ptr is moved,
    // since the object itself does not move, but the events must be closed before the view is
    // destroyed.
    events.reshape = [self](int32_t w, int32_t h) { self->reshape(w, h); };
    events.paint = [self] { self->drawRect(); };
    events.release = [self] { self->UnInit_(); };
    view->surface_ = parent->CreateSurface(jtplay::GLProfile::Compatibility, std::move(events));
    if (!view->surface_)
        return nullptr;
    // surface_ is already stored here, so an event raised from now on finds it in place.
    view->surface_->Attach();
    return view;
}

AppleRenderImplView::~AppleRenderImplView() {
    // A paint on the main thread may be under way while the view goes on another.
    if (surface_)
        surface_->CloseEvents();
    // This needs surface_ to delete the texture, so the surface is reset after it. When no surface
    // was made, no label is shown and nothing is initialised, and surface_ is not used.
    UnInit_();
    surface_.reset();
}

// Called with the surface locked. A window's context may exist only once the window is shown,
// so the set-up happens at the first draw.
bool AppleRenderImplView::InitOpenGL_() {
    if (m_bIsInitialized)
        return true;
    m_nTexture = WZ_COMMON_CreateTexture(GL_TEXTURE0, GL_TEXTURE_2D, GL_REPEAT, GL_LINEAR);
    glDisable(GL_DITHER);
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_FOG);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glClearColor(0, 0, 0, 1);
    // A texture name of 0 means failure; the flag then stays false and the next draw tries again.
    m_bIsInitialized = m_nTexture != 0;
    if (m_bIsInitialized)
        setViewPort();
    return m_bIsInitialized;
}

// Does nothing for an unchanged size while the buffer exists. The empty test matters after
// UnInit_, which clears the buffer but keeps the size.
bool AppleRenderImplView::Init_(int32_t width, int32_t height) {
    if (width == m_nPicWidth && height == m_nPicHeight && !m_pPixels.empty())
        return true;
    if (width <= 0 || height <= 0)
        return false;
    m_pBaseRender->SetPictureSize(width, height);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_nPicWidth = width;
    m_nPicHeight = height;
    try {
        // Three bytes per pixel without row padding: 1920 x 1080 takes 6,220,800 bytes.
        m_pPixels.assign(size_t(width) * size_t(height) * 3, 0);
    } catch (const std::bad_alloc&) {
        m_pPixels.clear();
        m_nPicWidth = m_nPicHeight = 0;
        return false;
    }
    return true;
}

// Strides may be wider than the picture but not narrower, or rows would overlap. Returns -1
// without asking for a redraw when the picture is refused.
int32_t AppleRenderImplView::Update(const __JT_DEC_FRAME_S__* f) {
    if (!f || !f->y || !f->u || !f->v || f->width <= 0 || f->height <= 0 || f->y_stride < f->width ||
        f->uv_stride < jtplay::chroma_width(f->width))
        return -1;
    if (!Init_(f->width, f->height))
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Init_ has released the mutex, and a release event may have cleared the buffer since, so
        // the size is checked again before writing into it.
        if (m_pPixels.size() != size_t(f->width) * size_t(f->height) * 3)
            return -1;
        // RAW is libyuv's name for bytes in the order red, green, blue; libyuv reads the planes
        // through their strides, so padded rows need no packing first.
        if (libyuv::I420ToRAW(f->y, f->y_stride, f->u, f->uv_stride, f->v, f->uv_stride, m_pPixels.data(),
                              f->width * 3, f->width, f->height) != 0)
            return -1;
        m_bHasFrameRecevied = true;
    }
    // Asked for after the mutex is released, so a paint that follows at once need not wait for
    // this block.
    surface_->RequestRedraw();
    return 0;
}

void AppleRenderImplView::drawRect() {
    if (!m_bHasFrameRecevied || !m_pBaseRender)
        return;
    DrawPicture(m_pBaseRender->TakeSnapshot());
}

void AppleRenderImplView::DrawPicture(const CBaseRender::Snapshot& s) {
    std::lock_guard<std::mutex> draw_lock(g_draw_mutex);
    jtplay::SurfaceLock lock(surface_.get());
    if (!lock || !InitOpenGL_())
        return;
    glBindFramebuffer(GL_FRAMEBUFFER, surface_->DefaultFramebuffer());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_nTexture);
    {
        std::lock_guard<std::mutex> px(m_Mutex);
        // The buffer can be cleared between the check in drawRect and this point.
        if (m_pPixels.empty())
            return;
        // Rows are packed, so a width of 5 gives 15 bytes; the default alignment of 4 would make
        // OpenGL step 16.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // glTexImage2D copies the pixels before it returns, so the mutex can go right after it and
        // Update can convert the next picture during the rest of the draw.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, m_nPicWidth, m_nPicHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
                     m_pPixels.data());
    }
    const int32_t w = surface_->Width(), h = surface_->Height();
    RECT pic{}, blt{0, 0, 0, 0};
    jtplay::RenderGeometry::PicRectAndBltRect(s.pic_width, s.pic_height, s.zoom, s.aspect_mode, pic, blt,
                                              RECT{0, 0, w, h});
    DrawQuad(blt.left, blt.top);
    DrawUserCallback(s, blt.left, blt.top);
    DrawText(s);
    if (pic != m_rectAdjustPic) {
        m_rectAdjustPic = pic;
        setViewPort();
    }
    surface_->Swap();
}

// x and y are margins taken off both opposite sides: in a window 600 high, y = 75 fills heights 75
// to 525. The first buffer row is the top of the picture and has texture coordinate 0, so 0 goes
// with the upper edge, H - fy.
void AppleRenderImplView::DrawQuad(int32_t x, int32_t y) {
    const float W = float(surface_->Width()), H = float(surface_->Height());
    const float fx = float(x), fy = float(y);
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex2f(fx, fy);
    glTexCoord2f(0, 0);
    glVertex2f(fx, H - fy);
    glTexCoord2f(1, 0);
    glVertex2f(W - fx, H - fy);
    glTexCoord2f(1, 1);
    glVertex2f(W - fx, fy);
    glEnd();
}

void AppleRenderImplView::DrawUserCallback(const CBaseRender::Snapshot& s, int32_t x, int32_t y) {
    if (!s.draw_fun)
        return;
    // The application's drawing starts without the picture texture bound.
    glBindTexture(GL_TEXTURE_2D, 0);
    m_pBaseRender->CallDrawCallback([&] {
        s.draw_fun(surface_->NativeContext(), uint32_t(surface_->Width()), uint32_t(surface_->Height()), s.draw_user,
                   uint32_t(x), uint32_t(y));
    });
}

// Brings the labels in line with the snapshot. m_nTextHasAddtoSuper and m_nTextPrePoint remember
// what the surface shows, so an unmoved label costs no call.
void AppleRenderImplView::DrawText(const CBaseRender::Snapshot& s) {
    for (int i = 0; i < jtplay::kOsdSlots; ++i) {
        const __osd_info_t& o = s.osd[size_t(i)];
        if (s.osd_in_use[size_t(i)]) {
            // A changed text at an unchanged position waits for a remove or a reshape.
            if (m_nTextHasAddtoSuper[size_t(i)] && m_nTextPrePoint[size_t(i)] == std::make_pair(o.left, o.top))
                continue;
            jtplay::OsdLabel label;
            label.x = o.left;
            label.y = o.top;
            label.width = o.right - o.left;
            label.height = o.bottom - o.top;
            label.text = o.text;
            label.font = o.font_name;
            label.font_size = o.font_size;
            label.red = o.red;
            label.green = o.green;
            label.blue = o.blue;
            surface_->ShowLabel(i, label);
            m_nTextHasAddtoSuper[size_t(i)] = true;
            m_nTextPrePoint[size_t(i)] = {o.left, o.top};
        } else if (m_nTextHasAddtoSuper[size_t(i)]) {
            surface_->HideLabel(i);
            m_nTextHasAddtoSuper[size_t(i)] = false;
            m_nTextPrePoint[size_t(i)] = {0, 0};
        }
    }
}

// Makes the same comparisons as DrawText without changing anything, so true means that DrawText
// would show, move or hide a label. A new text at the same position does not count.
bool AppleRenderImplView::CheckForText() {
    const CBaseRender::Snapshot s = m_pBaseRender->TakeSnapshot();
    for (int i = 0; i < jtplay::kOsdSlots; ++i) {
        const bool shown = m_nTextHasAddtoSuper[size_t(i)];
        if (s.osd_in_use[size_t(i)] &&
            (!shown || m_nTextPrePoint[size_t(i)] != std::make_pair(s.osd[size_t(i)].left, s.osd[size_t(i)].top)))
            return true;
        if (!s.osd_in_use[size_t(i)] && shown)
            return true;
    }
    return false;
}

// Zooms by projecting only part of the window's coordinates. For a 1920 x 1080 picture in a 960 x
// 540 window, the rectangle 480, 270 to 1440, 810 gives x 240 to 720 and y 135 to 405, so the
// middle is shown at twice the size. Vertical values are turned over because the rectangle counts
// from the top and OpenGL from the bottom. An empty rectangle or a picture size of 0 selects the
// whole window, which also avoids dividing by zero.
void AppleRenderImplView::setViewPort() {
    const double w = surface_->Width(), h = surface_->Height();
    glViewport(0, 0, GLsizei(w), GLsizei(h));
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const RECT& a = m_rectAdjustPic;
    const double pw = m_nPicWidth, ph = m_nPicHeight;
    if (a.left != a.right && a.top != a.bottom && pw != 0 && ph != 0)
        glOrtho(a.left / pw * w, w * a.right / pw, (1 - a.bottom / ph) * h, h * (1 - a.top / ph), -1, 1);
    else
        glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void AppleRenderImplView::reshape(int32_t width, int32_t height) {
    // The stored size starts at -1, so the first real size gets through.
    if (width == m_curWidth && height == m_curHeight)
        return;
    m_curWidth = width;
    m_curHeight = height;
    {
        jtplay::SurfaceLock lock(surface_.get());
        // Before the set-up there is nothing to adjust, since InitOpenGL_ calls setViewPort
        // itself.
        if (lock && m_bIsInitialized)
            setViewPort();
    }
    // Forgetting the labels makes the next DrawText place each used one afresh.
    removeAllOsd();
}

void AppleRenderImplView::removeAllOsd() {
    for (int i = 0; i < jtplay::kOsdSlots; ++i) {
        if (m_nTextHasAddtoSuper[size_t(i)])
            surface_->HideLabel(i);
        m_nTextHasAddtoSuper[size_t(i)] = false;
        m_nTextPrePoint[size_t(i)] = {0, 0};
    }
}

// Can run twice, from the release event and then from the destructor; the second time the flag is
// false and it stops after the labels.
void AppleRenderImplView::UnInit_() {
    removeAllOsd();
    if (!m_bIsInitialized)
        return;
    {
        jtplay::SurfaceLock lock(surface_.get());
        if (lock)
            WZ_COMMON_DestroyTexture(m_nTexture);
    }
    // Cleared even when the surface could not be locked, so the old name is not used again.
    // Without a received picture, drawRect draws nothing until the next Update.
    m_nTexture = 0;
    std::lock_guard<std::mutex> px(m_Mutex);
    m_pPixels.clear();
    m_bHasFrameRecevied = false;
    m_bIsInitialized = false;
}
