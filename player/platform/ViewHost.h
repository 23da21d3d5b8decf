// The play window a renderer is given: a host that makes OpenGL surfaces for the views.
// The flat API's opaque view pointer points to one of these (a window host in the application,
// an offscreen host in tests), so the views never see the windowing system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jtplay {

enum class GLProfile {
    Core32,         // OpenGL 3.2 core, double-buffered, 24-bit depth (overlay view)
    Compatibility,  // legacy fixed-function (picture view)
};

// What the host reports to the view that owns a surface.
struct SurfaceEvents {
    std::function<void(int32_t width, int32_t height)> reshape;  // size known or changed
    std::function<void()> paint;    // main thread: the platform asks for a redraw
    std::function<void()> release;  // the context goes away; GL objects are to be freed now
};

// One OSD label as the picture view places it: view points, origin at the lower left.
struct OsdLabel {
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::string text, font;
    int32_t font_size = 0;
    uint8_t red = 0, green = 0, blue = 0;
};

class GLSurface {
public:
    virtual ~GLSurface() = default;
    // Takes the surface's lock and makes its context current on the calling thread; on false
    // nothing is locked. Callable from any thread, one at a time.
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
    virtual void Swap() = 0;  // while locked: show what was drawn
    // The view is ready for events: the first reshape may arrive (at once for offscreen hosts).
    virtual void Attach() = 0;
    // Asks for a paint event on the main thread; requests before it runs are merged.
    virtual void RequestRedraw() = 0;
    // No event reaches the view any more; one being delivered has ended when this returns. The
    // view calls it before it frees what its events use.
    virtual void CloseEvents() = 0;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    virtual uint32_t DefaultFramebuffer() const = 0;  // the name to draw into while locked
    virtual void* NativeContext() = 0;                // handed to the user's draw callback

    // OSD labels over the surface (picture view); shown and removed on the main thread.
    virtual void ShowLabel(int32_t slot, const OsdLabel& label) = 0;
    virtual void HideLabel(int32_t slot) = 0;
};

class ViewHost {
public:
    virtual ~ViewHost() = default;
    // Null when no surface of that profile can be made here.
    virtual std::unique_ptr<GLSurface> CreateSurface(GLProfile profile, SurfaceEvents events) = 0;
    // True on the thread that owns the windows.
    virtual bool OnMainThread() const = 0;
};

// RAII for GLSurface::Lock.
class SurfaceLock {
public:
    explicit SurfaceLock(GLSurface* s) : s_(s), locked_(s && s->Lock()) {}
    ~SurfaceLock() {
        if (locked_)
            s_->Unlock();
    }
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;
    explicit operator bool() const { return locked_; }

private:
    GLSurface* s_;
    bool locked_;
};

}  // namespace jtplay
