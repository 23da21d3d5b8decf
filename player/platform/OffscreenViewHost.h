// A play window without a window: each surface renders into a framebuffer object on an
// offscreen surface, and tests read the pixels back. Needs an X display (Xvfb) for OpenGL.
#pragma once

#include "ViewHost.h"

#include <QObject>

#include <map>
#include <mutex>
#include <vector>

namespace jtplay {

class OffscreenGLSurface;

class OffscreenViewHost : public ViewHost {
public:
    OffscreenViewHost(int32_t width, int32_t height);
    ~OffscreenViewHost() override;

    std::unique_ptr<GLSurface> CreateSurface(GLProfile profile, SurfaceEvents events) override;
    bool OnMainThread() const override;

    // New size for every surface: each gets a reshape.
    void Resize(int32_t width, int32_t height);
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    // Pixels of a surface's framebuffer as RGBA rows, top row first.
    static std::vector<uint8_t> ReadPixels(GLSurface* surface);
    // Labels a picture view has shown on a surface, by slot.
    static std::map<int32_t, OsdLabel> Labels(GLSurface* surface);
    // Number of swaps (shown pictures) of a surface.
    static uint64_t Swaps(GLSurface* surface);
    // Surfaces made here and not yet destroyed: the views still using the host.
    size_t Surfaces() const;

private:
    friend class OffscreenGLSurface;
    // What a surface knows of its host, which may end first (a surface's destroy may run on
    // another thread at that moment): the host, null once gone.
    struct Link {
        std::mutex mutex;
        OffscreenViewHost* host = nullptr;
    };
    void Forget(OffscreenGLSurface* s);
    std::shared_ptr<Link> link_;
    mutable std::mutex mutex_;
    int32_t width_, height_;
    std::vector<OffscreenGLSurface*> surfaces_;
};

}  // namespace jtplay
